// Velmo.so as the program sees it: loaded with dlopen, created through its class factory,
// driven through IVelmoEngine only. Time moves on a manual clock handed to the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/pattern.h"
#include "platform/media/velmo.h"
#include "platform/os/clock.h"
#include "tests/support/platform.h"

namespace velmo {
namespace {

// Sound in tests goes to SDL's dummy driver, never to the machine's speakers.
const int kDummyAudio = setenv("SDL_AUDIODRIVER", "dummy", 1);

// ---- the library ----

struct Library {
    // The pointers stay null when loading or a lookup fails, and SetUp asserts each of them before
    // a test calls through it. The handle is not closed here, so the entry points stay usable for
    // the whole run.
    void* handle = nullptr;
    DllGetClassObjectFn get_class = nullptr;
    DllCanUnloadNowFn can_unload = nullptr;
    VelmoSetClockFn set_clock = nullptr;
    VelmoSetTestSettingsFn set_settings = nullptr;

    // The function-local static runs the lambda once, on the first call, and later tests share the
    // result. A failed load is cached too: it is not tried again, and every fixture's SetUp then
    // fails on the null handle.
    static Library& Get() {
        static Library lib = [] {
            Library l;
            // RTLD_NOW resolves the library's undefined symbols at load, so a missing one gives a
            // null handle here instead of a crash in a later call. RTLD_LOCAL keeps its symbols
            // out of the global scope, leaving dlsym as the way in.
            l.handle = dlopen(CAMVALE_VELMO_PATH, RTLD_NOW | RTLD_LOCAL);
            // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the program's own
            // symbols instead of failing. The lookups therefore run on a real handle only.
            if (l.handle) {
                l.get_class = reinterpret_cast<DllGetClassObjectFn>(dlsym(l.handle, kEntryGetClassObject));
                l.can_unload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(l.handle, kEntryCanUnloadNow));
                l.set_clock = reinterpret_cast<VelmoSetClockFn>(dlsym(l.handle, kEntrySetClock));
                l.set_settings = reinterpret_cast<VelmoSetTestSettingsFn>(dlsym(l.handle, kEntrySetTestSettings));
            }
            return l;
        }();
        return lib;
    }
};

// The top byte is cast to unsigned before the shift, since a byte of 0x80 or more would otherwise
// reach the sign bit of an int. The bytes 98 FE FF FF give 0xFFFFFE98, which a cast to int32_t
// turns into -360, the form in which a top-down height is stored.
uint32_t Get32le(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Records every event; optionally passes outgoing packets to a peer engine, dropping some.
class Recorder final : public IVelmoCallback {
public:
    // Holds plain copies taken during the callback, never the event's pointer, so a test can read
    // it long after the engine has reused its buffers. A counter of -2 marks an event that is not
    // a frame.
    struct Event {
        int32_t stream;
        int32_t type;
        int32_t length;
        int32_t width = 0;   // frame events
        int32_t height = 0;
        int64_t counter = -2;  // frame events: the pattern counter read back
    };

    HRESULT QueryInterface(const Guid& iid, void** out) override {
        *out = nullptr;
        return kNoInterface;
    }
    // The count only lets a test see how many references the engine holds. Reaching zero deletes
    // nothing, because the fixture owns the recorder; it starts at zero, so one SetCallback makes
    // it 1.
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }

    // The type decides what value points to: packet bytes, a frame size that may be changed, or a
    // frame record. Packets are counted and forwarded but not stored; other events are appended to
    // the list in order of arrival.
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) override {
        Event e{stream, type, length};
        if (type == kEventPacket) {
            const auto* data = reinterpret_cast<const uint8_t*>(value);
            // Only the low 24 bits of length are the byte count, so the top byte must be masked
            // off before it is used as a size. For example 0x010004B0 gives 0x4B0, or 1200 bytes.
            const uint32_t n = static_cast<uint32_t>(length) & 0xFFFFFF;
            if (n > max_packet) max_packet = n;
            // Counting comes before the loss draw below, so these counters tell what the engine
            // sent, not what the peer received. The loss test relies on that difference.
            ++packets;
            // One picture can span several packets. Only the packet with bytes 8 and 9 both zero
            // is counted, so a split picture adds one. The length test stands first to keep the
            // reads inside the packet.
            if (n >= 12 && data[1] == 1 && data[8] == 0 && data[9] == 0) ++video_frames_sent;
            if (n >= 8 && data[1] == 2) ++audio_frames_sent;
            // A loss of 5 drops the draws 0 to 4 out of 0 to 99. With a loss of 0 the short
            // circuit skips the draw, and the fixed seed gives the same sequence of draws in each
            // run.
            if (peer != nullptr && !(loss_percent > 0 && rng() % 100 < loss_percent)) peer->FeedPacket(data, n);
            if (loopback != nullptr) loopback->FeedPacket(data, n);
            // Leaves before the lock is taken, so mu is never held while FeedPacket runs in
            // another engine, and the event list is not flooded with packets.
            return kOk;
        }
        if (type == kEventFrameFormat) {
            // The event is a question as well as a notice: the sink answers by writing into the
            // struct. The offered size is copied first, so the recorded event shows what the
            // engine proposed and not what the test asked for.
            auto* size = reinterpret_cast<VelmoFrameSize*>(value);
            e.width = size->width;
            e.height = size->height;
            if (want.width != 0) *size = want;
        }
        if (type == kEventFrame) {
            const auto* rec = reinterpret_cast<const VelmoFrameRecord*>(value);
            const uint8_t* dib = rec->dib;
            // The fields are read byte by byte from the bitmap header because they sit at offsets
            // such as 18 and 22, which are not aligned for a direct 32-bit read.
            e.width = static_cast<int32_t>(Get32le(dib + 18));
            e.height = static_cast<int32_t>(Get32le(dib + 22));
            const uint32_t off = Get32le(dib + 10);
            const uint32_t bytes = Get32le(dib + 34);
            // A negative height marks rows stored top down, and testing it first makes -e.height
            // positive in the size check. For 480 by -360 the pixels must take 480 * 360 * 4 =
            // 691200 bytes, and the event's length must be that plus the header offset.
            const bool sound = dib[0] == 'B' && dib[1] == 'M' && off == kDibHeaderBytes && e.height < 0 &&
                               bytes == static_cast<uint32_t>(e.width) * static_cast<uint32_t>(-e.height) * 4 &&
                               static_cast<uint32_t>(length) == off + bytes && rec->rotation == 0 &&
                               dib[28] == 32;
            // A bad picture is counted here on the engine's thread, and the test compares the
            // total with zero afterwards on its own thread.
            if (!sound) ++bad_dibs;
            // The reader takes a positive height and the row length in bytes, so the sign is
            // flipped and the width multiplied by four: 480 pixels make rows of 1920 bytes.
            e.counter = ReadTestPatternCounter(dib + off, e.width, -e.height, e.width * 4);
        }
        // The lock covers just the append. Header parsing and pattern reading are done before it,
        // so a test polling Events holds up the engine only briefly.
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
        return kOk;
    }

