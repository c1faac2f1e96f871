/*
 * Cuts a buffer into numbered frames and sends them over one link, awaiting each send before the
 * next frame is built. A random id ties the frames of one transfer together, and the digest of the
 * whole buffer travels in the last one. The header codec uses fixed byte offsets, so both
 * directions must change together.
 */
#include "mesh/resource_transfer.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "rns/crypto.h"

namespace vesk::mesh {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"mesh::resource_transfer"};

constexpr std::array<std::uint8_t, 4> resource_magic = {'Z', 'M', 'P', 'R'};

// Shifting instead of copying memory keeps the wire order the same on any host: a 32-bit 1200
// (0x04B0) becomes B0 04 00 00.
template <typename T>
void put_le(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T get_le(const std::uint8_t* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
    return value;
}

}  // namespace

// The offsets add up to the header size: 4 bytes of magic, 8 of id (to 12), 4 of index (to 16), 4
// of count (to 20) and 32 of checksum (to 52).
std::array<std::uint8_t, resource_header_size> ResourceChunkHeader::to_bytes() const {
    std::array<std::uint8_t, resource_header_size> out{};
    std::copy(resource_magic.begin(), resource_magic.end(), out.begin());
    put_le(out.data() + 4, transfer_id);
    put_le(out.data() + 12, chunk_index);
    put_le(out.data() + 16, chunk_count);
    std::copy(checksum.begin(), checksum.end(), out.begin() + 20);
    return out;
}

std::optional<ResourceChunkHeader> ResourceChunkHeader::from_bytes(ByteView frame) {
    // The length test comes first, since the magic comparison and the fixed offsets below read up
    // to byte 52 without checks of their own.
    if (frame.size() < resource_header_size ||
        !std::equal(resource_magic.begin(), resource_magic.end(), frame.begin())) {
        return std::nullopt;
    }
    ResourceChunkHeader header;
    header.transfer_id = get_le<std::uint64_t>(frame.data() + 4);
    header.chunk_index = get_le<std::uint32_t>(frame.data() + 12);
    header.chunk_count = get_le<std::uint32_t>(frame.data() + 16);
    std::copy(frame.begin() + 20, frame.begin() + 52, header.checksum.begin());
    return header;
}

std::size_t resource_mtu_for_speed(std::uint64_t bits_per_second) {
    return bits_per_second < 50'000 ? 400 : 1200;
}

asio::awaitable<Result<void, TransportError>> send_resource(
    std::shared_ptr<MeshTransport> transport, std::string_view link_id, ByteView data,
    std::size_t mtu) {
    std::uint64_t transfer_id = 0;
    {
        const auto random = rns::crypto::random_array<8>();
        std::memcpy(&transfer_id, random.data(), sizeof transfer_id);
    }
    if (mtu <= resource_header_size) {
        co_return unexpected(TransportError::other("MTU too small for resource headers"));
    }
    const std::size_t chunk_size = mtu - resource_header_size;
    // Rounds up; the check above keeps the divisor at 1 or more. With an MTU of 400 a chunk
    // carries 348 bytes, so 1000 bytes make three chunks of 348, 348 and 304.
    const std::size_t chunk_count = (data.size() + chunk_size - 1) / chunk_size;
    // Tested before the casts below, which would otherwise cut the count and the index to 32 bits.
    if (chunk_count > UINT32_MAX) {
        co_return unexpected(TransportError::other("Resource too large for 32-bit chunk counts"));
    }
    const rns::Hash digest = rns::crypto::sha256(data);
    logger.info("ResourceTransfer: Sending transfer_id={:x} ({} bytes, {} chunks, mtu={})",
                transfer_id, data.size(), chunk_count, mtu);

    Bytes frame;
    frame.reserve(mtu);
    for (std::size_t index = 0; index < chunk_count; ++index) {
        const std::size_t offset = index * chunk_size;
        const std::size_t length = std::min(chunk_size, data.size() - offset);
        ResourceChunkHeader header;
        header.transfer_id = transfer_id;
        header.chunk_index = static_cast<std::uint32_t>(index);
        header.chunk_count = static_cast<std::uint32_t>(chunk_count);
        // The other chunks keep the zeros the header starts with.
        if (index + 1 == chunk_count)
            std::copy(digest.begin(), digest.end(), header.checksum.begin());
        const auto header_bytes = header.to_bytes();
        // One buffer serves all frames: assign() replaces the previous frame within the capacity
        // reserved above.
        frame.assign(header_bytes.begin(), header_bytes.end());
        frame.insert(frame.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        auto sent = co_await transport->link_send(link_id, frame);
        // Chunks sent before the failure are not called back, and a new call starts again under
        // another transfer id.
        if (!sent) co_return unexpected(sent.error());
        logger.debug("ResourceTransfer: Sent chunk {}/{} ({} bytes)", index + 1, chunk_count,
                     frame.size());
    }
    logger.info("ResourceTransfer: All {} chunks sent for transfer {:x}", chunk_count, transfer_id);
    co_return Result<void, TransportError>{};
}

}  // namespace vesk::mesh
