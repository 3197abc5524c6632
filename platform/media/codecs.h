#pragma once
// VP8 (libvpx, real-time) and Opus (libopus) coders of the engine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/media/image.h"

struct vpx_codec_ctx;
struct OpusEncoder;
struct OpusDecoder;

namespace velmo {

class Vp8Encoder {
public:
    Vp8Encoder();
    ~Vp8Encoder();
    Vp8Encoder(const Vp8Encoder&) = delete;
    Vp8Encoder& operator=(const Vp8Encoder&) = delete;

    // Real-time mode, one thread, a key frame at least every key_interval frames.
    bool Open(int width, int height, int bitrate_kbps, int fps, int key_interval = 150);
    void Close();
    bool IsOpen() const { return open_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int Bitrate() const { return bitrate_; }
    // Codes one picture of the encoder's size; out receives each coded frame.
    bool Encode(const I420Image& img, uint32_t pts_ms, bool force_key,
                const std::function<void(const uint8_t*, size_t, bool key)>& out);

private:
    vpx_codec_ctx* ctx_;
    bool open_ = false;
    int width_ = 0;
    int height_ = 0;
    int bitrate_ = 0;
};

class Vp8Decoder {
public:
    Vp8Decoder();
    ~Vp8Decoder();
    Vp8Decoder(const Vp8Decoder&) = delete;
    Vp8Decoder& operator=(const Vp8Decoder&) = delete;

    bool Open();
    void Close();
    // Decodes one coded frame; the picture stays valid until the next call.
    bool Decode(const uint8_t* data, size_t len, PlanarView& out);

private:
    vpx_codec_ctx* ctx_;
    bool open_ = false;
};

// True when data starts a VP8 key frame whose header is sound.
bool IsVp8KeyFrame(const uint8_t* data, size_t len, int* width = nullptr, int* height = nullptr);

constexpr int kAudioRate = 48000;
constexpr int kAudioFrameSamples = 960;  // 20 ms, mono

class OpusCoder {
public:
    OpusCoder() = default;
    ~OpusCoder();
    OpusCoder(const OpusCoder&) = delete;
    OpusCoder& operator=(const OpusCoder&) = delete;

    bool OpenEncoder(int bitrate_bps);
    bool OpenDecoder();
    void Close();
    // One 20 ms frame in; the packet out (empty on failure).
    bool Encode(const int16_t* pcm, std::vector<uint8_t>& packet);
    // One packet, or null for a lost frame (concealed); writes kAudioFrameSamples samples.
    bool Decode(const uint8_t* packet, size_t len, int16_t* pcm);
    // The lost frame before packet, rebuilt from its in-band copy (falls back to concealment).
    bool DecodeFec(const uint8_t* packet, size_t len, int16_t* pcm);
    void ResetDecoder();

private:
    OpusEncoder* enc_ = nullptr;
    OpusDecoder* dec_ = nullptr;
};

}  // namespace velmo
