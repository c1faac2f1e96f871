#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::rns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// HDLC-style framing of raw packets on a TCP stream, without CRC:
// 0x7E, escape(raw), 0x7E, where 0x7D -> 7D 5D and 0x7E -> 7D 5E.
namespace hdlc {

inline constexpr std::uint8_t flag = 0x7E;
inline constexpr std::uint8_t esc = 0x7D;
inline constexpr std::uint8_t esc_mask = 0x20;
// A frame of this size or less cannot hold a packet header and is dropped.
inline constexpr std::size_t header_minsize = 19;

// The framed form of `raw`.
Bytes frame(ByteView raw);
// Appends the framed form of `raw` to `out` (batches several frames into one write).
void append_frame(ByteView raw, Bytes& out);

}  // namespace hdlc

// Cuts a byte stream into HDLC frames the way reference peers do: bytes before the first flag
// are discarded; a closing flag also opens the next frame; empty frames, frames of at most
// header_minsize bytes and frames longer than `max_frame` are dropped; a stray escape is kept
// as it is. Memory stays below `max_frame` bytes whatever the input. Not thread-safe.
class HdlcDeframer {
public:
    explicit HdlcDeframer(std::size_t max_frame);

    // Consumes `data`; every frame completed by it is appended to `frames`.
    void feed(ByteView data, std::vector<Bytes>& frames);

private:
    void push(std::uint8_t byte);
    void push_run(ByteView run);
    void finish(std::vector<Bytes>& frames);

    std::size_t max_frame_;
    Bytes frame_;
    bool in_frame_ = false;
    bool escaped_ = false;
    bool overflow_ = false;
};

// KISS framing, for TCP peers that speak it instead of HDLC:
// 0xC0, command 0x00, escape(raw), 0xC0, where 0xDB -> DB DD and 0xC0 -> DB DC.
namespace kiss {

inline constexpr std::uint8_t fend = 0xC0;
inline constexpr std::uint8_t fesc = 0xDB;
inline constexpr std::uint8_t tfend = 0xDC;
inline constexpr std::uint8_t tfesc = 0xDD;
inline constexpr std::uint8_t cmd_data = 0x00;

Bytes frame(ByteView raw);
void append_frame(ByteView raw, Bytes& out);

}  // namespace kiss

// Cuts a byte stream into KISS data frames as reference peers do: a FEND opens a frame, the
// first byte is the command (its port nibble masked off) and only data frames are kept; the
// FEND that closes a data frame does not open the next one. Empty frames and frames longer
// than `max_frame` are dropped. Memory stays below `max_frame` bytes. Not thread-safe.
class KissDeframer {
public:
    explicit KissDeframer(std::size_t max_frame);

    void feed(ByteView data, std::vector<Bytes>& frames);

private:
    std::size_t max_frame_;
    Bytes frame_;
    bool in_frame_ = false;
    bool have_command_ = false;
    bool data_frame_ = false;
    bool escaped_ = false;
    bool overflow_ = false;
};

}  // namespace vesk::rns
