/*
 * Runs a modal window that checks a microphone and then a speaker. DoModal builds the window,
 * creates the media engine, fills the device list and blocks; from then on clicks, list selections
 * and timer ticks drive the steps. m_step decides what the shared buttons and the one list mean,
 * so it has to change before the list is refilled, and a choice has to be read before that. Every
 * ending goes through Close, which takes down timers, listeners, window and engine, and DoModal
 * then either hands out the choice or restores the earlier one.
 */
#include "shell/services/AudioTest.h"

#include <cmath>

#include "platform/baselib/zrlog.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/UtilMisc.h"
#include "shell/services/WavPlayer.h"

namespace {

constexpr const char* kLayout = "platformlyml:Camvale.xml|AudioTestWnd";
// {5E7A1C44-9B0D-4F2E-8C3A-61D2E4F7A9B0}
constexpr zr::IID kIidAudiotestEvents{0x5E7A1C44, 0x9B0D, 0x4F2E, {0x8C, 0x3A, 0x61, 0xD2, 0xE4, 0xF7, 0xA9, 0xB0}};

enum : uint32_t { kTimerLevel = 0, kTimerSpeakerTip = 1, kTimerAnimate = 2, kTimerSoundEnd = 3, kTimerRestart = 4 };

}  // namespace

// The media engine's events: packets it would send go straight back into it.
class CAudiotestEvents final : public zr::RefCounted<velmo::IVelmoCallback> {
public:
    explicit CAudiotestEvents(CAudiotestWnd* host) : zr::RefCounted<velmo::IVelmoCallback>(kIidAudiotestEvents), m_host(host) {}
    // The host pointer is loaded once into a local, so a Cut between the test and the call cannot
    // turn it null. After Cut, events are answered with 0 and dropped.
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) override {
        CAudiotestWnd* h = m_host.load();
        return h ? h->OnVelmoEvent(stream, type, value, length) : 0;
    }
    void Cut() { m_host.store(nullptr); }

private:
    std::atomic<CAudiotestWnd*> m_host;
};

CAudiotestWnd::CAudiotestWnd(ui::Window* owner, Host host) : m_owner(owner), m_host(std::move(host)) {
    m_timerSink->m_pfnOnTimer = &CAudiotestWnd::OnTimer;
    m_eventSink.Attach(new CAudiotestEvents(this));
    if (m_host.engineLibrary.empty()) m_host.engineLibrary = u"Velmo.so";
    if (m_host.soundPath.empty())
        m_host.soundPath = CZRStringW::FromUtf8(ui::ResolvePath("platformsound:SoundTest.wav")).Str();
    // Both names start as the default device's text, because FillDeviceList preselects an entry by
    // comparing texts.
    m_strMic = m_strSpeaker = LoadPlatformString(kDefaultDevice);
    ui::Ref<ui::Data> d = ui::Data::Create();
    int32_t mic = -1;
    // The stored microphone index is used only to look up a name; m_nMic itself is not set from
    // it. A stored -1, a failed read or an empty name keeps the default text.
    if (!m_host.productDir.empty() && ShellSettings::ReadDeviceConfig(m_host.productDir, *d) && d->GetI32("MicDevId", mic) &&
        mic != -1 && m_host.deviceName) {
        std::u16string name = m_host.deviceName(velmo::kDeviceInput, mic);
        if (!name.empty()) m_strMic = name;
    }
}

CAudiotestWnd::~CAudiotestWnd() {
    if (m_wnd) Close(ui::IDCANCEL);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    // The engine may hold its own reference to the sink, so the sink can outlive this object;
    // cutting it stops later events from reaching the host pointer.
    m_eventSink->Cut();
}

