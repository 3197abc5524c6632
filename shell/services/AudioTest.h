#pragma once
// CAudiotestWnd: the modal two-step audio check ("AudioTestWnd" of
// Camvale.xml). Step 0 tests the microphone (its level looped back to the
// speakers through a private media engine), step 1 the speakers (a test sound
// with an animated level bar). The user picks the input and output device in
// the list "AudioDev"; DoModal hands the chosen indices back (-1 default).
// UI thread, except the media-event sink (the engine's thread).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/baselib/zrcom.h"
#include "platform/media/velmo.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "shell/bindings/HVSinks.h"

class CAudiotestEvents;

class CAudiotestWnd {
public:
    // The string bundle's keys of the list's last entries: the system's
    // default device, then "disabled", or "no device available" when the
    // engine has no device of the kind.
    static constexpr const char16_t* kDefaultDevice = u"AudioDevice_Default";
    static constexpr const char16_t* kDisabledDevice = u"AudioDevice_Disabled";
    static constexpr const char16_t* kNoDevice = u"AudioDevice_None";
    // Usage keys reported through Host::dataReport.
    enum : uint32_t {
        kReportNext = 0x05000000, kReportCancelMic = 0x05000001, kReportPlaySound = 0x05000002,
        kReportBack = 0x05000003, kReportFinish = 0x05000004,
    };

    // What the window needs of its caller.
    struct Host {
        // The facade's DataReport(key, value).
        std::function<void(uint32_t key, uint32_t value)> dataReport;
        // The facade's media pass-through: the name of device index of kind.
        std::function<std::u16string(int32_t kind, int32_t index)> deviceName;
        // Plays a sound (path, sndPlaySound flags); null path stops. Default: PlayWav.
        std::function<void(const char16_t* path, uint32_t flags)> playSound;
        // The product folder holding the "Config" store ("MicDevId").
        std::string productDir;
        // The media engine library (default "Velmo.so" beside the program).
        std::u16string engineLibrary;
        // The test sound (default theme "SoundTest.wav" resolved to a file).
        std::u16string soundPath;
    };

    CAudiotestWnd(ui::Window* owner, Host host);
    ~CAudiotestWnd();
    CAudiotestWnd(const CAudiotestWnd&) = delete;
    CAudiotestWnd& operator=(const CAudiotestWnd&) = delete;

    // Runs the check. Finished ("CancelBtn" on the speaker step, IDOK): writes
    // each chosen index (-1 or more) to its out parameter, a disabled device
    // (-2) leaves its parameter unchanged. Cancelled or closed (IDCANCEL): both
    // parameters and the kept choice stay as they were. -1 when it could not run.
    int DoModal(int32_t* mic, int32_t* speaker);
    // Called when the window has been built and shown (tests drive it from here).
    void SetOnShownForTest(std::function<void(CAudiotestWnd&)> fn) { m_onShown = std::move(fn); }

    // ---- state, for tests ----
    ui::Window* window() const { return m_wnd.get(); }
    int step() const { return m_step; }
    int32_t chosenMic() const { return m_nMic; }
    int32_t chosenSpeaker() const { return m_nSpeaker; }
    const std::u16string& micName() const { return m_strMic; }
    const std::u16string& speakerName() const { return m_strSpeaker; }
    bool soundPlaying() const { return m_bPlaying; }
    // The window's own media engine while it runs (null otherwise).
    velmo::IVelmoEngine* engine() const { return m_engine; }
    // The device a list index of kind stands for (-1 default, -2 disabled).
    int32_t GetSelectedDevice(int32_t kind);

    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length);
    HRESULT OnTimer(uint32_t id);

private:
    void FillDeviceList(int32_t kind);
    void StartChannels(int32_t input, int32_t output, bool capture);
    void StopChannel(int32_t channel);
    void SetStepTexts();
    void ShowElement(const char* name, bool on);
    void EnableElement(const char* name, bool on);
    void Report(uint32_t key);
    void OnButton(const std::string& name);
    void OnListSelect();
    void GoToStep1();
    void BackToStep0();
    void RestartMicTest();
    void SpeakerChanged();
    void PlayTestSound();
    void StopTestSound();
    void Finish();
    void Close(int result);
    void Animate();
    void PollLevel();

    ui::Window* m_owner;
    Host m_host;
    ui::Ref<ui::Window> m_wnd;
    ui::Ref<ui::Combo> m_list;
    ui::Ref<ui::ProgressBar> m_bar;
    ui::Ref<ui::EventListener> m_clicks, m_listEvents;
    velmo::IVelmoEngine* m_engine = nullptr;
    CComSinkPtr<CZRTimerCallback<CAudiotestWnd>> m_timerSink{this};
    zr::ComPtr<CAudiotestEvents> m_eventSink;
    std::function<void(CAudiotestWnd&)> m_onShown;
    int m_step = 0;
    bool m_bMicOk = false, m_bPlaying = false;
    int m_nSilent = 0, m_nTick = 0;
    std::u16string m_strMic, m_strSpeaker;
    int32_t m_nMic = -1, m_nSpeaker = -1;
    int m_result = -1;
};