    // Returns a copy made under the lock, so the caller can walk it while the engine's thread goes
    // on appending. Two calls may therefore see lists of different length.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
    // Works on one snapshot from Events and keeps the order of arrival. It must not take mu
    // itself, because Events locks it and a std::mutex cannot be locked twice by one thread.
    std::vector<Event> Of(int32_t stream, int32_t type) {
        std::vector<Event> out;
        for (const Event& e : Events())
            if (e.stream == stream && e.type == type) out.push_back(e);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu);
        events.clear();
    }

    // The counters are atomic because the engine's thread writes them while a test polls them
    // without taking mu.
    std::atomic<uint32_t> refs{0};
    std::atomic<uint32_t> packets{0};
    std::atomic<uint32_t> max_packet{0};
    std::atomic<uint32_t> video_frames_sent{0};
    std::atomic<uint32_t> audio_frames_sent{0};
    std::atomic<uint32_t> bad_dibs{0};
    // Both pointers are borrowed, with no AddRef. They must be set before SetCallback, since the
    // engine's thread reads them unguarded, and must not be followed once the target is released;
    // TearDown's order sees to that.
    IVelmoEngine* peer = nullptr;
    IVelmoEngine* loopback = nullptr;
    std::atomic<uint32_t> loss_percent{0};
    std::mt19937 rng{2026};  // used on the sending engine's thread only
    // A width of zero accepts the size the engine offers. This is a plain field, so set it before
    // SetCallback.
    VelmoFrameSize want{0, 0};

private:
    std::mutex mu;
    std::vector<Event> events;
};

// Waits in real time (bounded) until pred holds.
bool WaitFor(const std::function<bool()>& pred, int seconds = 60) {
    // The deadline uses the real clock, because the manual one stands still while a test waits.
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // a hang becomes a false result the test can report.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The conversion stops at the first zero unit, so text must be terminated. It gives the tests a
// string that compares by content.
std::u16string NameText(const VelmoName& n) { return std::u16string(n.text); }

// Gives each test a fresh clock and a list of engines to release, while the loaded library and its
// settings are shared by the whole process. That is why SetUp writes the settings anew and
// TearDown withdraws the clock.
class MediaEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = &Library::Get();
        ASSERT_NE(lib_->handle, nullptr) << dlerror();
        ASSERT_NE(lib_->get_class, nullptr);
        ASSERT_NE(lib_->can_unload, nullptr);
        ASSERT_NE(lib_->set_clock, nullptr);
        ASSERT_NE(lib_->set_settings, nullptr);
        // The library receives the address of a member, so the clock must be in place before an
        // engine is created and taken back before the fixture is destroyed.
        lib_->set_clock(&clock_);
        // The bar separates names in a list, so this gives two microphones and one speaker. A test
        // that needs other devices calls set_settings again before it creates its engine.
        lib_->set_settings("cameras=2;mics=Mic A|麦克风;speakers=Speaker A");
    }
    void TearDown() override {
        // Callbacks are cleared on every engine before the first is released. In a wired pair each
        // recorder feeds the other engine, so releasing one while its partner still sent packets
        // would lead to a call on a dead object.
        for (IVelmoEngine* e : engines_) e->SetCallback(nullptr);
        for (IVelmoEngine* e : engines_) e->Release();
        engines_.clear();
        // Comes last because engines may read the clock until they are released. The null checks
        // matter since GoogleTest runs TearDown even when an assertion in SetUp has failed.
        if (lib_ && lib_->set_clock) lib_->set_clock(nullptr);
    }

    // Returns null on failure, and callers must check it: ASSERT macros need a void function, so
    // only EXPECT is possible here. The reference belongs to engines_, so a test must not release
    // the engine itself.
    IVelmoEngine* Create() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(lib_->get_class(&kClsidVelmoEngine, &kIidClassFactory, reinterpret_cast<void**>(&factory)), kOk);
        if (!factory) return nullptr;
        IVelmoEngine* e = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, kIidVelmoEngine, reinterpret_cast<void**>(&e)), kOk);
        // The factory is not needed once the instance exists, and the engine stays usable without
        // it.
        factory->Release();
        if (e) engines_.push_back(e);
        return e;
    }

    // Advances the clock one step at a time until pred holds after a step.
    bool Step(uint32_t ms, int steps, const std::function<bool()>& after_each = nullptr) {
        // Runs all the steps even when the condition already holds after the first; only a wait
        // that times out ends the loop early, with false.
        for (int i = 0; i < steps; ++i) {
            clock_.Advance(ms);
            if (after_each && !WaitFor(after_each)) return false;
        }
        return true;
    }

    // The shell's camera preview: OpenLocalCamera.
    HRESULT OpenLocalCamera(IVelmoEngine* e, int camera) {
        VelmoCaptureRecord rec;
        rec.camera = camera;
        const HRESULT hr = e->OpenCapture(&rec);
        // Only this result stops the sequence. Any other failure, such as kFail, still goes
        // through the state calls below and is then returned unchanged, which the table of open
        // results depends on.
        if (hr == kCaptureOpenFailed) return hr;
        e->SetStreamState(1, 1, 1);
        e->SetStreamState(4, 1, 1);
        e->SetStreamState(4, 0, 1);
        return hr;
    }

    // The shell's media set-up when a call connects.
    void ConnectCall(IVelmoEngine* e) {
        // The first field is the record's size; a record that says 12 is refused. Both devices are
        // left to the default choice, so no index has to exist on the machine.
        const VelmoAudioRecord a{16, kDeviceDefault, kDeviceDefault, 0};
        VelmoCaptureRecord b;
        EXPECT_EQ(e->SetupChannel(3, &a), kOk);
        EXPECT_EQ(e->SetupChannel(2, &a), kOk);
        EXPECT_EQ(e->SetupChannel(1, &b), kOk);
        // Channel 0 takes no record, unlike channel 1, where a null pointer is refused.
        EXPECT_EQ(e->SetupChannel(0, nullptr), kOk);
        e->SetStreamState(1, 1, 1);
        e->SetStreamState(1, 1, 0);
    }

    VelmoCallStats Stats(IVelmoEngine* e) {
        VelmoCallStats s{};
        // The caller states the record's size before the call, since the engine answers a too
        // small one with kInvalidArg.
        s.size = sizeof(s);
        EXPECT_EQ(e->QueryCallStats(&s), kOk);
        return s;
    }

    // Recorders outlive the engines that call them.
    Recorder& NewRecorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

    Library* lib_ = nullptr;
    os::ManualClock clock_{100000};
    // Each recorder has its own heap block, so a reference from NewRecorder stays valid when the
    // vector grows.
    std::vector<std::unique_ptr<Recorder>> recorders_;
    // Each entry stands for one reference, given back in TearDown.
    std::vector<IVelmoEngine*> engines_;
};

