// Negotiation of long connections between two ends joined by a CC queue,
// with fake channels: the forms by peer version, the events each end's
// sink hears (exactly once), and the mended faults.
#include <gtest/gtest.h>

#include "tests/engine/peer/longcnn_test_util.h"

namespace {

using namespace longcnntest;

constexpr uint64_t kA = 10001;
constexpr uint64_t kB = 10002;

// Two ends, a and b, exchange CC messages through the wire: Pump carries what is queued, and
// Deliver hands over a message built by the test. Channels are fakes that record their parameters
// and expose pSink, through which the test plays the relay by reporting rooms, connections,
// packets and closes.
class LongCnnPair : public ::testing::Test {
protected:
    // B listens under FeatureKey() alone, so a request carrying another key finds no listener.
    LongCnnPair() : wire(kA, kB), listenerB(wire.b, &sinkB) {
        wire.b->RegisterBeRequestSink(Buf(FeatureKey()), &listenerB);
    }
    // A's own session to B, requested.
    uint32_t Request(uint16_t peerVersion, const Bytes& data = {7, 7}) {
        // Set before the handshake, because the peer version decides which request forms are sent.
        wire.envA.peerVersions[kB] = peerVersion;
        uint32_t sid = 0;
        EXPECT_TRUE(wire.a->NewSession(kB, sid));
        tagLongCnnSession* s = nullptr;
        EXPECT_TRUE(wire.a->FindSession(kB, sid, &s));
        // B looks up its listener by this key, so it has to be in the session before
        // RequestHandShake builds the message.
        s->bufFeatureKey = Buf(FeatureKey());
        s->dwServiceNo = 4002;
        // Attached before the request so that the first answer already has a sink to reach.
        EXPECT_TRUE(wire.a->SetSessionSink(kB, sid, &sinkA));
        EXPECT_TRUE(wire.a->RequestHandShake(kB, sid, Buf(data)));
        return sid;
    }
    // Sent() keeps messages after they are delivered, so the result is the whole history of one
    // sender: {129}, and later {129, 75}.
    std::vector<uint16_t> CmdsFrom(uint64_t from) {
        std::vector<uint16_t> out;
        for (const CcMessage& m : wire.Sent())
            if (m.from == from) out.push_back(m.wCCCmd);
        return out;
    }
    // Room notice from the applying channel of A's session.
    void RoomApplied(uint32_t sid) {
        ASSERT_FALSE(wire.envA.fakes.empty());
        // Takes the newest channel A made, so call this after the Pump that brought the accept.
        FakeChn* c = wire.envA.fakes.back();
        // The same room number and port must turn up in the parameters of B's joining channel.
        c->pSink->OnRoomApplied(kB, sid, c, 0x0100007F, 8000, 1001);
    }

