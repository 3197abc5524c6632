// CCallController: the calling panel shows an outgoing invitation or an
// incoming ring; the call view shows the two pictures and the control bar;
// every call becomes a call-history entry and a call record. The camera
// preview is in CallControllerCamera.cpp.
#include <string>

#include "platform/baselib/zrtimer.h"
#include "platform/os/threadkind.h"
#include "platform/ui/app.h"
#include "platform/ui/widgets.h"
#include "shell/app/CallController.h"
#include "shell/app/MessageBoxEx.h"
#include "shell/services/UtilMisc.h"

using shellui::Find;
using shellui::Str;

namespace {

// How long "BeReject" or "BeCancel" stays on the calling panel before TIMER_REFUSED brings the
// contact panel back.
constexpr uint32_t kRefusedMs = 3000;
// How long the closed prompt covers the peer's picture before TIMER_CALL_CLOSED leaves the call
// view.
constexpr uint32_t kClosedPromptMs = 1500;
constexpr uint32_t kHideBarMs = 5000;
// In full screen the cursor is sampled at this interval, and a sample that finds movement restarts
// the kHideBarMs countdown. The bar therefore goes about 5.0 to 5.8 seconds after the last
// movement, since a move can wait up to 800 ms to be noticed.
constexpr uint32_t kCursorCheckMs = 800;
constexpr uint32_t kMicLevelMs = 100;
constexpr const char* kTabDot = "theme:Mainpanel\\tab_dot.png";

// Where an element lies in its window, for the tests that click it.
void LogPlace(ui::Window* w, const char* name) {
    ui::Element* e = Find(w, name);
    if (!e) return;
    const gfx::Rect r = e->rect();
    // Logged as left, top, width, height, not as two corners. The callers paint the window first,
    // so the rectangle belongs to the layout they have just set.
    ShellProgress(std::string("place ") + name + " " + std::to_string(r.l) + "," + std::to_string(r.t) + "," +
                  std::to_string(r.w()) + "," + std::to_string(r.h()));
}

// Like the other helpers here, it looks the element up by name on each call and skips a name that
// is not found, so a layout step needs no check of its own.
void ShowElement(ui::Element* root, const char* name, bool on) {
    if (ui::Element* e = Find(root, name)) e->Show(on);
}

void EnableElement(ui::Element* root, const char* name, bool on) {
    if (ui::Element* e = Find(root, name)) e->Enable(on);
}

void SetElementText(ui::Element* root, const char* name, const std::u16string& text) {
    if (ui::Element* e = Find(root, name)) e->SetText(text);
}

void SetElementMargins(ui::Element* root, const char* name, int l, int t, int r, int b) {
    if (ui::Element* e = Find(root, name)) e->SetMargins({l, t, r, b});
}

void SetElementSize(ui::Element* root, const char* name, int w, int h) {
    if (ui::Element* e = Find(root, name)) e->SetSize(w, h);
}

// The elements laid over each picture, redrawn with every frame of it: the
// contact panel and the calling panel over the preview, the control bar over
// both, and each picture's label ("You" and the peer's name, the closed
// prompt on the peer's).
struct Overlays {
    uint64_t key;
    const char* canvas;
    // The local row fills all six slots and so has no null at its end. Loops must run over the
    // array's size and test each entry, not run on until a null.
    const char* names[6];  // null after the last
};
const Overlays kOverlays[] = {
    {CAVCanvasRender::kLocalKey,
     "LocalVideoFrame",
     {"PersonalInfo", "ToolBarFrame", "ContactList", "VideoCallingFrame", "VideoControlBar", "AVLocalLabel"}},
    {CAVCanvasRender::kRemoteKey, "RemoteVideoFrame", {"VideoControlBar", "AVClosedFrame"}},
};

}  // namespace

// Class-wide state: it is shared by all controllers and the constructor does not reset it.
bool CCallController::s_bCameraIdle = true;
int32_t CCallController::s_nOpenDot = 0;
int32_t CCallController::s_nSwitchDot = 0;

// The model reports a call's end through the callback, which leads to EndCallEntry. The callback
// captures this, so the controller must stay at one address for as long as the model may call it.
CCallController::CCallController(ICallHost& host, IYloEngine& engine, CCallFrames& frames, IZRTimerCallback* timers)
    : m_host(host),
      m_engine(engine),
      m_frames(frames),
      m_pTimers(timers),
      m_model([this](const tagCallRecord& r) { EndCallEntry(r); }),
      m_pRing(std::make_unique<CZRAVRing>()) {}

// The ring goes first, while the controller's other members still exist.
CCallController::~CCallController() { m_pRing.reset(); }

// Asked of the host each time and not kept, because the window can come and go during the
// controller's life. Null means no window is open, so callers check before they touch it.
ui::Window* CCallController::Wnd() const { return m_host.CallWindow(); }

// Replaces the whole ring object, which destroys the previous one; a sound in progress is not
// carried over to the new player.
void CCallController::SetRingPlayer(CZRAVRing::PlayFn play) {
    m_pRing = std::make_unique<CZRAVRing>(std::move(play));
}

void CCallController::StopRing() {
    if (m_pRing) m_pRing->Stop();
}

