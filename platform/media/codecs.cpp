/*
 * Wraps libvpx for VP8 video and libopus for mono voice behind small open, code and close calls.
 * Each coder must be opened before use, and its coding calls return false until then. Reopening
 * releases the earlier codec state first, so new settings start a fresh stream. Video frames go in
 * as I420 and come out as views of the decoder's own memory, while audio moves in frames of
 * kAudioFrameSamples samples.
 */
#include "platform/media/codecs.h"

#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstring>

namespace velmo {

// The context is allocated for the object's whole life; open_, not the pointer, tells whether
// libvpx has initialised it and must destroy it.
Vp8Encoder::Vp8Encoder() : ctx_(new vpx_codec_ctx_t{}) {}
Vp8Encoder::~Vp8Encoder() {
    Close();
    delete ctx_;
}

// Refuses odd sizes because I420 chroma planes have half the width and height. After a failure
// open_ stays false, so Encode refuses frames and Close has nothing to destroy.
bool Vp8Encoder::Open(int width, int height, int bitrate_kbps, int fps, int key_interval) {
    Close();
    if (width < 16 || height < 16 || (width & 1) || (height & 1)) return false;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    // One tick is a millisecond, which is why Encode can pass pts_ms unchanged and give a duration
    // of 33.
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 1000;
    cfg.g_threads = 1;
    // No look-ahead: the encoder holds no frames back, so a frame's data is available within the
    // same Encode call.
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(bitrate_kbps);
    cfg.rc_min_quantizer = 4;
    cfg.rc_max_quantizer = 52;
    cfg.rc_undershoot_pct = 95;
    cfg.rc_overshoot_pct = 10;
    // The buffer sizes are in milliseconds of stream at the target bitrate, not in bytes.
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_dropframe_thresh = 0;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_min_dist = 0;
    // The largest distance between key frames, counted in frames; the encoder may place one
    // sooner.
    cfg.kf_max_dist = static_cast<unsigned>(key_interval);
    if (vpx_codec_enc_init(ctx_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    vpx_codec_control(ctx_, VP8E_SET_CPUUSED, -8);
    vpx_codec_control(ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(ctx_, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(ctx_, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    // Keep key frames to a few packets so that they survive the channel's send ring.
    vpx_codec_control(ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600);
    (void)fps;
    open_ = true;
    width_ = width;
    height_ = height;
    bitrate_ = bitrate_kbps;
    return true;
}

void Vp8Encoder::Close() {
    if (open_) vpx_codec_destroy(ctx_);
    open_ = false;
}

// Calls out synchronously for each compressed frame, with its bytes, size and key flag. The bytes
// belong to the encoder and last until its next call, so out must copy what it wants to keep.
// libvpx expects pts_ms to rise from frame to frame.
bool Vp8Encoder::Encode(const I420Image& img, uint32_t pts_ms, bool force_key,
                        const std::function<void(const uint8_t*, size_t, bool)>& out) {
    if (!open_ || img.width != width_ || img.height != height_) return false;
    vpx_image_t vi;
    // Wraps the pixels without copying. Alignment 1 means rows without padding, with Y, U and V
    // back to back, so a 640x480 image needs 460800 bytes.
    vpx_img_wrap(&vi, VPX_IMG_FMT_I420, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 1,
                 const_cast<uint8_t*>(img.data.data()));
    if (vpx_codec_encode(ctx_, &vi, pts_ms, 33, force_key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
        return false;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(ctx_, &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        out(static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz,
            (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0);
    }
    return true;
}

Vp8Decoder::Vp8Decoder() : ctx_(new vpx_codec_ctx_t{}) {}
Vp8Decoder::~Vp8Decoder() {
    Close();
    delete ctx_;
}

bool Vp8Decoder::Open() {
    Close();
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    if (vpx_codec_dec_init(ctx_, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) return false;
    open_ = true;
    return true;
}

void Vp8Decoder::Close() {
    if (open_) vpx_codec_destroy(ctx_);
    open_ = false;
}

// On success out points into the decoder's frame buffers, so it must be used or copied before the
// next Decode or Close. On failure out is left as it was.
bool Vp8Decoder::Decode(const uint8_t* data, size_t len, PlanarView& out) {
    if (!open_ || data == nullptr || len == 0 || len > 0x7FFFFFFF) return false;
    if (vpx_codec_decode(ctx_, data, static_cast<unsigned>(len), nullptr, 0) != VPX_CODEC_OK) return false;
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(ctx_, &iter);
    if (img == nullptr || img->fmt != VPX_IMG_FMT_I420 || img->d_w < 2 || img->d_h < 2) return false;
    // Rounded down to even so that the chroma planes cover exactly half: 321x241 becomes 320x240.
    // The strides still describe the full rows.
    out.width = static_cast<int>(img->d_w) & ~1;
    out.height = static_cast<int>(img->d_h) & ~1;
    out.y = img->planes[0];
    out.u = img->planes[1];
    out.v = img->planes[2];
    out.y_stride = img->stride[0];
    out.u_stride = img->stride[1];
    out.v_stride = img->stride[2];
    return true;
}

bool IsVp8KeyFrame(const uint8_t* data, size_t len, int* width, int* height) {
    // Frame tag (3 bytes, bit 0 clear for key frames), start code 9D 01 2A, then sizes.
    if (data == nullptr || len < 10 || (data[0] & 1) != 0) return false;
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
    // Little-endian with the size in the low 14 bits; the top two bits hold a scaling hint and are
    // masked off. Bytes 80 02 give 0x0280, or 640.
    const int w = (data[6] | data[7] << 8) & 0x3FFF;
    const int h = (data[8] | data[9] << 8) & 0x3FFF;
    if (w == 0 || h == 0) return false;
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

OpusCoder::~OpusCoder() { Close(); }

// Encoder and decoder are independent, so one object can hold either or both.
bool OpusCoder::OpenEncoder(int bitrate_bps) {
    if (enc_) opus_encoder_destroy(enc_);
    int err = 0;
    enc_ = opus_encoder_create(kAudioRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || enc_ == nullptr) {
        enc_ = nullptr;
        return false;
    }
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate_bps));
    opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(1));
    // Opus adds its in-band recovery data only when it expects loss, so the FEC switch above needs
    // a non-zero percentage here.
    opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(5));
    return true;
}

bool OpusCoder::OpenDecoder() {
    if (dec_) opus_decoder_destroy(dec_);
    int err = 0;
    dec_ = opus_decoder_create(kAudioRate, 1, &err);
    if (err != OPUS_OK || dec_ == nullptr) {
        dec_ = nullptr;
        return false;
    }
    return true;
}

void OpusCoder::Close() {
    if (enc_) opus_encoder_destroy(enc_);
    if (dec_) opus_decoder_destroy(dec_);
    enc_ = nullptr;
    dec_ = nullptr;
}

// Reads exactly kAudioFrameSamples samples from pcm. The packet is first sized as output room,
// then cut to the bytes written.
bool OpusCoder::Encode(const int16_t* pcm, std::vector<uint8_t>& packet) {
    packet.resize(1275);
    if (!enc_) return false;
    const int n = opus_encode(enc_, pcm, kAudioFrameSamples, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n <= 0) {
        packet.clear();
        return false;
    }
    packet.resize(static_cast<size_t>(n));
    return true;
}

// A null packet stands for a lost one and makes Opus conceal the gap from earlier audio. Anything
// but one full frame is replaced by silence, so with an open decoder pcm is always filled.
bool OpusCoder::Decode(const uint8_t* packet, size_t len, int16_t* pcm) {
    if (!dec_) return false;
    const int n = opus_decode(dec_, packet, packet ? static_cast<opus_int32>(len) : 0, pcm, kAudioFrameSamples, 0);
    if (n != kAudioFrameSamples) {
        std::memset(pcm, 0, sizeof(int16_t) * kAudioFrameSamples);
        return false;
    }
    return true;
}

// Rebuilds a lost frame from the recovery data in the packet that came after it. Call this first,
// then Decode with the same packet for its own frame, as the decoder's state must advance in
// stream order. If it fails, the gap is concealed instead.
bool OpusCoder::DecodeFec(const uint8_t* packet, size_t len, int16_t* pcm) {
    if (!dec_) return false;
    const int n = opus_decode(dec_, packet, static_cast<opus_int32>(len), pcm, kAudioFrameSamples, 1);
    if (n != kAudioFrameSamples) return Decode(nullptr, 0, pcm);
    return true;
}

// Forgets the audio history while keeping the decoder open, so an unrelated stream does not start
// from the old one's state.
void OpusCoder::ResetDecoder() {
    if (dec_) opus_decoder_ctl(dec_, OPUS_RESET_STATE);
}

}  // namespace velmo
