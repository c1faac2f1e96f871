#include "mock_chain_node.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/async_mutex.h"
#include "core/runtime.h"

namespace vesk::chain::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct MockChainNode::Impl {
    // Declared before the io_context: sessions that io_context destroys still use it.
    std::optional<ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    std::thread thread;

    mutable std::mutex mutex;
    Behaviour behaviour = Behaviour::Serve;
    std::string location;
    std::vector<std::string> calls;
    std::string authorization;
    std::string target;
    std::atomic<int> upgrades{0};
    std::atomic<int> connections{0};
};

namespace {

template <typename Ws>
asio::awaitable<void> answer(std::shared_ptr<Ws> ws, std::shared_ptr<core::AsyncMutex> write_lock,
                             std::string text, std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await core::sleep_for(delay);
    auto guard = co_await write_lock->lock();
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

template <typename Stream>
asio::awaitable<void> serve(MockChainNode::Impl* impl, Stream stream) {
    auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++impl->upgrades;
    MockChainNode::Behaviour behaviour;
    std::string location;
    {
        std::scoped_lock lock(impl->mutex);
        impl->authorization = std::string(request[http::field::authorization]);
        impl->target = std::string(request.target());
        behaviour = impl->behaviour;
        location = impl->location;
    }
    if (behaviour == MockChainNode::Behaviour::SilentBeforeUpgrade) {
        asio::steady_timer forever(executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    if (behaviour == MockChainNode::Behaviour::Redirect) {
        http::response<http::string_body> response{http::status::found, request.version()};
        response.set(http::field::location, location);
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        co_return;
    }

    using Ws = websocket::stream<Stream>;
    auto ws = std::make_shared<Ws>(std::move(stream));
    auto [aec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto write_lock = std::make_shared<core::AsyncMutex>();
    for (;;) {
        beast::flat_buffer in;
        auto [rec, rn] = co_await ws->async_read(in, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        json message = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        std::string method = message.value("method", "");
        {
            std::scoped_lock lock(impl->mutex);
            impl->calls.push_back(method);
        }
        Reply reply = impl->handler(method, message.value("params", json::array()));
        if (reply.kind == Reply::Kind::Silent) continue;
        json out = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (reply.kind == Reply::Kind::Error) {
            out["error"] = {{"code", reply.code}, {"message", reply.message}};
        } else {
            out["result"] = reply.value;
        }
        core::spawn(executor, "mock chain answer", answer(ws, write_lock, out.dump(), reply.delay));
    }
}

asio::awaitable<void> session(MockChainNode::Impl* impl, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!impl->tls) {
        co_await serve(impl, std::move(stream));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *impl->tls);
    auto [ec] = co_await secure.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(impl, std::move(secure));
}

asio::awaitable<void> accept_loop(MockChainNode::Impl* impl) {
    for (;;) {
        auto [ec, socket] =
            co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++impl->connections;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        core::spawn(impl->io.get_executor(), "mock chain session",
                    session(impl, std::move(socket)));
    }
}

std::string bio_text(BIO* bio) {
    std::string out(static_cast<std::size_t>(BIO_ctrl_pending(bio)), '\0');
    BIO_read(bio, out.data(), static_cast<int>(out.size()));
    return out;
}

}  // namespace

TlsIdentity self_signed_identity(const std::string& alt_names) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("OpenSSL could not make a key");
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vesk test chain node"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str());
    if (!san) throw std::runtime_error("bad subject alternative names");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());

    TlsIdentity identity;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    identity.certificate_pem = bio_text(bio);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.private_key_pem = bio_text(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

Handler substrate_handler(Bytes metadata, std::map<std::string, std::string> storage) {
    const std::string metadata_hex = "0x" + core::to_hex(metadata);
    const std::string head = "0x" + std::string(64, 'a');
    return [metadata_hex, head, storage](const std::string& method, const json& params) -> Reply {
        if (method == "state_getRuntimeVersion") {
            return Reply::result(
                {{"specName", "vesk-test"}, {"specVersion", 100}, {"transactionVersion", 1}});
        }
        if (method == "state_getMetadata") return Reply::result(metadata_hex);
        if (method == "chain_getFinalizedHead") return Reply::result(head);
        if (method == "state_getStorage") {
            if (!params.is_array() || params.size() != 2 || !params[0].is_string() ||
                params[1] != head) {
                return Reply::error(-32602, "Invalid params");
            }
            auto key = params[0].get<std::string>().substr(2);
            auto found = storage.find(key);
            if (found == storage.end()) return Reply::result(nullptr);
            return Reply::result("0x" + found->second);
        }
        return Reply::error(-32601, "Method not found");
    };
}

MockChainNode::MockChainNode(Handler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_shared<Impl>()), tls_(tls.has_value()) {
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
        impl_->tls->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem);
    }
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    core::spawn(impl_->io.get_executor(), "mock chain accept", accept_loop(impl_.get()));
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

MockChainNode::~MockChainNode() {
    impl_->io.stop();
    impl_->thread.join();
}

void MockChainNode::redirect_to(std::string location) {
    std::scoped_lock lock(impl_->mutex);
    impl_->behaviour = Behaviour::Redirect;
    impl_->location = std::move(location);
}

void MockChainNode::stay_silent_before_upgrade() {
    std::scoped_lock lock(impl_->mutex);
    impl_->behaviour = Behaviour::SilentBeforeUpgrade;
}

std::string MockChainNode::url(const std::string& path) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int MockChainNode::upgrade_requests() const { return impl_->upgrades.load(); }
int MockChainNode::connections() const { return impl_->connections.load(); }

std::vector<std::string> MockChainNode::calls() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->calls;
}

std::string MockChainNode::last_authorization() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->authorization;
}

std::string MockChainNode::last_target() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->target;
}

}  // namespace vesk::chain::testing
