/*
 * Runs a loopback server that takes each TCP connection through an optional TLS handshake and an
 * HTTP upgrade, then answers JSON-RPC calls in WebSocket frames. Control passes from accept_loop
 * to session to serve, which reads frames until a message is complete and gives it to
 * handle_message; the reply goes out through answer and send. All of these coroutines run on the
 * single thread that runs the io_context, so a handler that blocks stalls every connection. Tests
 * read and steer the node from their own threads, through state guarded by a mutex or held in
 * atomics. The constructor must finish its setup before that thread starts, and the destructor
 * joins it before the state goes away.
 */
#include "mock_chain_node.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/async_mutex.h"
#include "core/runtime.h"

// The server side of the WebSocket protocol, as far as a chain node's JSON-RPC needs it: the
// upgrade, text messages (fragmented or not), ping and close. Written on plain Asio rather than
// on the client's WebSocket library, whose server instances would cost the suite minutes of
// compile time for what these few lines do.
namespace vesk::chain::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

// State shared by the node object and its coroutines, which hold it as a raw pointer. That is
// sound only because the destructor joins the thread before releasing it.
struct MockChainNode::Impl {
    // Declared before the io_context: sessions that io_context destroys still use it.
    std::optional<ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    std::thread thread;

    // Guards the fields from behaviour to target, which the io thread and test threads both touch.
    // The handler and tls are set before the thread starts and are not reassigned, so they are
    // read without it.
    mutable std::mutex mutex;
    Behaviour behaviour = Behaviour::Serve;
    std::string location;
    std::vector<std::string> calls;
    std::string authorization;
    std::string target;
    // Raised on the io thread and read by tests without the mutex, hence atomic.
    std::atomic<int> upgrades{0};
    std::atomic<int> connections{0};
};

namespace {

// Checked before each read rather than after, so a head may overshoot the limit by one chunk of up
// to 16 KiB before the session ends.
constexpr std::size_t max_head_bytes = 64 * 1024;
// Applies twice: to the size a single frame declares, and to the sum of a message's fragments.
// Exactly 16 MiB still passes.
constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

// The byte stream a session speaks over: the accepted socket, or TLS over it.
class Wire {
public:
    virtual ~Wire() = default;
    // Appends what arrives to `into`; false once the stream has ended or failed.
    virtual asio::awaitable<bool> read_some(std::string& into) = 0;
    // Sends all of `bytes` or returns false. It is only a view, so the caller keeps the storage
    // alive until the await completes.
    virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
};

template <typename Stream>
class StreamWire final : public Wire {
public:
    explicit StreamWire(Stream stream) : stream_(std::move(stream)) {}

    // Lets session run the TLS handshake, which the Wire interface has no notion of.
    Stream& stream() { return stream_; }

    asio::awaitable<bool> read_some(std::string& into) override {
        std::array<char, 16 * 1024> chunk;
        // as_tuple delivers a failure as a value instead of an exception, so a peer that hangs up
        // is an ordinary false to the callers.
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk),
                                                        asio::as_tuple(asio::use_awaitable));
        into.append(chunk.data(), n);
        co_return !ec;
    }

    asio::awaitable<bool> write(std::string_view bytes) override {
        // async_write repeats partial writes until everything is out or an error occurs, so the
        // byte count needs no check.
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

private:
    Stream stream_;
};

using PlainWire = StreamWire<tcp::socket>;
using TlsWire = StreamWire<ssl::stream<tcp::socket>>;

// Reads until `in` holds at least `size` bytes.
asio::awaitable<bool> fill(Wire& wire, std::string& in, std::size_t size) {
    // A read may bring more than was asked for. The surplus stays in `in` and belongs to the next
    // frame; if enough is already buffered, nothing is read.
    while (in.size() < size) {
        const bool more = co_await wire.read_some(in);
        if (!more) co_return false;
    }
    co_return true;
}

