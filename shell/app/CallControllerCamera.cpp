// CCallController: the camera preview and the camera-switch button. The
// camera is opened and closed through the facade, which reports a started
// local picture with notification 29; an open or switch that stays silent
// for 10 s (20 s after the window was shown) is a failure.
#include "platform/baselib/fmtstring.h"
#include "platform/baselib/zrtimer.h"
#include "platform/ui/widgets.h"
#include "shell/app/CallController.h"
#include "shell/app/MessageBoxEx.h"

using shellui::Find;
using shellui::Str;

namespace {

constexpr uint32_t kCameraLimitMs = 10000;
constexpr uint32_t kCameraLimitShownMs = 20000;
constexpr uint32_t kDotsMs = 500;
constexpr uint32_t kOptionsMs = 3000;
// Equal to the Windows SC_MINIMIZE and SC_RESTORE command values.
constexpr uint32_t kSysMinimize = 0xF020, kSysRestore = 0xF120;

// The tip's main text with its link put in for "$LINK$".
std::u16string TipWithLink(const char* text, const char* link) {
    // Both arguments are string keys that Str looks up. The link's own text is wrapped in markup
    // first, then takes the place of the LINK property in the main text.
    std::u16string markup = u"<link label=\"link\" config=\"RSLinkTextHandNode\">" + Str(link) + u"</link>";
    const std::u16string pattern = Str(text);
    CFmtString fmt(pattern.c_str());
    fmt.SetProperty(u"LINK", markup.c_str());
    return fmt.GetString().Str();
}

}  // namespace

void CCallController::SetCameraLook(const char* style) {
    if (ui::Element* b = Find(Wnd(), "CameraSwitch")) b->SetStyle(style);
}

// Turns a tip number into its text, remembers the number and shows the text. A number without a
// case leaves both the shown text and m_nCameraTip as they were, while TIP_NONE goes through with
// an empty text and so clears the tip.
void CCallController::ShowCameraTip(int32_t n) {
    auto* tip = Find<ui::RichText>(Wnd(), "LocalCameraWarnRichStatic");
    std::u16string text;
    switch (n) {
    case TIP_NONE: break;
    case TIP_OPENING: text = Str("OpenCameraInProgress"); break;
    case TIP_NO_CAMERA: text = TipWithLink("NoCameraString", "OpenCameraLink"); break;
    // Turned off on purpose: nothing to try again, the link turns it back on.
    case TIP_NO_VIDEO: text = TipWithLink("NoVideoString", "CameraSwitchButton_Open"); break;
    case TIP_OPEN_EXCEEDED: text = TipWithLink("OpenCameraExceedTime", "OpenCameraLink"); break;
    case TIP_SWITCH_FAILED: text = TipWithLink("SwitchCameraFail", "SwitchCameraLink"); break;
    case TIP_SWITCHING: text = Str("SwitchCameraString"); break;
    // The number itself picks the text: n = 11 gives 11 - 10 + 1 = 2, so "SwitchCameraDot2" is
    // looked up. The three values after TIP_SWITCH_DOT must stay free of other tips for this to
    // hold.
    case TIP_SWITCH_DOT:
    case TIP_SWITCH_DOT + 1:
    case TIP_SWITCH_DOT + 2: text = Str(("SwitchCameraDot" + std::to_string(n - TIP_SWITCH_DOT + 1)).c_str()); break;
    // Same arithmetic from 13: n = 15 gives 15 - 13 + 1 = 3, "OpenCameraDot3".
    case TIP_OPEN_DOT:
    case TIP_OPEN_DOT + 1:
    case TIP_OPEN_DOT + 2: text = Str(("OpenCameraDot" + std::to_string(n - TIP_OPEN_DOT + 1)).c_str()); break;
    default: return;  // no text of its own
    }
    // Stored before the element is tested, so the tip's state stays right without a window;
    // TIMER_SHOW_LOCAL later decides from it whether to clear the text.
    m_nCameraTip = n;
    if (!tip) return;
    tip->SetTextColor(0xFFFFFFFF);
    tip->SetTextConfig("RSTextNode");
    tip->SetText(text);
}

// ---- the button ----

