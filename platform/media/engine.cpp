/*
 * Runs the media of a call on one thread per engine: capture, coding, sending, decoding and
 * delivery. Public calls that touch media state are posted through Run and waited for, whereas
 * FeedPacket only queues. Each turn of Loop executes commands, passes packets to the receiver,
 * then looks at the camera and microphone. Packets, pictures and notices leave through Emit on
 * that thread, and a handler may call back into the engine, where Run then executes directly.
 * Releasing the last reference stops the thread, and the engine is deleted after a join or, when
 * released from an event, by its own thread.
 */
#include "platform/media/engine.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/codecs.h"
#include "platform/media/devices.h"
#include "platform/media/image.h"
#include "platform/media/packets.h"
#include "platform/media/receiver.h"
#include "platform/media/settings.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace velmo {
namespace {

// An engine counts twice, once for the object and once for its thread, so zero means that no
// object is left and that each thread has made its final decrement. Read it as zero or not zero,
// not as a number of engines.
std::atomic<int> g_live{0};

// Threads of engines released from inside their own events: such a thread
// ends its engine by itself and is then joined here, once no engine is live,
// by the next engine made or the library's unload check (both through
// LiveEngineCount), and at the latest when the library's statics are
// destroyed.
class RetiredThreads {
public:
    ~RetiredThreads() { JoinAll(); }
    void Add(std::thread t) {
        std::lock_guard<std::mutex> lock(mu_);
        threads_.push_back(std::move(t));
    }
    // The threads are moved out under the lock and joined outside it, so an engine that retires
    // its thread meanwhile does not wait in Add for somebody else's join.
    void JoinAll() {
        std::vector<std::thread> take;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                // A thread does not wait for itself; a later call joins it.
                if (it->get_id() == std::this_thread::get_id()) {
                    ++it;
                } else {
                    take.push_back(std::move(*it));
                    it = threads_.erase(it);
                }
            }
        }
        for (auto& t : take) t.join();
    }

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

RetiredThreads g_retired;

// Called by the engine thread before it sleeps, with the wait worked out from the devices and
// before the limit for a manual clock is applied.
std::atomic<EngineWaitHook> g_wait_hook{nullptr};

constexpr int kFps = 30;
constexpr int kVideoKbps = 500;
constexpr int kAudioBps = 24000;
constexpr int kMaxSide = 1920;
constexpr size_t kMaxQueuedPackets = 512;
// A key frame is forced at most this often however many requests arrive.
constexpr uint32_t kForcedKeyGapMs = 100;

