#pragma once
// CCallController: the one-to-one video calls of the window that holds the
// call view. It places, rings, answers, refuses and ends calls, shows the
// calling panel and the call view, keeps the call-history entries, runs the
// camera preview with its switch button and tips, and plays the ring
// sounds. The call itself (peer, state, timing, record) is its CCallModel's;
// the window's services come through ICallHost and the engine through the
// facade it is given. The main window owns it (made with the facade, gone
// before it), hands it the call notifications 21 to 30 and 48, the call and
// camera timers of its timer sink and the call view's window messages.
// Everything runs on the UI thread; the frames (31 to 34) go from the facade
// to CCallFrames without passing through here.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/baselib/zrtimer.h"
#include "platform/ui/element.h"
#include "shell/app/AVRing.h"
#include "shell/app/CallFrames.h"
#include "shell/app/CallHost.h"
#include "shell/app/CallModel.h"
#include "shell/app/HeadCtrls.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/app/ShellUi.h"

class CCallController {
public:
    // Ids of the call and camera timers on the main window's timer sink
    // (the window keeps id 7 for itself).
    enum : uint32_t {
        TIMER_MIC_LEVEL = 1,
        TIMER_CALL_OPTIONS = 2,
        TIMER_CALL_CLOSED = 3,
        TIMER_NO_ANSWER = 4,
        TIMER_REFUSED = 5,
        TIMER_SHOW_LOCAL = 6,
        TIMER_OPEN_FAILED = 8,
        TIMER_CAMERA_OPENED = 9,
        TIMER_SWITCH_FAILED = 10,
        TIMER_SWITCH_DOTS = 11,
        TIMER_OPEN_DOTS = 12,
        TIMER_HIDE_BAR = 13,
        TIMER_CURSOR = 14,
    };
    // Camera tips of "LocalCameraWarnRichStatic".
    enum : int32_t {
        TIP_NONE = 0,
        TIP_OPENING = 1,
        TIP_NO_CAMERA = 2,
        TIP_NO_VIDEO = 3,
        TIP_OPEN_EXCEEDED = 7,
        TIP_SWITCH_FAILED = 8,
        TIP_SWITCHING = 9,
        TIP_SWITCH_DOT = 10,
        TIP_OPEN_DOT = 13,
    };

    // `timers` is the window's timer sink: every call and camera timer runs
    // on it and comes back through OnTimer. The host, the facade, the frames
    // and the sink outlive the controller.
    CCallController(ICallHost& host, IYloEngine& engine, CCallFrames& frames, IZRTimerCallback* timers);
    ~CCallController();
    CCallController(const CCallController&) = delete;
    CCallController& operator=(const CCallController&) = delete;

    // ---- the main window's elements ----
    // The renderer's streams, the call buttons and the call view's messages
    // on the new main window.
    void BindCallPanel();
    // Timers, listeners, the renderer's streams and the round heads, before
    // the main window goes; the call flags are cleared.
    void UnbindCallPanel();

    // ---- signalling and the calling panel ----
    void StartVideoCall(uint64_t peer);
    void OnIncomingCall(uint64_t peer);
    void OnBusyCall(uint64_t peer);
    void OnAcceptClick();
    void OnRejectClick();
    void OnCancelClick();
    void OnHangupClick();
    void OnCallConnected(uint64_t peer);
    void OnPeerEndedCall(uint64_t peer);
    void FinishCall(uint64_t peer);
    // Cancels the current call through the facade and finishes it (closing
    // or quitting while a call is under way).
    void CancelAndFinishCall();
    void ShowNormalLayout();
    void ShowPostCallLayout();
    // Call notifications 21 to 30 and 48 (UI thread; the frames 31 to 34 go
    // to CCallFrames).
    void DispatchCallMessage(const tagYloMessage& m);
    // The call and camera timers; false for another id.
    bool OnTimer(uint32_t id);
    // The ring player (tests record it).
    void SetRingPlayer(CZRAVRing::PlayFn play);
    // The sign-in's fresh start: no call, no failed camera, the device
    // options set again after 3 s.
    void OnSignedIn();
    // The account the row menu acts on and a later call goes to.
    void SetCallPeer(uint64_t peer) { m_u64CallPeer = peer; }

    // ---- the call view ----
    void OnFullScreenToggle();
    // F11 in the call view switches full screen, Esc leaves it; true when taken.
    bool OnFullScreenKey(uint32_t key);
    void ToggleFullScreen(ui::Data* data);
    void OnSpeakerVolumeChange();