void CCallController::OnCameraSwitchClick() {
    if (m_host.IsReLogining()) {
        MessageBoxKey(Wnd(), "NetworkBrokenDetail", "NetworkBrokenTip", MB_ICONERROR);
        return;
    }
    m_host.Report(0x3000006, 1);
    // Cleared even when the click is dropped two lines below: a pending TIMER_CALL_OPTIONS may
    // then open the camera again.
    m_bCameraFailed = false;
    const int32_t n = m_engine.GetCameraCount();
    // One attempt at a time. The flag is given back by UpdateCameraButton, by the two failure
    // timers, or further down here when the outcome is known at once. A new path that takes it
    // must also return it, or later clicks do nothing.
    if (!s_bCameraIdle) return;
    s_bCameraIdle = false;
    ui::Element* w = Wnd();
    ui::Element* button = Find(w, "CameraSwitch");
    ui::Element* frame = Find(w, "LocalVideoFrame");
    // Erases the id before arming it, so a limit counts from this click and not from an earlier
    // attempt.
    auto restart = [this](uint32_t id, uint32_t ms, bool interval) {
        ZRTimer::EraseTimerCallback(m_pTimers, id);
        if (interval) ZRTimer::SetInterval(ms, m_pTimers, id);
        else ZRTimer::SetTimeout(ms, m_pTimers, id);
    };
    // With no camera listed the engine is made anew. The opening itself is left to
    // TIMER_CALL_OPTIONS, 3 s later; as TIMER_OPEN_FAILED runs from the same click with 10 s,
    // about 7 s remain for the picture to arrive.
    if (n <= 0) {
        m_host.Report(0x900000e, 1);
        // Blocked until the new engine's camera reports or times out.
        if (button) button->Enable(false);
        restart(TIMER_OPEN_FAILED, kCameraLimitMs, false);
        m_engine.RecreateMediaEngine();
        m_engine.SetCallOptions(0, m_nMicIndex, m_nSpeakerIndex);
        ShowCameraTip(TIP_OPENING);
        restart(TIMER_OPEN_DOTS, kDotsMs, true);
        restart(TIMER_CALL_OPTIONS, kOptionsMs, false);
    } else if (n == 1) {
        if (button) button->Enable(false);
        // With a single camera the button is an on/off switch. Turning off is done within this
        // call, so no limit is armed and the idle flag and the button come back right away.
        if (m_bCameraOn) {
            m_host.Report(0x900000f, 1);
            SetCameraLook("CameraSwitchButton_Open");
            ShowCameraTip(TIP_NO_VIDEO);
            if (frame) frame->Hide();
            m_engine.CloseLocalCamera();
            m_bCameraOn = false;
            s_bCameraIdle = true;
            if (button) button->Enable(true);
        } else {
            // Turning on goes the same delayed way as with no camera. m_bCameraOn stays false here
            // and becomes true in UpdateCameraButton, once the camera has reported.
            m_host.Report(0x900000e, 1);
            m_engine.RecreateMediaEngine();
            m_nCameraIndex = 0;
            m_engine.SetCallOptions(0, m_nMicIndex, m_nSpeakerIndex);
            restart(TIMER_OPEN_FAILED, kCameraLimitMs, false);
            SetCameraLook("CameraSwitchButton_Close");
            restart(TIMER_CALL_OPTIONS, kOptionsMs, false);
            ShowCameraTip(TIP_OPENING);
            restart(TIMER_OPEN_DOTS, kDotsMs, true);
        }
    } else {
        m_host.Report(0x900000d, 1);
        restart(TIMER_SWITCH_FAILED, kCameraLimitMs, false);
        if (button) button->Enable(false);
        restart(TIMER_SWITCH_DOTS, kDotsMs, true);
        ShowCameraTip(TIP_SWITCHING);
        SetCameraLook("CameraSwitchButton_Switch");
        // Steps through the cameras and wraps round: with n = 3, index 2 becomes 3 % 3 = 0. The
        // index moves before the result is known, so a click after a failed switch tries the
        // camera after the failed one.
        m_nCameraIndex = (m_nCameraIndex + 1) % n;
        // The old camera is closed before the options name the new one and OpenLocalCamera starts
        // it.
        m_engine.CloseLocalCamera();
        if (frame) frame->Hide();
        m_engine.SetCallOptions(m_nCameraIndex, m_nMicIndex, m_nSpeakerIndex);
        // An open refused at once needs no 10 s wait: the limit and the dots are stopped first,
        // since a later tick would write over the failure tip. Any other result leaves the button
        // disabled until the camera reports or the limit runs out.
        if (m_engine.OpenLocalCamera() == velmo::kCaptureOpenFailed) {
            ZRTimer::EraseTimerCallback(m_pTimers, TIMER_SWITCH_FAILED);
            ZRTimer::EraseTimerCallback(m_pTimers, TIMER_SWITCH_DOTS);
            if (frame) frame->Hide();
            ShowCameraTip(TIP_SWITCH_FAILED);
            s_bCameraIdle = true;
            if (button) button->Enable(true);
        }
    }
}

