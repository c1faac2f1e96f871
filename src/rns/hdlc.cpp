#include "rns/hdlc.h"

#include "rns/frame_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::rns {
namespace {

// Index of the first `a` or `b` in data[from, size), or size.
#if defined(__SSE2__)
// One pass over the data, 16 bytes a step, both bytes compared at once: a frame is read once,
// whether escapes are rare (encrypted data) or not.
class PairScanner {
public:
    PairScanner(ByteView data, std::uint8_t a, std::uint8_t b)
        : data_(data), a_(_mm_set1_epi8(static_cast<char>(a))),
          b_(_mm_set1_epi8(static_cast<char>(b))), byte_a_(a), byte_b_(b) {}

    std::size_t next(std::size_t from) const {
        const std::uint8_t* bytes = data_.data();
        const std::size_t size = data_.size();
        std::size_t at = from;
        for (; at + 16 <= size; at += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
            const __m128i hits =
                _mm_or_si128(_mm_cmpeq_epi8(chunk, a_), _mm_cmpeq_epi8(chunk, b_));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        for (; at < size; ++at) {
            if (bytes[at] == byte_a_ || bytes[at] == byte_b_) return at;
        }
        return size;
    }

private:
    ByteView data_;
    __m128i a_;
    __m128i b_;
    std::uint8_t byte_a_;
    std::uint8_t byte_b_;
};
#else
// Both bytes are searched with memchr and each position found is kept until the scan passes
// it, so a frame is read about twice at memchr speed rather than once a byte at a time.
class PairScanner {
public:
    PairScanner(ByteView data, std::uint8_t a, std::uint8_t b) : data_(data), a_(a), b_(b) {}

    std::size_t next(std::size_t from) {
        if (next_a_ < from || !known_a_) {
            next_a_ = find(from, a_);
            known_a_ = true;
        }
        if (next_b_ < from || !known_b_) {
            next_b_ = find(from, b_);
            known_b_ = true;
        }
        return std::min(next_a_, next_b_);
    }

private:
    std::size_t find(std::size_t from, std::uint8_t byte) const {
        if (from >= data_.size()) return data_.size();
        const void* hit = std::memchr(data_.data() + from, byte, data_.size() - from);
        return hit == nullptr
                   ? data_.size()
                   : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data_.data());
    }

