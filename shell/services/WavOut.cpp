/*
 * Plays PCM blocks through SDL audio, or through a device maker put in place of it. Open picks the
 * maker if one is set, or else builds an SdlDevice and starts it at once. From then on the writer
 * appends blocks to a queue while SDL's audio thread drains it, with lock_ guarding the queue and
 * the read position. SDL's audio start-up, open, close and quit run under g_sdlLock.
 */
#include "shell/services/WavOut.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace wavout {
namespace {

std::mutex g_makerLock;
Maker g_maker;
// SDL's sound system is counted by SDL itself, but not thread-safely.
std::mutex g_sdlLock;

SDL_AudioFormat SdlFormat(const Format& f) {
    if (f.isFloat) return AUDIO_F32SYS;
    switch (f.bits) {
    case 8: return AUDIO_U8;
    case 16: return AUDIO_S16SYS;
    case 32: return AUDIO_S32SYS;
    // Zero marks a sample size with no SDL format; SdlDevice::Open then fails before it touches
    // SDL.
    default: return 0;
    }
}

// Blocks queue in order; SDL's callback copies them out and reports each
// finished block.
class SdlDevice final : public Device {
public:
    SdlDevice(DoneFn done) : done_(std::move(done)) {}
    ~SdlDevice() override {
        // The device closes first: SDL waits here for a running callback and makes no more, so the
        // queue can go afterwards.
        if (dev_) {
            std::lock_guard<std::mutex> g(g_sdlLock);
            SDL_CloseAudioDevice(dev_);
        }
        if (inited_) {
            std::lock_guard<std::mutex> g(g_sdlLock);
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
        // Blocks still queued count as done (nobody waits for them any more).
    }

    bool Open(const Format& f) {
        SDL_AudioFormat fmt = SdlFormat(f);
        if (!fmt || f.channels == 0 || f.rate == 0) return false;
        std::lock_guard<std::mutex> g(g_sdlLock);
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        // Set before the device is opened, so the destructor gives the init back even if that
        // fails.
        inited_ = true;
        SDL_AudioSpec want{}, have{};
        want.freq = static_cast<int>(f.rate);
        want.format = fmt;
        want.channels = static_cast<Uint8>(f.channels);
        want.samples = 1024;
        want.callback = &SdlDevice::Callback;
        want.userdata = this;
        // With no changes allowed, the callback works in the wanted format: 1024 frames of 16-bit
        // mono are 2048 bytes, half of a 4096-byte block.
        dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!dev_) return false;
        silence_ = have.silence;
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

    bool Write(const uint8_t* data, uint32_t bytes) override {
        if (!dev_) return false;
        std::lock_guard<std::mutex> g(lock_);
        blocks_.emplace_back(data, data + bytes);
        return true;
    }

    void Reset() override {
        if (!dev_) return;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            n = blocks_.size();
            blocks_.clear();
            // The front block may have been partly played; the next one must start at its first
            // byte.
            pos_ = 0;
        }
        for (size_t i = 0; i < n; ++i) done_();
    }

private:
    static void Callback(void* user, Uint8* out, int len) {
        auto* self = static_cast<SdlDevice*>(user);
        size_t finished = 0;
        std::unique_lock<std::mutex> g(self->lock_);
        while (len > 0 && !self->blocks_.empty()) {
            std::vector<uint8_t>& b = self->blocks_.front();
            size_t n = std::min(static_cast<size_t>(len), b.size() - self->pos_);
            std::memcpy(out, b.data() + self->pos_, n);
            out += n;
            len -= static_cast<int>(n);
            self->pos_ += n;
            if (self->pos_ >= b.size()) {
                self->blocks_.pop_front();
                self->pos_ = 0;
                ++finished;
            }
        }
        // Unlocked before reporting, so a done function may call back into the device without a
        // deadlock.
        g.unlock();
        if (len > 0) std::memset(out, self->silence_.load(), static_cast<size_t>(len));
        for (size_t i = 0; i < finished; ++i) self->done_();
    }

    DoneFn done_;
    SDL_AudioDeviceID dev_ = 0;
    bool inited_ = false;
    std::atomic<uint8_t> silence_{0};  // set after SDL started its thread
    std::mutex lock_;  // the queue: the player's thread and SDL's audio thread
    std::deque<std::vector<uint8_t>> blocks_;
    size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Device> Open(const Format& format, DoneFn done) {
    Maker maker;
    {
        std::lock_guard<std::mutex> g(g_makerLock);
        // Copied under the lock and called outside it, so a maker may take its time.
        maker = g_maker;
    }
    if (maker) return maker(format, std::move(done));
    auto d = std::make_unique<SdlDevice>(std::move(done));
    if (!d->Open(format)) return nullptr;
    return d;
}

void EndThread() { SDL_TLSCleanup(); }

void SetMakerForTest(Maker maker) {
    std::lock_guard<std::mutex> g(g_makerLock);
    g_maker = std::move(maker);
}

}  // namespace wavout