int CAudiotestWnd::DoModal(int32_t* mic, int32_t* speaker) {
    // A second call while the window is up is refused rather than nested.
    if (m_wnd) return -1;
    ui::Ref<ui::Element> e = ui::CreateFromLayout(kLayout);
    // The cast gives null when the layout is missing or its root is not a window, and both end the
    // run with -1.
    m_wnd = ui::Ref<ui::Window>(dynamic_cast<ui::Window*>(e.get()));
    if (!m_wnd) {
        ZRAssert("m_AudiotestWnd", "AudioTest\\AudiotestWnd", 120);
        return -1;
    }
    // A cancelled run keeps what was chosen before it.
    const int32_t keptMic = m_nMic, keptSpeaker = m_nSpeaker;
    const std::u16string keptMicName = m_strMic, keptSpeakerName = m_strSpeaker;
    void* obj = nullptr;
    // A missing engine does not stop the check: the window still opens, with no devices listed,
    // and the other methods test m_engine before using it.
    if (CreateObjectFromModuleDll(m_host.engineLibrary.c_str(), velmo::kClsidVelmoEngine, velmo::kIidVelmoEngine, &obj) ==
            S_OK &&
        obj) {
        // m_engine is a raw pointer that owns the reference received here; Close releases it.
        m_engine = static_cast<velmo::IVelmoEngine*>(obj);
        m_engine->SetCallback(m_eventSink.Get());
    }
    m_list = ui::Ref<ui::Combo>(dynamic_cast<ui::Combo*>(m_wnd->FindChild("AudioDev")));
    m_bar = ui::Ref<ui::ProgressBar>(dynamic_cast<ui::ProgressBar*>(m_wnd->FindChild("progressbar")));
    // The step has to be 0 before FillDeviceList, which uses it to choose between the microphone
    // and speaker names.
    m_step = 0;
    m_bMicOk = m_bPlaying = false;
    m_nSilent = m_nTick = 0;
    FillDeviceList(velmo::kDeviceInput);
    if (m_bar) {
        m_bar->SetRange(0, 100);
        m_bar->SetPos(0);
    }
    const int32_t m = GetSelectedDevice(velmo::kDeviceInput);
    if (m != velmo::kDeviceDisabled) StartChannels(m, 0, true);
    SetStepTexts();
    // One listener serves the four buttons and tells them apart by element name. It is kept in a
    // member because Close must remove the same object.
    m_clicks = ui::MakeEventListener([this](uint32_t, ui::Element* el, ui::Data*) {
        if (el) OnButton(el->name());
    });
    for (const char* name : {"OkBtn", "CancelBtn", "AuTestWndCls", "PlaySound"})
        if (ui::Element* b = m_wnd->FindChild(name)) b->AddEventListener(ui::EVT_CLICK, m_clicks);
    // Escape and the window's own close count as the close button.
    m_wnd->AddEventListener(ui::EVT_CLOSE, ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data* d) {
        if (d) d->SetBool("bCancelClose", true);
        Close(ui::IDCANCEL);
    }));
    m_listEvents = ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data*) { OnListSelect(); });
    if (m_list) m_list->AddEventListener(ui::EVT_COMBO_SELECT, m_listEvents);
    ZRTimer::SetInterval(200, m_timerSink.Get(), kTimerLevel);
    // Cancel is the result unless Close sets another, so a modal loop that ends by itself does not
    // count as finished.
    m_result = ui::IDCANCEL;
    if (m_owner) m_wnd->SetOwner(m_owner);
    m_wnd->CenterOnScreen();
    m_wnd->ShowWindow(true);
    // Posted instead of called directly, so that it can run once the modal loop below is turning.
    // The window is tested again because it may have closed by then.
    if (m_onShown) ui::PostTask([this] {
            if (m_wnd && m_onShown) m_onShown(*this);
        });
    // Close clears m_wnd while DoModal is still on the stack, so this extra reference keeps the
    // window alive until the loop has returned.
    ui::Ref<ui::Window> keep = m_wnd;
    keep->DoModal(m_owner);
    // Covers a loop that ended without passing through Close; otherwise m_wnd is already null.
    if (m_wnd) Close(m_result);
    if (m_result != ui::IDOK) {
        m_nMic = keptMic;
        m_nSpeaker = keptSpeaker;
        m_strMic = keptMicName;
        m_strSpeaker = keptSpeakerName;
        return m_result;
    }
    if (mic && m_nMic >= -1) *mic = m_nMic;
    if (speaker && m_nSpeaker >= -1) *speaker = m_nSpeaker;
    return m_result;
}

