// The audio-device test as a person uses it: the microphone step with its
// level and prompts, the speaker step with its device list and test sound,
// and every way out of the window, on the screen (Xvfb or SDL's offscreen
// driver) over a private media engine with synthetic devices.
#include "shell/services/AudioTest.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/clock.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/WavPlayer.h"
#include "tests/shell/services/shot_testing.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/platform.h"

namespace {

// The English bundle's texts of the lists' last entries.
const std::u16string kDefault = u"System default device", kDisabled = u"Disabled", kNone = u"No device available";

// The fixture gives a test a hand-driven clock, the media engine library with settable devices, a
// parent window and two records of what the dialog asked of its host. The tests follow one
// pattern: set the engine's devices, build the window, hand it a callback that clicks through the
// steps, then call DoModal and check what came back. The callback runs inside DoModal, so it has
// to end with an action that closes the window.
class ShellSvcAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        // The manual clock goes in before any window or timer exists, so the microphone polls and
        // the length of the test sound pass when a test moves the clock, not in real time.
        os::SetClock(&clock);
        ASSERT_TRUE(shottest::InitScreen());
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings");
        // The library is loaded here to reach its settings entry, and MakeHost gives the dialog
        // the same path. Within one process the loader hands out a single copy for a path, so
        // devices set through this handle are those the dialog's engine sees.
        lib = ::dlopen(CAMVALE_VELMO_PATH, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        setSettings = reinterpret_cast<velmo::VelmoSetTestSettingsFn>(::dlsym(lib, velmo::kEntrySetTestSettings));
        ASSERT_NE(setSettings, nullptr);
        owner = ui::MakeRef<ui::Window>();
        owner->SetSize(600, 400);
    }
    // A failed ASSERT in SetUp still leads here, hence the null checks. The order matters: the
    // settings entry lies in the library, so it is called before dlclose, and the clock is a
    // member of this fixture, so it is taken out before the fixture is destroyed.
    void TearDown() override {
        if (setSettings) setSettings(nullptr);
        if (owner) owner->Close();
        owner = nullptr;
        ZRTimer::Reset();
        ui::Shutdown();
        os::SetClock(nullptr);
        if (lib) ::dlclose(lib);
    }
    // The callbacks capture the fixture and write into its vectors, so a window built from this
    // host must not outlive the test body.
    CAudiotestWnd::Host MakeHost() {
        CAudiotestWnd::Host h;
        // A report of value 1 is stored as its bare key, which the test compares with the kReport
        // constants. Any other value shifts the number: key 100 with value 1 gives 100, with value
        // 2 gives 101.
        h.dataReport = [this](uint32_t key, uint32_t value) { reports.push_back(key + value - 1); };
        // The first argument is ignored and index 1 alone has a name here, so a text such as
        // "Speaker A" that a test expects cannot come from this callback.
        h.deviceName = [](int32_t, int32_t index) { return index == 1 ? std::u16string(u"Mic B") : std::u16string(); };
        // Nothing is played: the request is recorded, with a null path kept as an empty text.
        h.playSound = [this](const char16_t* path, uint32_t flags) { sounds.push_back({path ? path : u"", flags}); };
        h.engineLibrary = CZRStringW::FromUtf8(CAMVALE_VELMO_PATH).Str();
        h.soundPath = u"SoundTest.wav";
        return h;
    }
    // The window pointer is null once DoModal has returned, so this and the helpers built on it
    // belong inside the shown callback.
    static ui::Element* Find(CAudiotestWnd& t, const char* name) { return t.window()->FindChild(name); }
    // A missing element counts as not shown, so a false result does not tell a hidden element from
    // a wrong name.
    static bool Shown(CAudiotestWnd& t, const char* name) {
        ui::Element* e = Find(t, name);
        return e && e->visible();
    }
    // The paint comes before the rectangle is read, so the click is aimed at where the element was
    // last drawn. A failed ASSERT leaves just this helper; the calling test goes on.
    static void Click(CAudiotestWnd& t, const char* name) {
        ui::Window* w = t.window();
        w->PaintNow();
        ui::Element* e = w->FindChild(name);
        ASSERT_NE(e, nullptr) << name;
        const gfx::Point p = shottest::Centre(e->rect());
        shottest::PushClick(w, p.x, p.y);
    }
    // Opens the device list and clicks its item.
    static void Pick(CAudiotestWnd& t, int item) {
        // The item is a position in the list, not a device number: with two microphones, 0 and 1
        // are the devices, 2 is the default entry and 3 is "disabled".
        Click(t, "AudioDev");
        ui::Window* w = t.window();
        ui::Element* list = w->FindChild("ComboList");
        ASSERT_NE(list, nullptr);
        ASSERT_LT(static_cast<size_t>(item), list->ChildCount());
        // The open list is painted before the item's rectangle is read, for the same reason as in
        // Click.
        w->PaintNow();
        const gfx::Point p = shottest::Centre(list->ChildAt(static_cast<size_t>(item))->rect());
        shottest::PushClick(w, p.x, p.y);
    }
    // Gives an empty vector when the element is missing or is no combo box, as the loop condition
    // tests the cast pointer as well.
    static std::vector<std::u16string> Items(CAudiotestWnd& t) {
        std::vector<std::u16string> v;
        auto* c = dynamic_cast<ui::Combo*>(Find(t, "AudioDev"));
        for (int i = 0; c && i < c->ItemCount(); ++i) v.push_back(c->ItemAt(i)->text);
        return v;
    }
    // Polls of the microphone level (200 ms each) on the manual clock.
    void Polls(int n) {
        for (int i = 0; i < n; ++i) svctest::Advance(clock, 200);
    }
    // Without an engine the result is a default-made info. In the device fields the tests expect
    // the device's index, -1 for the system default and -2 for a stopped or disabled side.
    velmo::VelmoMediaInfo Info(CAudiotestWnd& t) {
        velmo::VelmoMediaInfo info;
        if (t.engine()) t.engine()->QueryMediaInfo(&info);
        return info;
    }