// Folds ASCII letters only, independent of locale, because header names are compared without
// regard to case.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra byte. For a 20-byte digest that is 4 * 7 + 1 = 29; the
    // returned length, 28, then cuts the NUL off.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The Sec-WebSocket-Accept value for a client's key.
std::string accept_key(std::string_view key) {
    // The WebSocket standard fixes this suffix. The client hashes the same text and refuses the
    // upgrade if the value differs.
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr);
    return base64(digest.data(), size);
}

// An upgrade request's line and the headers the node cares about.
struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Expects the head up to and including the last header's CRLF. For "GET /rpc HTTP/1.1" the spaces
// are at 3 and 8, so the target is the four characters from 4, "/rpc". The method and HTTP version
// are not checked.
std::optional<Request> parse_request(std::string_view head) {
    Request request;
    auto line_end = head.find("\r\n");
    const auto line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    // With no space at all, npos + 1 wraps to 0 and this search also finds nothing, so testing
    // both results afterwards is enough.
    const auto second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
        return std::nullopt;
    }
    request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
    // Each pass starts just after the previous CRLF, and the loop ends when that CRLF was the last
    // thing in the head.
    while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const auto header = head.substr(start, line_end - start);
        const auto colon = header.find(':');
        // line_end has already moved on, so skipping a line without a colon cannot loop forever.
        if (colon == std::string_view::npos) continue;
        // A header that appears twice keeps its last value.
        request.headers[lower(trim(header.substr(0, colon)))] =
            std::string(trim(header.substr(colon + 1)));
    }
    return request;
}

// One unmasked frame, as a server sends it.
std::string frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    // The high bit marks the final fragment: the node sends each message as one frame.
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // The shortest length form that fits: up to 125 in the byte itself, 126 announces two more
    // bytes, 127 eight more, high byte first. A payload of 300 is sent as 126, 0x01, 0x2C.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out.append(payload);
    return out;
}

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

// The next frame from the client, unmasked; nullopt when the stream ends or breaks the rules.
asio::awaitable<std::optional<Frame>> read_frame(Wire& wire, std::string& in) {
    if (!co_await fill(wire, in, 2)) co_return std::nullopt;
    Frame f;
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    if ((b1 & 0x80) == 0) co_return std::nullopt;  // a client masks every frame
    std::uint64_t size = b1 & 0x7F;
    std::size_t at = 2;
    // 126 and 127 are not lengths but markers for a 2-byte or 8-byte length that follows.
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (!co_await fill(wire, in, at + extended + 4)) co_return std::nullopt;
    if (extended != 0) {
        size = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            // The cast to unsigned stops a byte of 0x80 or above from being sign-extended over the
            // bits gathered so far.
            size = (size << 8) | static_cast<std::uint8_t>(in[at + i]);
        }
        at += extended;
    }
    // Must come before the fill below: it bounds how much is buffered and keeps at + size from
    // overflowing on a huge declared length.
    if (size > max_message_bytes) co_return std::nullopt;
    std::array<std::uint8_t, 4> mask{};
    for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(in[at + i]);
    at += 4;
    if (!co_await fill(wire, in, at + size)) co_return std::nullopt;
    // `at` now stands past the header, length and mask. A masked 5-byte payload starts at 2 + 4 =
    // 6, and the whole frame takes 11 bytes.
    f.payload = in.substr(at, size);
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
        f.payload[i] = static_cast<char>(static_cast<std::uint8_t>(f.payload[i]) ^ mask[i % 4]);
    }
    // Removes this frame only; bytes of later frames that arrived with it remain for the next
    // call.
    in.erase(0, at + size);
    co_return f;
}

// Takes the lock for the whole write, since serve's pongs and close frames compete with answers on
// the same stream and overlapping writes would mix their bytes. `bytes` is taken by value so that
// it lives in the coroutine while it waits.
asio::awaitable<bool> send(Wire& wire, core::AsyncMutex& write_lock, std::string bytes) {
    auto guard = co_await write_lock.lock();
    const bool sent = co_await wire.write(bytes);
    co_return sent;
}

