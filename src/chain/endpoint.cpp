/*
 * Turns a URL into the Endpoint a WebSocket client connects to, and decides which URLs and
 * redirects are allowed. parse_endpoint() settles the host first, then the plain-text rule, the
 * scheme and the port, and fills the remaining fields only once these pass. check_redirect()
 * compares two such endpoints and uses reaches_this_host() on the target's addresses. Error texts
 * show URLs through redact_url(), which also copes with text that does not parse.
 */
#include "chain/endpoint.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace vesk::chain {

namespace asio = boost::asio;
namespace urls = boost::urls;
using Kind = ChainClientError::Kind;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

ChainClientError error(Kind kind, std::string text) {
    return ChainClientError(kind, std::move(text));
}

// Expects lower-cased text, since capitals are refused. It tests characters only, not label
// lengths or where the dots stand.
bool valid_host_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The last label is all digits: WHATWG URL reads such a host as an address, never a name.
bool ends_in_number(std::string_view name) {
    // One trailing dot is dropped first, so "1.2.3.4.5." is judged by "5" and gives true, while
    // "127.0.0.1.nip.io" is judged by "io" and gives false. A name without dots is its own last
    // label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const auto dot = name.rfind('.');
    const auto label = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Endpoint, ChainClientError> parse_endpoint(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        return unexpected(
            error(Kind::InvalidUrl,
                  fmt::format("Invalid URL '{}': {}", redact_url(url), parsed.error().message())));
    }
    // Boost.URL 1.81 reads a host name that begins with a dotted quad ("127.0.0.1.nip.io") as
    // that address followed by a path. Read it again with the first dot escaped, which only a
    // name can hold.
    std::string reread;
    const bool cut_short = parsed->host_type() == urls::host_type::ipv4 &&
                           !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/';
    if (cut_short) {
        std::size_t host_at = url.find("//") + 2;
        if (parsed->has_userinfo()) host_at += parsed->encoded_userinfo().size() + 1;
        reread = std::string(url);
        reread.replace(url.find('.', host_at), 1, "%2E");
        auto again = urls::parse_uri(reread);
        // Taken only if it now reads as a name; otherwise the first parse stays and the path check
        // below refuses it. The parse result is a view into `reread`, which is why that string is
        // declared outside this block.
        if (again && again->host_type() == urls::host_type::name) parsed = again;
    }
    const urls::url_view& u = *parsed;
    Endpoint ep;
    ep.display = redact_url(url);
    bool local = false;
    bool has_host = u.has_authority();
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        ep.host = u.host_ipv4_address().to_string();
        local = u.host_ipv4_address().to_bytes()[0] == 127;
        break;
    case urls::host_type::ipv6:
        ep.host = u.host_ipv6_address().to_string();
        local = u.host_ipv6_address() == urls::ipv6_address::loopback();
        break;
    case urls::host_type::name:
        // host_name() decodes escapes, which turns the "%2E" of a second read back into a dot.
        // Lower-casing comes before the checks, so "LOCALHOST" is accepted as local.
        ep.host = lower(u.host_name());
        has_host = has_host && valid_host_name(ep.host);
        // A name read again must not end in a number ("1.2.3.4.5"): that is no host name.
        if (cut_short) has_host = has_host && !ends_in_number(ep.host);
        local = ep.host == "localhost";
        break;
    default: has_host = false; break;
    }
    // A path after an authority starts with '/'; anything else is a host the parser cut short
    // ("127.0.0.1.example" read as an address and a path).
    auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') has_host = false;
    if (!has_host) {
        return unexpected(
            error(Kind::InvalidUrl, fmt::format("Invalid URL '{}': no valid host", ep.display)));
    }
    std::string scheme = lower(u.scheme());
    bool secure = scheme == "wss" || scheme == "https";
    if (!secure && !local) {
        return unexpected(
            error(Kind::InsecureUrl,
                  fmt::format("Insecure URL {}: only wss, or ws to localhost or a loopback "
                              "address, is allowed",
                              ep.display)));
    }
    if (scheme != "ws" && scheme != "wss") {
        return unexpected(error(Kind::UnsupportedScheme,
                                fmt::format("Unsupported URL scheme '{}' in {} (only ws and wss)",
                                            scheme, ep.display)));
    }
    ep.tls = scheme == "wss";
    if (u.has_port() && !u.port().empty()) {
        auto port = u.port();
        // The limit of five characters keeps std::stoul within range, and `digits` is tested first
        // so that it never sees other text. Converting back to text drops leading zeros: "0443"
        // becomes "443".
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoul(std::string(port)) == 0 ||
            std::stoul(std::string(port)) > 65535) {
            return unexpected(
                error(Kind::InvalidUrl, fmt::format("Invalid URL '{}': bad port", ep.display)));
        }
        ep.port = std::to_string(std::stoul(std::string(port)));
    } else {
        ep.port = ep.tls ? "443" : "80";
    }
    ep.loopback = local;
    // A name goes out as read, without escapes: a name read again holds one only for the
    // parser.
    const bool named = u.host_type() == urls::host_type::name;
    // An address keeps its URL form, so IPv6 stays in brackets here ("[::1]:9944") while ep.host
    // has none.
    ep.host_header = named ? ep.host + (u.has_port() ? ":" + std::string(u.port()) : "")
                           : std::string(u.encoded_host_and_port());
    // The full URL text, with any credentials and query; messages use ep.display instead. After a
    // second read it holds the "%2E" form.
    ep.url = std::string(u.buffer());
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    // user() and password() are the decoded forms, joined by a colon even when there is no
    // password.
    if (u.has_userinfo()) ep.credentials = std::string(u.user()) + ":" + std::string(u.password());
    return ep;
}

