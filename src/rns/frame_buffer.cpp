/*
 * Recycles frame memory through a per-thread stack of empty vectors, so taking and giving back
 * need no lock. A take pops the buffer given back last, and the byte total follows the capacities
 * held.
 */
#include "rns/frame_buffer.h"

#include <algorithm>
#include <utility>

namespace vesk::rns {
namespace {

// Small enough for a frame of an ordinary packet (MTU 500, escaped) without a regrowth.
constexpr std::size_t smallest_buffer = 1024;

struct Pool {
    std::vector<Bytes> buffers;
    std::size_t bytes = 0;
};

Pool& pool() {
    thread_local Pool here;
    return here;
}

}  // namespace

Bytes take_frame_buffer(std::size_t size) {
    Pool& here = pool();
    if (!here.buffers.empty()) {
        Bytes buffer = std::move(here.buffers.back());
        here.buffers.pop_back();
        // Subtracted before the reserve below can change the capacity that was added on give-back.
        here.bytes -= buffer.capacity();
        buffer.clear();
        if (buffer.capacity() < size) buffer.reserve(size);
        return buffer;
    }
    Bytes buffer;
    buffer.reserve(std::max(size, smallest_buffer));
    return buffer;
}

void give_back_frame_buffer(Bytes&& buffer) {
    Pool& here = pool();
    const std::size_t capacity = buffer.capacity();
    if (capacity == 0 || capacity > frame_buffer_max_capacity ||
        here.bytes + capacity > frame_buffer_pool_bytes) {
        // Swapping with a temporary frees the memory here, not when the caller's vector dies.
        Bytes().swap(buffer);
        return;
    }
    here.bytes += capacity;
    here.buffers.push_back(std::move(buffer));
}

}  // namespace vesk::rns