    ByteView data_;
    std::uint8_t a_;
    std::uint8_t b_;
    std::size_t next_a_ = 0;
    std::size_t next_b_ = 0;
    bool known_a_ = false;
    bool known_b_ = false;
};
#endif

// Room for `extra` more bytes, growing geometrically: a writer's batch collects many frames,
// and an exact reserve per frame would copy the whole batch each time.
void make_room(Bytes& out, std::size_t extra) {
    const std::size_t needed = out.size() + extra;
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

void append_run(Bytes& out, ByteView data, std::size_t from, std::size_t to) {
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

// Copies `raw` escaped: each `a` or `b` becomes esc, byte ^ mask (HDLC) or esc, its
// transposed code (KISS), as `escape` writes it.
template <typename Escape>
void append_escaped(ByteView raw, Bytes& out, std::uint8_t a, std::uint8_t b, Escape escape) {
    PairScanner scanner(raw, a, b);
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t special = scanner.next(at);
        append_run(out, raw, at, special);
        if (special == raw.size()) break;
        escape(raw[special], out);
        at = special + 1;
    }
}

}  // namespace

namespace hdlc {

void append_frame(ByteView raw, Bytes& out) {
    make_room(out, raw.size() + raw.size() / 8 + 2);
    out.push_back(flag);
    append_escaped(raw, out, flag, esc, [](std::uint8_t byte, Bytes& to) {
        to.push_back(esc);
        to.push_back(byte ^ esc_mask);
    });
    out.push_back(flag);
}

Bytes frame(ByteView raw) {
    Bytes out;
    append_frame(raw, out);
    return out;
}

}  // namespace hdlc

HdlcDeframer::HdlcDeframer(std::size_t max_frame) : max_frame_(max_frame) {}

void HdlcDeframer::push(std::uint8_t byte) {
    if (overflow_) return;
    if (frame_.size() >= max_frame_) {
        overflow_ = true;
        frame_.clear();
        return;
    }
    frame_.push_back(byte);
}

void HdlcDeframer::finish(std::vector<Bytes>& frames) {
    if (escaped_) push(hdlc::esc);
    if (!overflow_ && frame_.size() > hdlc::header_minsize) {
        // The frame leaves as it is; the next one starts in a buffer from the pool.
        frames.push_back(std::exchange(frame_, take_frame_buffer(frame_.size())));
    }
    frame_.clear();
    escaped_ = false;
    overflow_ = false;
}

void HdlcDeframer::push_run(ByteView run) {
    if (overflow_) return;
    // Byte by byte, the byte that finds the frame full sets overflow and empties it.
    if (frame_.size() + run.size() > max_frame_) {
        overflow_ = true;
        frame_.clear();
        return;
    }
    frame_.insert(frame_.end(), run.begin(), run.end());
}

void HdlcDeframer::feed(ByteView data, std::vector<Bytes>& frames) {
    PairScanner scanner(data, hdlc::flag, hdlc::esc);
    std::size_t at = 0;
    while (at < data.size()) {
        if (in_frame_ && !escaped_) {
            // Plain bytes up to the next flag or escape go in as one run.
            const std::size_t special = scanner.next(at);
            if (special > at) push_run(data.subspan(at, special - at));
            at = special;
            if (at == data.size()) break;
        } else if (!in_frame_) {
            const void* hit = std::memchr(data.data() + at, hdlc::flag, data.size() - at);
            if (hit == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
        }
        const std::uint8_t byte = data[at++];
        if (byte == hdlc::flag) {
            if (in_frame_) finish(frames);
            in_frame_ = true;
            continue;
        }
        if (escaped_) {
            escaped_ = false;
            if (byte == (hdlc::flag ^ hdlc::esc_mask)) {
                push(hdlc::flag);
                continue;
            }
            if (byte == (hdlc::esc ^ hdlc::esc_mask)) {
                push(hdlc::esc);
                continue;
            }
            // Reference peers unescape only the two valid pairs; any other escape byte stays.
            push(hdlc::esc);
        }
        if (byte == hdlc::esc) {
            escaped_ = true;
            continue;
        }
        push(byte);
    }
}

namespace kiss {

void append_frame(ByteView raw, Bytes& out) {
    make_room(out, raw.size() + raw.size() / 8 + 3);
    out.push_back(fend);
    out.push_back(cmd_data);
    append_escaped(raw, out, fend, fesc, [](std::uint8_t byte, Bytes& to) {
        to.push_back(fesc);
        to.push_back(byte == fend ? tfend : tfesc);
    });
    out.push_back(fend);
}

Bytes frame(ByteView raw) {
    Bytes out;
    append_frame(raw, out);
    return out;
}

}  // namespace kiss

KissDeframer::KissDeframer(std::size_t max_frame) : max_frame_(max_frame) {}

void KissDeframer::feed(ByteView data, std::vector<Bytes>& frames) {
    for (auto byte : data) {
        if (byte == kiss::fend) {
            if (in_frame_ && data_frame_) {
                if (!overflow_ && !frame_.empty()) {
                    frames.push_back(std::exchange(frame_, take_frame_buffer(frame_.size())));
                }
                in_frame_ = false;
            } else {
                in_frame_ = true;
            }
            frame_.clear();
            have_command_ = false;
            data_frame_ = false;
            escaped_ = false;
            overflow_ = false;
            continue;
        }
        if (!in_frame_) continue;
        if (!have_command_) {
            have_command_ = true;
            data_frame_ = (byte & 0x0F) == kiss::cmd_data;
            continue;
        }
        if (!data_frame_) continue;
        if (byte == kiss::fesc) {
            escaped_ = true;
            continue;
        }
        if (escaped_) {
            escaped_ = false;
            if (byte == kiss::tfend) byte = kiss::fend;
            if (byte == kiss::tfesc) byte = kiss::fesc;
        }
        if (overflow_) continue;
        // An oversized frame is dropped whole rather than handed on cut short.
        if (frame_.size() >= max_frame_) {
            overflow_ = true;
            frame_.clear();
            continue;
        }
        frame_.push_back(byte);
    }
}

}  // namespace vesk::rns