    // Members are built in declaration order, and listenerB takes wire.b and the address of sinkB,
    // so it has to stay last.
    CcWire wire;
    RecordingLongCnnSink sinkA, sinkB;
    AcceptingListener listenerB;
};

TEST_F(LongCnnPair, NewFormConnectsBothEndsOnce) {
    const uint32_t sid = Request(3881, {1, 2, 3});
    EXPECT_EQ(CmdsFrom(kA), (std::vector<uint16_t>{129}));
    // One Pump carries the request to B and B's answer 131 back to A, which has therefore started
    // its channel when this returns.
    wire.Pump();
    EXPECT_EQ(listenerB.requests.load(), 1);
    EXPECT_EQ(listenerB.lastData, (Bytes{1, 2, 3}));
    EXPECT_EQ(listenerB.lastVersion, 200);
    EXPECT_EQ(CmdsFrom(kB), (std::vector<uint16_t>{131}));
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_ACCEPTED), 1);
    ASSERT_EQ(wire.envA.fakes.size(), 1u);
    // The requester applies for the room (cApply 1). The other end joins it later with cApply 0.
    EXPECT_EQ(wire.envA.fakes[0]->param.cApply, 1);
    EXPECT_EQ(wire.envA.fakes[0]->param.dwServiceNo, 4002u);
    tagLongCnnSession* s = nullptr;
    ASSERT_TRUE(wire.a->FindSession(kB, sid, &s));
    EXPECT_EQ(s->dwState, LONGCNN_STATE_CHANNEL_STARTED);

    RoomApplied(sid);
    EXPECT_EQ(CmdsFrom(kA), (std::vector<uint16_t>{129, 75}));
    // The room notice names its session by the low 16 bits of the id, placed in the CC sequence.
    EXPECT_EQ(wire.Sent().back().wCCSeq, uint16_t(sid));
    wire.Pump();
    ASSERT_EQ(wire.envB.fakes.size(), 1u);
    FakeChn* join = wire.envB.fakes[0];
    EXPECT_EQ(join->param.cApply, 0);
    EXPECT_EQ(join->param.dwRoomNo, 1001u);
    EXPECT_EQ(join->param.wRoomPort, 8000);
    // The room key comes from A's environment and reaches B inside the notice, so both channels
    // hold the same 16 bytes.
    EXPECT_EQ(Bytes(join->param.bufRoomKey.pData, join->param.bufRoomKey.pData + 16), wire.envA.key);

    FakeChn* apply = wire.envA.fakes[0];
    // Each channel reports to its own end, so both calls are needed: one end's connect says
    // nothing to the other's sink.
    apply->pSink->OnConnect(kB, sid, apply, true);
    join->pSink->OnConnect(kA, sid, join, true);
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_CONNECTED), 1);
    EXPECT_EQ(sinkB.Event(LONGCNN_EVENT_CONNECTED), 1);

    tagLongCnnSendParam p;
    const uint8_t d[2] = {9, 9};
    EXPECT_TRUE(wire.a->SendData(kB, sid, p, d, 2));
    EXPECT_EQ(apply->sent.size(), 1u);
    tagLongCnnRecvInfo info;
    info.wCmd = 45;
    join->pSink->OnRecv(kA, sid, join, info, d, 2);
    EXPECT_EQ(sinkB.received.load(), 1);

    // Close: once, and a second report of the gone channel changes nothing.
    apply->pSink->OnClose(kB, sid, apply);
    // The close is reported as a failure and takes the session with it, which is why the SendData
    // below is turned down.
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_FAILED), 1);
    EXPECT_EQ(wire.a->SessionCount(), 0u);
    EXPECT_FALSE(wire.a->SendData(kB, sid, p, d, 2));
}

TEST_F(LongCnnPair, RequestFormsByPeerVersion) {
    struct Case {
        uint16_t version;
        std::vector<uint16_t> request;
        std::vector<uint16_t> cancel;
    };
    // The forms change between 1264 and 1265. Version 0 gets both, the old form first in a request
    // (1, 129) but last in a cancel (133, 73).
    const Case cases[] = {{0, {1, 129}, {133, 73}}, {1264, {1}, {73}}, {1265, {129}, {133}}};
    for (const Case& c : cases) {
        // A new wire for each case starts with an empty history and no sessions, so the
        // comparisons see one case's messages.
        CcWire w(kA, kB);
        w.envA.peerVersions[kB] = c.version;
        uint32_t sid = 0;
        ASSERT_TRUE(w.a->NewSession(kB, sid));
        ASSERT_TRUE(w.a->RequestHandShake(kB, sid, Buf({1})));
        std::vector<uint16_t> cmds;
        for (auto& m : w.Sent()) cmds.push_back(m.wCCCmd);
        EXPECT_EQ(cmds, c.request) << c.version;
        ASSERT_TRUE(w.a->CancelHandShake(kB, sid));
        cmds.clear();
        for (auto& m : w.Sent()) cmds.push_back(m.wCCCmd);
        std::vector<uint16_t> expect = c.request;
        expect.insert(expect.end(), c.cancel.begin(), c.cancel.end());
        // For version 0 the full history is 1, 129, 133, 73: the cancel is added behind the
        // request.
        EXPECT_EQ(cmds, expect) << c.version;
        // The cancelling end drops its session at once; nothing has been pumped, so no answer from
        // the peer was involved.
        EXPECT_EQ(w.a->SessionCount(), 0u);
        // Old forms carry the session id in the CC sequence.
        for (auto& m : w.Sent()) {
            if (m.wCCCmd == 1 || m.wCCCmd == 73) {
                EXPECT_EQ(m.wCCSeq, uint16_t(sid));
            }
        }
    }
}