// Owns its wire and lock through shared pointers because a delayed answer can outlast the serve
// call that caused it. The result of send is dropped: by then the client may have gone.
asio::awaitable<void> answer(std::shared_ptr<Wire> wire,
                             std::shared_ptr<core::AsyncMutex> write_lock, std::string text,
                             std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await core::sleep_for(delay);
    co_await send(*wire, *write_lock, frame(0x1, text));
}

// Records the call and answers it as the handler says, on a task of its own so that a delayed
// answer holds up no other.
void handle_message(MockChainNode::Impl* impl, asio::any_io_executor executor,
                    const std::shared_ptr<Wire>& wire,
                    const std::shared_ptr<core::AsyncMutex>& write_lock, const std::string& text) {
    json message = json::parse(text, nullptr, false);
    // Parsing runs with exceptions off, so bad JSON yields a discarded value. That, and anything
    // but an object, gets no reply and is not recorded.
    if (message.is_discarded() || !message.is_object()) return;
    std::string method = message.value("method", "");
    {
        // Released before the handler runs, so a handler may itself call the node's accessors
        // without deadlocking.
        std::scoped_lock lock(impl->mutex);
        impl->calls.push_back(method);
    }
    Reply reply = impl->handler(method, message.value("params", json::array()));
    // A silent call leaves the client waiting but still shows up in calls().
    if (reply.kind == Reply::Kind::Silent) return;
    // Echoes the id with its JSON type intact so the client can match the reply; a request without
    // one is answered with null.
    json out = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (reply.kind == Reply::Kind::Error) {
        out["error"] = {{"code", reply.code}, {"message", reply.message}};
    } else {
        out["result"] = reply.value;
    }
    core::spawn(executor, "mock chain answer", answer(wire, write_lock, out.dump(), reply.delay));
}