// ---- the contract: each operation's records and results ----

TEST_F(MediaEngineTest, OperationsGiveTheResultsOfTheContract) {
    // The levels entry scripts what GetLevel returns: the rows below expect 0, 0, 40, 70 and then
    // 70 again, because the last value repeats. It has to be set before Create.
    lib_->set_settings("cameras=2;mics=Mic A|麦克风;speakers=Speaker A;levels=0,0,40,70");
    IVelmoEngine* e = Create();
    ASSERT_NE(e, nullptr);
    Recorder& rec = NewRecorder();
    VelmoName name{};
    int32_t n = -1;
    // Points at memory this test does not own and does not free. A later row hands the same bytes
    // back as the peer's, so the row that fills it must run first.
    const uint8_t* own = nullptr;
    uint32_t own_len = 0;
    void* out = nullptr;
    const Guid other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    VelmoCaptureRecord cap;
    // Indexes start at zero, so with two cameras 0 and 1 exist and 2 is the first that does not.
    VelmoCaptureRecord cap_bad_camera;
    cap_bad_camera.camera = 2;
    VelmoCaptureRecord cap_short;
    cap_short.size = 16;
    VelmoCaptureRecord cap_odd;
    cap_odd.width = 481;
    const VelmoAudioRecord audio{16, kDeviceDefault, kDeviceDefault, 0};
    const VelmoAudioRecord audio_short{12, 0, 0, 0};
    const VelmoAudioRecord audio_off{16, kDeviceDisabled, kDeviceDisabled, 0};
    const VelmoAudioRecord audio_bad{16, 5, 5, 0};
    VelmoCallStats stats{};
    VelmoCallStats stats_short{};
    // The struct itself is full size; only the number it declares is too small, so the row tests
    // the engine's check of the field without any risk of a short buffer.
    stats_short.size = 35;
    VelmoMediaInfo info{};
    VelmoMediaInfo info_short{};
    info_short.size = 91;
    // Seven bytes is one short of the eight accepted in the next array, whose first seven bytes
    // are the same, so the length alone makes the difference.
    const uint8_t short_packet[7] = {0xC7, 3, 0, 0, 0, 0, 0};
    const uint8_t key_request[8] = {0xC7, 3, 0, 0, 0, 0, 0, 0};

    // A null check means the result code is all that is compared. Otherwise check runs after run
    // and looks at the variables the call has filled.
    struct Row {
        const char* call;
        std::function<HRESULT()> run;
        HRESULT result;
        std::function<bool()> check;
    };
    // The rows run in order on one engine and depend on each other. The volume of 40 set early is
    // found again by QueryMediaInfo, and the two rejected FeedPacket calls make packets_refused 2.
    // The lambdas capture by reference, so each sees the state left by the rows before it. Insert
    // or move rows with that in mind.
    const Row rows[] = {
        {"QueryInterface(IUnknown)", [&] { HRESULT hr = e->QueryInterface(kIidUnknown, &out); if (out) e->Release(); return hr; }, kOk, [&] { return out == e; }},
        {"QueryInterface(other)", [&] { return e->QueryInterface(other, &out); }, kNoInterface, [&] { return out == nullptr; }},
        {"SetCallback(recorder)", [&] { return e->SetCallback(&rec); }, kOk, [&] { return rec.refs == 1; }},
        {"SetStreamState(1,1,1)", [&] { return e->SetStreamState(1, 1, 1); }, kOk, nullptr},
        {"SetStreamState(4,0,0)", [&] { return e->SetStreamState(4, 0, 0); }, kOk, nullptr},
        {"SetStreamState(4,0,1)", [&] { return e->SetStreamState(4, 0, 1); }, kOk, nullptr},
        {"SetStreamState(7,0,1)", [&] { return e->SetStreamState(7, 0, 1); }, kInvalidArg, nullptr},
        {"GetCameraCount(null)", [&] { return e->GetCameraCount(nullptr); }, kInvalidArg, nullptr},
        {"GetCameraCount", [&] { return e->GetCameraCount(&n); }, kOk, [&] { return n == 2; }},
        {"GetCameraName(1)", [&] { return e->GetCameraName(1, &name); }, kOk, [&] { return NameText(name) == u"Test Camera 2"; }},
        {"GetCameraName(2)", [&] { return e->GetCameraName(2, &name); }, kInvalidArg, nullptr},
        {"OpenCapture(null)", [&] { return e->OpenCapture(nullptr); }, kInvalidArg, nullptr},
        {"OpenCapture(size 16)", [&] { return e->OpenCapture(&cap_short); }, kInvalidArg, nullptr},
        {"OpenCapture(481 wide)", [&] { return e->OpenCapture(&cap_odd); }, kInvalidArg, nullptr},
        {"OpenCapture(camera 2 of 2)", [&] { return e->OpenCapture(&cap_bad_camera); }, kCaptureOpenFailed, nullptr},
        {"OpenCapture(camera 0)", [&] { return e->OpenCapture(&cap); }, kOk, nullptr},
        {"CloseCapture", [&] { return e->CloseCapture(); }, kOk, nullptr},
        {"GetDeviceCount(0)", [&] { return e->GetDeviceCount(0, &n); }, kOk, [&] { return n == 2; }},
        {"GetDeviceCount(1)", [&] { return e->GetDeviceCount(1, &n); }, kOk, [&] { return n == 1; }},
        {"GetDeviceCount(2)", [&] { return e->GetDeviceCount(2, &n); }, kInvalidArg, nullptr},
        {"GetDeviceCount(0,null)", [&] { return e->GetDeviceCount(0, nullptr); }, kInvalidArg, nullptr},
        {"GetDeviceName(0,1)", [&] { return e->GetDeviceName(0, 1, &name, 0); }, kOk, [&] { return NameText(name) == u"麦克风"; }},
        {"GetDeviceName(1,0)", [&] { return e->GetDeviceName(1, 0, &name, 0); }, kOk, [&] { return NameText(name) == u"Speaker A"; }},
        {"GetDeviceName(0,2)", [&] { return e->GetDeviceName(0, 2, &name, 0); }, kInvalidArg, nullptr},
        {"GetDeviceName(0,-1)", [&] { return e->GetDeviceName(0, -1, &name, 0); }, kInvalidArg, nullptr},
        {"GetLevel(0) first", [&] { return e->GetLevel(0, &n); }, kOk, [&] { return n == 0; }},
        {"GetLevel(0) second", [&] { return e->GetLevel(0, &n); }, kOk, [&] { return n == 0; }},
        {"GetLevel(0) third", [&] { return e->GetLevel(0, &n); }, kOk, [&] { return n == 40; }},
        {"GetLevel(0) fourth", [&] { return e->GetLevel(0, &n); }, kOk, [&] { return n == 70; }},
        {"GetLevel(0) last repeats", [&] { return e->GetLevel(0, &n); }, kOk, [&] { return n == 70; }},
        {"GetLevel(0,null)", [&] { return e->GetLevel(0, nullptr); }, kInvalidArg, nullptr},
        {"GetVolume(1)", [&] { return e->GetVolume(1, &n); }, kOk, [&] { return n == 100; }},
        {"SetVolume(1,40)", [&] { return e->SetVolume(1, 40); }, kOk, nullptr},
        {"GetVolume(1) after", [&] { return e->GetVolume(1, &n); }, kOk, [&] { return n == 40; }},
        {"SetVolume(0,250)", [&] { return e->SetVolume(0, 250); }, kOk, nullptr},
        {"GetVolume(0) clamped", [&] { return e->GetVolume(0, &n); }, kOk, [&] { return n == 100; }},
        {"SetVolume(2,1)", [&] { return e->SetVolume(2, 1); }, kInvalidArg, nullptr},
        {"SetVideoWindow(1,w)", [&] { return e->SetVideoWindow(1, 0x1234); }, kOk, nullptr},
        {"SetVideoWindow(9,w)", [&] { return e->SetVideoWindow(9, 0x1234); }, kInvalidArg, nullptr},
        {"Capability(own)", [&] { return e->Capability(nullptr, 0, &own, &own_len); }, kOk,
         [&] { return own != nullptr && own_len == 14 && std::memcmp(own, "VLMO", 4) == 0; }},
        {"Capability(peer = own)", [&] { return e->Capability(own, own_len, nullptr, nullptr); }, kOk, nullptr},
        {"Capability(peer garbage)", [&] { return e->Capability(short_packet, 7, nullptr, nullptr); }, kInvalidArg, nullptr},
        {"Capability(half an out pair)", [&] { return e->Capability(nullptr, 0, &own, nullptr); }, kInvalidArg, nullptr},
        {"SetupChannel(3,{16,-1,-1,0})", [&] { return e->SetupChannel(3, &audio); }, kOk, nullptr},
        {"SetupChannel(2,{16,-1,-1,0})", [&] { return e->SetupChannel(2, &audio); }, kOk, nullptr},
        {"SetupChannel(3,{16,-2,-2,0})", [&] { return e->SetupChannel(3, &audio_off); }, kOk, nullptr},
        {"SetupChannel(3,{16,5,5,0})", [&] { return e->SetupChannel(3, &audio_bad); }, kInvalidArg, nullptr},
        {"SetupChannel(2,{12,...})", [&] { return e->SetupChannel(2, &audio_short); }, kInvalidArg, nullptr},
        {"SetupChannel(1,capture)", [&] { return e->SetupChannel(1, &cap); }, kOk, nullptr},
        {"SetupChannel(1,camera 2 of 2)", [&] { return e->SetupChannel(1, &cap_bad_camera); }, kCaptureOpenFailed, nullptr},
        {"SetupChannel(1,null)", [&] { return e->SetupChannel(1, nullptr); }, kInvalidArg, nullptr},
        {"SetupChannel(0,none)", [&] { return e->SetupChannel(0, nullptr); }, kOk, nullptr},
        {"SetupChannel(5,none)", [&] { return e->SetupChannel(5, nullptr); }, kInvalidArg, nullptr},
        {"FeedPacket(7 bytes)", [&] { return e->FeedPacket(short_packet, 7); }, kInvalidArg, nullptr},
        {"FeedPacket(null)", [&] { return e->FeedPacket(nullptr, 8); }, kInvalidArg, nullptr},
        {"FeedPacket(key request)", [&] { return e->FeedPacket(key_request, 8); }, kOk, nullptr},
        {"QueryCallStats(size 35)", [&] { return e->QueryCallStats(&stats_short); }, kInvalidArg, nullptr},
        {"QueryCallStats", [&] { return e->QueryCallStats(&stats); }, kOk, [&] { return stats.packets_refused == 2; }},
        {"QueryMediaInfo(size 91)", [&] { return e->QueryMediaInfo(&info_short); }, kInvalidArg, nullptr},
        {"QueryMediaInfo", [&] { return e->QueryMediaInfo(&info); }, kOk,
         [&] { return info.camera == 0 && info.camera_synthetic == 1 && info.send_width == 480 && info.send_height == 360 &&
                      info.stream_flags == 0x7 && info.output_volume == 40; }},
        {"StopStream(1)", [&] { return e->StopStream(1); }, kOk, nullptr},
        {"StopStream(0)", [&] { return e->StopStream(0); }, kOk, nullptr},
        {"StopStream(2)", [&] { return e->StopStream(2); }, kOk, nullptr},
        {"StopStream(3)", [&] { return e->StopStream(3); }, kOk, nullptr},
        {"StopStream(4)", [&] { return e->StopStream(4); }, kInvalidArg, nullptr},
        {"QueryMediaInfo after stops", [&] { return e->QueryMediaInfo(&info); }, kOk,
         [&] { return info.camera == -1 && info.stream_flags == 0 && info.input_device == kDeviceDisabled; }},
        {"DllCanUnloadNow while alive", [&] { return lib_->can_unload(); }, kFalse, nullptr},
        {"SetCallback(null)", [&] { return e->SetCallback(nullptr); }, kOk, [&] { return rec.refs == 0; }},
    };
    for (const Row& r : rows) {
        // Starts each row with a non-null value, so the row that expects null proves that the
        // engine wrote it.
        out = reinterpret_cast<void*>(1);
        // EXPECT lets the table run to its end, and the row's name in the message tells which call
        // differed.
        EXPECT_EQ(r.run(), r.result) << r.call;
        if (r.check) {
            EXPECT_TRUE(r.check()) << r.call;
        }
    }
}

