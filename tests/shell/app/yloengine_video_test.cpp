// The facade's video-call signalling and media engine on a recording proxy
// and a recording media engine: the proxy's callbacks are made as the long
// connection makes them (posted to the UI queue, which Deliver runs), and
// every request the facade hands on is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/app.h"
#include "shell/app/YloEngine.h"
#include "yloengine_testing.h"

namespace {

using facadetest::FakeMedia;
using facadetest::FakeProxy;
using facadetest::Handle;

constexpr uint64_t kOwn = 10001, kPeer = 10002, kOther = 10003;

// The reference counts are constants because the sink is a fixture member, and no Release may end
// its life.
class RecordingSink final : public IYloEngineCallBack {
public:
    std::mutex mu;
    std::vector<tagYloMessage> seen;
    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnYloMessage(uint64_t own, uint32_t id, uint64_t value, uint32_t param, uint32_t extra) override {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({own, id, value, param, extra});
        return S_OK;
    }
    // Ids in order of arrival, repeats included. Comparing with a one-item list therefore also
    // proves that nothing else was reported.
    std::vector<uint32_t> Ids() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<uint32_t> out;
        for (const tagYloMessage& m : seen) out.push_back(m.dwId);
        return out;
    }
};

// Runs a facade against the two fakes and a recording sink. Calls to the On... methods go through
// the UI queue and need Deliver, while the Handle... methods are called directly and act at once.
class FacadeVideo : public ::testing::Test {
protected:
    void SetUp() override {
        // This thread is the UI thread: it runs the facade's posted packages.
        ui::Init({false});
        // Returns a reference that TearDown gives back with Release.
        facade = CZRYloEngine::CreateInstance();
        facade->SetProxyForTest(&proxy);
        facade->SetMediaEngineForTest(&media);
        facade->SetSinkForTest(&sink);
        facade->SetOwnUinForTest(kOwn);
        // The tests below find these again as camera 1, audio input 2 and audio output 3.
        facade->SetCallOptions(1, 2, 3);
    }
    void TearDown() override {
        // The sink and media engine are detached first, while the facade still exists to let go of
        // them. The UI queue is shut down last, after the facade is released.
        facade->SetSinkForTest(nullptr);
        facade->SetMediaEngineForTest(nullptr);
        facade->Release();
        ui::Shutdown();
    }
    // Runs what the facade's callbacks posted to the UI thread.
    void Deliver() { ui::Pump(); }
    // The proxy offers a call.
    void BeRequested(uint32_t sid, uint64_t peer) {
        // Only posts to the queue. Delivering here means the offer has been handled by the time
        // the helper returns.
        facade->OnBeRequested(sid, 2, peer);
        Deliver();
    }
    // An outgoing call up to the invitation.
    void Invite(Handle& h) {
        // An ASSERT inside a helper leaves just the helper, not the test, so a failure here is
        // followed by failures in the caller.
        ASSERT_EQ(facade->RequestVideoCall(kPeer), 1);
        ASSERT_TRUE(facade->HandleCreated(&h, h.GetSessionID()));
        ASSERT_EQ(facade->GetVideoState(), MVS_Requested);
    }
    // An incoming call up to the ring.
    void Ring(Handle& h, uint64_t peer = kPeer) {
        BeRequested(h.GetSessionID(), peer);
        // Must be set before HandleCreated, where the session's own peer is compared with the one
        // that was offered.
        proxy.peers[&h] = peer;
        ASSERT_TRUE(facade->HandleCreated(&h, h.GetSessionID()));
    }

    // The fakes are members so that they outlive the facade, which TearDown releases before they
    // are destroyed.
    FakeProxy proxy;
    FakeMedia media;
    RecordingSink sink;
    CZRYloEngine* facade = nullptr;
};