// Speaks for one connection from the HTTP request to the close. Returning drops its reference to
// the wire, and the connection goes once no pending answer holds another.
asio::awaitable<void> serve(MockChainNode::Impl* impl, std::shared_ptr<Wire> wire) {
    auto executor = co_await asio::this_coro::executor;
    std::string in;
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > max_head_bytes) co_return;
        const bool more = co_await wire->read_some(in);
        if (!more) co_return;
    }
    // Adding 2 keeps the last header's CRLF, which parse_request relies on to find the end.
    auto request = parse_request(std::string_view(in).substr(0, head_end + 2));
    if (!request) co_return;
    // Drops the head and its blank line but keeps whatever followed, which may already be the
    // client's first frame.
    in.erase(0, head_end + 4);
    // Counted before the behaviour is looked at, so redirected and unanswered requests are
    // included.
    ++impl->upgrades;
    MockChainNode::Behaviour behaviour;
    std::string location;
    {
        // Copies the settings in a block of its own so that the mutex is not held across a
        // co_await. A later redirect_to therefore affects only later requests.
        std::scoped_lock lock(impl->mutex);
        // A missing header reads as an empty string, which also clears the value left by an
        // earlier request.
        impl->authorization = request->headers["authorization"];
        impl->target = request->target;
        behaviour = impl->behaviour;
        location = impl->location;
    }
    if (behaviour == MockChainNode::Behaviour::SilentBeforeUpgrade) {
        // Keeps the connection open without a byte of reply, so the client has to rely on its own
        // timeout. Stopping the io_context cuts the wait short.
        asio::steady_timer forever(executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    if (behaviour == MockChainNode::Behaviour::Redirect) {
        co_await wire->write("HTTP/1.1 302 Found\r\nLocation: " + location +
                             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    const bool upgraded = co_await wire->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(request->headers["sec-websocket-key"]) + "\r\n\r\n");
    if (!upgraded) co_return;

    auto write_lock = std::make_shared<core::AsyncMutex>();
    // Gathers fragments across frames. Pings and pongs may arrive between them and leave it
    // untouched.
    std::string message;
    for (;;) {
        auto f = co_await read_frame(*wire, in);
        if (!f) co_return;
        if (f->opcode == 0x8) {  // close: answer it and end
            // The first two payload bytes are the close status code; an empty payload gives an
            // empty close frame.
            co_await send(*wire, *write_lock, frame(0x8, f->payload.substr(0, 2)));
            co_return;
        }
        if (f->opcode == 0x9) {
            co_await send(*wire, *write_lock, frame(0xA, f->payload));
            continue;
        }
        if (f->opcode == 0xA) continue;
        // Other opcodes are treated alike, so a first text frame and its continuations are simply
        // joined until one has the final bit set.
        message += f->payload;
        if (message.size() > max_message_bytes) co_return;
        if (!f->fin) continue;
        // Returns once the answer is spawned, so the next request is read even while this one is
        // delayed.
        handle_message(impl, executor, wire, write_lock, message);
        message.clear();
    }
}

asio::awaitable<void> session(MockChainNode::Impl* impl, tcp::socket socket) {
    if (!impl->tls) {
        co_await serve(impl, std::make_shared<PlainWire>(std::move(socket)));
        co_return;
    }
    // The handshake must complete on this stream before serve reads from it, since the HTTP
    // request travels encrypted.
    auto wire = std::make_shared<TlsWire>(ssl::stream<tcp::socket>(std::move(socket), *impl->tls));
    auto [ec] = co_await wire->stream().async_handshake(ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
    // A failed handshake shows in connections() but not in upgrade_requests(), which lets a test
    // tell the two apart.
    if (ec) co_return;
    co_await serve(impl, wire);
}

asio::awaitable<void> accept_loop(MockChainNode::Impl* impl) {
    for (;;) {
        auto [ec, socket] =
            co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Any accept error ends the loop, and no further connection is taken.
        if (ec) co_return;
        ++impl->connections;
        boost::system::error_code ignored;
        // Only affects latency, so a failure to set it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        core::spawn(impl->io.get_executor(), "mock chain session",
                    session(impl, std::move(socket)));
    }
}

// Reading empties a memory BIO, which is why one BIO can serve for the certificate and then the
// key.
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
    // Valid from an hour ago until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vesk test chain node"), -1,
                               -1, 0);
    // Issuer and subject being the same name, with the signature made by the certificate's own
    // key, is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str());
    // OpenSSL parses the names here and returns null for text it cannot read.
    if (!san) throw std::runtime_error("bad subject alternative names");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Must follow every other change to the certificate, because the signature covers them.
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

// The returned handler owns copies of everything it needs. Storage is answered only for the head
// that chain_getFinalizedHead reports, so a client that omits the block hash or passes another
// gets an error.
Handler substrate_handler(Bytes metadata, std::map<std::string, std::string> storage) {
    const std::string metadata_hex = "0x" + core::to_hex(metadata);
    // 64 hex digits, the length of a 32-byte block hash.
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
            // Drops the "0x", since the map's keys are stored without it.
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
    // Port 0 lets the system pick a free one, so several nodes can run at once; the real number is
    // known only after bind.
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    // From here the system queues connections, so a client may connect as soon as the constructor
    // returns, even if the accept loop has not run yet.
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Must be spawned before the thread starts: run() returns at once when the io_context has no
    // work.
    core::spawn(impl_->io.get_executor(), "mock chain accept", accept_loop(impl_.get()));
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

MockChainNode::~MockChainNode() {
    // Makes run() return without waiting for open sessions or delayed answers. Their coroutines
    // are destroyed later, with the io_context.
    impl_->io.stop();
    impl_->thread.join();
}

void MockChainNode::redirect_to(std::string location) {
    std::scoped_lock lock(impl_->mutex);
    // Both fields change under one lock, so a session cannot see the new behaviour with the old
    // location.
    impl_->behaviour = Behaviour::Redirect;
    impl_->location = std::move(location);
}

// Connections already upgraded carry on; only requests parsed after this are left hanging.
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
    // Returns a copy, since the io thread may append as soon as the lock is released.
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