// ---- the window's state ----

void CCallController::OnWindowShown(bool shown) {
    if (!shown) return;
    const int32_t n = m_engine.GetCameraCount();
    if (n <= 0) {
        ShowCameraTip(TIP_NO_CAMERA);
        return;
    }
    ShowCameraTip(TIP_OPENING);
    if (ui::Element* b = Find(Wnd(), "CameraSwitch")) b->Enable(false);
    s_bCameraIdle = false;
    // The id decides how a silent camera ends: TIMER_OPEN_FAILED closes it and marks it off,
    // TIMER_SWITCH_FAILED leaves m_bCameraOn alone.
    const uint32_t id = n == 1 ? TIMER_OPEN_FAILED : TIMER_SWITCH_FAILED;
    ZRTimer::EraseTimerCallback(m_pTimers, id);
    ZRTimer::SetTimeout(kCameraLimitShownMs, m_pTimers, id);
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_OPEN_DOTS);
    ZRTimer::SetInterval(kDotsMs, m_pTimers, TIMER_OPEN_DOTS);
    // The attempt the time limit watches: a camera left open reports its picture again.
    if (m_bCameraOn && !m_model.IsInCall() && m_host.IsSignedIn()) m_engine.OpenLocalCamera();
}

void CCallController::OnSysCommand(uint32_t command) {
    // Restoring reopens what minimising closed. Minimising leaves m_bCameraOn set, which is how
    // this branch tells a camera closed for the minimised window from one the user turned off.
    // During a call neither branch touches the camera.
    if (command == kSysRestore && !m_model.IsInCall() && m_bCameraOn) {
        ShowCameraTip(TIP_OPENING);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_OPEN_DOTS);
        ZRTimer::SetInterval(kDotsMs, m_pTimers, TIMER_OPEN_DOTS);
        m_engine.OpenLocalCamera();
    } else if (command == kSysMinimize && m_host.IsSignedIn() && !m_model.IsInCall() && m_bCameraOn) {
        if (ui::Element* f = Find(Wnd(), "LocalVideoFrame")) f->Hide();
        m_engine.CloseLocalCamera();
    }
}

// ---- the camera's results ----

void CCallController::UpdateCameraButton() {
    // Ends an attempt that brought a picture. The look and m_bCameraOn change only when the camera
    // counted as off; the idle flag and the button are given back in either case, whatever the
    // count.
    const int32_t n = m_engine.GetCameraCount();
    if (!m_bCameraOn) {
        if (n == 1) {
            SetCameraLook("CameraSwitchButton_Close");
            m_bCameraOn = true;
        } else if (n > 1) {
            SetCameraLook("CameraSwitchButton_Switch");
            m_bCameraOn = true;
        }
    }
    s_bCameraIdle = true;
    if (ui::Element* b = Find(Wnd(), "CameraSwitch")) b->Enable(true);
}

// ---- after sign-in ----

void CCallController::OnSignedInCamera() {
    const int32_t cameras = m_engine.GetCameraCount();
    if (cameras <= 0) {
        if (ui::Element* f = Find(Wnd(), "LocalVideoFrame")) f->Hide();
        ShowCameraTip(TIP_NO_CAMERA);
    } else {
        ShowCameraTip(TIP_OPENING);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_OPEN_DOTS);
        ZRTimer::SetInterval(kDotsMs, m_pTimers, TIMER_OPEN_DOTS);
        SetCameraLook(cameras == 1 ? "CameraSwitchButton_Close" : "CameraSwitchButton_Switch");
        // Marked on ahead of the opening, which TIMER_CALL_OPTIONS performs after the sign-in.
        m_bCameraOn = true;
        // The index may have been kept from an earlier session with more cameras: index 2 with two
        // cameras left falls back to 0.
        if (m_nCameraIndex >= cameras) m_nCameraIndex = 0;
    }
}

