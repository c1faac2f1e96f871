#include <cstddef>
#include <cstdint>

#include "network/repeater/serial_repeater.h"

// Frames never outgrow the bound, and re-encoding a decoded frame decodes to the same frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t bound = 4096;
    vesk::network::SlipDecoder decoder(bound);
    // Cut the input at its first byte's value so that frames span reads.
    std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    auto frames = decoder.feed(vesk::ByteView(data, cut));
    auto rest = decoder.feed(vesk::ByteView(data + cut, size - cut));
    frames.insert(frames.end(), rest.begin(), rest.end());
    for (const auto& frame : frames) {
        if (frame.size() > bound) __builtin_trap();
        vesk::network::SlipDecoder again(bound);
        auto decoded = again.feed(vesk::network::slip_encode(frame));
        if (!frame.empty() && (decoded.size() != 1 || decoded[0] != frame)) __builtin_trap();
    }
    return 0;
}