// Checks the library's unload answer, which covers the whole process, so it can hold only if
// earlier tests have released their engines.
TEST_F(MediaEngineTest, FactoryRefusesOtherClassesAndAggregationAndUnloadsWhenEmpty) {
    IClassFactory* factory = nullptr;
    const Guid other = {0x213F1038, 0xB5EE, 0x4282, {0xBE, 0x40, 0x45, 0xE7, 0x7B, 0x1F, 0x7A, 0xCD}};
    EXPECT_EQ(lib_->get_class(&other, &kIidClassFactory, reinterpret_cast<void**>(&factory)), kClassNotAvailable);
    EXPECT_EQ(factory, nullptr);
    // The class is right but the interface is the engine's, which the class object does not offer.
    // That gives a different error from the unknown class above.
    EXPECT_EQ(lib_->get_class(&kClsidVelmoEngine, &kIidVelmoEngine, reinterpret_cast<void**>(&factory)), kNoInterface);
    EXPECT_EQ(lib_->get_class(&kClsidVelmoEngine, &kIidClassFactory, nullptr), kPointer);
    ASSERT_EQ(lib_->get_class(&kClsidVelmoEngine, &kIidClassFactory, reinterpret_cast<void**>(&factory)), kOk);
    void* out = nullptr;
    // Any non-null outer object asks for aggregation, so the factory itself serves as one here.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), kIidVelmoEngine, &out), kNoAggregation);
    EXPECT_EQ(out, nullptr);
    const Guid iid_other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(factory->CreateInstance(nullptr, iid_other, &out), kNoInterface);
    EXPECT_EQ(out, nullptr);
    // The factory is still held at this point, so a factory reference alone does not keep the
    // library loaded. A server lock or a live engine does, as the next steps show.
    EXPECT_EQ(lib_->can_unload(), kOk) << "a refused instance leaves nothing behind";
    EXPECT_EQ(factory->LockServer(1), kOk);
    EXPECT_EQ(lib_->can_unload(), kFalse);
    EXPECT_EQ(factory->LockServer(0), kOk);
    IVelmoEngine* e = nullptr;
    // Made without Create, because this test has to drop the last reference itself and TearDown
    // would release it a second time.
    ASSERT_EQ(factory->CreateInstance(nullptr, kIidVelmoEngine, reinterpret_cast<void**>(&e)), kOk);
    factory->Release();
    EXPECT_EQ(lib_->can_unload(), kFalse);
    e->Release();
    EXPECT_EQ(lib_->can_unload(), kOk);
}

