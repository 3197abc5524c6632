// The media engine's thread between its work: with no device open it waits for
// commands and packets with no time-out; with the camera (or the microphone)
// open it waits until the device's next frame is due by the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/codecs.h"
#include "platform/media/devices.h"
#include "platform/media/engine.h"
#include "platform/media/image.h"
#include "platform/media/settings.h"
#include "platform/os/clock.h"
#include "tests/support/platform.h"

namespace velmo {
namespace {

// The synthetic devices tell when their next frame comes: the pattern's frame
// n one frame time after the start plus n - 1 frame times, the tone's every 20 ms.
TEST(MediaDevices, SyntheticDevicesTellWhenTheirNextFrameIsDue) {
    std::unique_ptr<Camera> cam = MakePatternCamera(30, 1000);
    I420Image img;
    img.Resize(64, 48);
    EXPECT_EQ(cam->MsToNextFrame(1000), 34u);
    EXPECT_EQ(cam->MsToNextFrame(1033), 1u);
    EXPECT_FALSE(cam->Next(1033, img));
    EXPECT_EQ(cam->MsToNextFrame(1034), 0u);
    EXPECT_TRUE(cam->Next(1034, img));
    EXPECT_EQ(cam->MsToNextFrame(1034), 33u) << "the second frame at 2000 / 30 ms, rounded up";
    EXPECT_TRUE(cam->Next(1067, img));
    EXPECT_EQ(cam->MsToNextFrame(1067), 33u);

    std::unique_ptr<SoundInput> tone = MakeToneInput(500);
    int16_t pcm[kAudioFrameSamples];
    EXPECT_EQ(tone->MsToNextFrame(500), 20u);
    EXPECT_EQ(tone->MsToNextFrame(519), 1u);
    EXPECT_TRUE(tone->Read(520, pcm));
    EXPECT_EQ(tone->MsToNextFrame(520), 20u);
}

std::mutex g_mu;
std::vector<uint32_t> g_waits;

void RecordWait(uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_waits.push_back(ms);
}

std::vector<uint32_t> Waits() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_waits;
}

// Waits in real time (bounded) until pred holds.
bool WaitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Frames final : public IVelmoCallback {
public:
    HRESULT QueryInterface(const Guid&, void** out) override {
        *out = nullptr;
        return kNoInterface;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t, int32_t) override {
        if (stream == kStreamLocalVideo && type == kEventFrame) ++count;
        return kOk;
    }
    std::atomic<int> count{0};
};

TEST(MediaEngineWait, ItWaitsForWorkWithNoTimeOutUnlessADeviceIsOpen) {
    testsupport::ScopedManualClock clock(100000);
    SetTestSettings("cameras=1");
    SetEngineWaitHookForTest(RecordWait);
    IVelmoEngine* e = CreateEngine();
    Frames frames;
    e->SetCallback(&frames);
    VelmoMediaInfo info{};
    info.size = sizeof(info);

    // Nothing open: one turn per command, each followed by a wait with no time-out.
    ASSERT_TRUE(WaitFor([] { return !Waits().empty(); }));
    size_t n = Waits().size();
    EXPECT_EQ(e->QueryMediaInfo(&info), kOk);
    ASSERT_TRUE(WaitFor([&] { return Waits().size() >= n + 1; }));
    EXPECT_EQ(Waits().size(), n + 1);
    for (uint32_t w : Waits()) EXPECT_EQ(w, kWaitUntilWork);

    // The preview: the wait lasts until the camera's next frame by the clock.
    VelmoCaptureRecord rec;
    ASSERT_EQ(e->OpenCapture(&rec), kOk);
    e->SetStreamState(kStreamFrames, 1, 1);
    ASSERT_TRUE(WaitFor([] { return Waits().back() == 34u; }));
    clock->Advance(34);
    ASSERT_TRUE(WaitFor([&] { return frames.count.load() >= 1; }));
    ASSERT_TRUE(WaitFor([] { return Waits().back() == 33u; }));
    EXPECT_EQ(frames.count.load(), 1);

    // Closed again: waits with no time-out, one turn per command.
    EXPECT_EQ(e->CloseCapture(), kOk);
    ASSERT_TRUE(WaitFor([] { return Waits().back() == kWaitUntilWork; }));
    n = Waits().size();
    EXPECT_EQ(e->QueryMediaInfo(&info), kOk);
    ASSERT_TRUE(WaitFor([&] { return Waits().size() >= n + 1; }));
    EXPECT_EQ(Waits().size(), n + 1);
    EXPECT_EQ(Waits().back(), kWaitUntilWork);

    e->SetCallback(nullptr);
    e->Release();
    SetEngineWaitHookForTest(nullptr);
}

}  // namespace
}  // namespace velmo
