#include "network/gateway/dns_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ldns/ldns.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <cstdlib>
#include <tuple>
#include <vector>

#include "core/log.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const core::Logger logger{"network::dns_server"};

constexpr std::uint32_t answer_ttl_secs = 60;
// The largest UDP payload; longer datagrams cannot arrive, so nothing is ever cut off.
constexpr std::size_t max_datagram = 65'535;

struct PacketFree {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

struct RrFree {
    void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using Record = std::unique_ptr<ldns_rr, RrFree>;

// Hands `rr` to `packet`'s section; false (and `rr` freed) when ldns refuses it.
bool push_record(ldns_pkt* packet, ldns_pkt_section section, Record rr) {
    if (!rr || !ldns_pkt_push_rr(packet, section, rr.get())) return false;
    rr.release();
    return true;
}

// The answer the message library builds; the reference for every request shape.
std::optional<Bytes> ldns_answer(ByteView request, asio::ip::address_v4 address) {
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, request.data(), request.size()) != LDNS_STATUS_OK) {
        return std::nullopt;
    }
    const Packet query(parsed);
    // Answering responses would let two servers bounce datagrams between them for ever.
    if (ldns_pkt_qr(query.get())) return std::nullopt;

    const Packet answer(ldns_pkt_new());
    if (!answer) return std::nullopt;
    ldns_pkt_set_id(answer.get(), ldns_pkt_id(query.get()));
    ldns_pkt_set_qr(answer.get(), true);
    ldns_pkt_set_opcode(answer.get(), ldns_pkt_get_opcode(query.get()));
    ldns_pkt_set_rd(answer.get(), ldns_pkt_rd(query.get()));
    ldns_pkt_set_cd(answer.get(), ldns_pkt_cd(query.get()));
    ldns_pkt_set_aa(answer.get(), false);
    ldns_pkt_set_tc(answer.get(), false);
    ldns_pkt_set_ra(answer.get(), false);
    ldns_pkt_set_ad(answer.get(), false);
    ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_NOERROR);

    // The answer repeats the first question only, so it stays small whatever the request.
    const ldns_rr_list* questions = ldns_pkt_question(query.get());
    const ldns_rr* question =
        questions && ldns_rr_list_rr_count(questions) > 0 ? ldns_rr_list_rr(questions, 0) : nullptr;
    if (question &&
        !push_record(answer.get(), LDNS_SECTION_QUESTION, Record(ldns_rr_clone(question)))) {
        return std::nullopt;
    }

    if (ldns_pkt_get_opcode(query.get()) != LDNS_PACKET_QUERY) {
        ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_NOTIMPL);
    } else if (!question) {
        ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_FORMERR);
    } else if (ldns_rr_get_type(question) != LDNS_RR_TYPE_A) {
        ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_NXDOMAIN);
    } else {
        Record record(ldns_rr_new());
        if (!record) return std::nullopt;
        ldns_rr_set_owner(record.get(), ldns_rdf_clone(ldns_rr_owner(question)));
        ldns_rr_set_type(record.get(), LDNS_RR_TYPE_A);
        ldns_rr_set_class(record.get(), LDNS_RR_CLASS_IN);
        ldns_rr_set_ttl(record.get(), answer_ttl_secs);
        const auto octets = address.to_bytes();
        ldns_rdf* rdata = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, octets.size(), octets.data());
        if (!rdata || !ldns_rr_push_rdf(record.get(), rdata)) {
            if (rdata) ldns_rdf_deep_free(rdata);
            return std::nullopt;
        }
        if (!push_record(answer.get(), LDNS_SECTION_ANSWER, std::move(record))) {
            return std::nullopt;
        }
    }

    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, answer.get(), &size) != LDNS_STATUS_OK) {
        std::free(wire);
        return std::nullopt;
    }
    Bytes bytes(wire, wire + size);
    std::free(wire);
    return bytes;
}

constexpr std::size_t header_size = 12;
constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_opt = 41;
constexpr std::uint8_t rcode_formerr = 1;
constexpr std::uint8_t rcode_nxdomain = 3;
constexpr std::uint8_t rcode_notimp = 4;