TEST_F(FacadeVideo, AnOutgoingCallIsInvitedAcceptedAndConnectedWithTheMediaSetUp) {
    Handle h(77);
    Invite(h);
    // The session id is 0 because an outgoing call has none yet; 77 arrives with HandleCreated.
    EXPECT_EQ(proxy.Count("create 10001 0"), 1u);
    ASSERT_EQ(proxy.requests.size(), 1u);
    const tagMiniRequestInfo& r = proxy.requests[0];
    EXPECT_EQ(r.ullPeerUin, kPeer);
    EXPECT_EQ(r.wSessionType, 2);
    EXPECT_EQ(CZRStringW(r.strClientTag.pStr, r.strClientTag.dwLen).Str(), u"Camvale");
    EXPECT_EQ(r.capBlob.GetLength(), 4u);
    EXPECT_EQ(facade->GetCurrentSessionId(), 77u);

    EXPECT_TRUE(facade->HandleSessionEvent(&h, EVT_BEACCEPTED, 0));
    EXPECT_EQ(facade->GetVideoState(), MVS_Negotiated);
    // Acceptance is the moment the peer's context is fetched, once, before the connection is up.
    EXPECT_EQ(proxy.Count("context 77"), 1u);
    EXPECT_TRUE(facade->HandleSessionEvent(&h, EVT_CONNECTED, 0));
    EXPECT_EQ(facade->GetVideoState(), MVS_Connected);
    // Channels 3, 2, 1, 0, then the started event of the own picture.
    std::vector<std::string> setup;
    for (const std::string& o : media.Ops())
        if (o.rfind("setup", 0) == 0 || o.rfind("state 1", 0) == 0) setup.push_back(o);
    // The media engine is set up on the connected event. Channel 0 gets no record, hence "none".
    EXPECT_EQ(setup, (std::vector<std::string>{"setup 3", "setup 2", "setup 1", "setup 0 none", "state 1,1,1",
                                               "state 1,1,0"}));
    // The microphone captures, the speaker plays; the camera and size of the options.
    ASSERT_EQ(media.audio.size(), 2u);
    // Channel 3 is set up first, so this is its record; it carries both device numbers.
    EXPECT_EQ(media.audio[0].input, 2);
    EXPECT_EQ(media.audio[0].output, 3);
    ASSERT_EQ(media.video.size(), 1u);
    EXPECT_EQ(media.video[0].camera, 1);
    EXPECT_EQ(media.video[0].width, 480);
    EXPECT_EQ(media.video[0].height, 360);
    // A single id: neither the invitation nor its acceptance is reported to the window.
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_CALL_CONNECTED}));
    EXPECT_EQ(sink.seen[0].u64Value, kPeer);
    EXPECT_EQ(sink.seen[0].dwParam, 77u);

    // Hung up: reason 4, the streams stop; the peer's confirmation ends the call.
    facade->CancelVideoCall(kPeer);
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(proxy.cancels[0].dwReason, 4u);
    // Cancelling only asks. The session stays listed until this event, which removes it and
    // destroys the connection.
    EXPECT_TRUE(facade->HandleSessionEvent(&h, EVT_CANCELLED, 0));
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
    EXPECT_TRUE(facade->GetSessions().empty());
    EXPECT_EQ(proxy.Count("destroy 77"), 1u);
    // The count remains after the session list is empty.
    EXPECT_EQ(facade->GetCallCount(), 1u);
}

TEST_F(FacadeVideo, AnIncomingCallRingsAndIsAnsweredOnlyByTheUser) {
    Handle h(55);
    Ring(h);
    // An incoming call connects with the offered id 55, where an outgoing one passes 0.
    EXPECT_EQ(proxy.Count("create 10001 55"), 1u);
    EXPECT_EQ(facade->GetVideoState(), MVS_Accepting);
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_CALL_INCOMING}));
    EXPECT_TRUE(proxy.accepts.empty());
    // An answer naming a peer other than the caller returns 0 and leaves the ringing call as it
    // is, so the next line can still accept it.
    EXPECT_EQ(facade->AcceptVideoCall(kOther), 0);  // not that peer's call
    EXPECT_EQ(facade->AcceptVideoCall(kPeer), 1);
    ASSERT_EQ(proxy.accepts.size(), 1u);
    EXPECT_EQ(facade->GetVideoState(), MVS_Negotiated);
    EXPECT_EQ(facade->GetCurrentHandle(), &h);
    // The first answer moved the state from accepting to negotiated, and there is no ringing call
    // left to accept.
    EXPECT_EQ(facade->AcceptVideoCall(kPeer), 0);  // once only
}

