/*
 * Splits coded frames into packets for the channel, checks packets that arrive and joins video
 * fragments back into frames. FragmentFrame and the two Build functions write the layout that
 * ParsePacket accepts. A parsed header points into the packet it came from, and Reassembler::Add
 * copies that payload into the frame's buffer. Add does no bounds checks of its own, so it must be
 * given only headers that ParsePacket has passed.
 */
#include "platform/media/packets.h"

#include <cstring>

#include "platform/media/velmo.h"

namespace velmo {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void PutHeader(uint8_t* p, uint8_t kind, uint8_t flags, uint8_t epoch, uint32_t frame) {
    p[0] = kPacketMagic;
    p[1] = kind;
    p[2] = flags;
    p[3] = epoch;
    Put32(p + 4, frame);
}

}  // namespace

bool ParsePacket(const uint8_t* data, size_t len, PacketHeader& out) {
    if (data == nullptr || len < 8 || len > kMaxPacketBytes || data[0] != kPacketMagic) return false;
    PacketHeader h;
    h.kind = data[1];
    h.flags = data[2];
    h.epoch = data[3];
    h.frame = Get32(data + 4);
    switch (h.kind) {
    case kKindVideo: {
        if (len <= kVideoHeaderBytes || (h.flags & ~1u) != 0) return false;
        h.index = Get16(data + 8);
        h.count = Get16(data + 10);
        h.total = Get32(data + 12);
        if (h.count == 0 || h.count > kMaxFragments || h.index >= h.count) return false;
        // The count must be the total divided by 2032, rounded up: 5000 bytes need exactly 3
        // fragments.
        if (h.total == 0 || (h.total + kFragmentPayload - 1) / kFragmentPayload != h.count) return false;
        h.payload = data + kVideoHeaderBytes;
        h.payload_len = len - kVideoHeaderBytes;
        // Every fragment but the last is full; the last one ends the frame exactly.
        const size_t offset = static_cast<size_t>(h.index) * kFragmentPayload;
        // With a total of 5000, fragments 0 and 1 must carry 2032 bytes and fragment 2, at offset
        // 4064, the remaining 936. This keeps Add's copy inside the frame buffer.
        const size_t expect = h.index + 1u < h.count ? kFragmentPayload : h.total - offset;
        if (h.payload_len != expect) return false;
        break;
    }
    case kKindAudio:
        if (len <= kAudioHeaderBytes || len - kAudioHeaderBytes > kMaxOpusPacket || h.flags != 0) return false;
        h.payload = data + kAudioHeaderBytes;
        h.payload_len = len - kAudioHeaderBytes;
        break;
    case kKindKeyRequest:
        if (len != kKeyRequestBytes || h.flags != 0) return false;
        break;
    default:
        return false;
    }
    // Copied only after every check, so a refused packet leaves out untouched. The payload still
    // points into data, which must outlive its use.
    out = h;
    return true;
}

bool FragmentFrame(uint8_t epoch, uint32_t frame, bool key, const uint8_t* data, size_t len,
                   const std::function<bool(const uint8_t*, size_t)>& emit) {
    if (len == 0) return true;
    const size_t count = (len + kFragmentPayload - 1) / kFragmentPayload;
    // Refused before the first emit, so a frame that is too large sends nothing; a refusal by emit
    // can come after earlier fragments went out.
    if (count > kMaxFragments) return false;
    // One buffer serves all fragments, so emit must be done with the bytes, or have copied them,
    // when it returns.
    uint8_t pkt[kMaxPacketBytes];
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * kFragmentPayload;
        const size_t n = len - off < kFragmentPayload ? len - off : kFragmentPayload;
        PutHeader(pkt, kKindVideo, key ? 1 : 0, epoch, frame);
        Put16(pkt + 8, static_cast<uint16_t>(i));
        Put16(pkt + 10, static_cast<uint16_t>(count));
        Put32(pkt + 12, static_cast<uint32_t>(len));
        std::memcpy(pkt + kVideoHeaderBytes, data + off, n);
        if (!emit(pkt, kVideoHeaderBytes + n)) return false;
    }
    return true;
}

void BuildAudioPacket(uint8_t epoch, uint32_t frame, const uint8_t* opus, size_t len,
                      std::vector<uint8_t>& out) {
    out.resize(kAudioHeaderBytes + len);
    PutHeader(out.data(), kKindAudio, 0, epoch, frame);
    std::memcpy(out.data() + kAudioHeaderBytes, opus, len);
}

void BuildKeyRequest(uint8_t epoch, uint32_t last_frame, std::vector<uint8_t>& out) {
    out.resize(kKeyRequestBytes);
    PutHeader(out.data(), kKindKeyRequest, 0, epoch, last_frame);
}

// The loss count survives a reset. The next fragment, whatever its epoch, sets the new starting
// frame number.
void Reassembler::Reset() {
    started_ = false;
    next_ = 0;
    pending_.clear();
}

void Reassembler::Add(const PacketHeader& h, const std::function<void(const Frame&)>& done) {
    if (!started_ || h.epoch != epoch_) {
        // A new sending stream: forget the old one.
        lost_ += static_cast<uint32_t>(pending_.size());
        pending_.clear();
        started_ = true;
        epoch_ = h.epoch;
        next_ = h.frame;
    }
    if (h.frame < next_) return;  // late or repeated
    auto it = pending_.find(h.frame);
    if (it == pending_.end()) {
        // With frames 5 to 8 waiting, a fragment of 9 drops 5 and moves next_ to 6, so late pieces
        // of 5 cannot open it again. A new frame older than all four is itself dropped.
        if (pending_.size() >= kMaxPending) {
            // Too many frames in flight: give up the oldest.
            if (h.frame < pending_.begin()->first) return;
            pending_.erase(pending_.begin());
            ++lost_;
            next_ = pending_.empty() ? h.frame : pending_.begin()->first;
        }
        Pending p;
        p.key = (h.flags & 1) != 0;
        p.count = h.count;
        p.total = h.total;
        p.bytes.resize(h.total);
        p.got.assign(h.count, false);
        it = pending_.emplace(h.frame, std::move(p)).first;
    }
    Pending& p = it->second;
    // Fragments of one frame must agree on its shape.
    if (p.count != h.count || p.total != h.total || p.key != ((h.flags & 1) != 0)) return;
    // A repeated fragment must not raise have, or the frame would count as complete with a hole in
    // it.
    if (p.got[h.index]) return;
    p.got[h.index] = true;
    ++p.have;
    std::memcpy(p.bytes.data() + static_cast<size_t>(h.index) * kFragmentPayload, h.payload, h.payload_len);
    if (p.have != p.count) return;

    // Complete: every older frame still waiting is lost.
    const uint32_t number = it->first;
    // Only frames with at least one fragment are counted here; those that never arrived have no
    // entry.
    while (!pending_.empty() && pending_.begin()->first < number) {
        pending_.erase(pending_.begin());
        ++lost_;
    }
    // The frame leaves the map and next_ moves on before done runs, so the callback sees finished
    // state. Its data pointer is good only during that call.
    Pending whole = std::move(it->second);
    pending_.erase(number);
    next_ = number + 1;
    done(Frame{epoch_, number, whole.key, whole.bytes.data(), whole.bytes.size()});
}

}  // namespace velmo