    os::ManualClock clock{1000, 1700000000};
    void* lib = nullptr;
    velmo::VelmoSetTestSettingsFn setSettings = nullptr;
    ui::Ref<ui::Window> owner;
    std::vector<uint32_t> reports;
    std::vector<std::pair<std::u16string, uint32_t>> sounds;
};

TEST_F(ShellSvcAudioTest, APersonChecksTheMicrophoneAndTheSpeakers) {
    // The levels are used up one a poll: two silent polls keep the prompt hidden, and the third
    // reads 40, which shows it and moves the bar to 40.
    setSettings("mics=Mic A|Mic B;speakers=Speaker A|Speaker B;levels=0,0,40,70");
    CAudiotestWnd t(owner.get(), MakeHost());
    // No device has the index 9, so the 1 and 0 expected at the end prove that DoModal wrote both
    // values.
    int32_t mic = 9, speaker = 9;
    int result = 0;
    t.SetOnShownForTest([&](CAudiotestWnd& w) {
        EXPECT_EQ(Items(w), (std::vector<std::u16string>{u"Mic A", u"Mic B", kDefault,
                                                         kDisabled}));
        EXPECT_EQ(w.GetSelectedDevice(0), -1);  // the default entry: no microphone setting
        // The loop-back test runs on the default microphone.
        EXPECT_EQ(Info(w).input_device, -1);
        Polls(2);
        EXPECT_FALSE(Shown(w, "SucessPrompt"));
        Polls(1);
        EXPECT_TRUE(Shown(w, "SucessPrompt"));
        EXPECT_EQ(dynamic_cast<ui::ProgressBar*>(Find(w, "progressbar"))->pos(), 40);
        Pick(w, 1);  // "Mic B": the test starts again on it
        EXPECT_EQ(w.GetSelectedDevice(0), 1);
        EXPECT_FALSE(Shown(w, "SucessPrompt"));
        EXPECT_EQ(Info(w).input_device, 1);
        w.window()->PaintNow();
        EXPECT_TRUE(shottest::MatchesReference(w.window()->canvas().bitmap(), "audiotest_mic"));
        Click(w, "OkBtn");
        EXPECT_EQ(w.step(), 1);
        EXPECT_EQ(w.micName(), u"Mic B");
        EXPECT_EQ(Items(w), (std::vector<std::u16string>{u"Speaker A", u"Speaker B", kDefault,
                                                         kDisabled}));
        EXPECT_TRUE(Shown(w, "PlaySound"));
        ASSERT_EQ(sounds.size(), 1u);  // the test sound plays at once
        EXPECT_EQ(sounds[0], (std::pair<std::u16string, uint32_t>{u"SoundTest.wav", SND_ASYNC}));
        Click(w, "PlaySound");  // while it plays: only the report
        EXPECT_EQ(sounds.size(), 1u);
        svctest::Advance(clock, 6000);  // the sound is over
        Click(w, "PlaySound");
        EXPECT_EQ(sounds.size(), 2u);
        w.window()->PaintNow();
        EXPECT_TRUE(shottest::MatchesReference(w.window()->canvas().bitmap(), "audiotest_speaker"));
        Pick(w, 0);
        // The same button cancels on the microphone step and finishes on the speaker step, which
        // is why DoModal gives IDOK here.
        Click(w, "CancelBtn");  // "Finish"
    });
    result = t.DoModal(&mic, &speaker);
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_EQ(mic, 1);
    EXPECT_EQ(speaker, 0);
    EXPECT_EQ(t.speakerName(), u"Speaker A");
    // Both clicks on the play button are reported, though the first started no sound. The sound
    // that plays by itself on entering the step adds no report.
    EXPECT_EQ(reports, (std::vector<uint32_t>{CAudiotestWnd::kReportNext, CAudiotestWnd::kReportPlaySound,
                                              CAudiotestWnd::kReportPlaySound, CAudiotestWnd::kReportFinish}));
    EXPECT_EQ(t.window(), nullptr);
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
}

