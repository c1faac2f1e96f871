/*
 * Serves the local admin panel of the hotspot: one HTML page plus a small JSON API over the
 * CaptivePortalService that the callers share. start_admin_server binds the loopback listener and
 * hands each request text to admin_answer, which first applies the Host and Origin rule, then
 * picks a route by exact method and path. The route coroutines read the body with a few string
 * searches instead of a JSON parser, await the service, and build the answer as text. No state is
 * kept here between requests; the service holds the devices and passes. The page's script reads
 * the JSON field names written below, so the two must change together.
 */
#include "network/portal/admin_server.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/log.h"
#include "network/portal/captive_portal.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const core::Logger logger{"network::captive_portal"};

constexpr std::size_t max_admin_request = 4096;
// The API's own default; the `default_pass_duration_secs` setting is not read.
constexpr std::uint64_t default_grant_secs = 3600;

// Complete answers sent as they stand; a change to either must keep Content-Length equal to the
// body's byte count, here 0.
const std::string not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Sent through json_response, so with status 200. The page's script recognises a failure by the
// "error" key before it looks at the status.
const std::string missing_mac = R"({"error":"missing mac"})";
const std::string invalid_mac = R"({"error":"invalid mac"})";

// The page is a raw string literal, so its text must not contain a closing parenthesis directly
// followed by a double quote, which would end the literal early. Each @SSID@ is replaced by
// admin_page_html. The script asks for devices and passes together every 5 seconds, joins them by
// the exact MAC text, and redraws only when what it would show has changed. A row is Active while
// remaining_secs is above 0, Not closed when the pass has ended but carries close_error, and
// Blocked otherwise.
const char admin_template[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Vesk Hotspot Admin — @SSID@</title>
<style>
  body {
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
    background: #0a0a1a;
    color: #e0e0ff;
    margin: 24px;
  }
  h1 {
    background: linear-gradient(90deg, #00d4ff, #7b2fff);
    -webkit-background-clip: text;
    background-clip: text;
    -webkit-text-fill-color: transparent;
    margin-bottom: 4px;
  }
  .subtitle { color: #666; margin-top: 0; }
  #status { color: #00d4ff; min-height: 1.4em; margin: 12px 0; }
  table { width: 100%; border-collapse: collapse; }
  th {
    text-align: left;
    text-transform: uppercase;
    color: #888;
    font-size: 0.75rem;
    padding: 8px;
    border-bottom: 1px solid #222;
  }
  td { padding: 8px; border-bottom: 1px solid #1a1a2e; }
  .mac { font-family: monospace; font-size: 0.8rem; }
  .badge { padding: 2px 8px; border-radius: 4px; font-size: 0.8rem; }
  .active { color: #00d4ff; background: rgba(0, 212, 255, 0.1); border: 1px solid rgba(0, 212, 255, 0.4); }
  .blocked { color: #ff5050; background: rgba(255, 80, 80, 0.1); border: 1px solid rgba(255, 80, 80, 0.4); }
  .open { color: #ffaa33; background: rgba(255, 170, 51, 0.1); border: 1px solid rgba(255, 170, 51, 0.4); }
  button { border: none; border-radius: 4px; padding: 6px 12px; cursor: pointer; }
  .grant { background: linear-gradient(90deg, #00d4ff, #0088ff); color: #fff; transition: transform 0.1s; }
  .grant:hover { transform: scale(1.05); }
  .revoke { color: #ff5050; background: rgba(255, 80, 80, 0.15); border: 1px solid rgba(255, 80, 80, 0.4); }
  .revoke:hover { background: rgba(255, 80, 80, 0.3); }
  select { background: #1a1a2e; color: #e0e0ff; border: 1px solid #333; border-radius: 4px; padding: 5px; margin-right: 6px; }
  .footnote { font-size: 0.75rem; color: #555; margin-top: 16px; }
</style>
</head>
<body>
<h1>🔒 Hotspot Admin — @SSID@</h1>
<p class="subtitle">Connected devices and access control — localhost only</p>
<div id="status"></div>
<h2>Connected Devices</h2>
<table>
  <thead>
    <tr><th>Device</th><th>MAC</th><th>IP</th><th>Status</th><th>Remaining</th><th>Action</th></tr>
  </thead>
  <tbody id="devices"></tbody>
</table>
<p class="footnote">Auto-refreshes every 5 seconds</p>
<script>
const DURATIONS = [[1800, '30 min'], [3600, '1 hour'], [14400, '4 hours'], [86400, '24 hours']];
const statusLine = document.getElementById('status');

// Every value is set as text: host names come from DHCP clients.
function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// The devices whose change is on its way.
const changing = new Set();
// What the table shows, to redraw it only when that changes.
let shown = null;

// A button acts once: it stays disabled until its answer has been shown and the table
// redrawn (which replaces it), and a redraw meanwhile (the periodic one) draws the device's
// new button disabled too, so a double click sends one request.
function button(label, className, mac, action) {
  const b = document.createElement('button');
  b.textContent = label;
  b.className = className;
  b.disabled = changing.has(mac);
  b.addEventListener('click', () => {
    if (b.disabled) return;
    b.disabled = true;
    action().catch(() => {}).finally(() => { b.disabled = false; });
  });
  return b;
}

// The answer of a change, or an Error carrying what went wrong: the error text of the
// answer, or its HTTP status when it is not a JSON answer.
async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    answer = null;
  }
  if (answer !== null && typeof answer === 'object' && 'error' in answer) {
    throw new Error(String(answer.error));
  }
  if (!response.ok || answer === null || typeof answer !== 'object') {
    throw new Error('HTTP ' + response.status + ' ' + response.statusText);
  }
  return answer;
}

// Shows what a change did, or its error, then the table as it now is.
async function change(mac, path, body, done) {
  changing.add(mac);
  try {
    const answer = await post(path, body);
    statusLine.textContent = answer.message || done;
  } catch (error) {
    statusLine.textContent = 'Error: ' + error.message;
  } finally {
    changing.delete(mac);
  }
  await refresh();
}

async function grant(mac) {
  const select = document.getElementById('dur-' + mac);
  const duration = parseInt(select ? select.value : '3600', 10);
  await change(mac, '/api/grant', {mac: mac, duration_secs: duration}, 'Granted');
}

async function revoke(mac) {
  await change(mac, '/api/revoke', {mac: mac}, 'Revoked');
}

async function refresh() {
  try {
    const [devicesAnswer, passesAnswer] =
        await Promise.all([fetch('/api/devices'), fetch('/api/passes')]);
    const [devices, passes] = await Promise.all([devicesAnswer.json(), passesAnswer.json()]);
    const byMac = new Map();
    for (const pass of passes) byMac.set(pass.mac, pass);
    const states = devices.map(device => {
      const pass = byMac.get(device.mac);
      const active = pass !== undefined && pass.remaining_secs > 0;
      // A pass that ended but whose rules could not be removed: the device may still pass.
      const open = pass !== undefined && !active && typeof pass.close_error === 'string';
      return {device, pass, active, open};
    });
    // A table as it is shown stays: replacing it would lose a click under way on one of its
    // buttons.
    const drawn = JSON.stringify(states.map(({device, pass, active, open}) =>
        [device.hostname, device.mac, device.ip, active ? pass.remaining_display : null,
         open ? pass.close_error : null, active ? pass.grant_error || null : null,
         changing.has(device.mac)]));
    if (drawn === shown) return;
    // The durations chosen but not yet granted.
    const chosen = new Map();
    for (const select of document.querySelectorAll('#devices select')) {
      chosen.set(select.id, select.value);
    }
    const rows = [];
    for (const {device, pass, active, open} of states) {
      const row = document.createElement('tr');
      row.appendChild(cell(device.hostname || '(unknown)'));
      row.appendChild(cell(device.mac, 'mac'));
      row.appendChild(cell(device.ip));
      const status = document.createElement('td');
      const badge = document.createElement('span');
      badge.className = active ? 'badge active' : open ? 'badge open' : 'badge blocked';
      badge.textContent = active ? '✓ Active' : open ? '⚠ Not closed' : '✗ Blocked';
      status.appendChild(badge);
      row.appendChild(status);
      // A pass whose rules the last renewal could not put back: the node tries again.
      const held = active && typeof pass.grant_error === 'string'
          ? ' (not in force: ' + pass.grant_error + ')' : '';
      row.appendChild(cell(active ? pass.remaining_display + held
                                  : open ? 'expired, still open: ' + pass.close_error : '—'));
      const action = document.createElement('td');
      if (active || open) {
        action.appendChild(button('Revoke', 'revoke', device.mac, () => revoke(device.mac)));
      } else {
        const select = document.createElement('select');
        select.id = 'dur-' + device.mac;
        for (const [seconds, label] of DURATIONS) {
          const option = document.createElement('option');
          option.value = String(seconds);
          option.textContent = label;
          select.appendChild(option);
        }
        select.selectedIndex = 0;
        if (chosen.has(select.id)) select.value = chosen.get(select.id);
        action.appendChild(select);
        action.appendChild(button('Grant', 'grant', device.mac, () => grant(device.mac)));
      }
      row.appendChild(action);
      rows.push(row);
    }
    document.getElementById('devices').replaceChildren(...rows);
    shown = drawn;
  } catch (error) {
    statusLine.textContent = 'Error: ' + error.message;
  }
}

refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)";

// A fixed ASCII set, so the result depends neither on the locale nor on whether char is signed, as
// std::isspace would.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result points into `text`, so it is valid only as long as the caller's buffer. Text of
// nothing but white space becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Changes only A to Z; other bytes, UTF-8 sequences included, pass through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The position after `key` in quotes and the white space and colons that follow it.
std::optional<std::size_t> after_key(std::string_view text, std::string_view key) {
    // The quotes are part of the search, so looking for mac does not stop at a longer key such as
    // "macro". The first match in the text wins, wherever it stands.
    const std::string quoted = fmt::format("\"{}\"", key);
    auto at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + quoted.size();
    while (i < text.size() && is_space(text[i])) ++i;
    while (i < text.size() && text[i] == ':') ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    // May equal text.size() when nothing follows the key, so callers must check before reading
    // there. With {"mac":"aa"} the quoted key is found at 1 and is 5 long, the colon at 6 is
    // skipped, and 7 is returned, the opening quote of the value.
    return i;
}

// Owns copies of its strings, so it stays usable after the request text has been moved away. The
// defaults stand when the request line lacks that field, so an empty request line reads as GET of
// "/".
struct RequestHead {
    std::string method = "GET";
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, trimmed value
};

// Never fails: malformed input just yields fewer fields or headers, and the decision is left to
// admin_request_allowed and the route match. Lines end at \n with an optional \r before it.
// Repeated headers stay separate entries in their order, which the Host count relies on.
RequestHead parse_head(std::string_view request) {
    RequestHead head;
    auto end = request.find('\n');
    // Without a newline `end` is npos and substr takes the whole text as the request line; the
    // function then returns before it looks for headers.
    std::string_view line = request.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // Guards against an empty field when the line ends in white space: the outer loop is then
        // entered once more with nothing but blanks left.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (!fields.empty()) head.method = std::string(fields[0]);
    if (fields.size() > 1) head.path = std::string(fields[1]);
    if (end == std::string_view::npos) return head;
    std::string_view rest = request.substr(end + 1);
    while (!rest.empty()) {
        auto next = rest.find('\n');
        std::string_view header = rest.substr(0, next);
        // Must consume the line before the checks below, because `continue` on a line without a
        // colon would otherwise loop on the same text. The last line may lack its newline, in
        // which case all of the rest is taken.
        rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
        // The blank line ends the headers, so a body line that looks like "Host: x" is not counted
        // as one.
        if (header.empty()) break;
        // Splits at the first colon only, so "Host: localhost:8081" gives the name host and the
        // value localhost:8081 with its port intact.
        auto colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(lower(trim(header.substr(0, colon))),
                                  std::string(trim(header.substr(colon + 1))));
    }
    return head;
}

// Content-Length is body.size(), which counts bytes and not characters, as HTTP needs for a page
// that holds multi-byte UTF-8.
std::string html_response(std::string_view body) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
}

// Doubled braces in these format strings are fmt's escape for a single literal brace.
std::string error_body(std::string_view message) {
    return fmt::format(R"({{"error":"{}"}})", json_escape(message));
}

// Joins what `format` returns for each item with commas; the items must already be JSON, as
// nothing is escaped here. An empty vector gives [].
template <typename T, typename F>
std::string json_list(const std::vector<T>& items, F&& format) {
    std::string body = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) body += ',';
        body += format(items[i]);
    }
    body += ']';
    return body;
}

// Service and request are taken by value so that the coroutine's frame owns them across its
// suspensions. Every outcome, failures included, is an answer text; none is reported by the status
// code.
asio::awaitable<std::string> grant(std::shared_ptr<CaptivePortalService> service,
                                   std::string request,
                                   std::chrono::steady_clock::time_point deadline) {
    // parse_grant_body gets a view of a temporary, which lives to the end of this statement; the
    // GrantRequest owns its MAC, so nothing dangles afterwards.
    auto wanted = parse_grant_body(extract_body(request));
    if (wanted.mac.empty()) co_return json_response(missing_mac);
    if (!is_valid_mac(wanted.mac)) co_return json_response(invalid_mac);
    auto devices = co_await service->list_devices();
    // A device missing from the list is still granted its pass, with the address "unknown" and an
    // empty host name.
    std::string ip = "unknown";
    std::string hostname;
    for (const auto& device : devices) {
        // An exact comparison: the wanted MAC has been lower-cased, so a listed device matches
        // only if its MAC is in lower case with the same separators.
        if (device.mac == wanted.mac) {
            ip = device.ip;
            hostname = device.hostname;
            break;
        }
    }
    auto granted =
        co_await service->grant_pass(wanted.mac, ip, hostname, wanted.duration_secs, deadline);
    if (!granted) co_return json_response(error_body(granted.error().message()));
    co_return json_response(
        fmt::format(R"({{"message":"Access granted to {} for {}s","mac":"{}"}})",
                    json_escape(hostname), wanted.duration_secs, json_escape(wanted.mac)));
}

// Needs no look at the device list, unlike grant, so the pass of a device that has left the list
// can still be revoked. There are three outcomes: an error, a revoke whose open connections could
// not be ended, and a full revoke. The last two both answer with a "message".
asio::awaitable<std::string> revoke(std::shared_ptr<CaptivePortalService> service,
                                    std::string request,
                                    std::chrono::steady_clock::time_point deadline) {
    std::string mac = parse_mac_body(extract_body(request));
    if (mac.empty()) co_return json_response(missing_mac);
    if (!is_valid_mac(mac)) co_return json_response(invalid_mac);
    auto revoked = co_await service->revoke_pass(mac, deadline);
    if (!revoked) co_return json_response(error_body(revoked.error().message()));
    if (revoked->flows_left) {
        // Its rules are gone, but what it had open may still flow: say so. The pass stays
        // listed as still open until a sweep ends that.
        co_return json_response(fmt::format(
            R"({{"message":"Access revoked for {}, but its open connections could not be ended: {}"}})",
            json_escape(mac), json_escape(revoked->flows_left->message())));
    }
    co_return json_response(
        fmt::format(R"({{"message":"Access revoked for {}"}})", json_escape(mac)));
}

asio::awaitable<std::string> passes(std::shared_ptr<CaptivePortalService> service) {
    auto listed = co_await service->listed_passes();
    // Time left is worked out against service->now() while the answer is built. The lambda may
    // hold `service` by reference because json_list calls it to completion before this coroutine
    // ends.
    co_return json_response(json_list(listed, [&service](const AccessPass& pass) {
        auto remaining = remaining_secs(pass, service->now());
        return pass_json(pass, remaining, remaining_display(remaining_secs(pass, service->now())));
    }));
}

asio::awaitable<std::string> devices(std::shared_ptr<CaptivePortalService> service) {
    auto listed = co_await service->list_devices();
    co_return json_response(json_list(listed, [](const DeviceInfo& d) { return device_json(d); }));
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
            // compare as below 0x20 and be escaped wrongly instead of passing through.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    return out;
}

// `body` must already be valid JSON, as it is copied unchanged; Content-Length is its size in
// bytes.
std::string json_response(std::string_view body) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
}

// Shows the two largest units and drops the rest without rounding: 3725 gives "1h 2m" (125 seconds
// left over, divided by 60), 125 gives "2m 5s", 59 gives "59s". Zero and negative values read
// "expired".
std::string remaining_display(std::int64_t r) {
    if (r <= 0) return "expired";
    if (r >= 3600) return fmt::format("{}h {}m", r / 3600, (r % 3600) / 60);
    if (r >= 60) return fmt::format("{}m {}s", r / 60, r % 60);
    return fmt::format("{}s", r);
}

// The MAC must be written exactly as in pass_json, since the page joins the two lists on it.
// has_pass is a bool, which fmt prints as the bare true or false that JSON wants.
std::string device_json(const DeviceInfo& device) {
    return fmt::format(R"({{"mac":"{}","ip":"{}","hostname":"{}","has_pass":{}}})",
                       json_escape(device.mac), json_escape(device.ip),
                       json_escape(device.hostname), device.has_pass);
}

std::string pass_json(const AccessPass& pass, std::int64_t remaining, std::string_view display) {
    // Leaves the object open on purpose: the closing brace is added only after the optional
    // fields.
    std::string body = fmt::format(
        R"({{"mac":"{}","ip":"{}","hostname":"{}","granted_at":{},"expires_at":{},"remaining_secs":{},"remaining_display":"{}")",
        json_escape(pass.mac), json_escape(pass.ip), json_escape(pass.hostname), pass.granted_at,
        pass.expires_at, remaining, json_escape(display));
    // The key is left out when there is no error rather than sent empty, because the page tests
    // whether close_error is a string and "" would pass that test.
    if (!pass.close_error.empty()) {
        body += fmt::format(R"(,"close_error":"{}")", json_escape(pass.close_error));
    }
    if (!pass.grant_error.empty()) {
        body += fmt::format(R"(,"grant_error":"{}")", json_escape(pass.grant_error));
    }
    body += '}';
    return body;
}

// Returns an owned copy, empty when the head has no end; the routes then find no MAC and answer
// "missing mac". Only \r\n\r\n counts as the blank line here, while parse_head also accepts bare
// \n.
std::string extract_body(std::string_view request) {
    constexpr std::string_view blank = "\r\n\r\n";
    auto start = request.find(blank);
    if (start == std::string_view::npos) return {};
    std::string_view body = request.substr(start + blank.size());
    // When no second blank line follows, find gives npos and substr keeps everything.
    body = body.substr(0, body.find(blank));
    while (!body.empty() && body.front() == '\0') body.remove_prefix(1);
    while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
    return std::string(trim(body));
}

std::string extract_json_string(std::string_view text, std::string_view key) {
    auto at = after_key(text, key);
    // The size test must come before text[*at], since after_key may return the very end. A value
    // that is not a quoted string, such as a number or null, gives an empty result, the same as a
    // missing key.
    if (!at || *at >= text.size() || text[*at] != '"') return {};
    auto end = text.find('"', *at + 1);
    if (end == std::string_view::npos) return {};
    // Both quotes are left out: for {"mac":"aa"} the opening quote is at 7 and the closing one at
    // 10, so 10 - 7 - 1 = 2 characters are taken from 8.
    return std::string(text.substr(*at + 1, end - *at - 1));
}

// Lower-casing gives grant and revoke one spelling to validate, look up and pass to the service.
// The form of the address is not checked here; the routes call is_valid_mac.
std::string parse_mac_body(std::string_view body) {
    return lower(extract_json_string(body, "mac"));
}

// Does not fail on a bad duration but keeps the default: {"duration_secs":600} gives 600, while
// "600" in quotes or -5 gives 3600, because no digit stands where the value starts. Reading stops
// at the first non-digit, so 90.5 gives 90. An explicit 0 is passed on as 0.
GrantRequest parse_grant_body(std::string_view body) {
    GrantRequest wanted{parse_mac_body(body), default_grant_secs};
    auto at = after_key(body, "duration_secs");
    if (!at) return wanted;
    std::size_t end = *at;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(body.data() + *at, body.data() + end, value);
    (void)ptr;
    // from_chars reports a number too large for 64 bits through `ec`, and the default then stands
    // instead of a wrapped or clamped value.
    if (end > *at && ec == std::errc{}) wanted.duration_secs = value;
    return wanted;
}

// With port 8081, "Host: LocalHost:8081" is accepted since values are compared in lower case,
// while "localhost" without the port or a request with no Host is refused. Origin is looked at
// only for POST, the method of both changing routes; a POST without one is accepted.
bool admin_request_allowed(std::string_view request, std::uint16_t port) {
    const RequestHead head = parse_head(request);
    const std::string hosts[] = {fmt::format("127.0.0.1:{}", port),
                                 fmt::format("localhost:{}", port)};
    int host_count = 0;
    bool host_ok = false;
    bool origin_ok = true;
    for (const auto& [name, value] : head.headers) {
        const std::string v = lower(value);
        if (name == "host") {
            ++host_count;
            // Overwritten by each Host header, which is harmless because the final test also
            // demands that there was exactly one.
            host_ok = v == hosts[0] || v == hosts[1];
        } else if (name == "origin" && head.method == "POST") {
            // Accumulates, so with several Origin headers one that does not match is enough to
            // refuse the POST.
            origin_ok = origin_ok && (v == "http://" + hosts[0] || v == "http://" + hosts[1]);
        }
    }
    return host_count == 1 && host_ok && origin_ok;
}

// Copies the template piece by piece, putting the escaped SSID at each marker. Only the template
// is searched and not the text inserted, so an SSID that itself contains @SSID@ is shown as it is
// and cannot make the loop repeat.
std::string admin_page_html(std::string_view ssid) {
    const std::string escaped = html_escape(ssid);
    std::string_view rest = admin_template;
    std::string page;
    constexpr std::string_view marker = "@SSID@";
    for (;;) {
        auto at = rest.find(marker);
        page.append(rest.substr(0, at));
        // Comes after the append, so the tail behind the last marker is already in the page when
        // the loop ends.
        if (at == std::string_view::npos) return page;
        page.append(escaped);
        rest.remove_prefix(at + marker.size());
    }
}

asio::awaitable<std::string> admin_answer(std::shared_ptr<CaptivePortalService> service,
                                          std::uint16_t port, std::string request,
                                          std::chrono::steady_clock::time_point deadline) {
    // Must stay ahead of the routing, so that the page and the read-only lists follow the same
    // rule as the changes.
    if (!admin_request_allowed(request, port)) {
        logger.debug("Captive Portal: admin request refused (Host or Origin not the panel's)");
        co_return forbidden;
    }
    // Method and path are matched exactly and in their case: "/api/devices?x=1" or a lower-case
    // "get" falls through to 404, as does GET on a changing route.
    const RequestHead head = parse_head(request);
    if (head.method == "GET" && head.path == "/") co_return html_response(service->admin_html());
    if (head.method == "GET" && head.path == "/api/devices") {
        auto answer = co_await devices(service);
        co_return answer;
    }
    if (head.method == "GET" && head.path == "/api/passes") {
        auto answer = co_await passes(service);
        co_return answer;
    }
    if (head.method == "POST" && head.path == "/api/grant") {
        // Moving the request away is fine here since `head` holds its own copies of the method and
        // path.
        auto answer = co_await grant(service, std::move(request), deadline);
        co_return answer;
    }
    if (head.method == "POST" && head.path == "/api/revoke") {
        auto answer = co_await revoke(service, std::move(request), deadline);
        co_return answer;
    }
    co_return not_found;
}

asio::awaitable<void> start_admin_server(CaptivePortalConfig config,
                                         std::shared_ptr<CaptivePortalService> service,
                                         HttpServerOptions options) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), config.admin_port);
    // Written before the bind, so it names the configured port, also when the bind then fails or
    // when port 0 leaves the choice to the system.
    logger.info("Captive Portal: Admin panel listening on {} (localhost only)",
                endpoint_text(endpoint));
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(executor, endpoint);
    if (!acceptor) {
        logger.error("Captive Portal: Failed to bind admin server on {}: {}",
                     endpoint_text(endpoint), acceptor.error().message());
        co_return;
    }
    // Read back from the socket because the configured port may be 0. The Host and Origin rule
    // compares against this number, so the configured one would refuse every request in that case.
    // It must also be read before the acceptor is moved below.
    const std::uint16_t port = acceptor->local_endpoint().port();
    if (options.on_listening) options.on_listening(port);
    // The lambda is no coroutine itself: it copies its captures into the parameters of
    // admin_answer, whose frame then owns them, so a running answer does not depend on the handler
    // object staying alive.
    OneShotHandler handler = [service, port](std::string request, std::string,
                                             std::chrono::steady_clock::time_point deadline) {
        return admin_answer(service, port, std::move(request), deadline);
    };
    // Takes over the acceptor and the options, so on_listening has to be called before this point.
    co_await serve_one_shot(std::move(*acceptor), max_admin_request, std::move(handler),
                            std::move(options));
}

}  // namespace vesk::network