void CCallController::StartNoAnswerTimer() {
    // Cleared before it is set, so a countdown left from an earlier call cannot cut this one
    // short. Outgoing and incoming calls share this one timer.
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    ZRTimer::SetTimeout(m_host.NoAnswerMs(), m_pTimers, TIMER_NO_ANSWER);
}

void CCallController::EraseCallTimers() {
    // Holds the camera's timers as well as the call's, because UnbindCallPanel relies on this list
    // to leave none running for a window that is going away. A new timer of this controller
    // belongs here too.
    for (uint32_t id : {TIMER_MIC_LEVEL, TIMER_CALL_CLOSED, TIMER_NO_ANSWER, TIMER_REFUSED, TIMER_SHOW_LOCAL,
                        TIMER_OPEN_FAILED, TIMER_CAMERA_OPENED, TIMER_SWITCH_FAILED, TIMER_SWITCH_DOTS,
                        TIMER_OPEN_DOTS, TIMER_HIDE_BAR, TIMER_CURSOR})
        ZRTimer::EraseTimerCallback(m_pTimers, id);
}

// ---- binding ----

void CCallController::BindCallPanel() {
    ui::Window* w = Wnd();
    if (!w) return;
    CAVCanvasRender* r = m_frames.MakeRenderer();
    for (const Overlays& o : kOverlays) {
        ui::Element* canvas = Find(w, o.canvas);
        if (!canvas) continue;
        // The canvas is attached before its overlays are added; UnbindCallPanel goes the other way
        // round.
        r->Attach(o.key, canvas);
        for (const char* name : o.names)
            if (ui::Element* e = name ? Find(w, name) : nullptr) r->AddElement(canvas, e, true);
    }
    // Handlers in m_callEvents stay for as long as the panel is bound. Those that belong to one
    // connected call (Hangup, the speaker slider) go into m_callViewEvents, which NormalLayout
    // empties after that call.
    m_callEvents.OnClick(w, "Accept", [this] { OnAcceptClick(); });
    m_callEvents.OnClick(w, "Reject", [this] { OnRejectClick(); });
    m_callEvents.OnClick(w, "Cancel", [this] { OnCancelClick(); });
    // The event's data carries nFace, which ToggleFullScreen reads: 1 enters full screen, 0 leaves
    // it.
    m_callEvents.On(w, "FullScreen", ui::EVT_CHECKFACE, [this](ui::Data* d) { ToggleFullScreen(d); });
    m_callEvents.OnClick(w, "CameraSwitch", [this] { OnCameraSwitchClick(); });
    m_callEvents.On(w, "LocalCameraWarnRichStatic", ui::EVT_RICHLINK, [this](ui::Data*) { OnCameraSwitchClick(); });
    for (const char* name : {"TitleBar", "ClientRegion"})
        if (ui::Element* e = Find(w, name))
            e->AddMessageListener(ui::MakeMessageListener([this](ui::Element*, ui::Message& m) -> intptr_t {
                // A double click on the title or the pictures toggles full screen.
                if (m.id == ui::MSG_DBLCLICK || m.id == ui::MSG_CAPTION_DBLCLICK) OnFullScreenToggle();
                // The cursor as the window last saw it (full screen hides the bar when it rests).
                if (m.id == ui::MSG_MOUSEMOVE) {
                    // Only stored here. TIMER_CURSOR compares it with its previous sample, so a
                    // mouse move costs no layout work.
                    m_ptMouse[0] = m.x();
                    m_ptMouse[1] = m.y();
                }
                return 0;
            }));
}

void CCallController::UnbindCallPanel() {
    // Timers and handlers go first, so that neither can call back in while the renderer's canvases
    // are being taken apart.
    EraseCallTimers();
    m_callEvents.RemoveAll();
    m_callViewEvents.RemoveAll();
    if (CAVCanvasRender* r = m_frames.GetRenderer()) {
        ui::Window* w = Wnd();
        for (const Overlays& o : kOverlays) {
            ui::Element* canvas = Find(w, o.canvas);
            if (!canvas) continue;
            for (const char* name : o.names)
                if (ui::Element* e = name ? Find(w, name) : nullptr) r->RemoveElement(canvas, e);
            r->Detach(canvas);
        }
    }
    // SetRoundHead creates a control only when its pointer is null. If these were kept, the next
    // window would get no head picture, because the pictures would still go to the old window's
    // controls.
    m_pCallHead = nullptr;
    m_pPromptHead = nullptr;
    StopRing();
    m_model.Drop();
    m_frames.ShowRemote(false);
}

// ---- peers and entries ----

void CCallController::PeerData(uint64_t peer, std::u16string& head, std::u16string& name, int32_t& status) {
    // A contact's own entry is preferred, as it has the head, nickname and presence together. The
    // pointer may be null when there is no contact list, which is treated like an unknown peer.
    CZRListView* contacts = m_host.Contacts();
    if (CallHistoryItem* c = contacts ? contacts->FindItem(peer) : nullptr) {
        head = c->headImage.Str();
        name = c->nickName.Str();
        status = c->presence;
        return;
    }
    // A peer who is not in the contacts gets the head resolved from an empty path, a display name
    // looked up by account, and the same status the callers start from.
    head = ResolveHeadImage(u"", 0, false).Str();
    name = GetDisplayName(peer, nullptr, nullptr).Str();
    status = 10;
}

