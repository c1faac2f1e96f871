#include <cstddef>
#include <cstdint>
#include <limits>

#include "rns/packet.h"

using namespace vesk::rns;

// Whatever parses must re-pack to the same bytes and the same hash, and the transport
// header rewrites must keep the hash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = Packet::unpack(Bytes(data, data + size));
    if (!packet) return 0;
    constexpr auto unlimited = std::numeric_limits<std::size_t>::max();
    auto again = Packet::pack(packet->header(), packet->data(), unlimited);
    if (!again || again->raw() != packet->raw() || again->hash() != packet->hash()) {
        __builtin_trap();
    }
    if (packet_hash(packet->raw()) != packet->hash()) __builtin_trap();
    auto inserted = packet->to_header2(TruncatedHash{}, unlimited);
    if (!inserted || inserted->hash() != packet->hash()) __builtin_trap();
    if (inserted->to_header1().hash() != packet->hash()) __builtin_trap();
    if (packet->size() <= mtu && !Packet::pack(packet->header(), packet->data())) __builtin_trap();
    return 0;
}
