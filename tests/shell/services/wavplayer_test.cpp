// The sound player: the file reader's formats and repeats, MS-ADPCM
// decoding, and the play threads on a recording sound output (and once on
// SDL's dummy audio driver).
#include "shell/services/WavPlayer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/baselib/zrstring.h"
#include "platform/os/winmsg.h"
#include "shell/services/WavFileReader.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/shell/services/wav_testing.h"
#include "tests/support/platform.h"

namespace {

using wavtest::AdpcmBlock;
using wavtest::MakeWav;
using wavtest::WavSpec;

class ShellSvcWavReader : public ::testing::Test {
protected:
    std::u16string Write(const std::vector<uint8_t>& bytes, const std::string& name = "s.wav") {
        return CZRStringW::FromUtf8(wavtest::WriteFile(dir.path() + "/" + name, bytes)).Str();
    }
    // Reads until the reader has no data (bounded: a reader that never ends fails).
    static std::vector<uint8_t> ReadAll(CWaveFileReader& r, uint32_t chunk = 4096, int maxReads = 1000) {
        std::vector<uint8_t> out, buf(chunk);
        for (int i = 0; i < maxReads && r.HasData(); ++i) {
            uint32_t n = chunk;
            if (r.Read(buf.data(), &n) != 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_FALSE(r.HasData()) << "the reader did not end";
        return out;
    }
    testsupport::TempDir dir;
};

TEST_F(ShellSvcWavReader, FormatsAreReadOrRefused) {
    struct Case {
        const char* what;
        WavSpec spec;
        bool ok;
        uint16_t outBits;
    };
    WavSpec adpcm{2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()};
    WavSpec stereoAdpcm{2, 2, 4, 512, 8000, 500, wavtest::StandardCoef()};
    const Case cases[] = {
        {"mono 16-bit PCM", {1, 1, 16}, true, 16},
        {"mono 8-bit PCM", {1, 1, 8}, true, 8},
        {"stereo 16-bit PCM", {1, 2, 16}, true, 16},
        {"mono float", {3, 1, 32}, true, 32},
        {"mono MS-ADPCM", adpcm, true, 16},
        {"stereo MS-ADPCM", stereoAdpcm, true, 16},
        {"three channels", {1, 3, 16}, false, 0},
        {"mu-law", {7, 1, 8}, false, 0},
        {"12-bit PCM", {1, 1, 12}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.spec.tag == 2 ? c.spec.blockAlign : 64, 0);
        CWaveFileReader r(Write(MakeWav(c.spec, data)), 1);
        EXPECT_EQ(r.GetError() == 0, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(r.GetError(), CWaveFileReader::kWavError) << c.what;
            EXPECT_EQ(r.GetFormat(), nullptr) << c.what;
            EXPECT_FALSE(r.HasData()) << c.what;
            continue;
        }
        ASSERT_NE(r.GetFormat(), nullptr) << c.what;
        EXPECT_EQ(r.GetFormat()->channels, 2) << c.what;
        EXPECT_EQ(r.GetFormat()->bits, c.outBits) << c.what;
        EXPECT_EQ(r.MonoToStereo(), c.spec.channels == 1) << c.what;
    }
}

TEST_F(ShellSvcWavReader, BrokenFilesAreOneError) {
    std::vector<uint8_t> good = MakeWav({}, std::vector<uint8_t>(64, 1));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> noData = good;
    noData.resize(44 - 8);  // cut before the "data" chunk
    std::vector<uint8_t> emptyData = MakeWav({}, {});
    std::vector<uint8_t> notRiff = good;
    notRiff[0] = 'X';
    std::vector<uint8_t> shortFmt = good;
    shortFmt[16] = 8;
    const Case cases[] = {{"no data chunk", noData}, {"empty data", emptyData}, {"not RIFF", notRiff},
                          {"format chunk of 8 bytes", shortFmt}, {"ten bytes", {good.begin(), good.begin() + 10}}};
    for (const Case& c : cases) {
        CWaveFileReader r(Write(c.bytes), 1);
        EXPECT_EQ(r.GetError(), CWaveFileReader::kWavError) << c.what;
    }
    CWaveFileReader missing(u"/nonexistent/x.wav", 1);
    EXPECT_EQ(missing.GetError(), CWaveFileReader::kWavError);
    uint8_t b[4];
    uint32_t n = 4;
    EXPECT_EQ(missing.Read(b, &n), CWaveFileReader::kWavError);
}

TEST_F(ShellSvcWavReader, MonoIsPlayedAsStereoAndEndsInSilence) {
    // 8-bit: silence is 0x80; the data chunk follows a LIST chunk.
    WavSpec s{1, 1, 8};
    s.listChunk = true;
    std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    CWaveFileReader r(Write(MakeWav(s, data)), 1);
    ASSERT_EQ(r.GetError(), 0u);
    std::vector<uint8_t> out = ReadAll(r, 16);
    const std::vector<uint8_t> want = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    EXPECT_EQ(out, want);
    // 16-bit samples are doubled whole; silence is 0.
    CWaveFileReader r16(Write(MakeWav({1, 1, 16}, {0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6}), "b.wav"), 1);
    out = ReadAll(r16, 24);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 0x78, 0x56, 1, 2, 1, 2, 3, 4, 3, 4, 5, 6,
                                         5, 6, 0, 0, 0, 0}));
}

