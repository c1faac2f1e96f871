#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::rns {

using Bytes = std::vector<std::uint8_t>;

// Buffers for the frames that readers hand in. A reader deframes into one and the transport
// gives it back once the packet is handled, on the same thread, so a busy reader reuses a few
// buffers instead of allocating one per frame. Each thread keeps at most
// frame_buffer_pool_bytes of them, none larger than frame_buffer_max_capacity; an idle node
// keeps none it did not use. Thread-safe (the pools are per thread).
inline constexpr std::size_t frame_buffer_pool_bytes = 256 * 1024;
inline constexpr std::size_t frame_buffer_max_capacity = 16 * 1024;

// An empty buffer with room for at least `size` bytes.
Bytes take_frame_buffer(std::size_t size);
// Keeps `buffer` for a later take when it fits the pool; frees it otherwise.
void give_back_frame_buffer(Bytes&& buffer);

}  // namespace vesk::rns
