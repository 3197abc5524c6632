// The main window's "AudioDetect" button as a person uses it: the click opens
// the audio test over the main window (its own media engine beside the
// program, with synthetic devices), the devices chosen there become the call
// options, and the microphone is kept for the next start; every way out that
// is not the finish leaves the devices as they were; while the program signs
// in again after a network loss the button only says that the network is
// broken.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app_testing.h"
#include "platform/media/velmo.h"
#include "platform/ui/widgets_richtext.h"
#include "shell/app/ShellUi.h"
#include "shell/services/AudioTest.h"
#include "shell/services/ShellSettings.h"

namespace {

using apptest::MainWndTest;

class AudioDetectTest : public MainWndTest {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        MainWndTest::SetUp();
        lib = ::dlopen((std::string(CAMVALE_BIN_DIR) + "/Velmo.so").c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        setSettings = reinterpret_cast<velmo::VelmoSetTestSettingsFn>(::dlsym(lib, velmo::kEntrySetTestSettings));
        ASSERT_NE(setSettings, nullptr);
        setSettings("mics=Mic A|Mic B;speakers=Speaker A|Speaker B");
    }
    void TearDown() override {
        MainWndTest::TearDown();
        if (setSettings) setSettings(nullptr);
        if (lib) ::dlclose(lib);
    }
    // Opens the device list and clicks its item.
    static void Pick(ui::Window* w, int item) {
        Click(w, Find(w, "AudioDev"));
        ui::Element* list = Find(w, "ComboList");
        ASSERT_NE(list, nullptr);
        ASSERT_LT(static_cast<size_t>(item), list->ChildCount());
        Click(w, list->ChildAt(static_cast<size_t>(item)));
    }
    void* lib = nullptr;
    velmo::VelmoSetTestSettingsFn setSettings = nullptr;
};

// Device list items: 0 and 1 the devices, 2 the system default (-1), 3 disabled (-2).
TEST_F(AudioDetectTest, TheButtonRunsTheAudioTestAndTheChosenDevicesBecomeTheCallOptions) {
    struct Case {
        const char* what;
        std::function<void(ui::Window*)> drive;
        int32_t mic, speaker;  // expected afterwards
    };
    const Case cases[] = {
        {"the system default microphone, the speaker disabled",
         [](ui::Window* w) {
             Pick(w, 2);
             Click(w, Find(w, "OkBtn"));
             Pick(w, 3);
             Click(w, Find(w, "CancelBtn"));
         },
         -1, 0},
        {"finish with the second microphone and speaker",
         [](ui::Window* w) {
             Pick(w, 1);
             Click(w, Find(w, "OkBtn"));
             Pick(w, 1);
             Click(w, Find(w, "CancelBtn"));
         },
         1, 1},
        {"cancel on the microphone step keeps them",
         [](ui::Window* w) {
             Pick(w, 0);
             Click(w, Find(w, "CancelBtn"));
         },
         1, 1},
        {"close on the speaker step keeps them",
         [](ui::Window* w) {
             Pick(w, 0);
             Click(w, Find(w, "OkBtn"));
             Pick(w, 0);
             Click(w, Find(w, "AuTestWndCls"));
         },
         1, 1},
    };
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(wnd->GetAudioTest(), nullptr);
    for (const Case& c : cases) {
        WhenModal("AudioTestWnd", c.drive);
        Click(main, Find(main, "AudioDetect"));
        EXPECT_EQ(PendingModals(), 0u) << c.what;
        ASSERT_NE(wnd->GetAudioTest(), nullptr) << c.what;
        EXPECT_EQ(wnd->GetAudioTest()->window(), nullptr) << c.what;
        EXPECT_EQ(engine.Report(0x3000005), 1u) << c.what;
        EXPECT_EQ(engine.callOptions[0], 0) << c.what;
        EXPECT_EQ(engine.callOptions[1], c.mic) << c.what;
        EXPECT_EQ(engine.callOptions[2], c.speaker) << c.what;
    }
    EXPECT_EQ(SeenModals(), std::vector<std::string>(std::size(cases), "AudioTestWnd"));
    // The microphone is kept for the next start.
    wnd->DestroyMainWnd();
    ui::Ref<ui::Data> dev = ui::Data::Create();
    ASSERT_TRUE(ShellSettings::ReadDeviceConfig(wnd->ProductDir(), *dev));
    EXPECT_EQ(dev->Int("MicDevId", 99), 1);
    EXPECT_EQ(dev->Int("VideoDevId", 99), 0);
}

// The network lost, the automatic sign-in pending: the button shows the
// error box "NetworkBrokenDetail" / "NetworkBrokenTip" over the main window
// and nothing else (no audio test, no usage count, the devices as they
// were); signed in again, the button runs the audio test.
TEST_F(AudioDetectTest, WhileSigningInAgainTheButtonOnlySaysTheNetworkIsBroken) {
    Start();
    SignInOk();
    ui::Window* main = wnd->GetMainWindow();
    ASSERT_NE(main, nullptr);
    Notify(YLOMSG_NETBROKEN);
    ASSERT_TRUE(wnd->IsReLogining());
    const int32_t mic = engine.callOptions[1], speaker = engine.callOptions[2];
    std::u16string text, caption;
    std::string icon;
    ui::Window* owner = nullptr;
    WhenModal("MsgBoxEx", [&](ui::Window* box) {
        auto* t = dynamic_cast<ui::RichText*>(box->FindChild("TextStatic"));
        text = t ? t->PlainText() : u"";
        caption = box->title();
        ui::Element* img = box->FindChild("ImageStatic");
        icon = img && img->visible() ? img->imagePath() : "";
        owner = box->owner();
        Click(box, box->FindChild("Btn_1"));
    });
    Click(main, Find(main, "AudioDetect"));
    EXPECT_EQ(PendingModals(), 0u);
    EXPECT_EQ(SeenModals(), std::vector<std::string>{"MsgBoxEx"});
    EXPECT_EQ(text, shellui::Str("NetworkBrokenDetail"));
    EXPECT_EQ(caption, shellui::Str("NetworkBrokenTip"));
    EXPECT_EQ(icon, "theme:MsgBox/error.png");
    EXPECT_EQ(owner, main);
    EXPECT_EQ(wnd->GetAudioTest(), nullptr);
    EXPECT_EQ(engine.Report(0x3000005), 0xFFFFFFFFu) << "counted";
    EXPECT_EQ(engine.callOptions[1], mic);
    EXPECT_EQ(engine.callOptions[2], speaker);

    wnd->OnReconnectMessage(0, 0);
    Notify(YLOMSG_LOGINRESULT, LOGIN_RESULT_OK);
    ASSERT_FALSE(wnd->IsReLogining());
    WhenModal("AudioTestWnd", [](ui::Window* w) { Click(w, Find(w, "AuTestWndCls")); });
    Click(main, Find(main, "AudioDetect"));
    EXPECT_EQ(PendingModals(), 0u);
    EXPECT_EQ(SeenModals(), (std::vector<std::string>{"MsgBoxEx", "AudioTestWnd"}));
    EXPECT_NE(wnd->GetAudioTest(), nullptr);
    EXPECT_EQ(engine.Report(0x3000005), 1u);
}

}  // namespace