void CCallController::AddCallEntry(uint64_t peer, const std::u16string& head, const std::u16string& name, int32_t presence,
                                   int32_t status, int64_t at) {
    CZRListView* history = m_host.History();
    // Without a history list the entry is dropped, and EndCallEntry will later find nothing to
    // complete.
    if (!history) return;
    CallHistoryItem it;
    it.uin = peer;
    it.headImage = head;
    it.nickName = name;
    it.presence = presence;
    // Provisional: the call starts as outgoing or incoming, and EndCallEntry overwrites this with
    // the final status.
    it.callStatus = status;
    it.callTime = static_cast<uint64_t>(at);
    history->AddItem(it);
    history->Sort();
}

void CCallController::ShowBusyNotice(const std::u16string& name) {
    ui::Element* w = Wnd();
    // Both prompts are cleared first, so at most one shows, and a notice left from an earlier call
    // goes even when no call is under way.
    SetElementText(w, "PeerCallPrompt1", u"");
    SetElementText(w, "PeerCallPrompt2", u"");
    if (!m_model.IsInCall()) return;
    if (m_model.IsConnected()) {
        // In a connected call the name is cut after 8 UTF-16 units: "Alexandria" becomes
        // "Alexandr...", while a name of exactly 8 is shown whole. Before the connection the other
        // prompt takes the full name.
        std::u16string cut = name.size() > 8 ? name.substr(0, 8) + u"..." : name;
        SetElementText(w, "PeerCallPrompt2", cut + Str("InvitingPrompt"));
    } else {
        SetElementText(w, "PeerCallPrompt1", name + Str("InvitingPrompt"));
    }
}

void CCallController::EndCallEntry(const tagCallRecord& r) {
    // Runs as the model's callback when a call ends. The history entry is the precondition: if the
    // peer has none, no call record is written either.
    CZRListView* history = m_host.History();
    CallHistoryItem* item = history ? history->FindItem(r.u64Peer) : nullptr;
    if (!item) return;
    item->callStatus = r.nStatus;
    ShellProgress("call record " + std::to_string(r.u64Peer) + " status " + std::to_string(r.nStatus) + " elapsed " +
                  std::to_string(r.llElapsed));
    m_host.WriteCallRecord(r);
    // A missed call marks the history tab with a dot, unless that tab is already the one in view.
    if (r.nStatus == CCallModel::STATUS_MISSED) {
        auto* tab = Find<ui::TabButton>(Wnd(), "TB_History");
        if (tab && !m_host.IsCurrentTab(tab)) tab->SetDotImage(kTabDot);
    }
    // Sorted again because the entry's status has changed since AddCallEntry put it in place.
    history->Sort();
}

void CCallController::SetRoundHead(zr::ComPtr<IZRDFSHeadCtrl>& head, const char* host, const std::u16string& path) {
    // Created on first use and sized once; later calls change just the picture. If creation fails
    // the pointer stays null, so the next call tries again.
    if (!head) {
        head = Shell::CreateControl<IZRDFSHeadCtrl>(Find(Wnd(), host), CZRDFSHeadCtrl::kClassName,
                                                    "RoundHead");
        if (head)
            if (ui::Element* e = head->GetUIElement()) {
                e->SetAlign("CENTER");
                e->SetSize(100, 100);
            }
    }
    if (head) head->SetPictureFile(path.c_str());
}

void CCallController::ShowCallingPanel(bool show) {
    ui::Element* w = Wnd();
    // The contact panel's parts and the calling frame are switched as opposites, so that one
    // replaces the other.
    for (const char* name : {"Setting", "PersonalInfo", "ToolBarFrame", "ContactList"}) ShowElement(w, name, !show);
    ShowElement(w, "VideoCallingFrame", show);
    if (show && Wnd()) {
        // Painted at once so that the button places logged next are those of the panel now shown.
        Wnd()->PaintNow();
        for (const char* name : {"Accept", "Reject", "Cancel"}) LogPlace(Wnd(), name);
    }
}

// ---- an outgoing call ----

void CCallController::StartVideoCall(uint64_t peer) {
    CZRListView* contacts = m_host.Contacts();
    CallHistoryItem* contact = contacts ? contacts->FindItem(peer) : nullptr;
    // Only a peer in the contact list can be called. This check comes before the camera or the
    // engine is asked for anything.
    if (!contact || !Wnd()) return;
    m_bCameraFailed = false;
    m_host.Report(0x3000003, 1);
    m_engine.OpenLocalCamera();
    // When the engine does not start the call, the model, the panel and the history are still
    // untouched, so there is nothing to undo.
    if (!m_engine.RequestVideoCall(peer)) {
        ShellProgress("video call with " + std::to_string(peer) + " not started");
        return;
    }
    ShellProgress("video call requested with " + std::to_string(peer));
    // A copy, so the steps below do not depend on a pointer into the contact list staying valid.
    const CallHistoryItem c = *contact;
    m_u64CallPeer = peer;
    // The model must know of the call before AddCallEntry below, which takes its time from
    // StartedAt.
    m_model.Invite(peer);
    // The previous call's end text may still be on the panel. Its timer is dropped here so that it
    // does not act on this call.
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_REFUSED);
    ui::Element* w = Wnd();
    SetElementText(w, "PeerCallPrompt1", u"");
    SetElementText(w, "PeerCallPrompt2", u"");
    ShowCallingPanel(true);
    SetRoundHead(m_pCallHead, "RoundHeadImage", c.headImage.Str());
    SetElementText(w, "InvitingText", Str("Inviting"));
    SetElementText(w, "NickNameText", c.nickName.Str());
    ShowElement(w, "AcceptAndReject", false);
    ShowElement(w, "Cancel", true);
    // Enabled explicitly, because OnPeerEndedCall disables it when a callee rejects.
    EnableElement(w, "Cancel", true);
    AddCallEntry(peer, c.headImage.Str(), c.nickName.Str(), c.presence, CCallModel::STATUS_OUTGOING,
                 m_model.StartedAt());
    // True selects the caller's ring, false the one for an incoming call.
    if (m_pRing) m_pRing->PlayRing(true);
    ShellProgress("ring GAudio_Call.wav");
    StartNoAnswerTimer();
}