TEST_F(ShellSvcWavReader, PlayCountsRepeatFromTheDataChunk) {
    std::vector<uint8_t> data = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    // Two plays: the data twice, then silence.
    CWaveFileReader twice(Write(MakeWav({1, 2, 8}, data)), 2);
    std::vector<uint8_t> want = data;
    want.insert(want.end(), data.begin(), data.end());
    want.insert(want.end(), 4, 0x80);
    EXPECT_EQ(ReadAll(twice, 12), want);
    // Count 0: until stopped; it never runs out.
    CWaveFileReader endless(Write(MakeWav({1, 2, 8}, data), "e.wav"), 0);
    std::vector<uint8_t> buf(6);
    for (int i = 0; i < 50; ++i) {
        uint32_t n = 6;
        ASSERT_EQ(endless.Read(buf.data(), &n), 0u);
        ASSERT_EQ(n, 6u);
        ASSERT_TRUE(endless.HasData());
    }
    EXPECT_EQ(buf[0], data[(49 * 6) % 10]);
    uint32_t zero = 0;
    EXPECT_EQ(endless.Read(buf.data(), &zero), static_cast<uint32_t>(E_INVALIDARG));
    uint32_t n = 4;
    EXPECT_EQ(endless.Read(nullptr, &n), static_cast<uint32_t>(E_POINTER));
}

TEST_F(ShellSvcWavReader, MonoAdpcmWithBlockAlign1024PlaysToItsEnd) {
    // 2036 samples a block; the player asks 4096 bytes at a time, which holds
    // less than one decoded block once doubled to stereo.
    WavSpec s{2, 1, 4, 1024, 22050, 2036, wavtest::StandardCoef()};
    std::vector<uint8_t> data;
    for (int b = 0; b < 3; ++b) {
        auto blk = AdpcmBlock(1024, 0, 16, 100, 50);
        data.insert(data.end(), blk.begin(), blk.end());
    }
    CWaveFileReader r(Write(MakeWav(s, data)), 1);
    ASSERT_EQ(r.GetError(), 0u);
    EXPECT_EQ(r.DecodedBlockBytes(), 2036u * 2);
    std::vector<uint8_t> out = ReadAll(r, 4096, 100);
    // Three blocks of 2036 samples, left and right, then silence to the last read's end.
    ASSERT_GE(out.size(), 3u * 2036 * 4);
    EXPECT_LT(out.size(), 3u * 2036 * 4 + 4096);
    const int16_t* smp = reinterpret_cast<const int16_t*>(out.data());
    // Sample 2, then sample 1, then codes 0: the prediction (s1 x 256) >> 8 = s1.
    EXPECT_EQ(smp[0], 50);
    EXPECT_EQ(smp[1], 50);
    EXPECT_EQ(smp[2], 100);
    EXPECT_EQ(smp[4], 100);
    EXPECT_EQ(smp[2 * 2036], 50);  // the second block starts again
    EXPECT_EQ(smp[3 * 2036 * 2], 0);
}

