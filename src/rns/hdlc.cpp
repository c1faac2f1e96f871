#include "rns/hdlc.h"

namespace vesk::rns {

namespace hdlc {

void append_frame(ByteView raw, Bytes& out) {
    out.reserve(out.size() + raw.size() + raw.size() / 8 + 2);
    out.push_back(flag);
    for (auto byte : raw) {
        if (byte == flag || byte == esc) {
            out.push_back(esc);
            out.push_back(byte ^ esc_mask);
        } else {
            out.push_back(byte);
        }
    }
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
    if (!overflow_ && frame_.size() > hdlc::header_minsize) frames.push_back(frame_);
    frame_.clear();
    escaped_ = false;
    overflow_ = false;
}

void HdlcDeframer::feed(ByteView data, std::vector<Bytes>& frames) {
    for (auto byte : data) {
        if (byte == hdlc::flag) {
            if (in_frame_) finish(frames);
            in_frame_ = true;
            continue;
        }
        if (!in_frame_) continue;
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
    out.reserve(out.size() + raw.size() + raw.size() / 8 + 3);
    out.push_back(fend);
    out.push_back(cmd_data);
    for (auto byte : raw) {
        if (byte == fesc) {
            out.push_back(fesc);
            out.push_back(tfesc);
        } else if (byte == fend) {
            out.push_back(fesc);
            out.push_back(tfend);
        } else {
            out.push_back(byte);
        }
    }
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
                if (!overflow_ && !frame_.empty()) frames.push_back(frame_);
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