bool reaches_this_host(std::string_view text) {
    boost::system::error_code bad;
    auto address = asio::ip::make_address(text, bad);
    if (bad) return true;
    auto local_v4 = [](const asio::ip::address_v4& v4) {
        return v4.is_loopback() || v4.is_unspecified();
    };
    if (address.is_v4()) return local_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_loopback() || v6.is_unspecified()) return true;
    return v6.is_v4_mapped() && local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
}

Result<void, ChainClientError> check_redirect(const Endpoint& from, const Endpoint& to,
                                              const std::vector<std::string>& to_addresses) {
    if (from.tls && !to.tls) {
        return unexpected(error(Kind::Redirect, fmt::format("Refused redirect from {} to {}: it "
                                                            "leaves TLS for plain text",
                                                            from.display, to.display)));
    }
    // One local address among several is enough, which catches a remote-looking name that resolves
    // to 127.0.0.1. With an empty list only the URL's own host decides.
    const bool to_this_host =
        to.loopback || std::any_of(to_addresses.begin(), to_addresses.end(),
                                   [](const std::string& a) { return reaches_this_host(a); });
    // An endpoint that was already loopback may redirect to another loopback one.
    if (!from.loopback && to_this_host) {
        return unexpected(error(Kind::Redirect, fmt::format("Refused redirect from {} to {}: it "
                                                            "moves from a remote host to a "
                                                            "loopback one",
                                                            from.display, to.display)));
    }
    return {};
}

std::string redact_url(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (parsed) {
        const urls::url_view& u = *parsed;
        std::string out = std::string(u.scheme()) + ":";
        if (u.has_authority()) out += "//" + std::string(u.encoded_host_and_port());
        out += std::string(u.encoded_path());
        return out;
    }
    // Fallback for text the parser rejects, which may still hold a password. Cutting at the first
    // '?' or '#' removes query and fragment.
    std::string_view text = url.substr(0, url.find_first_of("?#"));
    auto authority = text.find("://");
    authority = authority == std::string_view::npos ? 0 : authority + 3;
    auto end = text.find('/', authority);
    auto at = text.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
        return std::string(text.substr(0, authority)) + std::string(text.substr(at + 1));
    }
    return std::string(text);
}

}  // namespace vesk::chain