// ---- an incoming call ----

void CCallController::OnIncomingCall(uint64_t peer) {
    m_bCameraFailed = false;
    if (!Wnd()) {
        // An incoming call may arrive with no window open, so one is opened for it. If that fails,
        // the call gets no entry, panel or ring.
        if (!m_host.OpenCallWindow() || !Wnd()) return;
    } else {
        m_host.RaiseCallWindow();
        m_engine.OpenLocalCamera();
    }
    std::u16string head, name;
    int32_t status = 10;
    PeerData(peer, head, name, status);
    // The notice tells of the call under way, if any.
    ShowBusyNotice(name);
    // A second caller gets a history entry and the notice, nothing more: the panel, the ring, the
    // timer and m_u64CallPeer stay with the first call. OfferWhileBusy supplies the entry's time,
    // as StartedAt belongs to the call under way.
    if (m_model.IsInCall()) {
        AddCallEntry(peer, head, name, status, CCallModel::STATUS_INCOMING, m_model.OfferWhileBusy(peer));
        return;
    }
    m_model.Offer(peer);
    AddCallEntry(peer, head, name, status, CCallModel::STATUS_INCOMING, m_model.StartedAt());
    ShellProgress("video call offered by " + std::to_string(peer));
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_REFUSED);
    // The buttons and the no-answer timer act on this account. It is set after the busy return
    // above, so a second caller cannot redirect Accept or Cancel.
    m_u64CallPeer = peer;
    ui::Element* w = Wnd();
    ShowCallingPanel(true);
    SetRoundHead(m_pCallHead, "RoundHeadImage", head);
    SetElementText(w, "InvitingText", Str("BeInviting"));
    SetElementText(w, "NickNameText", name);
    ShowElement(w, "AcceptAndReject", true);
    // An earlier call may have left both disabled, through OnAcceptClick or the caller's cancel.
    EnableElement(w, "Accept", true);
    EnableElement(w, "Reject", true);
    ShowElement(w, "Cancel", false);
    if (m_pRing) m_pRing->PlayRing(false);
    ShellProgress("ring GAudio_Receive.wav");
    StartNoAnswerTimer();
}

void CCallController::OnBusyCall(uint64_t peer) {
    std::u16string head, name;
    int32_t status = 10;
    PeerData(peer, head, name, status);
    // As in the busy branch of OnIncomingCall, the call under way keeps its panel, ring and peer.
    AddCallEntry(peer, head, name, status, CCallModel::STATUS_INCOMING, m_model.OfferWhileBusy(peer));
    ShowBusyNotice(name);
}

// ---- the buttons ----

void CCallController::OnAcceptClick() {
    m_host.Report(0x4000001, 1);
    // Stopped before the engine is told, so that it cannot cancel an accepted call that is still
    // connecting.
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    m_engine.AcceptVideoCall(m_u64CallPeer);
    ui::Element* w = Wnd();
    SetElementText(w, "InvitingText", Str("BeConnecting"));
    ShowElement(w, "AcceptAndReject", true);
    // The buttons stay in view but disabled while connecting, which prevents a second click. The
    // model changes later, when the engine's notification reaches OnCallConnected.
    EnableElement(w, "Accept", false);
    EnableElement(w, "Reject", false);
    StopRing();
    ShellProgress("video call accepted at " + std::to_string(CallMonotonicMs()));
}

void CCallController::OnRejectClick() {
    m_host.Report(0x4000002, 1);
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    CancelAndFinishCall();
}

void CCallController::OnCancelClick() {
    m_host.Report(0x4000000, 1);
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    CancelAndFinishCall();
}

void CCallController::OnHangupClick() {
    // No timer to stop here: OnCallConnected erased the no-answer timer before the call could be
    // hung up.
    m_host.Report(0x4000003, 1);
    CancelAndFinishCall();
}

void CCallController::CancelAndFinishCall() {
    // The engine is told first, then FinishCall settles the model and the screen. Reject, Cancel,
    // Hangup and the call-info time-out all end a call this way.
    m_engine.CancelVideoCall(m_u64CallPeer);
    FinishCall(m_u64CallPeer);
}

// ---- connected ----