// Translates the selected index using the order FillDeviceList builds: n devices, then default,
// then disabled. With n = 2, indices 0 and 1 are devices, 2 gives -1 and 3 gives -2. The kind
// passed must be the one the list currently holds, or the count will not match the entries.
int32_t CAudiotestWnd::GetSelectedDevice(int32_t kind) {
    int32_t n = 0;
    if (m_engine) m_engine->GetDeviceCount(kind, &n);
    const int s = m_list ? m_list->selectedIndex() : 0;
    if (s == n + 1) return velmo::kDeviceDisabled;
    if (s == n) return velmo::kDeviceDefault;
    return s;
}

void CAudiotestWnd::FillDeviceList(int32_t kind) {
    if (!m_list) return;
    m_list->ClearItems();
    int32_t n = 0;
    if (m_engine) m_engine->GetDeviceCount(kind, &n);
    auto add = [&](const std::u16string& text, int32_t id) {
        ui::Ref<ui::Data> d = ui::Data::Create();
        d->SetI32("dwDeviceId", id);
        m_list->AddItem(text, d);
    };
    for (int32_t i = 0; i < n; ++i) {
        velmo::VelmoName name{};
        m_engine->GetDeviceName(kind, i, &name, 0);
        // Forces a terminator, since the array is read as a C string on the next line and a
        // full-length name might not have one.
        name.text[velmo::kNameChars - 1] = 0;
        add(name.text, i);
    }
    // These two entries must follow the devices in this order, because GetSelectedDevice
    // recognises them by position alone.
    add(LoadPlatformString(kDefaultDevice), -1);
    add(LoadPlatformString(n > 0 ? kDisabledDevice : kNoDevice), -2);
    m_list->Enable(m_list->ItemCount() != 1);
    // Matching is by text, not index. If two devices share a name the first is taken, and if
    // nothing matches, entry 0 is selected.
    const std::u16string& want = m_step == 0 ? m_strMic : m_strSpeaker;
    int sel = 0;
    for (int i = 0; i < m_list->ItemCount(); ++i)
        if (m_list->ItemAt(i)->text == want) {
            sel = i;
            break;
        }
    m_list->Select(sel, false);
}

// The playback channel is restarted either way; capture adds the microphone channel for the
// loopback of step 0. Each channel is stopped before it is set up with the new devices.
void CAudiotestWnd::StartChannels(int32_t input, int32_t output, bool capture) {
    if (!m_engine) return;
    velmo::VelmoAudioRecord r;
    r.input = input;
    r.output = output;
    if (capture) {
        m_engine->StopStream(velmo::kChannelCapture);
        m_engine->SetupChannel(velmo::kChannelCapture, &r);
    }
    m_engine->StopStream(velmo::kChannelPlayback);
    m_engine->SetupChannel(velmo::kChannelPlayback, &r);
}

void CAudiotestWnd::StopChannel(int32_t channel) {
    if (m_engine) m_engine->StopStream(channel);
}