// With no sink nobody can be told of the call or answer it, so it must not stay ringing. It is
// refused with reason 0 and the state returns to none.
TEST_F(FacadeVideo, WithoutAWindowAnIncomingCallIsRefusedNotAnswered) {
    facade->SetSinkForTest(nullptr);
    Handle h(55);
    Ring(h);
    EXPECT_TRUE(proxy.accepts.empty());
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(proxy.cancels[0].dwReason, 0u);
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
}

// The offer names 10002 but the connection itself reports 10003. The mismatch is treated as a
// refusal, and no ring reaches the sink.
TEST_F(FacadeVideo, AConnectionNamingAnotherPeerIsRefused) {
    Handle h(55);
    BeRequested(55, kPeer);
    proxy.peers[&h] = kOther;  // the session's own peer is someone else
    facade->HandleCreated(&h, 55);
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_CALL_BUSY_REFUSED}));
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
}

// The second offer arrives while the own request still waits for its connection, so the facade has
// to tell by session id which connection belongs to which call.
TEST_F(FacadeVideo, ASecondCallWhileRequestingIsRefusedAndTheOwnCallGoesOn) {
    ASSERT_EQ(facade->RequestVideoCall(kPeer), 1);
    Handle busy(66), own(77);
    BeRequested(66, kOther);
    // Busy from the moment the second offer is taken in until that refused session has ended, as
    // checked further down.
    EXPECT_TRUE(facade->IsVideoBusy());
    facade->HandleCreated(&busy, 66);
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(proxy.cancels[0].dwReason, 0u);
    // The refusal goes to the second caller, 10003, and not to the peer being called.
    EXPECT_EQ(proxy.cancels[0].ullPeerUin, kOther);
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_CALL_BUSY_REFUSED}));
    // The own connection still sends its invitation.
    facade->HandleCreated(&own, 77);
    // Exactly one request: creating connection 66 must not have sent the invitation meant for 77.
    EXPECT_EQ(proxy.requests.size(), 1u);
    EXPECT_EQ(facade->GetVideoState(), MVS_Requested);
    EXPECT_EQ(facade->GetCurrentHandle(), &own);
    // The refused session's end and information time-out leave the call alone.
    EXPECT_TRUE(facade->HandleSessionEvent(&busy, EVT_INFO_TIMEOUT, 0));
    EXPECT_TRUE(facade->HandleSessionEvent(&busy, EVT_BECANCELLED, 0));
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_CALL_BUSY_REFUSED}));
    EXPECT_EQ(facade->GetVideoState(), MVS_Requested);
    EXPECT_EQ(facade->GetCurrentHandle(), &own);
    // The refused session's end clears the busy state, and the one session left is the own call.
    EXPECT_FALSE(facade->IsVideoBusy());
    EXPECT_EQ(facade->GetSessions().size(), 1u);
}

TEST_F(FacadeVideo, ARefusedRequestLeavesNoEntryBehind) {
    proxy.createOk = false;
    // The entry for the call must be taken back when the proxy refuses, or the state would block
    // later requests.
    EXPECT_EQ(facade->RequestVideoCall(kPeer), 0);
    EXPECT_TRUE(facade->GetSessions().empty());
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
    proxy.createOk = true;
    // A connection that could not be made ends the request the same way.
    ASSERT_EQ(facade->RequestVideoCall(kPeer), 1);
    // A null handle with id 0 reports that the connection failed. There is no session id to match,
    // yet the pending request must still be found and removed.
    EXPECT_FALSE(facade->HandleCreated(nullptr, 0));
    EXPECT_TRUE(facade->GetSessions().empty());
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
    // A new request succeeds, which shows that neither failure left the facade in a call.
    EXPECT_EQ(facade->RequestVideoCall(kPeer), 1);
}

