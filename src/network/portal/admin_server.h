#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/captive_portal_config.h"
#include "network/portal/portal_server.h"

// The hotspot owner's admin API and page on 127.0.0.1: the DHCP clients, the active passes,
// grants and revokes. One read per connection, one answer, close.

namespace vesk::network {

class CaptivePortalService;
struct AccessPass;
struct DeviceInfo;

// A text as the inside of a JSON string: quotation marks, backslashes and control characters
// escaped.
std::string json_escape(std::string_view text);

// The 200 answer with an application/json body.
std::string json_response(std::string_view body);

// "expired", "{h}h {m}m", "{m}m {s}s" or "{s}s" for `remaining` seconds.
std::string remaining_display(std::int64_t remaining);

std::string device_json(const DeviceInfo& device);
// A pass whose rules could not be removed carries "close_error", and one whose rules a
// renewal could not put back "grant_error", at the end.
std::string pass_json(const AccessPass& pass, std::int64_t remaining, std::string_view display);

// The text after the first blank line up to the next one (or the end), trimmed of NULs and
// then white space; empty without a blank line.
std::string extract_body(std::string_view request);

// The value of the first "`key`" in `text` when a quoted string follows it after white space
// and colons; escapes are not read (a backslash stays, \" ends the value). Empty otherwise.
std::string extract_json_string(std::string_view text, std::string_view key);

// The body's "mac", lower-cased.
std::string parse_mac_body(std::string_view body);

struct GrantRequest {
    std::string mac;                  // lower-cased, empty when missing
    std::uint64_t duration_secs = 0;  // 3600 unless "duration_secs" is followed by digits
};
GrantRequest parse_grant_body(std::string_view body);

// Whether a request may reach a route: exactly one Host header naming 127.0.0.1 or localhost
// with `port` (a page of another site cannot then reach the API through a renamed address),
// and for a POST no Origin but the API's own.
bool admin_request_allowed(std::string_view request, std::uint16_t port);

// The admin page, the SSID escaped into its title and heading.
std::string admin_page_html(std::string_view ssid);

// The complete answer to one request read by the admin server bound to `port`. A grant or
// revoke that cannot begin by `deadline` answers an error body saying so.
boost::asio::awaitable<std::string> admin_answer(
    std::shared_ptr<CaptivePortalService> service, std::uint16_t port, std::string request,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The admin API on 127.0.0.1 and `admin_port`: logs the address, binds (logging error
// "Captive Portal: Failed to bind admin server on {}: {}" and returning on failure) and serves
// for ever, within `options` (admin_server_options() unless told). The caller races it
// against the token.
boost::asio::awaitable<void> start_admin_server(CaptivePortalConfig config,
                                                std::shared_ptr<CaptivePortalService> service,
                                                HttpServerOptions options = admin_server_options());

}  // namespace vesk::network