TEST_F(ShellSvcAudioTest, AChangedSpeakerIsAnOutputDevice) {
    // One microphone, three speakers: the list index names a speaker.
    setSettings("mics=Mic A;speakers=S1|S2|S3");
    CAudiotestWnd t(owner.get(), MakeHost());
    int32_t mic = 0, speaker = 0;
    t.SetOnShownForTest([&](CAudiotestWnd& w) {
        Click(w, "OkBtn");
        ASSERT_EQ(w.step(), 1);
        EXPECT_EQ(Info(w).output_device, -1);  // the default entry
        // With S1, S2 and S3 in the list, 3 is the default entry and 4 is "disabled". Item 2 names
        // a speaker but no microphone, since there is just one. Item 1 comes last, straight after
        // "disabled", so it shows playback coming back and is the value DoModal must return.
        struct Case {
            int item;
            int32_t output;
            bool playEnabled;
        } cases[] = {{2, 2, true}, {0, 0, true}, {3, -1, true}, {4, -2, false}, {1, 1, true}};
        for (const Case& c : cases) {
            Pick(w, c.item);
            EXPECT_EQ(w.GetSelectedDevice(1), c.output) << c.item;
            EXPECT_EQ(Info(w).output_device, c.output) << c.item;  // -2: playback stopped
            EXPECT_EQ(Find(w, "PlaySound")->enabled(), c.playEnabled) << c.item;
            // The clock has not moved since the step began, so a sound that is no longer playing
            // was stopped by the choice and did not run out.
            EXPECT_FALSE(w.soundPlaying()) << c.item;
        }
        Click(w, "CancelBtn");
    });
    EXPECT_EQ(t.DoModal(&mic, &speaker), ui::IDOK);
    EXPECT_EQ(speaker, 1);
}