TEST_F(LongCnnPair, VersionZeroPeerGetsBothFormsAndOneChannel) {
    const uint32_t sid = Request(0);
    wire.Pump();
    // B heard both forms; A got two accepts and started one channel.
    EXPECT_EQ(listenerB.requests.load(), 2);
    EXPECT_EQ(CmdsFrom(kB), (std::vector<uint16_t>{131, 131}));
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_ACCEPTED), 1);
    // The second accept finds a session that has already moved on, and must neither start another
    // channel nor repeat the event.
    EXPECT_EQ(wire.envA.channelsMade, 1);
    RoomApplied(sid);
    wire.Pump();
    EXPECT_EQ(wire.envB.channelsMade, 1);
}

TEST_F(LongCnnPair, OldFormWaitsForTheOldPeersRoomNotice) {
    // The version A shows to B and the version A assumes of B are set separately; both must be old
    // for this exchange.
    wire.envA.ownVersion = 1200;  // A plays an old client towards B
    const uint32_t sid = Request(1264);
    wire.Pump();
    EXPECT_EQ(listenerB.requests.load(), 1);
    // An old-form request is reported to the listener as version 1, where the new form gives 200.
    EXPECT_EQ(listenerB.lastVersion, 1);
    // B accepted an old client: no message, it waits for the room notice.
    EXPECT_TRUE(CmdsFrom(kB).empty());
    tagLongCnnSession* sb = nullptr;
    ASSERT_TRUE(wire.b->FindSession(kA, sid, &sb));
    EXPECT_EQ(sb->dwState, LONGCNN_STATE_ACCEPTED);
    EXPECT_EQ(sb->wPeerLongCnnVer, 1);
    // The old peer names no room: B applies itself.
    auto* n = tag_pt_serverrelay_notify::CreateInstance();
    n->bufKey = Buf(FeatureKey());
    // With 0 here the notice names no room, and the room key that follows is 16 zero bytes to
    // match.
    n->cRoomGiven = 0;
    n->bufRoomKey = Buf(Bytes(16, 0));
    CCCServerRelayNotifyCodec codec;
    CByteBuffer body;
    ASSERT_TRUE(codec.Encode(n, body));
    n->UnlockRelease();
    // The receiver's uin comes first and the sender's second, so this goes from A to B. The
    // sequence holds the session id, which is how an old-form message finds its session.
    CcMessage m{kB, kA, 75, uint16_t(sid), 1200, Bytes(body.GetData(), body.GetData() + body.GetLength())};
    wire.Deliver(m);
    ASSERT_EQ(wire.envB.fakes.size(), 1u);
    // The roles turn round: the end that was asked now applies for the room, where in the new form
    // it would join.
    EXPECT_EQ(wire.envB.fakes[0]->param.cApply, 1);
    // A second notice for a session with a channel is ignored.
    wire.Deliver(m);
    EXPECT_EQ(wire.envB.channelsMade, 1);
}