TEST_F(FacadeVideo, CallingBackACallerRefusesTheRingingCall) {
    Handle h(55);
    Ring(h);
    // Returns 0 because no call is started: the ringing one is refused and the user has to call
    // again.
    EXPECT_EQ(facade->RequestVideoCall(kPeer), 0);
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(proxy.cancels[0].dwReason, 0u);
    // The ringing connection was logged as "create 10001 55", which this prefix does not match, so
    // zero means no outgoing connection was tried.
    EXPECT_EQ(proxy.Count("create 10001 0"), 0u);
}

TEST_F(FacadeVideo, CancelAllSendsOneCancelPerSessionWithTheStatesReason) {
    Handle own(77), b1(66), b2(67);
    Invite(own);
    BeRequested(66, kOther);
    facade->HandleCreated(&b1, 66);
    BeRequested(67, 10004);
    facade->HandleCreated(&b2, 67);
    // Drops the two refusals already sent, so what follows counts only the cancel of all calls.
    proxy.cancels.clear();
    // Refused sessions are cancelled already; the own one gets reason 3 (not connected).
    facade->CancelVideoCall(0);
    // Peer 0 stands for all sessions. The two refused ones are skipped, as a second cancel for
    // them would be a duplicate.
    ASSERT_EQ(proxy.cancels.size(), 1u);
    EXPECT_EQ(proxy.cancels[0].pSession, &own);
    // The reason follows the state: 3 while the invitation is pending, against 4 for the connected
    // call in the first test.
    EXPECT_EQ(proxy.cancels[0].dwReason, 3u);
    for (const tagVideoSession& s : facade->GetSessions()) {
        if (s.pHandle == &own) {
            EXPECT_TRUE(s.bCancelled);
        }
    }
}

// The connected event can cross a cancel on its way. It is then turned down with false, no channel
// is set up and the window hears nothing, while the state waits for the cancel to be confirmed.
TEST_F(FacadeVideo, ConnectedAfterACancelSendsNothing) {
    Handle h(77);
    Invite(h);
    facade->HandleSessionEvent(&h, EVT_BEACCEPTED, 0);
    facade->CancelVideoCall(kPeer);
    EXPECT_FALSE(facade->HandleSessionEvent(&h, EVT_CONNECTED, 0));
    EXPECT_EQ(facade->GetVideoState(), MVS_Negotiated);
    // rfind returns 0 for a line that begins with "setup", so each line must give something else.
    for (const std::string& o : media.Ops()) EXPECT_NE(o.rfind("setup", 0), 0u) << o;
    EXPECT_TRUE(sink.Ids().empty());
}

TEST_F(FacadeVideo, PacketsGoOutOnChannel21OnlyWithACurrentCall) {
    uint8_t bytes[10] = {};
    // A packet event carries the buffer's address in its 64-bit value and the length in its
    // parameter.
    const uint64_t data = reinterpret_cast<uintptr_t>(bytes);
    EXPECT_EQ(facade->OnVelmoEvent(1, velmo::kEventPacket, data, 10), S_FALSE);
    // The address is checked before the call: there is still no current call here, yet a null
    // buffer gives E_FAIL and not S_FALSE.
    EXPECT_EQ(facade->OnVelmoEvent(1, velmo::kEventPacket, 0, 10), E_FAIL);
    EXPECT_EQ(proxy.sends.load(), 0);
    Handle h(77);
    // An invitation is enough for packets to go out; the call need not be connected.
    Invite(h);
    // The low 24 bits are the count.
    EXPECT_EQ(facade->OnVelmoEvent(1, velmo::kEventPacket, data, 0x7000000 | 10), S_OK);
    // 0x7000000 | 10 masked to its low 24 bits is 10, so ten bytes are sent and the upper bits are
    // dropped.
    EXPECT_EQ(proxy.Count("data 77 21 10"), 1u);
    proxy.sendOk = false;
    // A send the proxy refuses is reported as S_FALSE, the same as having no call.
    EXPECT_EQ(facade->OnVelmoEvent(1, velmo::kEventPacket, data, 10), S_FALSE);
}

