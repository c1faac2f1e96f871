#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::mesh {

inline constexpr std::size_t resource_header_size = 52;

// The header in front of every chunk of a resource transfer, little-endian on the wire:
// "ZMPR", transfer id (u64), chunk index (u32), chunk count (u32), checksum (32 bytes: the
// SHA-256 of the whole resource in the last chunk, zeros in every other).
struct ResourceChunkHeader {
    std::uint64_t transfer_id = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t chunk_count = 0;
    std::array<std::uint8_t, 32> checksum{};

    std::array<std::uint8_t, resource_header_size> to_bytes() const;
    // nullopt when the frame is shorter than a header or does not start with "ZMPR".
    static std::optional<ResourceChunkHeader> from_bytes(ByteView frame);

    bool operator==(const ResourceChunkHeader&) const = default;
};

// The chunk frame size for a link of `bits_per_second`: 400 below 50,000 bit/s, else 1200.
std::size_t resource_mtu_for_speed(std::uint64_t bits_per_second);

// Sends `data` over the link as frames of at most `mtu` bytes (header included), one
// link_send each, in order, under a fresh random transfer id. The first failed link_send ends
// the transfer with its error; `mtu` of 52 or less is `Other` "MTU too small for resource
// headers" with nothing sent. Empty data sends no frame.
boost::asio::awaitable<Result<void, TransportError>> send_resource(
    std::shared_ptr<MeshTransport> transport, std::string_view link_id, ByteView data,
    std::size_t mtu);

}  // namespace vesk::mesh