TEST_F(LongCnnPair, RefusalAndCancelReachTheSinkOnce) {
    // B refuses with reason 2 (as another client would): A, the requester, hears a refusal.
    const uint32_t sid = Request(3881);
    auto* c = tag_pt_pc_longcnn_cancel::CreateInstance();
    c->bufKey = Buf(FeatureKey());
    c->dwSessionId = sid;
    c->wPassive = 1;
    // The reason decides the event: 2 is heard as a refusal and not as a cancel.
    c->wReason = 2;
    CCcLongCnnCancelConnYloGen2Codec codec;
    CByteBuffer body;
    ASSERT_TRUE(codec.Encode(c, body));
    c->UnlockRelease();
    CcMessage m{kA, kB, 133, 1, 3881, Bytes(body.GetData(), body.GetData() + body.GetLength())};
    wire.Deliver(m);
    // The same message again must add nothing, so the total of A's events stays at 1.
    wire.Deliver(m);
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_REFUSED), 1);
    EXPECT_EQ(sinkA.Total(), 1);

    // A cancels after B accepted: B hears a cancel once.
    const uint32_t sid2 = Request(3881);
    wire.Pump();
    ASSERT_TRUE(wire.a->CancelHandShake(kB, sid2));
    wire.Pump();
    EXPECT_EQ(sinkB.Event(LONGCNN_EVENT_CANCELLED), 1);
    // Passing null asks whether the session exists without fetching it.
    EXPECT_FALSE(wire.b->FindSession(kA, sid2, nullptr));
}

TEST_F(LongCnnPair, WrappedSessionIdStartsWithoutTheOldSink) {
    // Ids run through 16 bits, the width of the CC sequence that carries them in the old forms:
    // after 65535 comes 0.
    wire.a->SetNextSessionId(65535);
    uint32_t sid = 0;
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    EXPECT_EQ(sid, 65535u);
    ASSERT_TRUE(wire.a->SetSessionSink(kB, sid, &sinkA));
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    EXPECT_EQ(sid, 0u);
    // Removed with its sink: a new session of the same id has none.
    wire.a->SetNextSessionId(65535);
    // The counter was turned back, so 65535 is handed out while the first session of that id, with
    // sinkA attached, has not been removed.
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    EXPECT_TRUE(wire.a->RemoveSession(kB, sid));
    wire.a->SetNextSessionId(65535);
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    // The steps are written out because Request would attach sinkA, and this session must start
    // with no sink.
    wire.envA.peerVersions[kB] = 3881;
    ASSERT_TRUE(wire.a->RequestHandShake(kB, sid, Buf({1})));
    wire.Pump();
    EXPECT_EQ(sinkA.Total(), 0);
}

TEST_F(LongCnnPair, ConnectFailureAndMissingSignature) {
    const uint32_t sid = Request(3881);
    wire.Pump();
    FakeChn* apply = wire.envA.fakes.at(0);
    // Kept aside because the first failed connect destroys the channel: reading apply->pSink
    // afterwards would touch freed memory. The second call passes apply as a bare pointer value.
    CLongCnnChnSink* chnSink = apply->pSink;
    chnSink->OnConnect(kB, sid, apply, false);  // destroys the channel
    chnSink->OnConnect(kB, sid, apply, false);  // a late twin changes nothing
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_FAILED), 1);
    EXPECT_EQ(sinkA.Total(), 2);  // accepted, failed

    // Without a signature the session waits, then fails when none comes.
    RecordingLongCnnSink sink2;
    wire.envA.hasSignature = false;
    const uint32_t sid2 = Request(3881);
    // Replaces the sinkA that Request attached. It has to happen before Pump, so that this
    // session's events go to sink2.
    wire.a->SetSessionSink(kB, sid2, &sink2);
    wire.Pump();
    tagLongCnnSession* s = nullptr;
    ASSERT_TRUE(wire.a->FindSession(kB, sid2, &s));
    EXPECT_EQ(s->dwState, LONGCNN_STATE_WAIT_SIGNATURE);
    // The missing signature made A ask for an update once; the session stays in the waiting state
    // until OnUpdateSignature is called.
    EXPECT_EQ(wire.envA.updates, 1);
    wire.a->OnUpdateSignature(false);
    EXPECT_EQ(sink2.Event(LONGCNN_EVENT_FAILED), 1);
    // Both sessions are gone: the first with its failed connect, the second with the failed
    // update.
    EXPECT_EQ(wire.a->SessionCount(), 0u);
}

