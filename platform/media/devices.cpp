/*
 * Supplies pictures and 20 ms sound frames to a caller that polls for them, and takes frames to
 * play. The factory functions near the end make each source or output, and those for real devices
 * return null when opening fails. The pattern and the tone work out from the clock how many frames
 * are due since their start, while V4L2 and SDL sources hand over what the device has queued.
 * SDL's sound system is shared through a user count under one mutex: AcquireSdlAudio has to
 * succeed before an SDL device is opened, and devices have to be closed before the last
 * ReleaseSdlAudio.
 */
#include "platform/media/devices.h"

#include <SDL.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/media/codecs.h"
#include "platform/media/pattern.h"

namespace velmo {
namespace {

// A signal that interrupts the call is not a device error, so the request is issued again; other
// failures reach the caller with errno intact.
int Ioctl(int fd, unsigned long req, void* arg) {
    int r;
    do {
        r = ioctl(fd, req, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Counts frames instead of adding up a rounded frame time, so the rate does not drift: at 30 fps
// frames fall due at 34, 67 and 100 ms.
class PatternCamera final : public Camera {
public:
    PatternCamera(int fps, uint32_t start) : fps_(fps > 0 ? fps : 30), start_(start) {}
    bool Next(uint32_t now, I420Image& out) override {
        // Frame n is due one frame time after the start plus n frame times; a long stall
        // skips ahead instead of producing a burst.
        const uint32_t elapsed = now - start_;
        // Widened before the multiplication, because at 30 fps the product passes 32 bits after
        // about 40 hours.
        const uint64_t due = static_cast<uint64_t>(elapsed) * fps_ / 1000;
        if (due <= emitted_) return false;
        // With emitted_ at 5 and due at 20, emitted_ jumps to 19 and only frame 20 is made. A lag
        // of up to three frames is caught up one frame per call. counter_ counts drawn pictures,
        // so it shows no gap.
        if (due > emitted_ + 3) emitted_ = due - 1;
        ++emitted_;
        DrawTestPattern(counter_++, out);
        return true;
    }
    bool Synthetic() const override { return true; }
    // Rounds up because Next rounds down: at 30 fps the first frame gives 34 ms, where 34 * 30 /
    // 1000 is 1. At 33 ms the result is still 0 and the caller would wake for nothing.
    uint32_t MsToNextFrame(uint32_t now) const override {
        // Frame emitted_ + 1 is due once elapsed * fps / 1000 reaches it.
        const uint64_t at = ((emitted_ + 1) * 1000 + static_cast<uint64_t>(fps_) - 1) / static_cast<uint64_t>(fps_);
        const uint64_t elapsed = now - start_;
        return at > elapsed ? static_cast<uint32_t>(std::min<uint64_t>(at - elapsed, UINT32_MAX)) : 0;
    }

private:
    int fps_;
    uint32_t start_;
    uint64_t emitted_ = 0;
    uint32_t counter_ = 0;
};

// Streams YUYV through memory-mapped driver buffers. Open may stop half way and leaves the
// cleaning up to the destructor, so an object whose Open failed is only good for deleting.
class V4l2Camera final : public Camera {
public:
    ~V4l2Camera() override {
        // Streaming stops before the buffers are unmapped, so the driver no longer fills them, and
        // the descriptor is closed last because stopping needs it.
        if (fd_ >= 0) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            Ioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (auto& b : bufs_)
            if (b.ptr != MAP_FAILED) munmap(b.ptr, b.len);
        if (fd_ >= 0) close(fd_);
    }

    bool Open(const std::string& path, int width, int height) {
        // O_NONBLOCK makes the dequeue in Next return at once when no picture is ready, instead of
        // holding up the polling thread.
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        v4l2_capability cap{};
        if (Ioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) return false;
        // device_caps describes this node alone; capabilities covers the whole device and can list
        // capture that another of its nodes provides.
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Each side is raised to its minimum on its own, so 320x240 is captured at 640x480 and
        // scaled down in Next.
        fmt.fmt.pix.width = static_cast<uint32_t>(width < 640 ? 640 : width);
        fmt.fmt.pix.height = static_cast<uint32_t>(height < 480 ? 480 : height);
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // A driver may change the size and format it is asked for without failing, hence the check
        // here and the values read back below.
        if (Ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) return false;
        // Even sides are needed because I420 keeps one chroma sample for each 2x2 block.
        w_ = static_cast<int>(fmt.fmt.pix.width) & ~1;
        h_ = static_cast<int>(fmt.fmt.pix.height) & ~1;
        stride_ = static_cast<int>(fmt.fmt.pix.bytesperline);
        if (w_ < 16 || h_ < 16 || w_ > 4096 || h_ > 4096) return false;
        // A reported line length that is too short, zero included, is replaced by that of tightly
        // packed rows, two bytes a pixel.
        if (stride_ < 2 * w_) stride_ = 2 * w_;
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another number than four; with fewer than two it could not fill one
        // buffer while another is being read.
        if (Ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) return false;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (Ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return false;
            Buf mb;
            mb.len = b.length;
            mb.ptr = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            // Recorded before the checks, so the destructor unmaps the buffer when queueing fails;
            // a failed mapping is skipped there by its MAP_FAILED.
            bufs_.push_back(mb);
            if (mb.ptr == MAP_FAILED || Ioctl(fd_, VIDIOC_QBUF, &b) < 0) return false;
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return false;
        raw_.Resize(w_, h_);
        return true;
    }

    bool Next(uint32_t, I420Image& out) override {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(fd_, VIDIOC_DQBUF, &b) < 0) return false;
        bool ok = false;
        // The last row needs its pixels but not its padding: 640x480 with a stride of 1280 needs
        // 1280 * 479 + 1280 = 614400 bytes. A shorter buffer gives no picture.
        if (b.index < bufs_.size() && b.bytesused <= bufs_[b.index].len &&
            b.bytesused >= static_cast<uint32_t>(stride_) * (h_ - 1) + 2u * w_) {
            YuyvToI420(static_cast<const uint8_t*>(bufs_[b.index].ptr), stride_, w_, h_, raw_);
            ScaleI420(ViewOf(raw_), out);
            ok = true;
        }
        // Done for a rejected buffer too: one that is not given back is lost to the driver, and
        // with none left no further picture would come.
        Ioctl(fd_, VIDIOC_QBUF, &b);
        return ok;
    }
    bool Synthetic() const override { return false; }

private:
    struct Buf {
        void* ptr = MAP_FAILED;
        size_t len = 0;
    };
    int fd_ = -1;
    int w_ = 0;
    int h_ = 0;
    int stride_ = 0;
    std::vector<Buf> bufs_;
    I420Image raw_;
};

// Held for starting and stopping SDL and for opening, closing and listing its devices, but not for
// moving samples.
std::mutex g_sdl_mu;
// Successful AcquireSdlAudio calls not yet released; SDL's sound system stays up while this is
// above zero.
int g_sdl_users = 0;

class ToneInput final : public SoundInput {
public:
    explicit ToneInput(uint32_t start) : start_(start) {}
    bool Read(uint32_t now, int16_t* frame) override {
        // Frame n is ready 20 ms after its start, like a device's buffer.
        const uint64_t due = (now - start_) / 20u;
        if (due <= made_) return false;
        // Up to ten late frames, 200 ms, are still handed out one per call; with made_ at 0 and
        // due at 11 only frame 11 is made.
        if (due > made_ + 10) made_ = due - 1;  // after a stall: no burst
        ++made_;
        for (int i = 0; i < kAudioFrameSamples; ++i) {
            frame[i] = static_cast<int16_t>(8000.0 * std::sin(phase_));
            // The phase carries over from frame to frame, so the tone has no jump at a frame
            // border; the wrap below keeps it small and precise.
            phase_ += 2.0 * M_PI * 440.0 / kAudioRate;
            if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
        }
        return true;
    }
    uint32_t MsToNextFrame(uint32_t now) const override {
        const uint64_t at = (made_ + 1) * 20u;
        const uint64_t elapsed = now - start_;
        return at > elapsed ? static_cast<uint32_t>(std::min<uint64_t>(at - elapsed, UINT32_MAX)) : 0;
    }

private:
    uint32_t start_;
    uint64_t made_ = 0;
    double phase_ = 0;
};

// The callback stays null, which puts SDL into queue mode; SdlInput and SdlOutput rely on that.
SDL_AudioSpec WantedSpec() {
    SDL_AudioSpec want{};
    want.freq = kAudioRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kAudioFrameSamples;
    return want;
}

// An SDL sound device of the engine's format, opened and started; closed with the object.
class SdlDevice {
public:
    SdlDevice() = default;
    SdlDevice(const SdlDevice&) = delete;
    SdlDevice& operator=(const SdlDevice&) = delete;
    ~SdlDevice() {
        if (dev_ != 0) {
            std::lock_guard<std::mutex> lock(g_sdl_mu);
            SDL_CloseAudioDevice(dev_);
        }
    }
    bool Open(const std::string& name, bool capture) {
        SDL_AudioSpec want = WantedSpec();
        SDL_AudioSpec have{};
        std::lock_guard<std::mutex> lock(g_sdl_mu);
        // The last argument allows no deviation from want, so SDL converts where the hardware
        // differs and have needs no check.
        dev_ = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), capture ? 1 : 0, &want, &have, 0);
        if (dev_ == 0) return false;
        // SDL opens a device paused; without this no sound would move.
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

protected:
    SDL_AudioDeviceID dev_ = 0;
};

class SdlInput final : public SoundInput, public SdlDevice {
public:
    bool Open(const std::string& name) { return SdlDevice::Open(name, true); }
    bool Read(uint32_t, int16_t* frame) override {
        const Uint32 bytes = sizeof(int16_t) * kAudioFrameSamples;
        // A partly filled frame stays queued until a later poll finds it complete.
        if (SDL_GetQueuedAudioSize(dev_) < bytes) return false;
        return SDL_DequeueAudio(dev_, frame, bytes) == bytes;
    }
};

class SdlOutput final : public SoundOutput, public SdlDevice {
public:
    bool Open(const std::string& name) { return SdlDevice::Open(name, false); }
    void Play(const int16_t* frame) override {
        // Keep at most a quarter second queued: a late device drops sound instead of
        // drifting behind the picture.
        const Uint32 bytes = sizeof(int16_t) * kAudioFrameSamples;
        // Twelve frames are 23040 bytes or 240 ms. Beyond that the whole backlog goes and only the
        // new frame is left waiting.
        if (SDL_GetQueuedAudioSize(dev_) > 12 * bytes) SDL_ClearQueuedAudio(dev_);
        SDL_QueueAudio(dev_, frame, bytes);
        ++played_;
    }
    uint32_t Played() const override { return played_; }

private:
    uint32_t played_ = 0;
};

class NullOutput final : public SoundOutput {
public:
    void Play(const int16_t*) override { ++played_; }
    uint32_t Played() const override { return played_; }

private:
    uint32_t played_ = 0;
};

}  // namespace

std::vector<CameraInfo> ListV4l2Cameras() {
    std::vector<CameraInfo> out;
    for (int i = 0; i < 64; ++i) {
        const std::string path = "/dev/video" + std::to_string(i);
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // Node numbers can have gaps, so a missing one does not end the search.
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                const char* card = reinterpret_cast<const char*>(cap.card);
                out.push_back({std::string(card, strnlen(card, sizeof(cap.card))), path});
            }
        }
        close(fd);
    }
    return out;
}

std::unique_ptr<Camera> MakePatternCamera(int fps, uint32_t start) {
    return std::make_unique<PatternCamera>(fps, start);
}

std::unique_ptr<Camera> OpenV4l2Camera(const std::string& path, int width, int height) {
    auto cam = std::make_unique<V4l2Camera>();
    if (!cam->Open(path, width, height)) return nullptr;
    return cam;
}

bool AcquireSdlAudio() {
    std::lock_guard<std::mutex> lock(g_sdl_mu);
    // A failed start leaves the count at zero, so the next call tries again.
    if (g_sdl_users == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    ++g_sdl_users;
    return true;
}

void ReleaseSdlAudio() {
    std::lock_guard<std::mutex> lock(g_sdl_mu);
    if (g_sdl_users > 0 && --g_sdl_users == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        // Nobody else in the process uses SDL: let it free its own state too.
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    }
}

void EndSdlThread() { SDL_TLSCleanup(); }

std::vector<std::string> ListSdlAudioDevices(bool capture) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(g_sdl_mu);
    if (g_sdl_users == 0) return out;
    const int n = SDL_GetNumAudioDevices(capture ? 1 : 0);
    // SDL may answer with a negative count when it cannot tell; the loop then does not run and the
    // list stays empty.
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
        if (name != nullptr) out.emplace_back(name);
    }
    return out;
}

std::unique_ptr<SoundInput> MakeToneInput(uint32_t start) { return std::make_unique<ToneInput>(start); }

std::unique_ptr<SoundInput> OpenSdlInput(const std::string& name) {
    auto in = std::make_unique<SdlInput>();
    if (!in->Open(name)) return nullptr;
    return in;
}

std::unique_ptr<SoundOutput> OpenSdlOutput(const std::string& name) {
    auto out = std::make_unique<SdlOutput>();
    if (!out->Open(name)) return nullptr;
    return out;
}

std::unique_ptr<SoundOutput> MakeNullOutput() { return std::make_unique<NullOutput>(); }

}  // namespace velmo