TEST_F(MediaEngineTest, OpenCaptureFailsWithItsOwnResult) {
    // Pairs a scripted set-up with the result the caller must see. Two open codes are used to show
    // that 0x800705AA ends as kCaptureOpenFailed while 0x80004005 stays a plain kFail.
    struct Case {
        const char* settings;
        int camera;
        HRESULT result;
    };
    const Case cases[] = {
        {"cameras=0", 0, kCaptureOpenFailed},
        {"cameras=1", 1, kCaptureOpenFailed},
        {"cameras=1", -1, kCaptureOpenFailed},
        {"cameras=1;open=0x800705AA", 0, kCaptureOpenFailed},
        {"cameras=1;open=0x80004005", 0, kFail},
        {"cameras=1", 0, kOk},
    };
    for (const Case& c : cases) {
        // Settings come before Create, so each case gets its own engine. The earlier engines stay
        // alive until TearDown.
        lib_->set_settings(c.settings);
        IVelmoEngine* e = Create();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(OpenLocalCamera(e, c.camera), c.result) << c.settings << " camera " << c.camera;
    }
}

TEST_F(MediaEngineTest, SoundDevicesComeFromSdlWithoutTestDevices) {
    lib_->set_settings("cameras=1");
    IVelmoEngine* e = Create();
    ASSERT_NE(e, nullptr);
    // Starts at -1 so that the check for zero or more proves the count was written; a machine
    // without devices may rightly report zero.
    int32_t inputs = -1;
    int32_t outputs = -1;
    ASSERT_EQ(e->GetDeviceCount(kDeviceInput, &inputs), kOk);
    ASSERT_EQ(e->GetDeviceCount(kDeviceOutput, &outputs), kOk);
    EXPECT_GE(inputs, 0);
    EXPECT_GE(outputs, 0);
    // SDL's dummy driver in tests: the default devices open.
    const VelmoAudioRecord def{16, kDeviceDefault, kDeviceDefault, 0};
    EXPECT_EQ(e->SetupChannel(kChannelCapture, &def), kOk);
    EXPECT_EQ(e->SetupChannel(kChannelPlayback, &def), kOk);
    VelmoMediaInfo info{};
    info.size = sizeof(info);
    ASSERT_EQ(e->QueryMediaInfo(&info), kOk);
    EXPECT_EQ(info.input_device, kDeviceDefault);
    EXPECT_EQ(info.output_device, kDeviceDefault);
    // Past the end whatever the machine has: with two inputs the index is 5, with none it is 3. A
    // negative index would not do, as -1 and -2 stand for default and disabled.
    const VelmoAudioRecord missing{16, inputs + 3, outputs + 3, 0};
    EXPECT_EQ(e->SetupChannel(kChannelCapture, &missing), kInvalidArg);
    EXPECT_EQ(e->SetupChannel(kChannelPlayback, &missing), kInvalidArg);
}