TEST_F(ShellSvcAudioTest, EveryWayOutButFinishKeepsThePreviousChoice) {
    setSettings("mics=Mic A|Mic B;speakers=S1|S2");
    struct Case {
        const char* what;
        std::function<void(ShellSvcAudioTest&, CAudiotestWnd&)> exit;
        int result;
    } cases[] = {
        {"cancel on the microphone step", [](ShellSvcAudioTest&, CAudiotestWnd& w) { Click(w, "CancelBtn"); }, ui::IDCANCEL},
        {"close on the microphone step", [](ShellSvcAudioTest&, CAudiotestWnd& w) { Click(w, "AuTestWndCls"); }, ui::IDCANCEL},
        {"close on the speaker step",
         [](ShellSvcAudioTest&, CAudiotestWnd& w) {
             Click(w, "OkBtn");
             Pick(w, 1);
             Click(w, "AuTestWndCls");
         },
         ui::IDCANCEL},
        {"escape on the speaker step",
         [](ShellSvcAudioTest&, CAudiotestWnd& w) {
             Click(w, "OkBtn");
             shottest::PushKey(w.window(), SDLK_ESCAPE);
         },
         ui::IDCANCEL},
        {"back, then cancel",
         [](ShellSvcAudioTest&, CAudiotestWnd& w) {
             Click(w, "OkBtn");
             // On the speaker step this button leads back to the microphone step, where the cancel
             // button cancels again.
             Click(w, "OkBtn");
             EXPECT_EQ(w.step(), 0);
             Click(w, "CancelBtn");
         },
         ui::IDCANCEL},
    };
    for (const Case& c : cases) {
        CAudiotestWnd t(owner.get(), MakeHost());
        // The callback picks device 0 first, which differs from the 1 held here, so a choice that
        // leaked out on the way would show.
        int32_t mic = 1, speaker = 0;  // the choice kept from before
        t.SetOnShownForTest([&](CAudiotestWnd& w) {
            Pick(w, 0);
            c.exit(*this, w);
        });
        EXPECT_EQ(t.DoModal(&mic, &speaker), c.result) << c.what;
        EXPECT_EQ(mic, 1) << c.what;
        EXPECT_EQ(speaker, 0) << c.what;
        // The window's own record falls back to the default entry too, not just the caller's
        // variables.
        EXPECT_EQ(t.chosenMic(), -1) << c.what;
        EXPECT_EQ(t.micName(), kDefault) << c.what;
        EXPECT_EQ(ZRTimer::TimerCount(), 0u) << c.what;
    }
    // A disabled microphone is no choice to hand back either.
    CAudiotestWnd t(owner.get(), MakeHost());
    int32_t mic = 1, speaker = 0;
    t.SetOnShownForTest([&](CAudiotestWnd& w) {
        // With two microphones, item 3 is "disabled", after the default entry at 2.
        Pick(w, 3);
        EXPECT_EQ(Info(w).input_device, -2);
        Click(w, "OkBtn");
        Click(w, "CancelBtn");
    });
    EXPECT_EQ(t.DoModal(&mic, &speaker), ui::IDOK);
    // Finishing with a disabled microphone leaves the caller's 1 as it was, while the untouched
    // speaker list hands back its default entry and turns 0 into -1.
    EXPECT_EQ(mic, 1);
    EXPECT_EQ(speaker, -1);
}

TEST_F(ShellSvcAudioTest, TheStoredMicrophoneIsPreselected) {
    setSettings("mics=Mic A|Mic B;speakers=S1");
    testsupport::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    // The configuration folder is redirected into the temporary directory first, so that this
    // setup works there and not in the user's own folder.
    ASSERT_EQ(Util::Boot::InitPlatformCoreConfig(), S_OK);
    ui::Ref<ui::Data> cfg = ui::Data::Create();
    cfg->SetI32("MicDevId", 1);
    cfg->SetI32("VideoDevId", 0);
    ASSERT_TRUE(ShellSettings::WriteDeviceConfig(dir.path(), *cfg));
    CAudiotestWnd::Host host = MakeHost();
    // The dialog gets the directory the device settings were just written to. The file must exist
    // before the window is built, as the name is checked ahead of DoModal.
    host.productDir = dir.path();
    CAudiotestWnd t(owner.get(), host);
    EXPECT_EQ(t.micName(), u"Mic B");
    int32_t mic = -1, speaker = -1;
    t.SetOnShownForTest([&](CAudiotestWnd& w) {
        EXPECT_EQ(w.GetSelectedDevice(0), 1);
        EXPECT_EQ(Info(w).input_device, 1);
        Click(w, "OkBtn");
        Click(w, "CancelBtn");
    });
    EXPECT_EQ(t.DoModal(&mic, &speaker), ui::IDOK);
    EXPECT_EQ(mic, 1);
    EXPECT_EQ(speaker, -1);
    // Done while the temporary directory still exists, since dir is destroyed when the test body
    // ends.
    FS::UnmountAll();
}