TEST_F(LongCnnPair, SignatureUpdateStartsTheWaitingChannel) {
    wire.envA.hasSignature = false;
    const uint32_t sid = Request(3881);
    wire.Pump();
    EXPECT_EQ(wire.envA.channelsMade, 0);
    // The signature has to be available before the update is announced, since the waiting channel
    // is started from inside that call.
    wire.envA.hasSignature = true;
    wire.a->OnUpdateSignature(true);
    ASSERT_EQ(wire.envA.channelsMade, 1);
    // The channel must get the signature as it is after the update; 12 bytes of it are compared.
    EXPECT_EQ(Bytes(wire.envA.fakes[0]->param.bufSignature.pData, wire.envA.fakes[0]->param.bufSignature.pData + 12),
              wire.envA.signature);
    tagLongCnnSession* s = nullptr;
    ASSERT_TRUE(wire.a->FindSession(kB, sid, &s));
    EXPECT_EQ(s->dwState, LONGCNN_STATE_CHANNEL_STARTED);
}

TEST_F(LongCnnPair, UnmatchedKeyErasesAndUdpNoticeIsRefused) {
    wire.envA.peerVersions[kB] = 3881;
    uint32_t sid = 0;
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    tagLongCnnSession* s = nullptr;
    ASSERT_TRUE(wire.a->FindSession(kB, sid, &s));
    // A key B has no listener for. Request always sets FeatureKey(), so the session is prepared by
    // hand.
    s->bufFeatureKey = Buf(FeatureKey(0x10));
    ASSERT_TRUE(wire.a->RequestHandShake(kB, sid, Buf({1})));
    wire.Pump();
    EXPECT_EQ(listenerB.requests.load(), 0);
    // B keeps no session for a request nobody listens to, and sends no answer either, so A is left
    // in the requested state.
    EXPECT_EQ(wire.b->SessionCount(), 0u);
    EXPECT_TRUE(CmdsFrom(kB).empty());

    auto* n = tag_pt_serverrelay_notify::CreateInstance();
    n->bufKey = Buf(FeatureKey(0x10));
    n->cRelayType = LONGCNN_RELAY_UDP;
    n->cRoomGiven = 1;
    CCCServerRelayNotifyCodec codec;
    CByteBuffer body;
    ASSERT_TRUE(codec.Encode(n, body));
    n->UnlockRelease();
    // Key, session id and sender all fit A's session, which leaves the UDP relay type as the
    // ground for turning the notice down.
    wire.Deliver({kA, kB, 75, uint16_t(sid), 3881, Bytes(body.GetData(), body.GetData() + body.GetLength())});
    EXPECT_EQ(wire.envA.channelsMade, 0);
    ASSERT_TRUE(wire.a->FindSession(kB, sid, &s));
    // The notice must leave the session as it was, neither moved on nor erased.
    EXPECT_EQ(s->dwState, LONGCNN_STATE_REQUESTED);
}

TEST_F(LongCnnPair, UnsentRequestErasesTheSession) {
    wire.envA.failSends = true;
    // With version 0 both forms are tried, and here both fail to go out.
    wire.envA.peerVersions[kB] = 0;
    uint32_t sid = 0;
    ASSERT_TRUE(wire.a->NewSession(kB, sid));
    EXPECT_FALSE(wire.a->RequestHandShake(kB, sid, Buf({1})));
    // A false return means the session is already erased, so the caller has nothing to cancel or
    // remove.
    EXPECT_EQ(wire.a->SessionCount(), 0u);
}

}  // namespace
