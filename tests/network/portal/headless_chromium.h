#pragma once

// Debian's headless Chromium, driven through the DevTools protocol over its WebSocket, for
// tests of what the hotspot's pages show in a real browser. Pages must be on loopback.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "hotspot_fixture.h"
#include "sys/process.h"

namespace vesk::network::portal_testing {

class HeadlessChromium {
public:
    // A browser with one blank page, or the reason it could not start.
    static std::variant<std::unique_ptr<HeadlessChromium>, std::string> start();

    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Loads `url` in the page and waits until its document is complete.
    bool navigate(const std::string& url);
    // The value of a JavaScript expression in the page (promises awaited); nullopt when it
    // threw or the browser did not answer.
    std::optional<nlohmann::json> evaluate(const std::string& expression);
    // Waits until `expression` is true in the page, at most `limit`.
    bool wait_for(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));
    // Presses and releases the left mouse button `clicks` times (2: a double click) at the
    // middle of the element that `element` evaluates to.
    bool click(const std::string& element, int clicks = 1);

private:
    HeadlessChromium() = default;
    std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                       bool in_page = true);

    TempDir profile_;
    std::optional<sys::ChildProcess> process_;
    boost::asio::io_context context_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> socket_;
    std::string session_;
    int next_id_ = 1;
};

}  // namespace vesk::network::portal_testing
