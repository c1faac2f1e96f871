#include "network/gateway/dns_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ldns/ldns.h>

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

}  // namespace

std::optional<Bytes> KorvastDnsHandler::handle_request(ByteView request) const {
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
        const auto octets = address_.to_bytes();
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

struct DnsServer::Impl {
    Impl(udp::socket bound, asio::ip::address_v4 address)
        : socket(std::move(bound)), handler(address) {}

    udp::socket socket;
    KorvastDnsHandler handler;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(max_datagram);
};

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
        udp::endpoint peer;
        auto [ec, received] = co_await impl.socket.async_receive_from(
            asio::buffer(impl.buffer), peer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(ec.message());
        const auto answer = impl.handler.handle_request(ByteView(impl.buffer.data(), received));
        if (!answer) continue;
        // A failed send loses this answer only; the client asks again.
        auto [send_ec, sent] = co_await impl.socket.async_send_to(
            asio::buffer(*answer), peer, asio::as_tuple(asio::use_awaitable));
        (void)send_ec;
        (void)sent;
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