TEST_F(FacadeVideo, MediaEventsBecomeNotifications) {
    // Stream 1 is the local picture and stream 0 the remote one; the same event type maps to a
    // different id for each.
    struct Case {
        int32_t stream, type;
        uint32_t id;
    } cases[] = {
        {1, velmo::kEventStreamStarted, YLOMSG_MEDIA_LOCAL},   {0, velmo::kEventStreamStarted, YLOMSG_MEDIA_REMOTE},
        {1, velmo::kEventFrameFormat, YLOMSG_FRAME_FORMAT_LOCAL}, {0, velmo::kEventFrameFormat, YLOMSG_FRAME_FORMAT_REMOTE},
        {1, velmo::kEventFrame, YLOMSG_FRAME_LOCAL},            {0, velmo::kEventFrame, YLOMSG_FRAME_REMOTE},
    };
    for (const Case& c : cases) {
        sink.seen.clear();
        EXPECT_EQ(facade->OnVelmoEvent(c.stream, c.type, 1234, 56), S_OK);
        // The event is posted, so the sink sees it only after this.
        Deliver();
        ASSERT_EQ(sink.Ids(), std::vector<uint32_t>{c.id}) << c.type;
        EXPECT_EQ(sink.seen[0].u64Value, 1234u);
        EXPECT_EQ(sink.seen[0].dwParam, 56u);
    }
    sink.seen.clear();
    // An unknown event type is accepted with S_OK but produces no notification.
    EXPECT_EQ(facade->OnVelmoEvent(1, 0x2222, 0, 0), S_OK);
    Deliver();
    EXPECT_TRUE(sink.Ids().empty());
}

TEST_F(FacadeVideo, EndingEventsReportOnlyForTheCurrentCall) {
    // Different events may share an id: closed, cancelled by the peer and server notice 5 all
    // report a peer cancel, while event 10 reports closed.
    struct Case {
        uint32_t event, id;
    } cases[] = {{EVT_REQUEST_TIMEOUT, YLOMSG_CALL_REQUEST_TIMEOUT}, {EVT_CANCELLED, YLOMSG_CALL_CANCEL_CONFIRMED},
                 {EVT_CANCEL_TIMEOUT, YLOMSG_CALL_CANCEL_TIMEOUT},  {EVT_BECANCELLED, YLOMSG_CALL_PEER_CANCEL},
                 {EVT_CLOSED, YLOMSG_CALL_PEER_CANCEL},             {10, YLOMSG_CALL_CLOSED},
                 {EVT_SERVER_NOTICE5, YLOMSG_CALL_PEER_CANCEL}};
    for (const Case& c : cases) {
        sink.seen.clear();
        Handle h(77);
        // The same facade serves each round, so a round that left a session or state behind would
        // make the next invitation fail.
        Invite(h);
        EXPECT_TRUE(facade->HandleSessionEvent(&h, c.event, 0));
        EXPECT_EQ(sink.Ids(), std::vector<uint32_t>{c.id}) << c.event;
        EXPECT_EQ(facade->GetVideoState(), MVS_None) << c.event;
        EXPECT_TRUE(facade->GetSessions().empty()) << c.event;
    }
    // An unknown event without a handle is not handled.
    EXPECT_FALSE(facade->HandleSessionEvent(nullptr, 99, 0));
}

// A call's handshakes do not pass through the facade: the engine's bridge
// carries them (tests/engine/peer/mlcbridge_test.cpp), so a system message
// of sub-type 193 that still reaches the facade goes nowhere.
TEST_F(FacadeVideo, HandshakesPassItByAndPeerNoticesAreReported) {
    tag_st_sysmsg msg;
    uint8_t body[3] = {1, 2, 3};
    SetStBuf(msg.bufPayload, body, 3);
    msg.dwFromUin = 10002;
    facade->OnSysMsg(193, &msg);
    Deliver();
    EXPECT_TRUE(proxy.cmdSenders.empty());
    // Items {type, length (big-endian), bytes}: type 1 is the notice.
    const uint8_t items[] = {2, 0, 1, 9, 1, 0, 0};
    // The first item is type 2, length 1 and one byte, so 3 + 1 = 4 bytes are skipped. The second,
    // type 1 with length 0, begins at offset 4 and is reported.
    EXPECT_FALSE(facade->HandleRecvMsgData(items, sizeof items));
    EXPECT_EQ(sink.Ids(), (std::vector<uint32_t>{YLOMSG_PEER_NOTICE}));
    const uint8_t shortItem[] = {1, 0, 5, 1};
    // The item claims five bytes but one follows. The truncated message gives true, the opposite
    // of the well-formed one.
    EXPECT_TRUE(facade->HandleRecvMsgData(shortItem, sizeof shortItem));
}

