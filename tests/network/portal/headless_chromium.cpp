/*
 * Starts a headless Chromium on loopback and drives one page of it over the DevTools websocket, so
 * tests can load pages, run script and click. start() launches the process, learns its port,
 * connects and attaches to a new page; it yields a ready browser or a message saying which step
 * failed. Everything after that goes through call(), which sends one JSON request and blocks until
 * its answer comes. navigate(), evaluate() and click() build on call(), and wait_for() polls
 * evaluate(). The socket, the io context, the id counter and the session id are shared state, and
 * calls run strictly one after another.
 */
#include "headless_chromium.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <thread>

namespace vesk::network::portal_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What a test browser must never do: reach beyond loopback, update itself, sync, phone home.
std::vector<std::string> chromium_argv(const std::string& profile) {
    return {"chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-proxy-server",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            "--user-data-dir=" + profile,
            "about:blank"};
}

}  // namespace

std::variant<std::unique_ptr<HeadlessChromium>, std::string> HeadlessChromium::start() {
    if (!sys::find_program("chromium", "/usr/bin:/usr/local/bin")) {
        return std::string("chromium is not installed (scripts/install-deps.sh installs it)");
    }
    // From here on, each early return destroys the browser and whatever it has acquired so far.
    std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());
    sys::ProcessOptions options;
    options.search_path = "/usr/bin:/usr/local/bin";
    options.capture_stdout = false;
    auto spawned =
        sys::ChildProcess::spawn(chromium_argv(browser->profile_.path().string()), options);
    if (!spawned) return "chromium did not start: " + spawned.error().message();
    browser->process_.emplace(std::move(*spawned));

    // Chromium names its DevTools port and path in this file once it listens.
    const auto port_file = browser->profile_.path() / "DevToolsActivePort";
    std::vector<std::string> lines;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
        lines = lines_of(read_file(port_file));
        // Both lines are needed: the first is the port, the second the websocket path. A missing
        // or half-written file gives fewer and is read again.
        if (lines.size() >= 2) break;
        // This wait is also the pause between polls, and it reports an early exit at once instead
        // of after 30 s.
        if (auto ended = browser->process_->wait_for(10ms)) {
            return "chromium ended at start with status " + std::to_string(ended->code) +
                   " (signal " + std::to_string(ended->signal) + ")";
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::string("chromium opened no DevTools port within 30 s");
        }
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(lines[0]));

    browser->socket_ =
        std::make_unique<beast::websocket::stream<beast::tcp_stream>>(browser->context_);
    boost::system::error_code ec;
    beast::get_lowest_layer(*browser->socket_)
        .socket()
        .connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) browser->socket_->handshake("127.0.0.1:" + std::to_string(port), lines[1], ec);
    if (ec) return "cannot reach chromium's DevTools socket: " + ec.message();

    auto target = browser->call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target) return std::string("chromium opened no page");
    // With flatten, page messages travel on this same socket and are told apart by a sessionId.
    // These first two calls pass false because session_ is not set until the attach answers.
    auto attached = browser->call("Target.attachToTarget",
                                  {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached) return std::string("cannot attach to chromium's page");
    browser->session_ = (*attached)["sessionId"].get<std::string>();
    // A fixed viewport at scale 1 keeps layout, and so click coordinates, the same on every
    // machine.
    auto sized = browser->call(
        "Emulation.setDeviceMetricsOverride",
        {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
    if (!sized) return std::string("cannot size chromium's page");
    return browser;
}

// socket_ is null if start() failed before connecting. The TCP socket is closed without a
// websocket closing handshake, which could block on a browser that no longer answers.
HeadlessChromium::~HeadlessChromium() {
    if (socket_) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*socket_).socket().close(ignored);
    }
    // The ChildProcess ends Chromium's whole process group.
}

// Returns the answer's result, or nullopt on a socket error, a DevTools error or a timeout,
// without telling these apart.
std::optional<json> HeadlessChromium::call(const std::string& method, json params, bool in_page) {
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (in_page) message["sessionId"] = session_;
    boost::system::error_code ec;
    socket_->write(asio::buffer(message.dump()), ec);
    if (ec) return std::nullopt;
    // Events come in between; read (within a limit) until the answer with this id.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        beast::flat_buffer buffer;
        bool done = false;
        // An asynchronous read is used because the wait must end at the deadline. The handler
        // writes to locals by reference, so it must have run before this loop iteration ends.
        socket_->async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            done = true;
            ec = e;
        });
        // A context that has run out of work stays stopped, and run_for would return at once
        // without this restart.
        context_.restart();
        context_.run_for(deadline - std::chrono::steady_clock::now());
        if (!done) {
            // Cancelling only queues the handler with an error; running the context again lets it
            // finish while buffer, done and ec still exist.
            beast::get_lowest_layer(*socket_).socket().cancel(ec);
            context_.restart();
            context_.run();
            return std::nullopt;
        }
        if (ec) return std::nullopt;
        json answer = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // Skips events, which have no id, answers to other requests, and text that fails to parse,
        // which yields a discarded value rather than an exception.
        if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;
        if (answer.contains("error")) return std::nullopt;
        return answer["result"];
    }
    return std::nullopt;
}

bool HeadlessChromium::navigate(const std::string& url) {
    if (!call("Page.navigate", {{"url", url}})) return false;
    // The initial about:blank already counts as complete, so the address is checked too.
    // Navigating to about:blank itself therefore ends in false.
    return wait_for("document.readyState === 'complete' && location.href !== 'about:blank'");
}

// Promises are awaited and the result comes back by value. A script exception or failed call gives
// nullopt, while an expression without a JSON value, such as undefined, gives a JSON null.
std::optional<json> HeadlessChromium::evaluate(const std::string& expression) {
    auto result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!result || result->contains("exceptionDetails")) return std::nullopt;
    const auto& value = (*result)["result"];
    return value.contains("value") ? value["value"] : json();
}

bool HeadlessChromium::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A failed evaluation counts as not yet true, so errors while a page is being replaced
        // only lead to another try. The limit is checked after evaluating, so the expression runs
        // at least once, and a slow call can overrun the limit.
        auto value = evaluate("Boolean(" + expression + ")");
        if (value && value->is_boolean() && value->get<bool>()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// element is a JavaScript expression, not a selector, and is pasted into the script as it stands.
// The centre is measured after scrolling, in viewport coordinates, which mouse events also use: a
// 100 by 40 box at (10, 20) is clicked at (60, 40).
bool HeadlessChromium::click(const std::string& element, int clicks) {
    auto centre =
        evaluate("(() => { const e = " + element +
                 "; if (!e) return null; e.scrollIntoView({block: 'center', inline: 'center'});"
                 " const r = e.getBoundingClientRect();"
                 " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!centre || !centre->is_array()) return false;
    const double x = (*centre)[0].get<double>();
    const double y = (*centre)[1].get<double>();
    auto moved = call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    if (!moved) return false;
    // clickCount rises with each pair, so clicks = 2 sends press and release with 1, then with 2,
    // which the page sees as a double click. With 0 the mouse only moves.
    for (int count = 1; count <= clicks; ++count) {
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const bool pressed = std::string_view(type) == "mousePressed";
            auto sent = call("Input.dispatchMouseEvent", {{"type", type},
                                                          {"x", x},
                                                          {"y", y},
                                                          {"button", "left"},
                                                          {"buttons", pressed ? 1 : 0},
                                                          {"clickCount", count}});
            if (!sent) return false;
        }
    }
    return true;
}

}  // namespace vesk::network::portal_testing