TEST_F(ShellSvcAudioTest, FiftySilentPollsShowTheFailurePromptUntilASound) {
    // Fifty zeros and then 30: after 49 polls there is no prompt yet, the 50th (10 seconds at 200
    // ms) shows the failure, and the 51st reads 30 and swaps it for the success prompt.
    std::string levels = "levels=";
    for (int i = 0; i < 50; ++i) levels += "0,";
    levels += "30";
    setSettings(("mics=Mic A;speakers=;" + levels).c_str());
    CAudiotestWnd t(owner.get(), MakeHost());
    int32_t mic = 0, speaker = 0;
    t.SetOnShownForTest([&](CAudiotestWnd& w) {
        Polls(49);
        EXPECT_FALSE(Shown(w, "FailPrompt"));
        Polls(1);
        EXPECT_TRUE(Shown(w, "FailPrompt"));
        Polls(1);
        EXPECT_FALSE(Shown(w, "FailPrompt"));
        EXPECT_TRUE(Shown(w, "SucessPrompt"));
        Click(w, "OkBtn");
        // No speaker: the default entry and "no device".
        EXPECT_EQ(Items(w), (std::vector<std::u16string>{kDefault, kNone}));
        EXPECT_TRUE(Find(w, "AudioDev")->enabled());
        // With no speakers the default entry is item 0 and "no device" is item 1.
        Pick(w, 1);
        EXPECT_FALSE(Find(w, "PlaySound")->enabled());
        svctest::Advance(clock, 10000);
        EXPECT_TRUE(Shown(w, "LsTestTip"));
        Click(w, "CancelBtn");
    });
    EXPECT_EQ(t.DoModal(&mic, &speaker), ui::IDOK);
    EXPECT_EQ(speaker, 0);  // "no device" (-2) leaves it unchanged
}

// The lists' last entries in each language's bundle: the system's default
// device, then "disabled", or "no device available" for a kind the engine
// has none of; the open list drawn as stored.
TEST_F(ShellSvcAudioTest, TheListsEndWithTheTextsOfTheBundlesLanguage) {
    struct Case {
        const char* folder;  // below the skin's strings folder
        const char* ref;
        std::u16string def, disabled, none;
    } const cases[] = {
        {"", "audiotest_devices", kDefault, kDisabled, kNone},
        {"/zh_CN", "audiotest_devices_zh_CN", u"Windows默认设备", u"禁用", u"没有设备可用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // The folder is switched before the window is built, so its texts come from this bundle.
        // SetUp puts the English folder back for the next test.
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings" + c.folder);
        setSettings("mics=Mic A;speakers=;levels=0");
        CAudiotestWnd t(owner.get(), MakeHost());
        int32_t mic = 0, speaker = 0;
        t.SetOnShownForTest([&](CAudiotestWnd& w) {
            EXPECT_EQ(Items(w), (std::vector<std::u16string>{u"Mic A", c.def, c.disabled}));
            EXPECT_EQ(w.micName(), c.def);
            Click(w, "AudioDev");  // the list opens
            w.window()->PaintNow();
            EXPECT_TRUE(shottest::MatchesReference(w.window()->canvas().bitmap(), c.ref));
            Click(w, "AudioDev");  // and closes
            Click(w, "OkBtn");
            EXPECT_EQ(Items(w), (std::vector<std::u16string>{c.def, c.none}));
            Click(w, "AuTestWndCls");
        });
        EXPECT_EQ(t.DoModal(&mic, &speaker), ui::IDCANCEL);
    }
}

}  // namespace