void CCallController::OnSignedIn() {
    // Drop ends the call without writing a record; the peer's frames are shut off with it.
    m_model.Drop();
    m_frames.ShowRemote(false);
    m_bCameraFailed = false;
    ZRTimer::SetTimeout(kOptionsMs, m_pTimers, TIMER_CALL_OPTIONS);
}

// ---- the camera's timers ----

bool CCallController::OnCameraTimer(uint32_t id) {
    ui::Element* w = Wnd();
    auto erase = [this](uint32_t t) { ZRTimer::EraseTimerCallback(m_pTimers, t); };
    switch (id) {
    case TIMER_CALL_OPTIONS: {
        erase(id);
        int32_t count = 0;
        m_engine.GetDeviceCount(velmo::kDeviceOutput, &count);
        m_engine.GetDeviceCount(velmo::kDeviceInput, &count);
        m_engine.SetCallOptions(m_nCameraIndex, m_nMicIndex, 0);
        // A hidden start keeps the camera closed, and so does a failure since the timer was set:
        // the failure timers raise m_bCameraFailed, and a click or a new sign-in clears it.
        if (!m_host.IsBackgroundStart() && !m_bCameraFailed) m_engine.OpenLocalCamera();
        return true;
    }
    case TIMER_SHOW_LOCAL:
        erase(id);
        if (ui::Element* f = Find(w, "LocalVideoFrame")) f->Show();
        // Clears progress tips and nothing else: 1 (opening) and 9 to 15 (switching and both sets
        // of dots). The tips 2, 3, 7 and 8 carry a link the user may still need and stay.
        if (m_nCameraTip == TIP_OPENING || m_nCameraTip >= TIP_SWITCHING) ShowCameraTip(TIP_NONE);
        return true;
    case TIMER_CAMERA_OPENED:
        erase(id);
        UpdateCameraButton();
        return true;
    case TIMER_OPEN_FAILED:
        erase(id);
        // The dots must stop before the failure tip is shown, or the next tick, at most 500 ms
        // later, would replace it.
        erase(TIMER_OPEN_DOTS);
        erase(TIMER_SWITCH_DOTS);
        m_bCameraFailed = true;
        ShowCameraTip(TIP_OPEN_EXCEEDED);
        SetCameraLook("CameraSwitchButton_Open");
        if (ui::Element* b = Find(w, "CameraSwitch")) b->Enable(true);
        if (ui::Element* f = Find(w, "LocalVideoFrame")) f->Hide();
        m_engine.CloseLocalCamera();
        // Off again, so with one camera the next click takes the opening branch of
        // OnCameraSwitchClick.
        m_bCameraOn = false;
        s_bCameraIdle = true;
        return true;
    case TIMER_SWITCH_FAILED:
        erase(id);
        erase(TIMER_OPEN_DOTS);
        erase(TIMER_SWITCH_DOTS);
        m_bCameraFailed = true;
        if (ui::Element* f = Find(w, "LocalVideoFrame")) f->Hide();
        if (ui::Element* b = Find(w, "CameraSwitch")) b->Enable(true);
        ShowCameraTip(TIP_SWITCH_FAILED);
        s_bCameraIdle = true;
        return true;
    case TIMER_SWITCH_DOTS:
        // The counter runs 0, 1, 2, 0, so at 500 ms a tick the cycle takes 1.5 s. It is static and
        // not reset, so a new attempt goes on from where the last one stopped.
        ShowCameraTip(TIP_SWITCH_DOT + s_nSwitchDot);
        s_nSwitchDot = (s_nSwitchDot + 1) % 3;
        return true;
    case TIMER_OPEN_DOTS:
        ShowCameraTip(TIP_OPEN_DOT + s_nOpenDot);
        s_nOpenDot = (s_nOpenDot + 1) % 3;
        return true;
    default:
        // Tells the caller that the id is not one of the camera's timers.
        return false;
    }
}