// Turns UTF-8 into null-terminated UTF-16 and cuts the name at kNameChars - 1 units, which keeps
// room for the terminator.
void ToName(const std::string& utf8, VelmoName* out) {
    size_t n = 0;
    const size_t cap = kNameChars - 1;
    for (size_t i = 0; i < utf8.size() && n < cap;) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // A byte that starts no complete sequence becomes U+FFFD and the scan moves on by one
        // byte, so the loop ends for any input.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            // For example C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
            cp = (c & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            cp = (c & 0x0Fu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            cp = (c & 0x07u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 | (utf8[i + 2] & 0x3Fu) << 6 | (utf8[i + 3] & 0x3Fu);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // A surrogate pair is written whole or not at all; with one unit of room left the name
            // ends here.
            if (n + 2 > cap) break;
            // For example U+1F600 leaves 0xF600, which gives the pair D83D DE00.
            cp -= 0x10000;
            out->text[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out->text[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out->text[n++] = static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    out->text[n] = 0;
}

// Loudness of one frame from 0 to 100, linear in its root mean square: 4096 gives 50, and 8192 or
// more gives 100.
int LevelOf(const int16_t* pcm) {
    double sum = 0;
    for (int i = 0; i < kAudioFrameSamples; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    const double rms = std::sqrt(sum / kAudioFrameSamples);
    const int level = static_cast<int>(rms * 100.0 / 8192.0);
    return level > 100 ? 100 : level;
}

// Scales a frame in place by a percentage. The division drops the fraction towards zero: at volume
// 50 a sample of -3 becomes -1. Since 100 is the ceiling, samples only shrink and cannot overflow.
void ApplyVolume(int16_t* pcm, int volume) {
    if (volume >= 100) return;
    for (int i = 0; i < kAudioFrameSamples; ++i) pcm[i] = static_cast<int16_t>(pcm[i] * volume / 100);
}

// Starts with one reference, which belongs to whoever called CreateEngine. The camera, coders,
// receiver and sound devices are used on the engine thread alone; what other threads share is
// atomic or sits behind cb_mu_, q_mu_, dev_mu_ or sdl_mu_.
class Engine final : public IVelmoEngine {
public:
    Engine() : receiver_(MakeReceiverSink()) {
        ++g_live;
        // Taken before RefreshCameras, which reads it. It does not change afterwards, so any
        // thread may read it without a lock.
        settings_ = CurrentTestSettings();
        std::random_device rd;
        epoch_seed_ = static_cast<uint8_t>(rd());
        BuildCapability();
        RefreshCameras();
        ++g_live;  // the thread's own count, dropped when it ends
        // Started last, because Loop uses the fields from its first turn on.
        thread_ = std::thread([this] {
            os::SetCurrentThreadName("cv-media");
            Loop();
        });
    }

    // IUnknown
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return kPointer;
        if (iid == kIidUnknown || iid == kIidVelmoEngine) {
            *out = static_cast<IVelmoEngine*>(this);
            AddRef();
            return kOk;
        }
        *out = nullptr;
        return kNoInterface;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        // Kept in a local because the object may be deleted by the time Shutdown returns.
        const uint32_t left = --refs_;
        if (left == 0) Shutdown();
        return left;
    }

    // IVelmoEngine
    HRESULT SetCallback(IVelmoCallback* callback) override {
        // Waits for an event running on another thread, so once this returns the old callback gets
        // no more events. The lock is recursive, which lets a handler call this from inside its
        // own event. The new callback is referenced before the old one is released, so setting the
        // same one again cannot drop its last reference.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (callback) callback->AddRef();
        if (callback_) callback_->Release();
        callback_ = callback;
        return kOk;
    }

    // For local video, on arms a single started notice that goes out with the next captured frame,
    // and off changes nothing. For frames, a nonzero direction switches the preview and zero the
    // remote pictures; this affects delivery only, while coding and decoding go on.
    HRESULT SetStreamState(int32_t stream, int32_t direction, int32_t on) override {
        if (stream == kStreamLocalVideo) {
            if (on) local_notice_ = true;
            return kOk;
        }
        if (stream == kStreamFrames) {
            (direction ? preview_on_ : remote_on_) = on != 0;
            return kOk;
        }
        return kInvalidArg;
    }

    HRESULT GetCameraCount(int32_t* count) override {
        if (count == nullptr) return kInvalidArg;
        RefreshCameras();
        std::lock_guard<std::mutex> lock(dev_mu_);
        *count = static_cast<int32_t>(cameras_.size());
        return kOk;
    }

    HRESULT GetCameraName(int32_t index, VelmoName* name) override {
        if (name == nullptr) return kInvalidArg;
        std::lock_guard<std::mutex> lock(dev_mu_);
        if (index < 0 || static_cast<size_t>(index) >= cameras_.size()) return kInvalidArg;
        ToName(cameras_[index].name, name);
        return kOk;
    }

    HRESULT OpenCapture(const VelmoCaptureRecord* record) override {
        if (record == nullptr || record->size < sizeof(VelmoCaptureRecord)) return kInvalidArg;
        const VelmoCaptureRecord rec = *record;
        if (!SizeOk(rec.width, rec.height)) return kInvalidArg;
        // A test setting can stand in for the result of opening; the camera is then left alone.
        if (settings_.open_result != 0) return settings_.open_result;
        return Run([this, rec] {
            const HRESULT hr = EnsureCamera(rec.camera, rec.width, rec.height);
            if (hr == kOk) camera_by_preview_ = true;
            return hr;
        });
    }

    HRESULT CloseCapture() override {
        return Run([this] {
            // The preview and the send channel share one camera, so it closes only when neither
            // holds it.
            camera_by_preview_ = false;
            if (!camera_by_channel_) CloseCamera();
            return kOk;
        });
    }

    HRESULT GetDeviceCount(int32_t kind, int32_t* count) override {
        if (count == nullptr || (kind != kDeviceInput && kind != kDeviceOutput)) return kInvalidArg;
        RefreshSoundDevices(kind);
        std::lock_guard<std::mutex> lock(dev_mu_);
        *count = static_cast<int32_t>(sound_devices_[kind].size());
        return kOk;
    }

    HRESULT GetDeviceName(int32_t kind, int32_t index, VelmoName* name, uint32_t) override {
        if (name == nullptr || (kind != kDeviceInput && kind != kDeviceOutput)) return kInvalidArg;
        bool listed;
        {
            std::lock_guard<std::mutex> lock(dev_mu_);
            listed = sound_listed_[kind];
        }
        // Uses the list of the last refresh, so that names match the count the caller has just
        // fetched; the devices are listed here only if that has not happened yet.
        if (!listed) RefreshSoundDevices(kind);
        std::lock_guard<std::mutex> lock(dev_mu_);
        const auto& list = sound_devices_[kind];
        if (index < 0 || static_cast<size_t>(index) >= list.size()) return kInvalidArg;
        ToName(list[index], name);
        return kOk;
    }

    HRESULT GetLevel(int32_t kind, int32_t* level) override {
        if (level == nullptr || (kind != kDeviceInput && kind != kDeviceOutput)) return kInvalidArg;
        // Scripted levels are handed out one per call and the last one repeats: 10, 20 reads as
        // 10, 20, 20.
        if (kind == kDeviceInput && !settings_.levels.empty()) {
            std::lock_guard<std::mutex> lock(dev_mu_);
            *level = settings_.levels[level_pos_];
            if (level_pos_ + 1 < settings_.levels.size()) ++level_pos_;
            return kOk;
        }
        *level = kind == kDeviceInput ? input_level_.load() : output_level_.load();
        return kOk;
    }

    HRESULT GetVolume(int32_t device, int32_t* volume) override {
        if (volume == nullptr || (device != kDeviceInput && device != kDeviceOutput)) return kInvalidArg;
        *volume = volume_[device].load();
        return kOk;
    }

    HRESULT SetVolume(int32_t device, int32_t volume) override {
        if (device != kDeviceInput && device != kDeviceOutput) return kInvalidArg;
        volume_[device] = std::clamp(volume, 0, 100);
        return kOk;
    }

    HRESULT SetVideoWindow(int32_t channel, uint64_t window) override {
        if (channel < 0 || channel > 3) return kInvalidArg;
        windows_[channel] = window;
        return kOk;
    }

    // Works in two ways. With own and own_length it returns the engine's block, which stays valid
    // as long as the engine, and does not look at peer. Without them it checks the peer's block
    // and keeps its largest picture size, which takes effect at the next start of video sending.
    HRESULT Capability(const uint8_t* peer, uint32_t peer_length, const uint8_t** own,
                       uint32_t* own_length) override {
        if (own != nullptr || own_length != nullptr) {
            if (own == nullptr || own_length == nullptr) return kInvalidArg;
            *own = capability_;
            *own_length = static_cast<uint32_t>(kCapabilityBytes);
            return kOk;
        }
        if (peer == nullptr || peer_length < kCapabilityBytes || std::memcmp(peer, "VLMO", 4) != 0 || peer[4] < 1 ||
            peer[5] != 1 || peer[6] != 2)
            return kInvalidArg;
        // Sizes are stored high byte first: 1920 is 07 80 and 1080 is 04 38.
        const int w = peer[8] << 8 | peer[9];
        const int h = peer[10] << 8 | peer[11];
        if (w < 16 || h < 16) return kInvalidArg;
        peer_max_w_ = w;
        peer_max_h_ = h;
        return kOk;
    }

    HRESULT SetupChannel(int32_t channel, const void* record) override {
        switch (channel) {
        case kChannelVideoReceive:
            return Run([this] {
                // Switched off first, so that setting up a channel that already receives goes
                // through a full restart.
                receiver_.EnableVideo(false);
                receiver_.EnableVideo(true);
                remote_notice_ = true;
                recv_size_ = {0, 0};
                return kOk;
            });
        case kChannelVideoSend: {
            if (record == nullptr) return kInvalidArg;
            uint32_t size = 0;
            // The record begins with its own size. Copying it out avoids any demand on the
            // alignment of the caller's pointer, and the size is checked before the rest is read.
            std::memcpy(&size, record, sizeof(size));
            if (size < sizeof(VelmoCaptureRecord)) return kInvalidArg;
            VelmoCaptureRecord rec;
            std::memcpy(&rec, record, sizeof(rec));
            if (!SizeOk(rec.width, rec.height)) return kInvalidArg;
            return Run([this, rec] { return StartVideoSend(rec); });
        }
        case kChannelPlayback:
        case kChannelCapture: {
            VelmoAudioRecord rec;
            if (record != nullptr) {
                uint32_t size = 0;
                std::memcpy(&size, record, sizeof(size));
                if (size < sizeof(VelmoAudioRecord)) return kInvalidArg;
                std::memcpy(&rec, record, sizeof(rec));
            }
            if (channel == kChannelPlayback) return Run([this, rec] { return StartPlayback(rec.output); });
            return Run([this, rec] { return StartSoundCapture(rec.input); });
        }
        default:
            return kInvalidArg;
        }
    }

    HRESULT StopStream(int32_t stream) override {
        if (stream < 0 || stream > 3) return kInvalidArg;
        // Stopping a stream that is not running is harmless: each branch closes what may already
        // be closed and returns kOk.
        return Run([this, stream] {
            switch (stream) {
            case kStreamRemoteVideo:
                receiver_.EnableVideo(false);
                break;
            case kStreamLocalVideo:
                encoder_.Close();
                camera_by_channel_ = false;
                if (!camera_by_preview_) CloseCamera();
                break;
            case kStreamPlayback:
                receiver_.EnableAudio(false);
                output_.reset();
                output_device_ = kDeviceDisabled;
                output_level_ = 0;
                break;
            case kStreamCapture:
                input_.reset();
                audio_enc_.Close();
                input_device_ = kDeviceDisabled;
                input_level_ = 0;
                break;
            }
            return kOk;
        });
    }

    HRESULT FeedPacket(const uint8_t* data, uint32_t length) override {
        // Checked on the caller's thread, so that a malformed packet is refused and counted at
        // once and takes no place in the queue.
        PacketHeader h;
        if (!ParsePacket(data, length, h)) {
            ++refused_;
            return kInvalidArg;
        }
        {
            std::lock_guard<std::mutex> lock(q_mu_);
            // A full queue drops the new packet and answers kFalse, which is not counted in
            // refused_. The limit bounds memory while the engine thread is held up, for instance
            // by a slow event handler.
            if (packets_.size() >= kMaxQueuedPackets) return kFalse;
            packets_.emplace_back(data, data + length);
        }
        q_cv_.notify_one();
        return kOk;
    }

    HRESULT QueryCallStats(VelmoCallStats* record) override {
        if (record == nullptr || record->size < sizeof(VelmoCallStats)) return kInvalidArg;
        VelmoCallStats s;
        // The counters belong to the engine thread and are therefore collected there. Capturing s
        // by reference works because Run returns only after the command has run or has been
        // refused.
        const HRESULT hr = Run([this, &s] {
            const MediaReceiver::Stats& r = receiver_.GetStats();
            s.video_frames_sent = video_sent_;
            s.video_frames_decoded = r.video_decoded;
            s.video_frames_lost = r.video_lost;
            s.key_frames_requested = r.key_requests_sent;
            s.audio_frames_sent = audio_sent_;
            s.audio_frames_decoded = r.audio_decoded;
            s.audio_frames_concealed = r.audio_concealed;
            return kOk;
        });
        s.packets_refused = refused_.load();
        // The caller's record stays untouched when the engine is already stopping.
        if (hr == kOk) std::memcpy(record, &s, sizeof(s));
        return hr;
    }

    HRESULT QueryMediaInfo(VelmoMediaInfo* record) override {
        if (record == nullptr || record->size < sizeof(VelmoMediaInfo)) return kInvalidArg;
        VelmoMediaInfo m{};
        const HRESULT hr = Run([this, &m] {
            // The number counts only while a camera is open, because a failed change of camera
            // leaves the old number behind.
            m.camera = camera_ ? camera_index_ : -1;
            m.camera_synthetic = camera_ && camera_->Synthetic() ? 1 : 0;
            m.capture_width = camera_ ? frame_.width : 0;
            m.capture_height = camera_ ? frame_.height : 0;
            m.send_width = encoder_.IsOpen() ? encoder_.Width() : 0;
            m.send_height = encoder_.IsOpen() ? encoder_.Height() : 0;
            m.send_bitrate_kbps = encoder_.IsOpen() ? encoder_.Bitrate() : 0;
            m.receive_width = recv_size_.width;
            m.receive_height = recv_size_.height;
            m.audio_sample_rate = kAudioRate;
            m.audio_channels = 1;
            m.audio_bitrate_kbps = kAudioBps / 1000;
            m.input_device = input_ ? input_device_ : kDeviceDisabled;
            m.output_device = receiver_.AudioEnabled() ? output_device_ : kDeviceDisabled;
            m.packets_sent = packets_sent_;
            m.packets_received = packets_received_;
            m.bytes_sent = bytes_sent_;
            m.bytes_received = bytes_received_;
            m.key_frames_sent = key_frames_sent_;
            // One bit per running stream: receiving video 1, sending video 2, playback 4,
            // microphone 8. A full two-way call reads 15.
            m.stream_flags = (receiver_.VideoEnabled() ? 1u : 0u) | (encoder_.IsOpen() ? 2u : 0u) |
                             (receiver_.AudioEnabled() ? 4u : 0u) | (input_ ? 8u : 0u);
            return kOk;
        });
        m.size = sizeof(VelmoMediaInfo);
        m.input_volume = volume_[0].load();
        m.output_volume = volume_[1].load();
        if (hr == kOk) std::memcpy(record, &m, sizeof(m));
        return hr;
    }

private:
    // Private, so that an engine ends only through Release. By now Loop has closed the sound
    // devices, which has to happen before SDL's sound system is given back.
    ~Engine() {
        SetCallback(nullptr);
        if (sdl_) ReleaseSdlAudio();
        --g_live;
    }

    // Sides must be even because I420 halves both for its chroma planes.
    static bool SizeOk(int w, int h) { return w >= 16 && h >= 16 && w <= kMaxSide && h <= kMaxSide && !(w & 1) && !(h & 1); }

    MediaReceiver::Sink MakeReceiverSink() {
        // The receiver calls these from OnPacket on the engine thread, so they may use that
        // thread's fields without a lock.
        MediaReceiver::Sink s;
        s.video = [this](const PlanarView& pic) { OnDecodedVideo(pic); };
        s.audio = [this](const int16_t* pcm, bool) { OnDecodedAudio(pcm); };
        s.request_key = [this](uint8_t epoch, uint32_t last) {
            BuildKeyRequest(epoch, last, scratch_);
            SendPacket(kStreamRemoteVideo, scratch_.data(), scratch_.size());
        };
        s.key_requested = [this] {
            if (!encoder_.IsOpen()) return;
            const uint32_t now = os::GetTickCount();
            // Requests inside the gap are dropped, not postponed: of requests at 1000, 1050 and
            // 1100 ms the first and third force a key frame. forced_key_once_ lets the very first
            // one through whatever the clock reads.
            if (forced_key_once_ && now - forced_key_at_ < kForcedKeyGapMs) return;
            forced_key_once_ = true;
            forced_key_at_ = now;
            force_key_ = true;
        };
        return s;
    }

    void BuildCapability() {
        std::memcpy(capability_, "VLMO", 4);
        capability_[4] = 1;
        capability_[5] = 1;
        capability_[6] = 2;
        capability_[7] = 0;
        capability_[8] = static_cast<uint8_t>(kMaxSide >> 8);
        capability_[9] = static_cast<uint8_t>(kMaxSide & 0xFF);
        capability_[10] = static_cast<uint8_t>(1080 >> 8);
        capability_[11] = static_cast<uint8_t>(1080 & 0xFF);
        capability_[12] = static_cast<uint8_t>(kMaxPacketBytes >> 8);
        capability_[13] = static_cast<uint8_t>(kMaxPacketBytes & 0xFF);
    }

    // Call with sdl_mu_ held, since sdl_ is a plain bool. An engine takes at most one use of SDL's
    // sound system and returns it in the destructor; after a failure the next call tries again.
    bool EnsureSdl() {
        if (!sdl_) sdl_ = AcquireSdlAudio();
        return sdl_;
    }

    void RefreshCameras() {
        std::vector<CameraInfo> list;
        // A negative number means the machine's own cameras; zero is a valid test setting and
        // gives an empty list. An empty path marks a test pattern for EnsureCamera.
        if (settings_.cameras >= 0) {
            for (int i = 0; i < settings_.cameras; ++i) list.push_back({"Test Camera " + std::to_string(i + 1), ""});
        } else {
            list = ListV4l2Cameras();
            if (list.empty()) list.push_back({"Camvale Test Pattern", ""});
        }
        // The list is built before the lock is taken, so that slow probing of devices does not
        // block other readers.
        std::lock_guard<std::mutex> lock(dev_mu_);
        cameras_ = std::move(list);
    }

    void RefreshSoundDevices(int kind) {
        std::vector<std::string> list;
        const bool given = kind == kDeviceInput ? settings_.mics_given : settings_.speakers_given;
        if (given) {
            list = kind == kDeviceInput ? settings_.mics : settings_.speakers;
        } else {
            std::lock_guard<std::mutex> lock(sdl_mu_);
            if (EnsureSdl()) list = ListSdlAudioDevices(kind == kDeviceInput);
        }
        std::lock_guard<std::mutex> lock(dev_mu_);
        sound_devices_[kind] = std::move(list);
        sound_listed_[kind] = true;
    }

    // The SDL name of a device number of a kind; false when it names no device.
    bool SoundDeviceName(int kind, int32_t device, std::string& name) {
        // An empty name makes SDL pick the system default, so no list is needed.
        if (device == kDeviceDefault) {
            name.clear();
            return true;
        }
        RefreshSoundDevices(kind);
        std::lock_guard<std::mutex> lock(dev_mu_);
        if (device < 0 || static_cast<size_t>(device) >= sound_devices_[kind].size()) return false;
        name = sound_devices_[kind][device];
        return true;
    }

    // ---- work on the engine thread ----

    HRESULT Run(std::function<HRESULT()> fn) {
        // A call from inside an event is already on the engine thread. It runs directly, because
        // waiting for a command that only this thread can execute would hang.
        if (std::this_thread::get_id() == thread_id_.load()) return fn();
        // Shared between the caller and the queue, so the command lives until both have finished
        // with it.
        auto cmd = std::make_shared<Command>();
        cmd->fn = std::move(fn);
        {
            std::lock_guard<std::mutex> lock(q_mu_);
            if (stopping_) return kFail;
            commands_.push_back(cmd);
        }
        q_cv_.notify_one();
        std::unique_lock<std::mutex> lock(q_mu_);
        // done is set and tested under q_mu_, so a command that finished before the wait began is
        // still noticed. Events may run on the engine thread in the meantime, so a caller must not
        // hold a lock that its event handler needs.
        done_cv_.wait(lock, [&] { return cmd->done; });
        return cmd->result;
    }

    // Reached when the last reference goes. The stop flag makes Run refuse new commands, while
    // those already queued are still executed.
    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(q_mu_);
            stopping_ = true;
        }
        q_cv_.notify_one();
        if (std::this_thread::get_id() == thread_id_.load()) {
            // Released from inside an event: the thread ends the engine after the event.
            self_delete_ = true;
            // The thread cannot join itself, so its handle moves to g_retired. A thread object
            // that is still joinable when the engine is deleted would terminate the process.
            g_retired.Add(std::move(thread_));
            return;
        }
        thread_.join();
        delete this;
    }

    void Loop() {
        // Until this is set, Run and Shutdown compare with an empty id, take the caller for
        // another thread and queue as usual.
        thread_id_ = std::this_thread::get_id();
        std::vector<std::shared_ptr<Command>> cmds;
        std::deque<std::vector<uint8_t>> pkts;
        for (;;) {
            {
                // Worked out before q_mu_ is taken: the camera and microphone belong to this
                // thread, and the hook should not run under the lock.
                uint32_t wait = MsToNextCapture(os::GetTickCount());
                if (EngineWaitHook hook = g_wait_hook.load()) hook(wait);
                // A manual clock moves only when a test moves it: it is looked at every
                // kDevicePollMs of real time while a device is open.
                if (wait != kWaitUntilWork && os::GetClock().IsManual()) wait = std::min(wait, kDevicePollMs);
                std::unique_lock<std::mutex> lock(q_mu_);
                auto work = [&] { return stopping_ || !commands_.empty() || !packets_.empty(); };
                if (wait == kWaitUntilWork)
                    q_cv_.wait(lock, work);
                else
                    q_cv_.wait_for(lock, std::chrono::milliseconds(wait), work);
                // Both queues are emptied in one step, so commands and packets are handled without
                // the lock and callers can go on queueing.
                cmds.swap(commands_);
                pkts.swap(packets_);
                // Commands queued before the stop still run, as their callers are waiting; packets
                // picked up in the final turn are dropped.
                if (stopping_ && cmds.empty()) break;
            }
            for (auto& c : cmds) {
                const HRESULT r = c->fn();
                {
                    std::lock_guard<std::mutex> lock(q_mu_);
                    c->result = r;
                    c->done = true;
                }
                // All waiters share one condition variable, so all are woken and each looks at its
                // own command.
                done_cv_.notify_all();
            }
            cmds.clear();
            // Read after the commands: a pattern or tone opened by one of them counts from its own
            // start, and an earlier time would make the unsigned difference wrap to a huge value.
            const uint32_t now = os::GetTickCount();
            for (auto& p : pkts) {
                PacketHeader h;
                // FeedPacket kept only the bytes, so the header is read again from the queued
                // copy.
                if (!ParsePacket(p.data(), p.size(), h)) continue;
                ++packets_received_;
                bytes_received_ += static_cast<uint32_t>(p.size());
                receiver_.OnPacket(h, now);
            }
            pkts.clear();
            TickCapture(now);
        }
        // Commands posted after the stop are refused; release every waiter.
        {
            std::lock_guard<std::mutex> lock(q_mu_);
            for (auto& c : commands_) {
                c->result = kFail;
                c->done = true;
            }
            commands_.clear();
        }
        done_cv_.notify_all();
        // Devices are closed here, before EndSdlThread frees what SDL keeps for this thread and
        // before the destructor can give up SDL.
        CloseAll();
        EndSdlThread();
        // Without self deletion another thread waits in Shutdown to join and delete. With it,
        // nothing of the object may be touched after the delete, so the last step uses only the
        // global count.
        const bool self = self_delete_;
        if (self) delete this;
        --g_live;
    }

    void CloseAll() {
        encoder_.Close();
        camera_.reset();
        input_.reset();
        output_.reset();
        audio_enc_.Close();
        receiver_.EnableVideo(false);
        receiver_.EnableAudio(false);
    }

    // How long the thread may wait for commands and packets: until the camera's or the
    // microphone's next frame by the clock, and with neither open until work comes.
    uint32_t MsToNextCapture(uint32_t now) const {
        // With a pattern camera due in 34 ms and a tone due in 20 ms the result is 20; a V4L2
        // camera or SDL microphone brings it down to kDevicePollMs.
        uint32_t wait = kWaitUntilWork;
        if (camera_) wait = std::min(wait, camera_->MsToNextFrame(now));
        if (input_) wait = std::min(wait, input_->MsToNextFrame(now));
        return wait;
    }

    void TickCapture(uint32_t now) {
        if (camera_ && camera_->Next(now, frame_)) OnCapturedFrame(now);
        if (input_) {
            // input_ is tested again in each round because the packet event of the previous frame
            // may have stopped the capture. Ten frames, 200 ms of sound, is the most taken in one
            // turn, so a backlog cannot keep commands and packets waiting.
            for (int i = 0; i < 10 && input_ && input_->Read(now, pcm_); ++i) OnCapturedSound();
        }
    }

    HRESULT EnsureCamera(int32_t index, int w, int h) {
        CameraInfo info;
        {
            std::lock_guard<std::mutex> lock(dev_mu_);
            if (index < 0 || static_cast<size_t>(index) >= cameras_.size()) return kCaptureOpenFailed;
            info = cameras_[index];
        }
        // The preview and the send channel usually ask for the same picture, and the running
        // camera then serves both.
        if (camera_ && camera_index_ == index && frame_.width == w && frame_.height == h) return kOk;
        // The old camera is closed first, since the new request may name the same device with
        // another size. If opening then fails, no camera is left open.
        camera_.reset();
        std::unique_ptr<Camera> cam = info.path.empty() ? MakePatternCamera(kFps, os::GetTickCount()) : OpenV4l2Camera(info.path, w, h);
        if (!cam) return kCaptureOpenFailed;
        camera_ = std::move(cam);
        camera_index_ = index;
        frame_.Resize(w, h);
        // Forgetting the last size makes Deliver announce the format again for the new camera.
        local_size_.source = {0, 0};
        return kOk;
    }

    void CloseCamera() {
        camera_.reset();
        camera_index_ = -1;
    }

    HRESULT StartVideoSend(const VelmoCaptureRecord& rec) {
        const HRESULT hr = EnsureCamera(rec.camera, rec.width, rec.height);
        if (hr != kOk) return hr;
        camera_by_channel_ = true;
        int w = rec.width;
        int h = rec.height;
        // At limits of 1920x1080 a 1080x1920 picture gets f = 0.5625. That gives 607.5 x 1080, cut
        // to 607 and then to the even 606. The lower bound of 16 wins over the aspect for very
        // flat pictures.
        if (w > peer_max_w_ || h > peer_max_h_) {
            // Keep the aspect within what the peer decodes.
            const double f = std::min(static_cast<double>(peer_max_w_) / w, static_cast<double>(peer_max_h_) / h);
            w = std::max(16, static_cast<int>(w * f) & ~1);
            h = std::max(16, static_cast<int>(h * f) & ~1);
        }
        const int kbps = rec.low_bandwidth ? kVideoKbps / 2 : kVideoKbps;
        if (!encoder_.Open(w, h, kbps, kFps)) return kFail;
        send_frame_.Resize(w, h);
        // A new epoch with numbers from 0 sets these packets apart from those of the previous
        // start, and the forced key frame gives the peer's decoder a point to begin at.
        video_epoch_ = NextEpoch();
        video_frame_no_ = 0;
        force_key_ = true;
        return kOk;
    }

    HRESULT StartPlayback(int32_t device) {
        // The receiver stops before its output goes away, and it is enabled again only once a new
        // output is in place.
        receiver_.EnableAudio(false);
        output_.reset();
        output_device_ = device;
        if (device == kDeviceDisabled) return kOk;
        std::string name;
        const bool given = settings_.speakers_given;
        if (given) {
            // Test devices are checked against the given list by number only; opening uses the
            // default device.
            if (device != kDeviceDefault && (device < 0 || static_cast<size_t>(device) >= settings_.speakers.size()))
                return kInvalidArg;
        } else if (!SoundDeviceName(kDeviceOutput, device, name)) {
            return kInvalidArg;
        }
        {
            std::lock_guard<std::mutex> lock(sdl_mu_);
            // Named test devices play on the default device (SDL's dummy driver in tests).
            if (EnsureSdl()) output_ = OpenSdlOutput(given ? std::string() : name);
        }
        // Without a usable device the sound is still decoded and measured, so levels and
        // statistics keep working.
        if (!output_) output_ = MakeNullOutput();
        receiver_.EnableAudio(true);
        return kOk;
    }

    HRESULT StartSoundCapture(int32_t device) {
        input_.reset();
        audio_enc_.Close();
        input_device_ = device;
        if (device == kDeviceDisabled) return kOk;
        if (settings_.mics_given) {
            // A test list without microphones behaves like a machine without any, even for the
            // default device.
            if (settings_.mics.empty()) return kFail;
            if (device != kDeviceDefault && (device < 0 || static_cast<size_t>(device) >= settings_.mics.size()))
                return kInvalidArg;
            // A test microphone is the synthetic tone, so no sound hardware is needed.
            input_ = MakeToneInput(os::GetTickCount());
        } else {
            std::string name;
            if (!SoundDeviceName(kDeviceInput, device, name)) return kInvalidArg;
            {
                std::lock_guard<std::mutex> lock(sdl_mu_);
                if (EnsureSdl()) input_ = OpenSdlInput(name);
            }
            if (!input_) return kFail;
        }
        if (!audio_enc_.OpenEncoder(kAudioBps)) {
            // An input without an encoder would be polled for nothing and reported as running.
            input_.reset();
            return kFail;
        }
        audio_epoch_ = NextEpoch();
        audio_frame_no_ = 0;
        return kOk;
    }

    // Video and sound draw from the same count, so starts that follow each other get different
    // values. The sum wraps at 256: with a seed of 250 the first start gets 251 and the sixth gets
    // 0.
    uint8_t NextEpoch() { return static_cast<uint8_t>(epoch_seed_ + ++epoch_count_); }

    // Passes the packet as a pointer inside the event. The handler has to copy it before
    // returning, because the buffer is reused. Only packets the handler accepts with kOk are
    // counted as sent.
    bool SendPacket(int32_t stream, const uint8_t* data, size_t len) {
        const HRESULT hr = Emit(stream, kEventPacket, reinterpret_cast<uint64_t>(data), static_cast<int32_t>(len));
        if (hr != kOk) return false;
        ++packets_sent_;
        bytes_sent_ += static_cast<uint32_t>(len);
        return true;
    }

    // The lock is held while the handler runs, which keeps the callback alive and makes
    // SetCallback on another thread wait. Without a callback the result is kFail, so packets count
    // as refused.
    HRESULT Emit(int32_t stream, int32_t type, uint64_t value, int32_t length) {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (callback_ == nullptr) return kFail;
        return callback_->OnVelmoEvent(stream, type, value, length);
    }

    bool HasCallback() {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        return callback_ != nullptr;
    }

    // What Deliver remembers for one direction: the last picture size, the size agreed with the
    // handler and the bitmap that is reused for each frame.
    struct FrameOut {
        VelmoFrameSize source{0, 0};
        VelmoFrameSize out{0, 0};
        DibBuffer dib;
    };

    void Deliver(int32_t stream, const PlanarView& pic, FrameOut& st) {
        // Saves the scaling and colour conversion when nobody listens, and leaves the format
        // announcement for a callback set later.
        if (!HasCallback()) return;
        if (pic.width != st.source.width || pic.height != st.source.height) {
            st.source = {pic.width, pic.height};
            // The handler may overwrite the proposal in place. For a 640x480 picture an answer of
            // 321x241 becomes 320x240, while 1280x960 is ignored and the frame's own size is kept.
            VelmoFrameSize proposal = st.source;
            Emit(stream, kEventFrameFormat, reinterpret_cast<uint64_t>(&proposal), sizeof(proposal));
            // A smaller size asked for is honoured; anything else keeps the frame's own.
            if (proposal.width >= 16 && proposal.height >= 16 && proposal.width <= pic.width &&
                proposal.height <= pic.height)
                st.out = {proposal.width & ~1, proposal.height & ~1};
            else
                st.out = st.source;
        }
        uint8_t* px = st.dib.Prepare(st.out.width, st.out.height);
        I420ToBgra(pic, st.out.width, st.out.height, px);
        // The record lives on the stack and its pixels in the reused bitmap, so a handler that
        // wants to keep the picture has to copy it during the event.
        VelmoFrameRecord rec{st.dib.Data(), 0, 0};
        Emit(stream, kEventFrame, reinterpret_cast<uint64_t>(&rec), static_cast<int32_t>(st.dib.Size()));
    }

    void OnCapturedFrame(uint32_t now) {
        // The exchange reads and clears in one step, so one request gives one notice even if
        // another thread asks again at that moment.
        if (local_notice_.exchange(false)) Emit(kStreamLocalVideo, kEventStreamStarted, 0, 0);
        if (preview_on_) Deliver(kStreamLocalVideo, ViewOf(frame_), local_size_);
        // Tested after the preview events, because their handler may have stopped the sending.
        if (!encoder_.IsOpen()) return;
        const I420Image* src = &frame_;
        // The sizes differ when the peer's limits shrank the coded picture or when the preview
        // reopened the camera at another size; the encoder takes only its own size.
        if (send_frame_.width != frame_.width || send_frame_.height != frame_.height) {
            ScaleI420(ViewOf(frame_), send_frame_);
            src = &send_frame_;
        }
        const bool key = force_key_;
        force_key_ = false;
        encoder_.Encode(*src, now, key, [&](const uint8_t* data, size_t len, bool is_key) {
            // The number is used up even if the handler refuses the fragments, so the lost frame
            // leaves a gap in the numbering.
            const uint32_t number = video_frame_no_++;
            ++video_sent_;
            if (is_key) ++key_frames_sent_;
            // A refused fragment makes the rest of the frame useless.
            FragmentFrame(video_epoch_, number, is_key, data, len,
                          [&](const uint8_t* p, size_t n) { return SendPacket(kStreamLocalVideo, p, n); });
        });
    }

    void OnCapturedSound() {
        // The volume comes first, so the reported level and the coded sound both follow it, and a
        // muted microphone shows 0.
        ApplyVolume(pcm_, volume_[0].load());
        input_level_ = LevelOf(pcm_);
        // A frame that fails to code takes no number and is not counted.
        if (!audio_enc_.Encode(pcm_, opus_)) return;
        BuildAudioPacket(audio_epoch_, audio_frame_no_++, opus_.data(), opus_.size(), scratch_);
        ++audio_sent_;
        SendPacket(kStreamCapture, scratch_.data(), scratch_.size());
    }

    void OnDecodedVideo(const PlanarView& pic) {
        recv_size_ = {pic.width, pic.height};
        if (remote_notice_) {
            // Cleared before the event, so a handler that sets up the channel again from inside it
            // does not lose its new notice.
            remote_notice_ = false;
            Emit(kStreamRemoteVideo, kEventStreamStarted, 0, 0);
        }
        if (remote_on_) Deliver(kStreamRemoteVideo, pic, remote_size_);
    }

    void OnDecodedAudio(const int16_t* pcm) {
        // The receiver's samples are read-only, so the volume is applied to a copy. pcm must hold
        // kAudioFrameSamples samples, 1920 bytes.
        std::memcpy(play_, pcm, sizeof(play_));
        ApplyVolume(play_, volume_[1].load());
        output_level_ = LevelOf(play_);
        if (output_) output_->Play(play_);
    }

    // One posted call. result and done are written under q_mu_, and result starts as kFail.
    struct Command {
        std::function<HRESULT()> fn;
        HRESULT result = kFail;
        bool done = false;
    };

    std::atomic<uint32_t> refs_{1};
    TestSettings settings_;

    // Callback: held while an event runs.
    std::recursive_mutex cb_mu_;
    IVelmoCallback* callback_ = nullptr;

    // Queue to the engine thread.
    std::mutex q_mu_;
    std::condition_variable q_cv_;
    std::condition_variable done_cv_;
    std::vector<std::shared_ptr<Command>> commands_;
    std::deque<std::vector<uint8_t>> packets_;
    // Guarded by q_mu_ and not reset once set.
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    // Set and read on the engine thread alone, so it needs no lock.
    bool self_delete_ = false;

    // Device lists (any thread).
    std::mutex dev_mu_;
    std::vector<CameraInfo> cameras_;
    std::vector<std::string> sound_devices_[2];
    bool sound_listed_[2] = {false, false};
    // Position in the scripted levels; guarded by dev_mu_ like the lists.
    size_t level_pos_ = 0;
    // Guards sdl_ and is held while SDL devices are listed or opened, as public calls and the
    // engine thread both do this.
    std::mutex sdl_mu_;
    bool sdl_ = false;

    // Read and written by any thread.
    std::atomic<bool> local_notice_{false};
    std::atomic<bool> preview_on_{true};
    std::atomic<bool> remote_on_{true};
    std::atomic<int> input_level_{0};
    std::atomic<int> output_level_{0};
    std::atomic<int> volume_[2] = {100, 100};
    std::atomic<uint64_t> windows_[4] = {0, 0, 0, 0};
    std::atomic<uint32_t> refused_{0};
    std::atomic<int> peer_max_w_{kMaxSide};
    std::atomic<int> peer_max_h_{1080};
    uint8_t capability_[kCapabilityBytes];
    uint8_t epoch_seed_ = 0;

    // Engine thread only.
    uint8_t epoch_count_ = 0;
    std::unique_ptr<Camera> camera_;
    int32_t camera_index_ = -1;
    bool camera_by_preview_ = false;
    bool camera_by_channel_ = false;
    I420Image frame_;
    I420Image send_frame_;
    FrameOut local_size_;
    FrameOut remote_size_;
    VelmoFrameSize recv_size_{0, 0};
    bool remote_notice_ = false;
    Vp8Encoder encoder_;
    uint8_t video_epoch_ = 0;
    uint32_t video_frame_no_ = 0;
    bool force_key_ = false;
    bool forced_key_once_ = false;
    uint32_t forced_key_at_ = 0;
    MediaReceiver receiver_;
    std::unique_ptr<SoundInput> input_;
    std::unique_ptr<SoundOutput> output_;
    int32_t input_device_ = kDeviceDisabled;
    int32_t output_device_ = kDeviceDisabled;
    OpusCoder audio_enc_;
    uint8_t audio_epoch_ = 0;
    uint32_t audio_frame_no_ = 0;
    int16_t pcm_[kAudioFrameSamples] = {};
    int16_t play_[kAudioFrameSamples] = {};
    std::vector<uint8_t> opus_;
    // Holds one outgoing sound packet or key request at a time, and the next one overwrites it.
    std::vector<uint8_t> scratch_;
    uint32_t video_sent_ = 0;
    uint32_t audio_sent_ = 0;
    uint32_t key_frames_sent_ = 0;
    uint32_t packets_sent_ = 0;
    uint32_t packets_received_ = 0;
    uint32_t bytes_sent_ = 0;
    uint32_t bytes_received_ = 0;
};

}  // namespace

IVelmoEngine* CreateEngine() {
    // Called for its side effect: when no engine is live it joins the threads of engines that
    // ended inside their own events.
    LiveEngineCount();
    return new Engine();
}

void SetEngineWaitHookForTest(EngineWaitHook hook) { g_wait_hook.store(hook); }

int LiveEngineCount() {
    const int live = g_live.load();
    // With none live every retired thread is past its last step, so joining
    // does not wait.
    if (live == 0) g_retired.JoinAll();
    return live;
}

}  // namespace velmo
