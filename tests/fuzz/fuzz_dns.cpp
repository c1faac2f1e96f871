#include <cstddef>
#include <cstdint>

#include "network/gateway/dns_server.h"

// Any datagram gets an answer or none, never a crash; an answer is never larger than a
// request could make it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::network::KorvastDnsHandler handler(boost::asio::ip::address_v4::loopback());
    auto answer = handler.handle_request(vesk::ByteView(data, size));
    if (answer && answer->size() > 65535) __builtin_trap();
    return 0;
}