void CCallController::OnCallConnected(uint64_t peer) {
    ui::Window* w = Wnd();
    // Connect is asked only when a window exists. If the model declines the peer, the screen, the
    // timers and the ring stay as they are.
    if (!w || !m_model.Connect(peer)) return;
    m_host.RaiseCallWindow();
    m_frames.ShowRemote(true);
    ShellProgress("video call connected with " + std::to_string(peer));
    ShowCallView(w, peer);
    ShowCallVolumes(w);
    // OnPeerEndedCall disables Hangup, so each connection enables it again.
    EnableElement(w, "Hangup", true);
    // Bound for this call alone; NormalLayout removes it, so handlers do not pile up from call to
    // call.
    m_callViewEvents.OnClick(w, "Hangup", [this] { OnHangupClick(); });
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_MIC_LEVEL);
    ZRTimer::SetInterval(kMicLevelMs, m_pTimers, TIMER_MIC_LEVEL);
    StopRing();
    // For an accepted incoming call this has already been erased; for an outgoing one this is
    // where the wait for an answer ends.
    ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    if (!m_bCameraOn) {
        m_engine.OpenLocalCamera();
        UpdateCameraButton();
    }
    m_frames.ArmFirstRemote();
    // Painted before the places are logged, as the call view has just been resized and rearranged.
    w->PaintNow();
    for (const char* name : {"LocalVideoRegion", "RemoteVideoRegion", "VideoControlBar", "Hangup", "FullScreen",
                             "AVLocalLabel", "AVRemoteNickName"})
        LogPlace(w, name);
}

void CCallController::ShowCallView(ui::Window* w, uint64_t peer) {
    for (const char* name : {"PersonalInfo", "ContactList", "ToolBarFrame", "VideoCallingFrame"})
        ShowElement(w, name, false);
    // Kept before the window grows, so that NormalLayout can move it back to this spot.
    m_ptSavedPos[0] = w->screenX();
    m_ptSavedPos[1] = w->screenY();
    // The call view grows about the main window where its user left it, on
    // the program's own part of the screen.
    w->ResizeAboutCentre(981, 410);
    // The right margin grows from 42 to 75 while the FullScreen button is shown; NormalLayout sets
    // it back.
    SetElementMargins(w, "Minimize", 0, 0, 75, 0);
    ShowElement(w, "FullScreen", true);
    // OnFullScreenToggle works out the next state from this check mark, so it has to start in step
    // with the window, which is not in full screen yet.
    if (auto* fs = Find<ui::CheckButton>(w, "FullScreen")) fs->SetChecked(false);
    // The local picture shrinks from 640 x 480 to 480 x 360, still 4:3. Two pictures of that width
    // take 960 of the window's 981.
    SetElementSize(w, "LocalVideoRegion", 480, 360);
    ShowElement(w, "AVLocalRoundHeadFrame", true);
    ShowElement(w, "AVLocalLabel", true);
    ShowElement(w, "RemoteVideoRegion", true);
    std::u16string head, name;
    CZRListView* history = m_host.History();
    // The entry was added when the call began. Without it the head and the name are simply empty.
    if (CallHistoryItem* it = history ? history->FindItem(peer) : nullptr) {
        head = it->headImage.Str();
        name = it->nickName.Str();
    }
    // The peer's picture stays hidden behind the closed frame until YLOMSG_MEDIA_REMOTE shows it.
    ShowElement(w, "RemoteVideoFrame", false);
    ShowElement(w, "AVClosedFrame", true);
    SetRoundHead(m_pPromptHead, "AVRoundHeadImage", head);
    ShowElement(w, "AVPromptFrame", false);
    SetElementText(w, "AVRemoteNickName", name);
    ShowElement(w, "AVRemoteNickName", true);
    SetElementText(w, "AVClosedText", u"");
    ShowElement(w, "VideoControlBar", true);
}

void CCallController::ShowCallVolumes(ui::Window* w) {
    if (auto* mic = Find<ui::ProgressBar>(w, "MicVolumn")) {
        int32_t v = 0;
        m_engine.GetVolume(0, &v);
        mic->SetRange(0, 100);
        // The bar runs in reverse: a volume of 70 gives position 30. This is a starting value,
        // which TIMER_MIC_LEVEL soon replaces with the measured level.
        mic->SetPos(100 - v);
    }
    if (auto* spk = Find<ui::Slider>(w, "SpeakerVolumn")) {
        int32_t v = 0;
        m_engine.GetVolume(1, &v);
        spk->SetRange(0, 100);
        spk->SetPos(v);
        // Attached after the starting position is set, so that showing the current volume is not
        // taken for a change by the user.
        m_callViewEvents.On(spk, ui::EVT_SLIDER_CHANGE, [this](ui::Data*) { OnSpeakerVolumeChange(); });
    }
}

// ---- the peer ended ----