// Callbacks of a facade that is released before the UI thread runs them are
// dropped: no request reaches the proxy, no id the sink.
TEST_F(FacadeVideo, CallbacksArrivingAfterTheFacadeIsGoneAreDropped) {
    CZRYloEngine* gone = CZRYloEngine::CreateInstance();
    gone->SetProxyForTest(&proxy);
    gone->SetSinkForTest(&sink);
    Handle h(88);
    // This and the next calls queue their work while the facade is alive; nothing has run yet.
    gone->OnBeRequested(88, 2, kPeer);
    gone->OnCreateMiniLongCnn(&h, 88);
    gone->OnSessionEvent(&h, EVT_INFO_TIMEOUT, 0);
    const uint8_t notice[] = {1, 0, 0};
    gone->OnRecvMsgData(&h, 0, notice, sizeof notice);
    gone->OnVelmoEvent(velmo::kStreamLocalVideo, velmo::kEventStreamStarted, 1, 2);
    gone->SetProxyForTest(nullptr);
    // Cleared after the proxy is detached and before the release, so any line found later can only
    // come from the queued work.
    proxy.ops.clear();
    // Released before Deliver on purpose: the queued packages then run with their facade gone.
    gone->Release();
    Deliver();
    EXPECT_TRUE(proxy.ops.empty());
    EXPECT_TRUE(sink.Ids().empty());
}

TEST_F(FacadeVideo, TheCameraOpensWithTheOptionsAndAFailureIsPassedBack) {
    EXPECT_EQ(facade->OpenLocalCamera(), S_OK);
    auto ops = media.Ops();
    // Only the last four lines are compared, because SetUp has already logged some of its own.
    std::vector<std::string> tail(ops.end() - 4, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"open 1 480x360", "state 1,1,1", "state 4,1,1", "state 4,0,1"}));
    media.openResult = velmo::kCaptureOpenFailed;
    // Taken just before the failing open, whose own "open" line is the one that may be added.
    const size_t before = media.Ops().size();
    EXPECT_EQ(facade->OpenLocalCamera(), velmo::kCaptureOpenFailed);
    EXPECT_EQ(media.Ops().size(), before + 1);  // no stream switched on
    EXPECT_EQ(facade->CloseLocalCamera(), S_OK);
    ops = media.Ops();
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"close", "state 4,1,0", "state 4,0,0"}));
    // Pass-throughs check their arguments.
    EXPECT_EQ(facade->GetMicLevel(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(facade->SetVideoWindow(0, 0), E_INVALIDARG);
    velmo::VelmoCallStats small;
    // The caller states the structure's size, and 20 is too small to be filled.
    small.size = 20;
    EXPECT_EQ(facade->QueryCallStats(&small), E_INVALIDARG);
}

TEST_F(FacadeVideo, AReleasedMediaEngineIsNeverUsedAgain) {
    Handle h(77);
    Invite(h);
    const uint8_t pkt[4] = {1, 2, 3, 4};
    EXPECT_TRUE(facade->HandleRecvData(&h, pkt, 4));
    EXPECT_EQ(media.feeds.load(), 1);
    facade->SetMediaEngineForTest(nullptr);
    // Its callback is gone and its reference given back.
    EXPECT_EQ(media.callback, nullptr);
    // Back to the test's own reference, so the facade holds none.
    EXPECT_EQ(media.refs.load(), 1u);
    EXPECT_FALSE(facade->HandleRecvData(&h, pkt, 4));
    EXPECT_EQ(facade->OpenLocalCamera(), S_FALSE);
    EXPECT_EQ(media.feeds.load(), 1);
    // Nothing was logged after the callback was removed. Packets are not logged, so the feed count
    // above covers those.
    EXPECT_EQ(media.Ops().back(), "callback null");
}

}  // namespace
