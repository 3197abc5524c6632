#pragma once
// The engine's packets on the call's channel: video fragments, sound frames and key-frame
// requests, each at most kMaxPacketBytes. Every field is big-endian.
//
//   byte 0  magic 0xC7
//   byte 1  kind: 1 video fragment, 2 sound frame, 3 key-frame request
//   byte 2  flags (video: bit 0 key frame)
//   byte 3  epoch: chosen anew whenever the sending stream starts
//   4..7    frame number
// video:  8..9 fragment index, 10..11 fragment count, 12..15 frame bytes, 16.. payload
// sound:  8.. one Opus packet (1 to 1275 bytes)
// key-frame request: nothing more (8 bytes); the frame number is the last one decoded
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace velmo {

constexpr uint8_t kPacketMagic = 0xC7;
constexpr uint8_t kKindVideo = 1;
constexpr uint8_t kKindAudio = 2;
constexpr uint8_t kKindKeyRequest = 3;
constexpr size_t kVideoHeaderBytes = 16;
constexpr size_t kAudioHeaderBytes = 8;
constexpr size_t kKeyRequestBytes = 8;
constexpr size_t kFragmentPayload = 2048 - kVideoHeaderBytes;
constexpr uint32_t kMaxFragments = 160;  // frames up to about 320 KB
constexpr size_t kMaxOpusPacket = 1275;

struct PacketHeader {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint8_t epoch = 0;
    uint32_t frame = 0;
    // video only
    uint16_t index = 0;
    uint16_t count = 0;
    uint32_t total = 0;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
};

// Checks a packet from the peer; false (and nothing filled) for anything malformed:
// short, oversized, unknown kind, fragment numbers out of range or sizes that disagree.
bool ParsePacket(const uint8_t* data, size_t len, PacketHeader& out);

// Splits one coded frame into packets, calling emit for each; stops and returns false when
// emit refuses one.
bool FragmentFrame(uint8_t epoch, uint32_t frame, bool key, const uint8_t* data, size_t len,
                   const std::function<bool(const uint8_t*, size_t)>& emit);

void BuildAudioPacket(uint8_t epoch, uint32_t frame, const uint8_t* opus, size_t len,
                      std::vector<uint8_t>& out);
void BuildKeyRequest(uint8_t epoch, uint32_t last_frame, std::vector<uint8_t>& out);

// Puts fragments together into frames. Frames come out in order of their numbers; a frame
// whose fragments do not all arrive before a later frame completes is given up.
class Reassembler {
public:
    struct Frame {
        uint8_t epoch;
        uint32_t number;
        bool key;
        const uint8_t* data;
        size_t len;
    };

    // Takes one parsed video fragment; calls done for each frame it completes.
    // lost counts frames given up since the last call.
    void Add(const PacketHeader& h, const std::function<void(const Frame&)>& done);
    uint32_t TakeLost() {
        const uint32_t n = lost_;
        lost_ = 0;
        return n;
    }
    void Reset();

private:
    struct Pending {
        bool key = false;
        uint16_t count = 0;
        uint16_t have = 0;
        uint32_t total = 0;
        std::vector<uint8_t> bytes;
        std::vector<bool> got;
    };
    static constexpr size_t kMaxPending = 4;

    bool started_ = false;
    uint8_t epoch_ = 0;
    uint32_t next_ = 0;  // frames below this are finished or given up
    uint32_t lost_ = 0;
    std::map<uint32_t, Pending> pending_;
};

}  // namespace velmo