void CCallController::OnPeerEndedCall(uint64_t peer) {
    if (!Wnd()) return;
    m_host.RaiseCallWindow();
    ShellProgress("video call ended by " + std::to_string(peer));
    // Both answers are taken before PeerEnded changes the model; afterwards they would no longer
    // describe the call that has just ended.
    const bool ours = peer == m_model.Peer() && m_model.IsInCall();
    const bool connected = m_model.IsConnected();
    // Another account's end (a refused busy call) leaves the call under way alone.
    m_model.PeerEnded(peer);
    if (!ours) return;
    ui::Element* w = Wnd();
    if (connected) {
        // The call view stays up with the closed prompt over the peer's picture, and
        // TIMER_CALL_CLOSED restores the contact panel later.
        ShowElement(w, "RemoteVideoFrame", false);
        ShowElement(w, "AVClosedFrame", true);
        CZRListView* history = m_host.History();
        if (CallHistoryItem* it = history ? history->FindItem(peer) : nullptr)
            SetRoundHead(m_pPromptHead, "AVRoundHeadImage", it->headImage.Str());
        ShowElement(w, "AVPromptFrame", true);
        ShowElement(w, "AVRemoteNickName", false);
        SetElementText(w, "AVClosedText", Str("Video_Closed_Target"));
        EnableElement(w, "Hangup", false);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_CALL_CLOSED);
        ZRTimer::SetTimeout(kClosedPromptMs, m_pTimers, TIMER_CALL_CLOSED);
    } else {
        // Read after PeerEnded, so the model has to keep the caller's role past the end of the
        // call. A caller is told of a rejection, a callee of a cancellation.
        if (m_model.IsCaller()) {
            SetElementText(w, "InvitingText", Str("BeReject"));
            EnableElement(w, "Cancel", false);
        } else {
            SetElementText(w, "InvitingText", Str("BeCancel"));
            EnableElement(w, "Accept", false);
            EnableElement(w, "Reject", false);
        }
        // The text stays on the calling panel for kRefusedMs. The handler leaves the panel alone
        // if a new call has started by then.
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_REFUSED);
        ZRTimer::SetTimeout(kRefusedMs, m_pTimers, TIMER_REFUSED);
        // The call is over: no answer time-out is left to end a later one.
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
    }
    StopRing();
    m_frames.ShowRemote(false);
}

// ---- this side ended ----

void CCallController::FinishCall(uint64_t peer) {
    // With no window there is no layout to restore, so only the model and the remote picture are
    // cleared.
    if (!Wnd()) {
        m_model.Drop();
        m_frames.ShowRemote(false);
        return;
    }
    m_host.RaiseCallWindow();
    ShellProgress("video call finished with " + std::to_string(peer));
    // Taken before Finished, like the connected state, which decides how much of the layout has to
    // be restored.
    const bool ours = peer == m_model.Peer();
    const bool connected = m_model.IsConnected();
    m_model.Finished(peer);
    if (ours) LayoutAfterCall(connected);
}

// ---- back to the contact panel ----

void CCallController::NormalLayout() {
    ui::Window* w = Wnd();
    if (!w) return;
    w->SetBackgroundImage("theme:background\\topground_white.hvt");
    // This also serves a call that ends in full screen, so that state is left before the size and
    // position are set.
    w->SetFullScreenFlag(false);
    w->SetSize(658, 531);
    // The position is the one ShowCallView saved, so this layout is meant for calls that reached
    // the call view.
    w->MoveTo(m_ptSavedPos[0], m_ptSavedPos[1]);
    ShowElement(w, "Setting", true);
    SetElementMargins(w, "Minimize", 0, 0, 42, 0);
    ShowElement(w, "FullScreen", false);
    for (const char* name : {"PersonalInfo", "ContactList", "ToolBarFrame"}) ShowElement(w, name, true);
    SetElementSize(w, "LocalVideoRegion", 640, 480);
    // Full screen gives both pictures a top margin and the bar a bottom one; they are cleared here
    // in case the call ended there.
    SetElementMargins(w, "LocalVideoRegion", 0, 0, 0, 0);
    ShowElement(w, "AVLocalRoundHeadFrame", false);
    ShowElement(w, "AVLocalLabel", false);
    SetElementSize(w, "RemoteVideoRegion", 480, 360);
    SetElementMargins(w, "RemoteVideoRegion", 0, 0, 0, 0);
    ShowElement(w, "RemoteVideoRegion", false);
    ShowElement(w, "RemoteVideoFrame", false);
    SetElementMargins(w, "VideoControlBar", 0, 0, 0, 0);
    ShowElement(w, "VideoControlBar", false);
    SetElementSize(w, "VideoControlBar", 963, 54);
    // Drops the Hangup and slider handlers that OnCallConnected and ShowCallVolumes add again for
    // the next call.
    m_callViewEvents.RemoveAll();
    SetElementMargins(w, "Hangup", 0, 0, 13, 0);
    w->SetCursor("arrow");
    for (uint32_t id : {TIMER_MIC_LEVEL, TIMER_HIDE_BAR, TIMER_CURSOR}) ZRTimer::EraseTimerCallback(m_pTimers, id);
}

void CCallController::LayoutAfterCall(bool connected) {
    // A connected call had resized and rearranged the window, so everything is put back. An
    // unanswered one had only swapped the panels, and the window stays where it is.
    if (connected) {
        NormalLayout();
        if (Wnd()) Wnd()->BringToFront();
    } else {
        ShowCallingPanel(false);
        StopRing();
    }
    m_frames.ShowRemote(false);
}

void CCallController::ShowNormalLayout() {
    // Read before Drop, which ends the call in the model.
    const bool connected = m_model.IsConnected();
    m_model.Drop();
    LayoutAfterCall(connected);
}

void CCallController::ShowPostCallLayout() {
    if (!Wnd()) return;
    m_host.RaiseCallWindow();
    // Asked only when the camera is on, so that a camera switched off during the call stays off.
    if (m_bCameraOn) m_engine.OpenLocalCamera();
    NormalLayout();
}

// ---- the call notifications ----