void CAudiotestWnd::SetStepTexts() {
    // Rows are indexed by m_step and columns follow kNames, so both tables must keep the same
    // order. Column 0 also supplies the window title.
    static const char16_t* kKeys[2][5] = {
        {u"YloVideo_MicroTest", u"YloVideo_InputDevTip", u"YloVideo_SpeakTip", u"YloVideo_NextStep", u"YloVideo_Cancel"},
        {u"YloVideo_LoudSpkTest", u"YloVideo_OutputDevTip", u"YloVideo_PlayTip", u"YloVideo_PreStep", u"YloVideo_BtnFinish"}};
    static const char* kNames[5] = {"Autestitle", "DevListStatic", "OperationTip", "OkBtn", "CancelBtn"};
    if (!m_wnd) return;
    for (int i = 0; i < 5; ++i)
        if (ui::Element* e = m_wnd->FindChild(kNames[i])) e->SetText(std::u16string(LoadPlatformString(kKeys[m_step][i])));
    m_wnd->SetTitle(LoadPlatformString(kKeys[m_step][0]));
}

void CAudiotestWnd::ShowElement(const char* name, bool on) {
    if (ui::Element* e = m_wnd ? m_wnd->FindChild(name) : nullptr) e->Show(on);
}

void CAudiotestWnd::EnableElement(const char* name, bool on) {
    if (ui::Element* e = m_wnd ? m_wnd->FindChild(name) : nullptr) e->Enable(on);
}

void CAudiotestWnd::Report(uint32_t key) {
    if (m_host.dataReport) m_host.dataReport(key, 1);
}

// Two buttons change meaning with the step: "OkBtn" is next and then back, "CancelBtn" is cancel
// and then finish.
void CAudiotestWnd::OnButton(const std::string& name) {
    if (name == "OkBtn") {
        if (m_step == 0) {
            GoToStep1();
            Report(kReportNext);
        } else {
            Report(kReportBack);
            BackToStep0();
        }
    } else if (name == "CancelBtn") {
        if (m_step == 0) {
            Report(kReportCancelMic);
            Close(ui::IDCANCEL);
        } else {
            Report(kReportFinish);
            Finish();
        }
    } else if (name == "AuTestWndCls") {
        Close(ui::IDCANCEL);
    } else if (name == "PlaySound") {
        Report(kReportPlaySound);
        PlayTestSound();
    }
}

void CAudiotestWnd::OnListSelect() {
    if (m_step == 0) RestartMicTest();
    else SpeakerChanged();
}

// Does nothing while a sound is running, so repeated clicks do not restart it or its timers.
void CAudiotestWnd::PlayTestSound() {
    if (m_bPlaying) return;
    m_nTick = 0;
    ZRTimer::SetInterval(100, m_timerSink.Get(), kTimerAnimate);
    if (m_host.playSound) m_host.playSound(m_host.soundPath.c_str(), SND_ASYNC);
    else PlayWav(m_host.soundPath.c_str(), SND_ASYNC);
    // The end of the sound is taken from this 6 second timer, not from the player. It matches the
    // animation, which runs 60 ticks of 100 ms.
    ZRTimer::SetTimeout(6000, m_timerSink.Get(), kTimerSoundEnd);
    m_bPlaying = true;
}

// Returns at once when the sound has already ended, so callers may use it freely on any path. A
// null path tells the player to stop.
void CAudiotestWnd::StopTestSound() {
    if (!m_bPlaying) return;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerAnimate);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerSoundEnd);
    if (m_host.playSound) m_host.playSound(nullptr, 0);
    else PlayWav(nullptr, 0);
    m_bPlaying = false;
    if (m_bar) m_bar->SetPos(0);
}