// ---- events with their stream numbers ----

TEST_F(MediaEngineTest, PreviewReportsStartedThenFormatThenBgraFramesOnStreamOne) {
    IVelmoEngine* e = Create();
    ASSERT_NE(e, nullptr);
    Recorder& rec = NewRecorder();
    e->SetCallback(&rec);
    ASSERT_EQ(OpenLocalCamera(e, 1), kOk);
    // At 30 pictures a second one falls due every 33.3 ms, so each step of 34 ms brings the next.
    // Waiting for it before moving on keeps the engine from falling behind and missing one.
    for (size_t k = 1; k <= 4; ++k) {
        clock_.Advance(34);
        ASSERT_TRUE(WaitFor([&] { return rec.Of(1, kEventFrame).size() >= k; }));
    }
    const auto events = rec.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].type, kEventStreamStarted);
    EXPECT_EQ(events[0].stream, 1);
    EXPECT_EQ(events[1].type, kEventFrameFormat);
    EXPECT_EQ(events[1].stream, 1);
    EXPECT_EQ(events[1].width, 480);
    EXPECT_EQ(events[1].height, 360);
    EXPECT_EQ(events[1].length, 8);
    EXPECT_EQ(rec.Of(1, kEventStreamStarted).size(), 1u);
    EXPECT_EQ(rec.Of(1, kEventFrameFormat).size(), 1u);
    const auto frames = rec.Of(1, kEventFrame);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 480);
        EXPECT_EQ(frames[i].height, -360);
        // The pattern counter starts at zero and grows by one, so equality with the index rules
        // out lost, repeated and reordered frames together.
        EXPECT_EQ(frames[i].counter, static_cast<int64_t>(i)) << "frame " << i;
    }
    EXPECT_EQ(rec.bad_dibs, 0u);
    EXPECT_TRUE(rec.Of(0, kEventFrame).empty());
    EXPECT_EQ(rec.packets, 0u) << "a preview sends nothing";

    // CloseLocalCamera: no more frames however long the clock runs.
    EXPECT_EQ(e->CloseCapture(), kOk);
    e->SetStreamState(4, 1, 0);
    e->SetStreamState(4, 0, 0);
    // Counted after the close calls, so a frame delivered while they ran is not held against the
    // engine.
    const size_t seen = rec.Of(1, kEventFrame).size();
    // Half a second covers about fifteen frame periods, so a preview still running would be
    // noticed.
    clock_.Advance(500);
    VelmoMediaInfo info{};
    info.size = sizeof(info);
    EXPECT_EQ(e->QueryMediaInfo(&info), kOk);  // one round through the engine's thread
    EXPECT_EQ(info.camera, -1);
    EXPECT_EQ(rec.Of(1, kEventFrame).size(), seen);
}

TEST_F(MediaEngineTest, SmallerSizeAskedForInTheFormatEventIsHonoured) {
    IVelmoEngine* e = Create();
    ASSERT_NE(e, nullptr);
    Recorder& rec = NewRecorder();
    // Set before SetCallback because the engine's thread reads it. It is half the usual 480 by 360
    // on each side.
    rec.want = {240, 180};
    e->SetCallback(&rec);
    ASSERT_EQ(OpenLocalCamera(e, 0), kOk);
    ASSERT_TRUE(Step(34, 2, [&] { return !rec.Of(1, kEventFrame).empty(); }));
    for (const auto& f : rec.Of(1, kEventFrame)) {
        EXPECT_EQ(f.width, 240);
        EXPECT_EQ(f.height, -180);
    }
    EXPECT_EQ(rec.bad_dibs, 0u);
}

// ---- two engines back to back ----

// Releases the engine from inside its first event, on the engine's own thread.
class ReleasingSink final : public IVelmoCallback {
public:
    HRESULT QueryInterface(const Guid&, void** out) override {
        *out = nullptr;
        return kNoInterface;
    }
    // The constants are enough because the sink is a static object whose lifetime no count
    // controls.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnVelmoEvent(int32_t, int32_t, uint64_t, int32_t) override {
        // The exchange hands the pointer to one event only, so the engine is released once however
        // many events follow. The null left behind is also the signal the test waits for.
        if (IVelmoEngine* e = engine.exchange(nullptr)) e->Release();
        return kOk;
    }
    std::atomic<IVelmoEngine*> engine{nullptr};
};