void CCallController::DispatchCallMessage(const tagYloMessage& m) {
    // The frames never come here: the call runs on the UI thread alone.
    IM_THREAD_ONLY(kUi);
    switch (m.dwId) {
    case YLOMSG_CALL_INCOMING:
        OnIncomingCall(m.u64Value);
        return;
    case YLOMSG_CALL_CONNECTED:
        OnCallConnected(m.u64Value);
        return;
    case YLOMSG_CALL_PEER_CANCEL:
        OnPeerEndedCall(m.u64Value);
        return;
    case YLOMSG_CALL_CLOSED:
        // A closed connection matters only during a call; otherwise no message is shown. The
        // layout is restored first, so the contact panel stands behind the prompt.
        if (m_model.IsInCall()) {
            ShellProgress("video call closed by the connection");
            ShowNormalLayout();
            MessageBoxKey(Wnd(), "Video_Closed_TargetOrErr", "MsgBox_Tip", MB_ICONINFORMATION);
        }
        return;
    case YLOMSG_CALL_CANCEL_TIMEOUT:
        ShowNormalLayout();
        return;
    case YLOMSG_CALL_BUSY_REFUSED:
        OnBusyCall(m.u64Value);
        return;
    case YLOMSG_CALL_INFO_TIMEOUT:
        // A time-out that arrives after the call's end, or for another account, must not end the
        // current call.
        if (!m_model.IsInCall() || m.u64Value != m_model.Peer()) return;
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_NO_ANSWER);
        CancelAndFinishCall();
        return;
    case YLOMSG_MEDIA_LOCAL:
        // The local picture has arrived, so the pending open and switch failures and their waiting
        // dots no longer apply.
        for (uint32_t id : {TIMER_OPEN_FAILED, TIMER_SWITCH_FAILED, TIMER_OPEN_DOTS, TIMER_SWITCH_DOTS})
            ZRTimer::EraseTimerCallback(m_pTimers, id);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_SHOW_LOCAL);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_CAMERA_OPENED);
        // Both timers were erased just above, so a repeated notification starts the one-second
        // wait again instead of adding to it. OnTimer passes them on to OnCameraTimer.
        ZRTimer::SetTimeout(1000, m_pTimers, TIMER_SHOW_LOCAL);
        ZRTimer::SetTimeout(1000, m_pTimers, TIMER_CAMERA_OPENED);
        return;
    case YLOMSG_MEDIA_REMOTE:
        // A late notification after the call's end would otherwise bring the peer's picture back
        // over the closed prompt.
        if (!m_model.IsConnected()) return;
        // The peer's name stays on the picture.
        ShowElement(Wnd(), "RemoteVideoFrame", true);
        ShowElement(Wnd(), "AVPromptFrame", false);
        return;
    default:
        return;
    }
}

// ---- full screen ----

void CCallController::OnFullScreenToggle() {
    if (!m_model.IsConnected() || !Wnd()) return;
    auto* fs = Find<ui::CheckButton>(Wnd(), "FullScreen");
    // A double click or key carries no nFace, so the data the button would send is built here:
    // unchecked gives nFace 1 (enter), checked gives 0 (leave). The check mark is moved too, to
    // keep the button in step.
    const int c = fs && fs->checked() ? 1 : 0;
    ui::Ref<ui::Data> d = ui::Data::Create();
    d->SetI32("nFace", 1 - c);
    if (fs) fs->SetChecked(1 - c == 1);
    ToggleFullScreen(d.get());
}

bool CCallController::OnFullScreenKey(uint32_t key) {
    ui::Window* w = Wnd();
    if (!m_model.IsConnected() || !w) return false;
    // F11 switches it either way; Esc only leaves it.
    if (key == ui::KEY_F11 || (key == ui::KEY_ESCAPE && w->fullScreenFlag())) {
        OnFullScreenToggle();
        return true;
    }
    // The key is reported as unused, as with Esc outside full screen.
    return false;
}

