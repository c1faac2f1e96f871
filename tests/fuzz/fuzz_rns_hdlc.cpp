// The streaming HDLC deframer against a plain model of the reference peer's receive loop
// (whole buffer, find flags, two replace passes, length checks), over the same input cut
// into reads of varying size; and framing round trips.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rns/hdlc.h"

namespace {

using vesk::rns::Bytes;
using vesk::rns::ByteView;
namespace hdlc = vesk::rns::hdlc;

// One pass from left to right that never rescans its output. Replacing the pair 1 2 with 9 turns 1
// 1 2 into 1 9; a lone first byte at the end is kept.
Bytes replace(const Bytes& in, std::uint8_t first, std::uint8_t second, std::uint8_t with) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i + 1 < in.size() && in[i] == first && in[i + 1] == second) {
            out.push_back(with);
            ++i;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Holds the unconsumed stream in one buffer. After each feed the buffer is either empty or starts
// with a flag that may open the next frame.
class ReferenceModel {
public:
    explicit ReferenceModel(std::size_t max_frame) : max_frame_(max_frame) {}

    void feed(ByteView chunk, std::vector<Bytes>& frames) {
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
        for (;;) {
            auto start = std::find(buffer_.begin(), buffer_.end(), hdlc::flag);
            if (start == buffer_.end()) break;
            auto end = std::find(start + 1, buffer_.end(), hdlc::flag);
            if (end == buffer_.end()) break;
            Bytes frame(start + 1, end);
            // The flag pass must run first. The bytes esc, esc ^ mask, flag ^ mask mean an esc
            // followed by a plain flag ^ mask; unescaping esc first would leave a pair that the
            // flag pass then wrongly turns into a flag.
            frame = replace(frame, hdlc::esc, hdlc::flag ^ hdlc::esc_mask, hdlc::flag);
            frame = replace(frame, hdlc::esc, hdlc::esc ^ hdlc::esc_mask, hdlc::esc);
            // Lengths are judged after unescaping, so escapes don't count against the limit.
            if (frame.size() > hdlc::header_minsize && frame.size() <= max_frame_) {
                frames.push_back(frame);
            }
            // The closing flag stays, since it may also open the next frame. Two flags in a row
            // therefore give an empty frame, which the length check drops.
            buffer_.erase(buffer_.begin(), end);
        }
        auto start = std::find(buffer_.begin(), buffer_.end(), hdlc::flag);
        buffer_.erase(buffer_.begin(), start);
        // An unterminated frame whose escaped content passed twice the limit is given up.
        if (buffer_.size() > 2 * max_frame_ + 1) buffer_.clear();
    }

private:
    std::size_t max_frame_;
    Bytes buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Ranges from 20 to 275.
    const std::size_t max_frame = 20 + data[0];
    std::uint32_t cuts = data[1] | 1u;
    ByteView stream(data + 2, size - 2);

    vesk::rns::HdlcDeframer deframer(max_frame);
    ReferenceModel model(max_frame);
    vesk::rns::KissDeframer kiss(max_frame);
    std::vector<Bytes> got;
    std::vector<Bytes> expected;
    std::vector<Bytes> kiss_frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        cuts = cuts * 1103515245u + 12345u;
        // Reads are 1 to 64 bytes, never zero, so the loop always advances. The upper bits are
        // used because the low bits of such a generator repeat quickly.
        auto n = std::min<std::size_t>(1 + (cuts >> 16) % 64, stream.size() - at);
        deframer.feed(stream.subspan(at, n), got);
        // Both get identical cuts, as the model decides whether to give up a long frame at the end
        // of each read.
        model.feed(stream.subspan(at, n), expected);
        kiss.feed(stream.subspan(at, n), kiss_frames);
        at += n;
    }
    if (got != expected) __builtin_trap();
    for (const auto& frame : got) {
        if (frame.size() <= hdlc::header_minsize || frame.size() > max_frame) __builtin_trap();
    }
    // KISS has no model here, so only its size bounds are checked.
    for (const auto& frame : kiss_frames) {
        if (frame.empty() || frame.size() > max_frame) __builtin_trap();
    }

    // What we frame comes back unchanged, also after a noisy start.
    if (stream.size() > hdlc::header_minsize && stream.size() <= max_frame) {
        vesk::rns::HdlcDeframer again(max_frame);
        std::vector<Bytes> back;
        again.feed(stream, back);
        Bytes framed = hdlc::frame(stream);
        // The noise may yield frames of its own, so only the last one is compared.
        again.feed(framed, back);
        if (back.empty() || back.back() != Bytes(stream.begin(), stream.end())) __builtin_trap();
        vesk::rns::KissDeframer kiss_again(max_frame);
        std::vector<Bytes> kiss_back;
        kiss_again.feed(vesk::rns::kiss::frame(stream), kiss_back);
        if (kiss_back.size() != 1 || kiss_back[0] != Bytes(stream.begin(), stream.end())) {
            __builtin_trap();
        }
    }
    return 0;
}
