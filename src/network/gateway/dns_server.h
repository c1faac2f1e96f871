#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

// The node's small DNS server on the loopback address: every address query is answered with
// one fixed IPv4 address.

namespace vesk::network {

// Answers DNS requests: QUERY with an A question gets one A record (the question's name, class
// IN, TTL 60, `address`); a QUERY of any other type NXDOMAIN, another operation code NOTIMP,
// both without records. Keeps no state besides the address: may be called concurrently.
class KorvastDnsHandler {
public:
    explicit KorvastDnsHandler(boost::asio::ip::address_v4 address) : address_(address) {}

    // The answer datagram, or nullopt for a datagram that is no DNS request (does not parse,
    // or is itself a response): such datagrams get no answer. A QUERY without a question is
    // answered FORMERR.
    std::optional<Bytes> handle_request(ByteView request) const;

    // handle_request into `out`: the answer's length, 0 for no answer (or one longer than
    // `out`). The usual request (one plain question, at most an EDNS record) is answered
    // without building a message object.
    std::size_t answer_into(ByteView request, std::span<std::uint8_t> out) const;

private:
    boost::asio::ip::address_v4 address_;
};

// A bound UDP DNS server; serve() answers requests until it fails or is dropped. Movable, not
// thread-safe: one task serves it.
class DnsServer {
public:
    // Binds a UDP socket to `address`:`port` (0: any free port); the error is the system's
    // text.
    static Result<DnsServer, std::string> bind(const boost::asio::any_io_executor& executor,
                                               boost::asio::ip::address_v4 address,
                                               std::uint16_t port);

    DnsServer(DnsServer&&) noexcept;
    DnsServer& operator=(DnsServer&&) noexcept;
    ~DnsServer();

    std::uint16_t port() const;  // the bound port

    // Receives datagrams and answers them, in batches of what has arrived; an answer that
    // cannot be sent is dropped, and so is a request over 4096 bytes. Returns only when
    // receiving fails, with the system's text.
    boost::asio::awaitable<Result<void, std::string>> serve();

private:
    struct Impl;
    explicit DnsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binds, logs "Authoritative Korvast DNS Server running on UDP: {port}" and serves. An error
// (bind or receive) is returned for the caller to log as "DNS Server Failed: {}".
boost::asio::awaitable<Result<void, std::string>> start_dns_server(
    boost::asio::ip::address_v4 address, std::uint16_t port);

}  // namespace vesk::network