TEST_F(MediaEngineTest, AnEngineReleasedInsideItsOwnEventEndsItsThreadWhichIsJoined) {
    // Taken before the engine exists, so the final comparison covers its thread from start to end.
    const size_t before = testsupport::ThreadCountBaseline();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(lib_->get_class(&kClsidVelmoEngine, &kIidClassFactory, reinterpret_cast<void**>(&factory)), kOk);
    // Kept out of engines_, since the sink gives up the only reference and TearDown would
    // otherwise touch a dead engine.
    IVelmoEngine* e = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kIidVelmoEngine, reinterpret_cast<void**>(&e)), kOk);
    factory->Release();
    static ReleasingSink sink;  // outlives the engine however the test ends
    e->SetCallback(&sink);
    // Stored after SetCallback; an event arriving before this would find null and do nothing.
    sink.engine = e;
    // The manual clock has not moved, so no frame is due and the engine stays alive through all
    // the calls made here. After the wait below e must not be used.
    ASSERT_EQ(OpenLocalCamera(e, 1), kOk);
    // The preview's first event comes on the engine's thread with the first frame.
    ASSERT_TRUE(WaitFor([&] {
        // Each poll moves the clock one frame further, so the wait does not depend on a single
        // step being enough.
        clock_.Advance(34);
        return sink.engine.load() == nullptr;
    }));
    // The unload check joins the ended thread once no engine is live.
    ASSERT_TRUE(WaitFor([&] { return lib_->can_unload() == kOk; }));
    // An equal count shows that the thread was really joined, which is why the unload check must
    // have answered kOk first.
    EXPECT_EQ(testsupport::ThreadCount(), before);
}

class MediaBackToBackTest : public MediaEngineTest {
protected:
    // Recorders are connected first, then each side learns the other's capability, and only then
    // do the channels open, so no packet is sent before its receiver is known. A failed ASSERT
    // leaves only this function, not the test that called it.
    void Wire(uint32_t loss) {
        a_ = Create();
        b_ = Create();
        ASSERT_TRUE(a_ && b_);
        // ra_ listens to a_ and feeds b_. Its packet counters thus tell what a_ sent, while what
        // arrived from a_ is found in the events of rb_.
        ra_.peer = b_;
        rb_.peer = a_;
        ra_.loss_percent = loss;
        rb_.loss_percent = loss;
        a_->SetCallback(&ra_);
        b_->SetCallback(&rb_);
        const uint8_t* blob = nullptr;
        uint32_t len = 0;
        // The blob is lent by a_ and passed straight on to b_; the same two variables then serve
        // the other direction.
        ASSERT_EQ(a_->Capability(nullptr, 0, &blob, &len), kOk);
        EXPECT_EQ(b_->Capability(blob, len, nullptr, nullptr), kOk);
        ASSERT_EQ(b_->Capability(nullptr, 0, &blob, &len), kOk);
        EXPECT_EQ(a_->Capability(blob, len, nullptr, nullptr), kOk);
        ConnectCall(a_);
        ConnectCall(b_);
    }
    // One 34 ms step: waits until both sides have coded the frames now due.
    bool Frames(int steps) {
        for (int i = 0; i < steps; ++i) {
            clock_.Advance(34);
            elapsed_ += 34;
            // Integer division gives the whole frames due: 34 ms gives 1 and 1530 ms gives 45. As
            // 34 ms is slightly more than a period, the count runs ahead now and then: 49 steps
            // make 49 frames, but 50 steps make 51.
            const uint32_t due = elapsed_ * 30 / 1000;
            // Waits for both sides, so the clock never moves while one of them still has a frame
            // to code.
            if (!WaitFor([&] { return ra_.video_frames_sent >= due && rb_.video_frames_sent >= due; })) return false;
        }
        return true;
    }
    // Counters read back from the peer's frames that side b showed.
    std::vector<int64_t> Shown(Recorder& r) {
        // Stream 0 carries the peer's picture and stream 1 the engine's own, so only frames that
        // crossed the link are listed.
        std::vector<int64_t> out;
        for (const auto& f : r.Of(0, kEventFrame)) out.push_back(f.counter);
        return out;
    }

    IVelmoEngine* a_ = nullptr;
    IVelmoEngine* b_ = nullptr;
    // Binding here is possible because the base class, with its recorders_, is already constructed
    // when these members are initialised.
    Recorder& ra_ = NewRecorder();
    Recorder& rb_ = NewRecorder();
    uint32_t elapsed_ = 0;
};

TEST_F(MediaBackToBackTest, EveryFrameAndSoundFrameArrivesWithItsCounter) {
    Wire(0);
    ASSERT_TRUE(Frames(45));
    // Stable from here on: Frames has waited for all frames due, and the clock stands still.
    const uint32_t sent = ra_.video_frames_sent;
    ASSERT_TRUE(WaitFor([&] { return rb_.Of(0, kEventFrame).size() >= sent; }));
    const std::vector<int64_t> shown = Shown(rb_);
    // The wait above accepts more frames than were sent; this line rules out extras.
    ASSERT_EQ(shown.size(), sent);
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int64_t>(i)) << "frame " << i;
    EXPECT_EQ(rb_.bad_dibs, 0u);
    EXPECT_EQ(rb_.Of(0, kEventStreamStarted).size(), 1u);
    const auto formats = rb_.Of(0, kEventFrameFormat);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].width, 480);
    EXPECT_EQ(formats[0].height, 360);
    // The started event of the call's own picture came once, before its first frame.
    EXPECT_EQ(rb_.Of(1, kEventStreamStarted).size(), 1u);

    const uint32_t audio = ra_.audio_frames_sent;
    // 45 steps make 1530 ms, or 76 whole sound frames, so 70 leaves a little room for the start.
    EXPECT_GE(audio, 70u);  // 1.5 s of 20 ms frames
    // Decoding goes on after the last packet was sent, so the statistics are polled until they
    // catch up, and only then compared exactly.
    ASSERT_TRUE(WaitFor([&] { return Stats(b_).audio_frames_decoded >= audio; }));
    const VelmoCallStats sb = Stats(b_);
    EXPECT_EQ(sb.audio_frames_decoded, audio);
    EXPECT_EQ(sb.audio_frames_concealed, 0u);
    EXPECT_EQ(sb.video_frames_lost, 0u);
    EXPECT_EQ(sb.key_frames_requested, 0u);
    EXPECT_EQ(sb.packets_refused, 0u);
    EXPECT_LE(ra_.max_packet, kMaxPacketBytes);
    EXPECT_GT(ra_.max_packet, 1000u) << "key frames are split into full fragments";
    int32_t level = 0;
    EXPECT_EQ(b_->GetLevel(1, &level), kOk);
    EXPECT_GT(level, 0) << "the peer's tone is played";
}

