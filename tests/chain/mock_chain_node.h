#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

// A chain node on 127.0.0.1 (port 0) that speaks JSON-RPC over WebSocket, plain or over TLS,
// on its own thread, answering from a handler the test gives it.
namespace vesk::chain::testing {

struct Reply {
    enum class Kind { Result, Error, Silent };
    Kind kind = Kind::Result;
    nlohmann::json value;
    int code = 0;
    std::string message;
    std::chrono::milliseconds delay{0};

    static Reply result(nlohmann::json v, std::chrono::milliseconds delay = {}) {
        Reply r;
        r.value = std::move(v);
        r.delay = delay;
        return r;
    }
    static Reply error(int code, std::string message) {
        Reply r;
        r.kind = Kind::Error;
        r.code = code;
        r.message = std::move(message);
        return r;
    }
    static Reply silent() {
        Reply r;
        r.kind = Kind::Silent;
        return r;
    }
};

using Handler = std::function<Reply(const std::string& method, const nlohmann::json& params)>;

// A certificate and its key, PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A fresh self-signed P-256 certificate for `alt_names` (OpenSSL syntax: "IP:127.0.0.1,DNS:x").
TlsIdentity self_signed_identity(const std::string& alt_names);

// Answers like a Substrate node with the given runtime metadata and storage (key hex without
// "0x" -> value hex without "0x"; absent keys answer null).
Handler substrate_handler(Bytes metadata, std::map<std::string, std::string> storage);

class MockChainNode {
public:
    enum class Behaviour { Serve, SilentBeforeUpgrade, Redirect };

    explicit MockChainNode(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~MockChainNode();
    MockChainNode(const MockChainNode&) = delete;
    MockChainNode& operator=(const MockChainNode&) = delete;

    // Every upgrade request from now on is answered with 302 and this Location.
    void redirect_to(std::string location);
    void stay_silent_before_upgrade();

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>" (or wss) plus `path`.
    std::string url(const std::string& path = "/") const;

    // HTTP requests seen (upgrades and redirected ones), TCP connections accepted.
    int upgrade_requests() const;
    int connections() const;
    std::vector<std::string> calls() const;  // JSON-RPC methods, in arrival order
    std::string last_authorization() const;
    std::string last_target() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace vesk::chain::testing
