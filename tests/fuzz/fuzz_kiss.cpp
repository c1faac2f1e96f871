/*
 * Feeds each input to the KISS deframer and the LAN frame parser and traps when a property breaks.
 * Packets must not depend on how the bytes were split into reads, and both formats must give back
 * what was encoded.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "mesh/auto_interface.h"
#include "mesh/kiss_interface.h"

namespace {

using vesk::Bytes;
using vesk::ByteView;

constexpr std::size_t max_packet = 512;

// Radio bytes as the reader would see them, cut into reads of sizes drawn from the input.
std::vector<Bytes> deframe_in_pieces(ByteView input) {
    vesk::mesh::KissDeframer deframer(max_packet);
    std::vector<Bytes> packets;
    // Read sizes stay between 1 and 23, never 0, so the loop always advances. A first byte of 0
    // gives reads of 1, 11, 12 and so on.
    std::size_t step = input.empty() ? 1 : input[0] % 19 + 1;
    for (std::size_t at = 0; at < input.size();) {
        auto n = std::min(step, input.size() - at);
        auto out = deframer.push(input.subspan(at, n));
        packets.insert(packets.end(), out.packets.begin(), out.packets.end());
        at += n;
        step = (step * 7 + 3) % 23 + 1;
    }
    return packets;
}

void check_kiss(ByteView input) {
    auto pieces = deframe_in_pieces(input);
    vesk::mesh::KissDeframer whole(max_packet);
    auto at_once = whole.push(input);
    // Where the reads fall must not change what comes out.
    if (pieces != at_once.packets) __builtin_trap();
    for (const auto& packet : pieces) {
        if (packet.size() > max_packet) __builtin_trap();
    }
    // Any packet survives framing.
    vesk::mesh::KissDeframer round(input.size() * 2 + 8);
    // Even if every byte is escaped into two, the packet fits the limit of twice the input plus
    // eight. An empty input must also come back as one empty packet.
    auto back = round.push(vesk::mesh::kiss_encode(input));
    if (back.packets.size() != 1 || back.packets[0] != Bytes(input.begin(), input.end())) {
        __builtin_trap();
    }
}

void check_lan(ByteView input) {
    auto frame = vesk::mesh::parse_lan_frame(input);
    // Refusing a frame is a normal outcome; only accepted frames have to survive the round trip.
    if (!frame) return;
    if (frame->sender.size() != 32 || frame->group.size() > vesk::mesh::lan_group_size) {
        __builtin_trap();
    }
    auto identity = vesk::mesh::lan_identity_from_hash_text(frame->sender);
    auto again = vesk::mesh::parse_lan_frame(
        vesk::mesh::encode_lan_frame(frame->group, identity, frame->payload));
    if (!again || again->group != frame->group || again->sender != frame->sender ||
        again->payload != frame->payload) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    check_kiss(input);
    check_lan(input);
    return 0;
}