std::uint16_t be16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The end of an uncompressed name starting at `at`, or 0 when it is not one.
std::size_t plain_name_end(ByteView bytes, std::size_t at) {
    std::size_t length = 0;
    for (;;) {
        if (at >= bytes.size()) return 0;
        const std::uint8_t label = bytes[at];
        if (label == 0) return length + 1 <= 255 ? at + 1 : 0;
        if (label > 63) return 0;  // a pointer or a reserved label type: not the usual shape
        length += label + 1u;
        at += 1 + std::size_t{label};
    }
}

// The usual request: no answer or authority records, at most one question with a plain name,
// and at most one additional record, an EDNS OPT at the root, nothing after it. Its answer is
// written straight into `out`; nullopt for every other shape, which goes to the library.
std::optional<std::size_t> plain_answer(ByteView request, asio::ip::address_v4 address,
                                        std::span<std::uint8_t> out) {
    if (request.size() < header_size) return std::nullopt;
    const std::uint16_t questions = be16(request, 4);
    if (questions > 1 || be16(request, 6) != 0 || be16(request, 8) != 0) return std::nullopt;
    const std::uint16_t additional = be16(request, 10);
    if (additional > 1) return std::nullopt;
    if ((request[2] & 0x80) != 0) return std::nullopt;  // a response: the library drops it

    std::size_t at = header_size;
    std::size_t question_end = header_size;
    std::uint16_t question_type = 0;
    if (questions == 1) {
        const std::size_t name_end = plain_name_end(request, at);
        if (name_end == 0 || name_end + 4 > request.size()) return std::nullopt;
        question_type = be16(request, name_end);
        question_end = name_end + 4;
        at = question_end;
    }
    if (additional == 1) {
        // OPT: root name, type 41, class, TTL, then the option bytes.
        if (at + 11 > request.size() || request[at] != 0) return std::nullopt;
        if (be16(request, at + 1) != type_opt) return std::nullopt;
        at += 11 + std::size_t{be16(request, at + 9)};
    }
    if (at != request.size()) return std::nullopt;

    const std::uint8_t opcode = (request[2] >> 3) & 0x0F;
    std::uint8_t rcode = 0;
    bool answer_a = false;
    if (opcode != 0) {
        rcode = rcode_notimp;
    } else if (questions == 0) {
        rcode = rcode_formerr;
    } else if (question_type != type_a) {
        rcode = rcode_nxdomain;
    } else {
        answer_a = true;
    }
    const std::size_t record_size = 16;  // pointer to the question's name, fixed fields, 4 bytes
    const std::size_t size = question_end + (answer_a ? record_size : 0);
    if (size > out.size()) return 0;

    out[0] = request[0];
    out[1] = request[1];
    out[2] = static_cast<std::uint8_t>(0x80 | opcode << 3 | (request[2] & 0x01));  // QR, RD
    out[3] = static_cast<std::uint8_t>((request[3] & 0x10) | rcode);               // CD
    out[4] = 0;
    out[5] = static_cast<std::uint8_t>(questions);
    out[6] = 0;
    out[7] = answer_a ? 1 : 0;
    std::fill(out.begin() + 8, out.begin() + header_size, std::uint8_t{0});
    std::copy(request.begin() + header_size, request.begin() + static_cast<long>(question_end),
              out.begin() + header_size);
    if (answer_a) {
        const auto octets = address.to_bytes();
        const std::uint8_t record[record_size] = {
            0xC0,     0x0C, 0,         type_a,    0,
            1,        0,    0,         0,         static_cast<std::uint8_t>(answer_ttl_secs),
            0,        4,    octets[0], octets[1], octets[2],
            octets[3]};
        std::copy(std::begin(record), std::end(record),
                  out.begin() + static_cast<long>(question_end));
    }
    return size;
}

}  // namespace

std::size_t KorvastDnsHandler::answer_into(ByteView request, std::span<std::uint8_t> out) const {
    if (auto plain = plain_answer(request, address_, out)) return *plain;
    const auto answer = ldns_answer(request, address_);
    if (!answer || answer->size() > out.size()) return 0;
    std::copy(answer->begin(), answer->end(), out.begin());
    return answer->size();
}

std::optional<Bytes> KorvastDnsHandler::handle_request(ByteView request) const {
    Bytes out(max_datagram);
    const std::size_t size = answer_into(request, out);
    if (size == 0) return std::nullopt;
    out.resize(size);
    return out;
}