    // ---- camera preview and switch (CallControllerCamera.cpp) ----
    void OnCameraSwitchClick();
    void ShowCameraTip(int32_t n);
    void UpdateCameraButton();
    // Framework message 929 (shown with a non-zero first parameter, or hidden).
    void OnWindowShown(bool shown);
    // Framework message 930.
    void OnSysCommand(uint32_t command);
    // The sign-in's first camera state.
    void OnSignedInCamera();
    // The devices chosen when the window was last closed.
    void SetDevices(int32_t mic, int32_t camera) {
        m_nMicIndex = mic;
        m_nCameraIndex = camera;
    }
    int32_t GetMicIndex() const { return m_nMicIndex; }
    // The microphone and speaker the audio test chose.
    void SetAudioDevices(int32_t mic, int32_t speaker) {
        m_nMicIndex = mic;
        m_nSpeakerIndex = speaker;
    }
    int32_t GetSpeakerIndex() const { return m_nSpeakerIndex; }

    // ---- state, for the window and for tests ----
    uint64_t GetCallPeer() const { return m_u64CallPeer; }
    const CCallModel& Model() const { return m_model; }
    bool IsInCall() const { return m_model.IsInCall(); }
    bool IsConnected() const { return m_model.IsConnected(); }
    bool IsCaller() const { return m_model.IsCaller(); }
    bool IsNoAnswer() const { return m_model.IsNoAnswer(); }
    bool IsCameraOn() const { return m_bCameraOn; }
    bool IsCameraFailed() const { return m_bCameraFailed; }
    int32_t GetCameraIndex() const { return m_nCameraIndex; }
    int32_t GetCameraTip() const { return m_nCameraTip; }
    static bool IsCameraIdle() { return s_bCameraIdle; }
    CAVCanvasRender* GetRenderer() const { return m_frames.GetRenderer(); }

private:
    ui::Window* Wnd() const;
    void EraseCallTimers();
    void NormalLayout();
    void ShowCallingPanel(bool show);
    void SetRoundHead(zr::ComPtr<IZRDFSHeadCtrl>& head, const char* host, const std::u16string& path);
    void PeerData(uint64_t peer, std::u16string& head, std::u16string& name, int32_t& status);
    void AddCallEntry(uint64_t peer, const std::u16string& head, const std::u16string& name, int32_t presence,
                      int32_t status, int64_t at);
    void ShowBusyNotice(const std::u16string& name);
    // The model's record of an ended call: the entry's status, the store, the history tab's dot.
    void EndCallEntry(const tagCallRecord& record);
    // Back to the contact panel from the call view (connected) or the calling panel.
    void LayoutAfterCall(bool connected);
    // The call view of a connected call, in parts.
    void ShowCallView(ui::Window* w, uint64_t peer);
    void ShowCallVolumes(ui::Window* w);
    void StopRing();
    void StartNoAnswerTimer();
    void SetCameraLook(const char* style);
    bool OnCameraTimer(uint32_t id);

    ICallHost& m_host;
    IYloEngine& m_engine;
    CCallFrames& m_frames;
    IZRTimerCallback* m_pTimers;  // the window's, lives as long as the window

    // the current call
    CCallModel m_model;
    // The account the next call goes to and the buttons act on: the model's
    // peer, or the row menu's choice outside a call.
    uint64_t m_u64CallPeer = 0;
    int32_t m_ptSavedPos[2] = {0, 0};
    // The call view's centre on the screen when it went full screen.
    int32_t m_ptCallCentre[2] = {0, 0};
    int32_t m_ptCursor[2] = {0, 0};
    int32_t m_ptMouse[2] = {0, 0};
    std::unique_ptr<CZRAVRing> m_pRing;
    zr::ComPtr<IZRDFSHeadCtrl> m_pCallHead, m_pPromptHead;
    shellui::Listeners m_callEvents, m_callViewEvents;

    // the camera and the devices
    int32_t m_nCameraIndex = 0;
    int32_t m_nMicIndex = -1;
    int32_t m_nSpeakerIndex = 0;
    bool m_bCameraOn = false;
    bool m_bCameraFailed = false;
    int32_t m_nCameraTip = 0;
    static bool s_bCameraIdle;
    static int32_t s_nOpenDot, s_nSwitchDot;
};