void CAudiotestWnd::GoToStep1() {
    StopChannel(velmo::kChannelCapture);
    StopChannel(velmo::kChannelPlayback);
    // PollLevel and Animate write to the same bar, so the level timer is removed before the
    // animation of step 1 can start.
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerLevel);
    ShowElement("SucessPrompt", false);
    ShowElement("FailPrompt", false);
    if (m_list) {
        // The microphone's name and index are read while the list still holds input devices;
        // FillDeviceList below replaces the entries.
        if (const ui::Combo::Item* it = m_list->ItemAt(m_list->selectedIndex())) m_strMic = it->text;
        m_nMic = GetSelectedDevice(velmo::kDeviceInput);
    }
    m_step = 1;
    FillDeviceList(velmo::kDeviceOutput);
    const int32_t s = GetSelectedDevice(velmo::kDeviceOutput);
    if (s != velmo::kDeviceDisabled) StartChannels(0, s, false);
    ShowElement("PlaySound", true);
    // With the disabled entry selected there is no output channel, so the button is off and the
    // sound is not started.
    EnableElement("PlaySound", s != velmo::kDeviceDisabled);
    ZRTimer::SetTimeout(10000, m_timerSink.Get(), kTimerSpeakerTip);
    SetStepTexts();
    if (s != velmo::kDeviceDisabled) PlayTestSound();
}

void CAudiotestWnd::BackToStep0() {
    StopTestSound();
    // StopTestSound skips its timers once m_bPlaying has been cleared by the sound-end timer, so
    // they are erased here again, along with the speaker tip.
    for (uint32_t id : {kTimerSpeakerTip, kTimerAnimate, kTimerSoundEnd}) ZRTimer::EraseTimerCallback(m_timerSink.Get(), id);
    ShowElement("LsTestTip", false);
    ShowElement("PlaySound", false);
    m_nTick = 0;
    // Set before the refill so that the list selects m_strMic, the microphone kept when step 0 was
    // left.
    m_step = 0;
    FillDeviceList(velmo::kDeviceInput);
    StopChannel(velmo::kChannelPlayback);
    StopChannel(velmo::kChannelCapture);
    const int32_t m = GetSelectedDevice(velmo::kDeviceInput);
    if (m != velmo::kDeviceDisabled) StartChannels(m, 0, true);
    m_bMicOk = false;
    m_nSilent = 0;
    SetStepTexts();
    ZRTimer::SetInterval(200, m_timerSink.Get(), kTimerLevel);
}

// Starts the verdict over for a newly selected microphone: flag, silence count, bar and both
// prompts are reset.
void CAudiotestWnd::RestartMicTest() {
    m_bMicOk = false;
    m_nSilent = 0;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerLevel);
    StopChannel(velmo::kChannelCapture);
    if (m_bar) m_bar->SetPos(0);
    ShowElement("SucessPrompt", false);
    ShowElement("FailPrompt", false);
    const int32_t m = GetSelectedDevice(velmo::kDeviceInput);
    StopChannel(velmo::kChannelPlayback);
    if (m != velmo::kDeviceDisabled) StartChannels(m, velmo::kDeviceDefault, true);
    // Level polling resumes after a 500 ms pause: this one-shot timer makes OnTimer start the 200
    // ms interval again.
    ZRTimer::SetTimeout(500, m_timerSink.Get(), kTimerRestart);
}

// Only prepares the new output device. The sound is not replayed until "PlaySound" is clicked.
void CAudiotestWnd::SpeakerChanged() {
    StopTestSound();
    StopChannel(velmo::kChannelPlayback);
    // The list holds output devices now: its index names a speaker.
    const int32_t s = GetSelectedDevice(velmo::kDeviceOutput);
    EnableElement("PlaySound", s != velmo::kDeviceDisabled);
    if (s != velmo::kDeviceDisabled) StartChannels(0, s, false);
}

// The speaker has to be read before Close, which drops the list and resets the step.
void CAudiotestWnd::Finish() {
    StopTestSound();
    if (m_list) {
        if (const ui::Combo::Item* it = m_list->ItemAt(m_list->selectedIndex())) m_strSpeaker = it->text;
        m_nSpeaker = GetSelectedDevice(velmo::kDeviceOutput);
    }
    Close(ui::IDOK);
}