// Requests are taken in batches of what has arrived, one system call for the batch each way.
constexpr std::size_t batch_size = 32;
// Batches per wake-up: under a flood the server still yields its thread (and notices a stop).
constexpr std::size_t batches_per_wake = 8;
// Requests are small; a longer datagram is no request this server answers.
constexpr std::size_t max_request = 4096;
constexpr std::size_t max_answer = 4096;

struct DnsServer::Impl {
    Impl(udp::socket bound, asio::ip::address_v4 address)
        : socket(std::move(bound)), handler(address) {}

    udp::socket socket;
    KorvastDnsHandler handler;
    std::vector<std::uint8_t> requests = std::vector<std::uint8_t>(batch_size * max_request);
    std::vector<std::uint8_t> answers = std::vector<std::uint8_t>(batch_size * max_answer);
    std::array<sockaddr_storage, batch_size> peers{};
    std::array<iovec, batch_size> request_iov{};
    std::array<iovec, batch_size> answer_iov{};
    std::array<mmsghdr, batch_size> received{};
    std::array<mmsghdr, batch_size> replies{};

    // Answers what is queued on the socket, up to batches_per_wake batches; the errno of a
    // failed receive.
    int drain();
};

int DnsServer::Impl::drain() {
    const int fd = socket.native_handle();
    for (std::size_t batch = 0; batch < batches_per_wake; ++batch) {
        for (std::size_t i = 0; i < batch_size; ++i) {
            request_iov[i] = {requests.data() + i * max_request, max_request};
            received[i] = {};
            received[i].msg_hdr.msg_name = &peers[i];
            received[i].msg_hdr.msg_namelen = sizeof peers[i];
            received[i].msg_hdr.msg_iov = &request_iov[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(fd, received.data(), batch_size, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
            return errno;
        }
        std::size_t ready = 0;
        for (int i = 0; i < count; ++i) {
            const auto& got = received[static_cast<std::size_t>(i)];
            if ((got.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
            const ByteView request(requests.data() + static_cast<std::size_t>(i) * max_request,
                                   got.msg_len);
            std::span<std::uint8_t> out(answers.data() + ready * max_answer, max_answer);
            const std::size_t size = handler.answer_into(request, out);
            if (size == 0) continue;
            answer_iov[ready] = {out.data(), size};
            replies[ready] = {};
            replies[ready].msg_hdr.msg_name = &peers[static_cast<std::size_t>(i)];
            replies[ready].msg_hdr.msg_namelen = got.msg_hdr.msg_namelen;
            replies[ready].msg_hdr.msg_iov = &answer_iov[ready];
            replies[ready].msg_hdr.msg_iovlen = 1;
            ++ready;
        }
        // An answer the socket does not take now is lost; the client asks again.
        std::size_t sent = 0;
        while (sent < ready) {
            const int n = ::sendmmsg(fd, replies.data() + sent, static_cast<unsigned>(ready - sent),
                                     MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                // One answer that cannot go (an unreachable peer) must not hold back the others.
                ++sent;
                continue;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (static_cast<std::size_t>(count) < batch_size) return 0;
    }
    return 0;
}

DnsServer::DnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DnsServer::DnsServer(DnsServer&&) noexcept = default;
DnsServer& DnsServer::operator=(DnsServer&&) noexcept = default;
DnsServer::~DnsServer() = default;

Result<DnsServer, std::string> DnsServer::bind(const asio::any_io_executor& executor,
                                               asio::ip::address_v4 address, std::uint16_t port) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(address, port), ec);
    if (ec) return unexpected(ec.message());
    return DnsServer(std::make_unique<Impl>(std::move(socket), address));
}

std::uint16_t DnsServer::port() const {
    boost::system::error_code ec;
    const auto local = impl_->socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

asio::awaitable<Result<void, std::string>> DnsServer::serve() {
    auto& impl = *impl_;
    for (;;) {
        auto [ec] = co_await impl.socket.async_wait(udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(ec.message());
        const int failed = impl.drain();
        if (failed != 0) {
            co_return unexpected(
                boost::system::error_code(failed, boost::system::system_category()).message());
        }
    }
}

asio::awaitable<Result<void, std::string>> start_dns_server(asio::ip::address_v4 address,
                                                            std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto server = DnsServer::bind(executor, address, port);
    if (!server) co_return unexpected(server.error());
    logger.info("Authoritative Korvast DNS Server running on UDP: {}", server->port());
    auto served = co_await server->serve();
    co_return served;
}

}  // namespace vesk::network
