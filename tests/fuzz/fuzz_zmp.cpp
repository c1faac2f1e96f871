#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/bytes.h"
#include "mesh/zmp.h"

namespace {

using namespace vesk::mesh;
using vesk::ByteView;

// A decoded record re-encodes to exactly the bytes it was read from (trailing bytes aside) and
// decodes again to an equal record.
template <typename T>
void check(ByteView input) {
    auto decoded = T::from_bytes(input);
    if (!decoded) return;
    const auto again = decoded->to_bytes();
    if (again.size() > input.size() || std::memcmp(again.data(), input.data(), again.size()) != 0) {
        __builtin_trap();
    }
    auto round = T::from_bytes(again);
    if (!round || !(*round == *decoded)) __builtin_trap();
}

void check_digest(ByteView input) {
    check<SyncDigestPayload>(input);
    auto digest = SyncDigestPayload::from_bytes(input);
    if (!digest) return;
    if (digest->bloom.probe_count > SimpleBloom::max_probe_count) __builtin_trap();
    (void)digest->bloom.contains("key:1700000000");
    if (digest->bloom.bits.empty() && !digest->bloom.contains("x")) __builtin_trap();
}

}  // namespace

// The first byte picks the decoder; the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 12) {
    case 0: check<Envelope>(input); break;
    case 1: check<SyncStatePayload>(input); break;
    case 2: check_digest(input); break;
    case 3: check<RegistryUpdatePayload>(input); break;
    case 4: check<ZMPPullRequestPayload>(input); break;
    case 5: check<ZMPProofPayload>(input); break;
    case 6: check<GatewayAnnouncePayload>(input); break;
    case 7: check<ResourceAnnouncePayload>(input); break;
    case 8: check<GatewayTunnelPayload>(input); break;
    case 9: check<BandwidthInvoice>(input); break;
    case 10: check<BandwidthReceipt>(input); break;
    default: {
        // The gateway's order: a tunnel frame first, else a receipt.
        if (!GatewayTunnelPayload::from_bytes(input)) (void)BandwidthReceipt::from_bytes(input);
        break;
    }
    }
    return 0;
}