void CCallController::ToggleFullScreen(ui::Data* data) {
    ui::Window* w = Wnd();
    if (!w || !data) return;
    // Data without nFace gives -1, which matches neither branch, so nothing changes.
    const int32_t face = data->Int("nFace", -1);
    if (face == 1) {
        m_host.Report(0x92000001, 1);
        // Taken before the window takes the whole screen, so that leaving can put the call view
        // back about the same centre.
        m_ptCallCentre[0] = w->screenCentreX();
        m_ptCallCentre[1] = w->screenCentreY();
        w->SetBackgroundImage("theme:background\\topground_white2.hvt");
        // The window manager's full-screen state: the whole screen, over the panels.
        w->SetFullScreenFlag(true);
        // Read after the switch, so it is the full-screen width that the control bar then spans.
        const int W = w->width();
        w->BringToFront();
        ui::Element* client = Find(w, "ClientRegion");
        if (client) {
            // The client area's rectangle is read next, so the new size has to be laid out first.
            w->PaintNow();
            const int cw = client->rect().w(), ch = client->rect().h();
            // Each picture gets half the width less 2, at 4:3. A client area of 1920 x 1040 gives
            // half 960 and vh (2880 - 6) / 4 = 718, so the pictures are 958 x 718. The 322 left
            // over splits into 161 above and 161 below; an odd pixel goes to the bottom.
            const int half = cw / 2, vh = (3 * half - 6) / 4;
            const int free = ch - vh, top = free / 2, bottom = free - top;
            for (const char* name : {"LocalVideoRegion", "RemoteVideoRegion"}) {
                SetElementSize(w, name, half - 2, vh);
                SetElementMargins(w, name, 0, top, 0, 0);
            }
            SetElementMargins(w, "VideoControlBar", 0, 0, 0, bottom);
        }
        ShowElement(w, "VideoControlBar", true);
        SetElementSize(w, "VideoControlBar", W, 54);
        SetElementMargins(w, "Hangup", 0, 0, 30, 0);
        ZRTimer::SetTimeout(kHideBarMs, m_pTimers, TIMER_HIDE_BAR);
        ZRTimer::SetInterval(kCursorCheckMs, m_pTimers, TIMER_CURSOR);
        // The comparison starts from the present position, so movement from before full screen
        // does not count at the first tick.
        m_ptCursor[0] = m_ptMouse[0];
        m_ptCursor[1] = m_ptMouse[1];
        ShellProgress("full screen on");
    } else if (face == 0) {
        m_host.Report(0x92000002, 1);
        w->SetBackgroundImage("theme:background\\topground_white.hvt");
        // Full screen is left before the resize below, which would otherwise act on a window that
        // still fills the screen.
        w->SetFullScreenFlag(false);
        // Back where the call view stood before full screen.
        w->ResizeAbout(981, 410, m_ptCallCentre[0], m_ptCallCentre[1]);
        w->BringToFront();
        for (const char* name : {"LocalVideoRegion", "RemoteVideoRegion"}) {
            SetElementSize(w, name, 480, 360);
            SetElementMargins(w, name, 0, 0, 0, 0);
        }
        SetElementMargins(w, "VideoControlBar", 0, 0, 0, 0);
        ShowElement(w, "VideoControlBar", true);
        SetElementSize(w, "VideoControlBar", 963, 54);
        SetElementMargins(w, "Hangup", 0, 0, 13, 0);
        // TIMER_HIDE_BAR may have hidden the cursor, so it is shown again here.
        w->SetCursor("arrow");
        // If left running, this would hide the bar and the cursor in the ordinary call view.
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_HIDE_BAR);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_CURSOR);
        ShellProgress("full screen off");
    }
}

// ---- volumes ----

void CCallController::OnSpeakerVolumeChange() {
    auto* spk = Find<ui::Slider>(Wnd(), "SpeakerVolumn");
    if (!spk) return;
    const int p = spk->pos();
    spk->SetPos(p);
    // Index 1 is the one ShowCallVolumes reads for this slider, with the same range of 0 to 100.
    m_engine.SetVolume(1, p);
}

// ---- timers ----

bool CCallController::OnTimer(uint32_t id) {
    ui::Window* w = Wnd();
    switch (id) {
    case TIMER_MIC_LEVEL:
        if (auto* mic = Find<ui::ProgressBar>(w, "MicVolumn")) {
                int32_t level = 0;
                m_engine.GetMicLevel(0, &level);
                // Reversed as in ShowCallVolumes: a level of 0 puts the bar at 100.
                mic->SetPos(100 - level);
            }
        return true;
    case TIMER_CALL_CLOSED:
        // The one-shot timers handled here erase their own id when they fire; the microphone and
        // cursor timers go on until a layout change stops them.
        ZRTimer::EraseTimerCallback(m_pTimers, id);
        ZRTimer::EraseTimerCallback(m_pTimers, TIMER_MIC_LEVEL);
        ShowPostCallLayout();
        return true;
    case TIMER_NO_ANSWER:
        ZRTimer::EraseTimerCallback(m_pTimers, id);
        m_engine.CancelVideoCall(m_u64CallPeer);
        // Told before FinishCall, so that the model can end the call as unanswered, not as one
        // this side hung up. FinishCall restores the panel only if the model still names this
        // peer.
        m_model.GiveUpUnanswered();
        FinishCall(m_u64CallPeer);
        return true;
    case TIMER_REFUSED:
        ZRTimer::EraseTimerCallback(m_pTimers, id);
        // A call started meanwhile keeps its panel.
        if (!m_model.IsInCall()) ShowCallingPanel(false);
        return true;
    case TIMER_HIDE_BAR:
        ZRTimer::EraseTimerCallback(m_pTimers, id);
        ShowElement(w, "VideoControlBar", false);
        if (w) w->SetCursor("none");
        return true;
    case TIMER_CURSOR: {
        const int x = m_ptMouse[0], y = m_ptMouse[1];
        // Any difference from the last sample counts as movement: the countdown starts again, and
        // a hidden bar and cursor come back within one interval.
        if (x != m_ptCursor[0] || y != m_ptCursor[1]) {
            m_ptCursor[0] = x;
            m_ptCursor[1] = y;
            ZRTimer::EraseTimerCallback(m_pTimers, TIMER_HIDE_BAR);
            ZRTimer::SetTimeout(kHideBarMs, m_pTimers, TIMER_HIDE_BAR);
            ShowElement(w, "VideoControlBar", true);
            if (w) w->SetCursor("arrow");
        }
        return true;
    }
    default:
        // Ids not handled above belong to the camera, and its handler decides the result.
        return OnCameraTimer(id);
    }
}