// The single way out of a run. Later calls return at once because m_wnd is already null.
void CAudiotestWnd::Close(int result) {
    if (!m_wnd) return;
    m_result = result;
    StopTestSound();
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    for (const char* name : {"OkBtn", "CancelBtn", "AuTestWndCls", "PlaySound"})
        if (ui::Element* b = m_wnd->FindChild(name)) b->RemoveEventListener(m_clicks.get());
    if (m_list) m_list->RemoveEventListener(m_listEvents.get());
    // m_wnd is cleared before the window is told to close, so a close event raised by that call
    // comes back into Close and returns early. The local reference keeps the window alive for the
    // remaining calls.
    ui::Ref<ui::Window> w = std::move(m_wnd);
    m_wnd = nullptr;
    m_list = nullptr;
    m_bar = nullptr;
    if (w->InModal()) w->EndModal(result);
    w->Close();
    m_bMicOk = false;
    m_nSilent = m_nTick = 0;
    m_step = 0;
    if (m_engine) {
        m_engine->StopStream(velmo::kChannelPlayback);
        m_engine->StopStream(velmo::kChannelCapture);
        // No event of the engine runs after this.
        m_engine->SetCallback(nullptr);
        m_engine->Release();
        m_engine = nullptr;
    }
}

HRESULT CAudiotestWnd::OnVelmoEvent(int32_t, int32_t type, uint64_t value, int32_t length) {
    // Only packet events are handled; value then carries the packet's address.
    if (type != velmo::kEventPacket) return 0;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(value));
    if (!m_engine || !data || !length) return E_FAIL;
    // Only the low 24 bits of length are the byte count: 0x01000200 feeds 0x200, that is 512
    // bytes.
    return m_engine->FeedPacket(data, static_cast<uint32_t>(length) & 0xFFFFFF);
}

void CAudiotestWnd::PollLevel() {
    int32_t level = 0;
    if (m_engine) m_engine->GetLevel(velmo::kDeviceInput, &level);
    level = std::clamp(level, 0, 100);
    if (level != 0) {
        // The first non-zero level from an enabled microphone settles the test as passed. m_bMicOk
        // keeps the prompts from being switched on every later poll.
        if (!m_bMicOk && GetSelectedDevice(velmo::kDeviceInput) != velmo::kDeviceDisabled) {
            ShowElement("FailPrompt", false);
            ShowElement("SucessPrompt", true);
            m_bMicOk = true;
        }
    } else if (++m_nSilent == 50 && !m_bMicOk) {
        ShowElement("SucessPrompt", false);
        ShowElement("FailPrompt", true);
    }
    if (m_bar) m_bar->SetPos(level);
}

void CAudiotestWnd::Animate() {
    const int n = m_nTick + 1;
    // A sine wave scaled to 0..1 and multiplied by a slowly growing height. The factor gives one
    // full wave per 30 ticks, so 60 ticks make two.
    const int v = static_cast<int>((std::sin(n * 0.20943950666666666) + 1) * 0.5 * (n + 80));
    // Rounds down to a multiple of 7, and 0 is lifted to 14 so the bar does not look empty in
    // mid-play. Tick 1 gives v = 48 and position 42; tick 22 gives v = 0 and position 14.
    int pos = 7 * (v / 7);
    if (pos == 0) pos = 14;
    m_nTick = n;
    if (m_bar) {
        m_bar->SetPos(pos);
        m_bar->Invalidate();
    }
    if (n == 60) {
        m_nTick = 0;
        if (m_bar) m_bar->SetPos(0);
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerAnimate);
    }
}

HRESULT CAudiotestWnd::OnTimer(uint32_t id) {
    // A tick that arrives after Close finds no window and is ignored.
    if (!m_wnd) return 0;
    switch (id) {
    case kTimerLevel: PollLevel(); break;
    case kTimerSpeakerTip: ShowElement("LsTestTip", true); break;
    case kTimerAnimate: Animate(); break;
    case kTimerSoundEnd: m_bPlaying = false; break;
    case kTimerRestart: ZRTimer::SetInterval(200, m_timerSink.Get(), kTimerLevel); break;
    default: break;
    }
    return 0;
}