TEST_F(MediaBackToBackTest, FivePercentLossRecoversAtTheNextKeyFrameAndSoundKeepsPlaying) {
    Wire(5);
    ASSERT_TRUE(Frames(150));
    // Then a clean stretch: the last loss is repaired by the next key frame.
    ra_.loss_percent = 0;
    // Both values are atomic, so they can change while the engines are sending.
    rb_.loss_percent = 0;
    ASSERT_TRUE(Frames(30));
    // Counters start at zero, so the last frame sent carries the count minus one: after 180 steps
    // 183 frames are due and the last is 182.
    const int64_t last = static_cast<int64_t>(ra_.video_frames_sent) - 1;
    ASSERT_TRUE(WaitFor([&] {
        // Asks for the newest frame and not for a number of frames, since those lost on the way
        // never appear. The empty test guards back().
        const auto s = Shown(rb_);
        return !s.empty() && s.back() == last;
    })) << "the picture came back";
    const std::vector<int64_t> shown = Shown(rb_);
    // Never a broken picture: every frame shown reads back, in order.
    for (size_t i = 0; i < shown.size(); ++i) {
        ASSERT_GE(shown[i], 0) << "frame " << i;
        if (i > 0) {
            // Strictly rising counters allow gaps from lost frames but no repeat and no step back.
            EXPECT_GT(shown[i], shown[i - 1]);
        }
    }
    EXPECT_LT(shown.size(), ra_.video_frames_sent.load()) << "some frames were lost";
    EXPECT_GT(shown.size(), ra_.video_frames_sent.load() / 2);
    const VelmoCallStats sb = Stats(b_);
    const VelmoCallStats sa = Stats(a_);
    EXPECT_GE(sb.key_frames_requested, 1u);
    EXPECT_GT(sb.video_frames_lost, 0u);
    VelmoMediaInfo ia{};
    ia.size = sizeof(ia);
    ASSERT_EQ(a_->QueryMediaInfo(&ia), kOk);
    EXPECT_GE(ia.key_frames_sent, 2u) << "a key frame answered the request";
    EXPECT_EQ(sa.video_frames_sent, ra_.video_frames_sent.load());

    const uint32_t audio = ra_.audio_frames_sent;
    ASSERT_TRUE(WaitFor([&] {
        const VelmoCallStats s = Stats(b_);
        // Allows one sound frame that was sent but is neither decoded nor concealed yet.
        return s.audio_frames_decoded + s.audio_frames_concealed >= audio - 1;
    }));
    const VelmoCallStats s = Stats(b_);
    EXPECT_GT(s.audio_frames_concealed, 0u);
    EXPECT_LT(s.audio_frames_decoded, audio);
    // A sound frame is either decoded or concealed, so the sum may not pass the number sent; a
    // larger one would mean some were counted twice.
    EXPECT_LE(s.audio_frames_decoded + s.audio_frames_concealed, audio);
}

TEST_F(MediaBackToBackTest, AudioTestLoopsTheMicrophoneBackToTheSpeaker) {
    // Names no cameras, and Wire is not called, so a single engine with sound alone is tested.
    lib_->set_settings("mics=Mic A;speakers=Speaker A");
    IVelmoEngine* e = Create();
    ASSERT_NE(e, nullptr);
    Recorder& rec = NewRecorder();
    // Feeds each packet back into the engine that sent it, from inside that engine's own event.
    rec.loopback = e;
    e->SetCallback(&rec);
    const VelmoAudioRecord r{16, 0, 0, 0};
    // Stopping a stream that was never set up must succeed, so the stop and set-up pair works the
    // same on the first use and on a repeat.
    ASSERT_EQ(e->StopStream(3), kOk);
    ASSERT_EQ(e->SetupChannel(3, &r), kOk);
    ASSERT_EQ(e->StopStream(2), kOk);
    ASSERT_EQ(e->SetupChannel(2, &r), kOk);
    // Each step equals one 20 ms sound frame, and waiting for it keeps frames from piling up. 25
    // steps make half a second.
    for (uint32_t k = 1; k <= 25; ++k) {
        clock_.Advance(20);
        ASSERT_TRUE(WaitFor([&] { return rec.audio_frames_sent >= k; }));
    }
    ASSERT_TRUE(WaitFor([&] { return Stats(e).audio_frames_decoded >= 25; }));
    // The wait before accepts more than 25; the exact value shows that no looped packet was
    // decoded twice.
    EXPECT_EQ(Stats(e).audio_frames_decoded, 25u);
    int32_t level = 0;
    ASSERT_EQ(e->GetLevel(0, &level), kOk);
    EXPECT_GT(level, 30) << "the tone's level is measured without a script";
    EXPECT_TRUE(rec.Of(0, kEventFrame).empty());
    EXPECT_TRUE(rec.Of(1, kEventFrame).empty());
}

}  // namespace
}  // namespace velmo
