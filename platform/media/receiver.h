#pragma once
// The receiving half of a call: packets from the peer in, decoded pictures and sound out.
// Runs on one thread (the engine's); the fuzz target drives it directly.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/media/codecs.h"
#include "platform/media/packets.h"

namespace velmo {

class MediaReceiver {
public:
    struct Sink {
        std::function<void(const PlanarView&)> video;
        // One 20 ms frame of mono 48 kHz samples; concealed when rebuilt for a lost frame.
        std::function<void(const int16_t*, bool concealed)> audio;
        // Ask the peer for a key frame (already rate limited).
        std::function<void(uint8_t epoch, uint32_t last_frame)> request_key;
        // The peer asks us for a key frame.
        std::function<void()> key_requested;
    };
    struct Stats {
        uint32_t video_decoded = 0;
        uint32_t video_lost = 0;
        uint32_t key_requests_sent = 0;
        uint32_t audio_decoded = 0;
        uint32_t audio_concealed = 0;
    };

    // Shortest gap between two key-frame requests while no key frame arrives.
    static constexpr uint32_t kKeyRequestGapMs = 250;
    // Longest run of lost sound frames that is concealed; longer gaps restart the decoder.
    static constexpr uint32_t kMaxConcealFrames = 5;

    explicit MediaReceiver(Sink sink) : sink_(std::move(sink)) {}

    void EnableVideo(bool on);
    void EnableAudio(bool on);
    bool VideoEnabled() const { return video_on_; }
    bool AudioEnabled() const { return audio_on_; }
    // One packet that ParsePacket accepted; now is the clock's tick count.
    void OnPacket(const PacketHeader& h, uint32_t now);
    const Stats& GetStats() const { return stats_; }

private:
    void OnVideoFrame(const Reassembler::Frame& f, uint32_t now);
    void AskKey(uint8_t epoch, uint32_t now);
    void OnAudio(const PacketHeader& h);

    Sink sink_;
    Stats stats_;
    bool video_on_ = false;
    bool audio_on_ = false;
    Reassembler reasm_;
    Vp8Decoder vdec_;
    bool need_key_ = true;
    bool have_last_ = false;
    uint8_t last_epoch_ = 0;
    uint32_t last_frame_ = 0;
    bool asked_ = false;
    uint32_t asked_at_ = 0;
    OpusCoder adec_;
    bool audio_started_ = false;
    uint8_t audio_epoch_ = 0;
    uint32_t audio_last_ = 0;
    std::vector<int16_t> pcm_ = std::vector<int16_t>(kAudioFrameSamples);
};

}  // namespace velmo