TEST_F(ShellSvcWavReader, AdpcmDecodesCodesAndAdaptsDelta) {
    // One byte 0x7F after the header: codes 7 then 15 (-1).
    WavSpec s{2, 1, 4, 8, 8000, 4, {256, 0}};
    std::vector<uint8_t> blk = AdpcmBlock(8, 0, 16, 0, 0, 0x7F);
    CWaveFileReader r(Write(MakeWav(s, blk)), 1);
    ASSERT_EQ(r.GetError(), 0u);
    std::vector<uint8_t> out = ReadAll(r, 16);
    const int16_t* smp = reinterpret_cast<const int16_t*>(out.data());
    // 0, 0, then 0 + 7 x 16 = 112 (delta 16 x 614 >> 8 = 38), then 112 - 38 = 74.
    EXPECT_EQ(smp[0], 0);
    EXPECT_EQ(smp[2], 0);
    EXPECT_EQ(smp[4], 112);
    EXPECT_EQ(smp[6], 74);
}

// Codes of the loudest step again and again (a broken or hostile file): the
// step triples with each, and the decoding still ends at the floor of the
// range instead of running past what the step can hold.
TEST_F(ShellSvcWavReader, AdpcmCodesThatKeepGrowingTheStepStayInRange) {
    WavSpec s{2, 1, 4, 256, 8000, 500, {256, 0}};
    CWaveFileReader r(Write(MakeWav(s, AdpcmBlock(256, 0, 32767, 0, 0, 0x88))), 1);
    ASSERT_EQ(r.GetError(), 0u);
    std::vector<uint8_t> out = ReadAll(r, 4096);
    ASSERT_GE(out.size(), 500u * 4);
    const int16_t* smp = reinterpret_cast<const int16_t*>(out.data());
    for (size_t i = 2; i < 500; ++i) ASSERT_EQ(smp[2 * i], -32768) << i;
}

TEST_F(ShellSvcWavReader, AdpcmRefusesWhatWouldOverrunItsTables) {
    struct Case {
        const char* what;
        WavSpec spec;
        uint8_t predictor;
        bool readOk;
    };
    const Case cases[] = {
        // The file's table has 7 pairs: index 7 is past it.
        {"predictor index past the table", {2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()}, 7, false},
        {"predictor index 255", {2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()}, 255, false},
        {"last predictor index", {2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()}, 6, true},
    };
    for (const Case& c : cases) {
        CWaveFileReader r(Write(MakeWav(c.spec, AdpcmBlock(256, c.predictor, 16, 0, 0))), 1);
        ASSERT_EQ(r.GetError(), 0u) << c.what;
        std::vector<uint8_t> buf(4096);
        uint32_t n = 4096;
        EXPECT_EQ(r.Read(buf.data(), &n) == 0, c.readOk) << c.what;
    }
    // A block that holds fewer samples than the file claims, or fewer than 7
    // header bytes: refused at once (the decoded-block buffer is made to fit).
    const WavSpec bad[] = {{2, 1, 4, 256, 8000, 2000, wavtest::StandardCoef()},
                           {2, 1, 4, 6, 8000, 2, wavtest::StandardCoef()},
                           {2, 2, 4, 256, 8000, 1, wavtest::StandardCoef()}};
    for (const WavSpec& s : bad) {
        CWaveFileReader r(Write(MakeWav(s, AdpcmBlock(s.blockAlign, 0, 16, 0, 0))), 1);
        EXPECT_EQ(r.GetError(), CWaveFileReader::kWavError) << s.samplesPerBlock;
    }
}

TEST_F(ShellSvcWavReader, AShortLastAdpcmBlockIsDecodedAsFarAsItGoes) {
    WavSpec s{2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()};
    std::vector<uint8_t> data = AdpcmBlock(256, 0, 16, 7, 7);
    std::vector<uint8_t> tail = AdpcmBlock(10, 0, 16, 9, 9);  // 7 header bytes, 3 code bytes
    data.insert(data.end(), tail.begin(), tail.end());
    CWaveFileReader r(Write(MakeWav(s, data)), 1);
    std::vector<uint8_t> out = ReadAll(r, 4096);
    const int16_t* smp = reinterpret_cast<const int16_t*>(out.data());
    const size_t first = 500;
    EXPECT_EQ(smp[2 * first], 9);
    EXPECT_EQ(smp[2 * (first + 7)], 9);         // 2 + 6 samples of the short block
    EXPECT_EQ(smp[2 * (first + 8)], 0);         // then silence
}

// ---- the play threads ----

class ShellSvcWavPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        wavout::SetMakerForTest(devices.Maker());
        IWavPlayer* p = nullptr;
        ASSERT_EQ(CreateWavPlayer(&p), S_OK);
        player.Attach(p);
        ASSERT_EQ(player->Initialize(), 0);
    }
    void TearDown() override {
        if (player) player->Uninitialize();
        player.Reset();
        wavout::SetMakerForTest(nullptr);
    }
    std::u16string File(const std::vector<uint8_t>& bytes, const std::string& name) {
        return CZRStringW::FromUtf8(wavtest::WriteFile(dir.path() + "/" + name, bytes)).Str();
    }
    bool WaitFinished() {
        return svctest::RunUntil([&] { return player->ActiveCount() == 0; });
    }
    testsupport::TempDir dir;
    wavtest::FakeDevices devices;
    zr::ComPtr<IWavPlayer> player;
};

TEST_F(ShellSvcWavPlayer, AMonoSoundPlaysInBlocksAndReportsItselfDone) {
    // 5000 samples of 16 bits: 20000 stereo bytes = four full blocks and a part.
    std::vector<uint8_t> data(10000, 0x11);
    EXPECT_EQ(player->PlayWav(File(MakeWav({1, 1, 16, 0, 22050}, data), "a.wav").c_str(), SND_ASYNC), 0);
    EXPECT_EQ(player->ActiveCount(), 1u);
    ASSERT_TRUE(WaitFinished());
    auto d = devices.At(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format.channels, 2);
    EXPECT_EQ(d->format.rate, 22050u);
    std::lock_guard<std::mutex> g(d->lock);
    EXPECT_EQ(d->bytes.size(), 20480u);  // the last read ends in silence
    EXPECT_EQ(d->blockSizes, (std::vector<uint32_t>{4096, 4096, 4096, 4096, 4096}));
    EXPECT_EQ(d->resets.load(), 0);
}

TEST_F(ShellSvcWavPlayer, ASecondSoundStopsTheFirstAndALoopRunsUntilStopped) {
    devices.autoDone = false;  // blocks stay at the device
    std::vector<uint8_t> data(100, 1);
    player->PlayWav(File(MakeWav({}, data), "loop.wav").c_str(), SND_ASYNC | SND_LOOP);
    ASSERT_TRUE(svctest::RunUntil([&] { return devices.Queued(0) == 3; }));
    // Looping: three blocks of the repeated sound fill the device, none ends it.
    {
        auto d = devices.At(0);
        std::lock_guard<std::mutex> g(d->lock);
        EXPECT_EQ(d->blockSizes, (std::vector<uint32_t>{4096, 4096, 4096}));
    }
    devices.autoDone = true;
    player->PlayWav(File(MakeWav({}, data), "once.wav").c_str(), SND_ASYNC);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(devices.At(0)->resets.load(), 1);  // "Stop Force": the device was reset
    ASSERT_EQ(devices.Count(), 2u);
    EXPECT_EQ(devices.At(1)->resets.load(), 0);
}

TEST_F(ShellSvcWavPlayer, ANullPathStopsEverySound) {
    devices.autoDone = false;
    player->PlayWav(File(MakeWav({}, std::vector<uint8_t>(100000, 1)), "long.wav").c_str(), SND_ASYNC);
    ASSERT_TRUE(svctest::RunUntil([&] { return devices.Queued(0) == 3; }));
    player->PlayWav(nullptr, 0);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(devices.At(0)->resets.load(), 1);
}

TEST_F(ShellSvcWavPlayer, ADeviceThatKeepsItsBlocksEndsTheSoundAfterTheTimeOut) {
    testsupport::ScopedManualClock clock;
    devices.autoDone = false;
    devices.deadReset = true;  // even a reset gives nothing back
    player->PlayWav(File(MakeWav({}, std::vector<uint8_t>(100000, 1)), "dead.wav").c_str(), SND_ASYNC);
    ASSERT_TRUE(svctest::RunUntil([&] { return devices.Queued(0) == 3; }));
    EXPECT_EQ(player->ActiveCount(), 1u);
    // The writer waits for a free block, then the drain waits: each gives up
    // after its time-out on the engine's clock.
    ASSERT_TRUE(svctest::RunUntil([&] {
        clock->Advance(1000);
        return player->ActiveCount() == 0;
    }));
    EXPECT_GE(devices.At(0)->resets.load(), 1);
}

