/*
 * Takes parsed packets, rebuilds and decodes their video and sound, and hands the results to the
 * sink. Video passes through the reassembler, then a check that its reference frame is there, then
 * the decoder; a failure starts a wait for a key frame. Sound goes straight to its decoder, with
 * short gaps filled in first. Each half ignores packets until it is enabled, while the peer's key
 * requests are always passed on.
 */
#include "platform/media/receiver.h"

namespace velmo {
namespace {

// Key frames larger than any camera picture are refused before the decoder allocates for them.
constexpr int kMaxFrameWidth = 1920;
constexpr int kMaxFrameHeight = 1088;

bool KeyFrameFits(const uint8_t* data, size_t len) {
    int w = 0;
    int h = 0;
    return IsVp8KeyFrame(data, len, &w, &h) && w <= kMaxFrameWidth && h <= kMaxFrameHeight;
}

}  // namespace

void MediaReceiver::EnableVideo(bool on) {
    // Repeating the current setting changes nothing. A fresh start waits for a key frame, since
    // the new decoder has no reference.
    if (on && !video_on_) {
        vdec_.Open();
        reasm_.Reset();
        need_key_ = true;
        have_last_ = false;
        asked_ = false;
    } else if (!on && video_on_) {
        vdec_.Close();
        reasm_.Reset();
    }
    video_on_ = on;
}

void MediaReceiver::EnableAudio(bool on) {
    if (on && !audio_on_) {
        adec_.OpenDecoder();
        audio_started_ = false;
    } else if (!on && audio_on_) {
        adec_.Close();
    }
    audio_on_ = on;
}

void MediaReceiver::OnPacket(const PacketHeader& h, uint32_t now) {
    switch (h.kind) {
    case kKindVideo:
        if (!video_on_) return;
        reasm_.Add(h, [&](const Reassembler::Frame& f) { OnVideoFrame(f, now); });
        break;
    case kKindAudio:
        if (audio_on_) OnAudio(h);
        break;
    case kKindKeyRequest:
        if (sink_.key_requested) sink_.key_requested();
        break;
    default:
        break;
    }
}

void MediaReceiver::AskKey(uint8_t epoch, uint32_t now) {
    // Unsigned subtraction keeps the gap right when the tick count wraps: from 0xFFFFFFF0 to 0x10
    // is 32 ms.
    if (asked_ && now - asked_at_ < kKeyRequestGapMs) return;
    asked_ = true;
    asked_at_ = now;
    ++stats_.key_requests_sent;
    if (sink_.request_key) sink_.request_key(epoch, have_last_ ? last_frame_ : 0);
}

void MediaReceiver::OnVideoFrame(const Reassembler::Frame& f, uint32_t now) {
    const bool same = have_last_ && f.epoch == last_epoch_;
    const bool follows = same && f.number == last_frame_ + 1;
    // Frames that never arrived at all.
    if (same && f.number > last_frame_ + 1) stats_.video_lost += f.number - last_frame_ - 1;
    // Recorded even if the frame is refused below, so the next one does not count it as missing
    // again.
    have_last_ = true;
    last_epoch_ = f.epoch;
    last_frame_ = f.number;
    // A frame whose reference is missing would show garbage until the next key frame.
    if ((!f.key && (need_key_ || !follows)) || (f.key && !KeyFrameFits(f.data, f.len))) {
        ++stats_.video_lost;
        need_key_ = true;
        AskKey(f.epoch, now);
        return;
    }
    PlanarView pic;
    if (!vdec_.Decode(f.data, f.len, pic)) {
        ++stats_.video_lost;
        need_key_ = true;
        AskKey(f.epoch, now);
        return;
    }
    need_key_ = false;
    // Lets the next loss send its request at once, without waiting out the gap.
    asked_ = false;
    ++stats_.video_decoded;
    if (sink_.video) sink_.video(pic);
}

void MediaReceiver::OnAudio(const PacketHeader& h) {
    if (audio_started_ && h.epoch == audio_epoch_) {
        if (h.frame <= audio_last_) return;  // late or repeated
        const uint32_t gap = h.frame - audio_last_ - 1;
        if (gap > kMaxConcealFrames) {
            adec_.ResetDecoder();
        } else if (gap > 0) {
            // After frame 10, frame 14 leaves a gap of 3: the loop conceals 11 and 12, DecodeFec
            // rebuilds 13 from the data in 14, and 14 itself is decoded last.
            for (uint32_t i = 0; i + 1 < gap; ++i) {
                adec_.Decode(nullptr, 0, pcm_.data());
                ++stats_.audio_concealed;
                if (sink_.audio) sink_.audio(pcm_.data(), true);
            }
            adec_.DecodeFec(h.payload, h.payload_len, pcm_.data());
            ++stats_.audio_concealed;
            if (sink_.audio) sink_.audio(pcm_.data(), true);
        }
    } else if (audio_started_) {
        // A new epoch numbers its frames afresh, so no gap can be worked out and the decoder
        // starts over.
        adec_.ResetDecoder();
    }
    audio_started_ = true;
    audio_epoch_ = h.epoch;
    audio_last_ = h.frame;
    if (!adec_.Decode(h.payload, h.payload_len, pcm_.data())) return;
    ++stats_.audio_decoded;
    if (sink_.audio) sink_.audio(pcm_.data(), false);
}

}  // namespace velmo