TEST_F(ShellSvcWavPlayer, FilesTheOwnPlayerDoesNotTakeGoToTheSystemPath) {
    const std::u16string stereo = File(MakeWav({1, 2, 16}, std::vector<uint8_t>(400, 0)), "st.wav");
    const std::u16string mono = File(MakeWav({1, 1, 16}, std::vector<uint8_t>(400, 0)), "mo.wav");
    const std::u16string adpcm =
        File(MakeWav({2, 1, 4, 256, 8000, 500, wavtest::StandardCoef()}, AdpcmBlock(256, 0, 16, 0, 0)), "ad.wav");
    EXPECT_FALSE(IsPlayableWav(stereo.c_str()));
    EXPECT_TRUE(IsPlayableWav(mono.c_str()));
    EXPECT_TRUE(IsPlayableWav(adpcm.c_str()));
    EXPECT_FALSE(IsPlayableWav(u"/nonexistent.wav"));
    player->PlayWav(stereo.c_str(), SND_ASYNC);
    EXPECT_EQ(player->ActiveCount(), 0u);  // not a sound of the own player
    // An uninitialised player hands everything to the system path.
    player->Uninitialize();
    player->PlayWav(mono.c_str(), SND_ASYNC);
    EXPECT_EQ(player->ActiveCount(), 0u);
}

TEST_F(ShellSvcWavPlayer, AFileThatCannotOpenReportsItselfDone) {
    devices.failOpen = true;
    player->PlayWav(File(MakeWav({}, std::vector<uint8_t>(100, 1)), "f.wav").c_str(), SND_ASYNC);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(devices.Count(), 0u);
}

TEST_F(ShellSvcWavPlayer, DestroyingThePlayerWhileSoundsRunEndsThem) {
    devices.autoDone = false;
    player->PlayWav(File(MakeWav({}, std::vector<uint8_t>(100000, 1)), "x.wav").c_str(), SND_ASYNC | SND_LOOP);
    ASSERT_TRUE(svctest::RunUntil([&] { return devices.Queued(0) == 3; }));
    player.Reset();  // joins the play thread; its done message later finds nothing
    svctest::Pump();
    EXPECT_EQ(devices.At(0)->resets.load(), 1);
}

// The real output: SDL2 audio on its dummy driver, through the shell's sound function.
TEST(ShellSvcWavSdl, TheShellSoundFunctionPlaysARingSoundThroughSdl) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    testsupport::TempDir dir;
    // A tenth of a second of mono 16-bit sound.
    const std::string path =
        wavtest::WriteFile(dir.path() + "/ring.wav", MakeWav({1, 1, 16, 0, 22050}, std::vector<uint8_t>(4410, 3)));
    EXPECT_EQ(PlayWav(CZRStringW::FromUtf8(path).c_str(), SND_ASYNC), 1);
    EXPECT_EQ(ActiveSoundCount(), 1u);
    EXPECT_TRUE(svctest::RunUntil([] { return ActiveSoundCount() == 0; }));
    // A loop runs until stopped by a null path.
    EXPECT_EQ(PlayWav(CZRStringW::FromUtf8(path).c_str(), SND_ASYNC | SND_LOOP), 1);
    svctest::Pump();
    EXPECT_EQ(ActiveSoundCount(), 1u);
    PlayWav(nullptr, 0);
    EXPECT_TRUE(svctest::RunUntil([] { return ActiveSoundCount() == 0; }));
    ShutdownSounds();
}

// The program may end with the shared player still made: the process's own
// clean-up takes it down (a sanitizer reports a fault at exit otherwise).
TEST(ShellSvcWavSdl, ThePlayerLeftToTheExitEndsCleanly) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    testsupport::TempDir dir;
    const std::string path =
        wavtest::WriteFile(dir.path() + "/loop.wav", MakeWav({1, 1, 16, 0, 22050}, std::vector<uint8_t>(4410, 3)));
    EXPECT_EQ(PlayWav(CZRStringW::FromUtf8(path).c_str(), SND_ASYNC | SND_LOOP), 1);
    svctest::Pump();
    EXPECT_EQ(ActiveSoundCount(), 1u);
}

}  // namespace
