// One real session through the proxy, with the test standing in for the
// application's facade and, behind the engine's handshake bridge, for the
// server (the commands sent, acknowledgements, the confirmation), and a
// smart channel of the test's own as the peer on loopback. Passes on the test thread, time on the manual clock.
#include "engine/peer/minilongcnn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/handshake.h"
#include "engine/peer/mlcbridge.h"
#include "engine/peer/mlcmgr.h"
#include "engine/peer/mlcproxy.h"
#include "tests/engine/peer/peer_chn_util.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"

using namespace peertest;

namespace {

// The facade's side and the server's: records everything and answers
// nothing by itself.
struct App : IZRMiniLongCnnSink, IZRMiniLongCnnBeRequestSink, IRawCmdSender {
    struct Event {
        uint32_t event;
        uint32_t arg;
    };
    // Both are filled in by OnCreateMiniLongCnn during a pump, so they hold nothing useful right
    // after the create call. A test that destroys the session itself clears the pointer, because
    // TearDown destroys whatever is still here.
    IZRMiniLongCnn* session = nullptr;
    uint32_t sid = 0;
    int creations = 0;
    std::vector<std::vector<uint8_t>> sent;  // handshakes handed over as command 436
    std::vector<Event> events;
    std::vector<uint32_t> requests;
    std::vector<std::pair<uint8_t, std::string>> msgData;
    std::vector<std::string> data;

    void OnCreateMiniLongCnn(IZRMiniLongCnn* s, uint32_t id) override {
        ++creations;
        session = s;
        sid = id;
    }
    // What the bridge sends to the server, the session's id as the caller value.
    bool PostCSCmd(uint16_t cmd, uint32_t caller, const tag_st_buf& body, IRawCmdResultSink* result) override {
        // These checks run on each handshake the bridge hands over. The second one needs sid to be
        // set already, so the creation callback has to come before the first send.
        EXPECT_EQ(cmd, CMD_CS_MINI_HANDSHAKE);
        EXPECT_EQ(caller, sid);
        EXPECT_EQ(result, GetMiniCSBridge());
        // The bytes are copied, so that Ack, Lost and SentDirect can use them long after this call
        // returned. Byte 2 is the handshake's subtype; in a cancel byte 3 is the reason.
        sent.emplace_back(body.pData, body.pData + body.dwLen);
        // True means the command was taken, not that it was answered. The outcome comes later,
        // when the test calls Ack or Lost.
        return true;
    }
    void OnRecvMsgData(IZRMiniLongCnn*, uint8_t cmd, const uint8_t* d, uint32_t n) override {
        msgData.push_back({cmd, std::string(reinterpret_cast<const char*>(d), n)});
    }
    void OnSessionEvent(IZRMiniLongCnn*, uint32_t e, uint32_t a) override { events.push_back({e, a}); }
    void OnRecvData(IZRMiniLongCnn*, const uint8_t* d, uint32_t n) override {
        data.emplace_back(reinterpret_cast<const char*>(d), n);
    }
    void OnBeRequested(uint32_t id, uint16_t, uint64_t) override { requests.push_back(id); }

    std::vector<uint32_t> EventIds() const {
        std::vector<uint32_t> v;
        for (const Event& e : events) v.push_back(e.event);
        return v;
    }
};

struct PeerSink : IZRMiniSmartChnSink {
    std::vector<tagMiniChnInfo> connected;
    std::vector<std::pair<uint8_t, std::string>> recv;
    std::vector<uint32_t> closes;
    void OnRecv(uint8_t cmd, const uint8_t* d, uint32_t n) override {
        recv.push_back({cmd, std::string(reinterpret_cast<const char*>(d), n)});
    }
    void OnConnected(IZRMiniSmartChn*, const tagMiniChnInfo& i) override { connected.push_back(i); }
    void OnClose(IZRMiniSmartChn*, uint32_t r) override { closes.push_back(r); }
};

// Reads a sent handshake by the layout of a request. The caller owns the result and must give it
// back with UnlockRelease, also after a failed decode, which marks the test as failed but still
// returns the object.
tagHandShakeSC* Decode(const std::vector<uint8_t>& b) {
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    CCSHandShakeCodec codec;
    EXPECT_TRUE(codec.DecodeBufTo(b.data(), uint32_t(b.size()), hs));
    return hs;
}

// Encodes the item and releases it, so the caller must not touch the pointer afterwards.
std::vector<uint8_t> Item(tagContextBufCS* item) {
    CContextBufCodec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(item, out));
    item->UnlockRelease();
    return Bytes(out);
}

std::vector<uint8_t> InfoItem(uint8_t tag, uint64_t uin) {
    tagContextBufCS* i = tagContextBufCS::CreateInstance();
    i->cType = tag;
    i->dwIP = kLoopback;
    i->dwCapLow = 3;  // bits 0 and 1
    i->ullUin = uin;
    i->strNickname = "peer";
    i->strClientTag = "Camvale";
    return Item(i);
}

// Copies the addresses, ports and delay time, but not cDirect: on the wire a direct block is
// marked by its item being present, which is how SentDirect finds it.
std::vector<uint8_t> DirectItem(const tagMiniDirectBlock& d) {
    tagContextBufCS* i = tagContextBufCS::CreateInstance();
    i->cType = CTX_DIRECT_ADDR;
    i->dwRequesterIP = d.dwRequesterIP;
    i->wRequesterPort = d.wRequesterPort;
    i->dwAccepterIP = d.dwAccepterIP;
    i->wAccepterPort = d.wAccepterPort;
    i->wNextDelayTime = d.wNextDelayTime;
    return Item(i);
}

// A big-endian two-byte length, then the bytes: 300 bytes are preceded by 0x01 0x2C. The length
// has sixteen bits, so v must not be longer than 65535 bytes.
void PutBlob(std::vector<uint8_t>& b, const std::vector<uint8_t>& v) {
    b.push_back(uint8_t(v.size() >> 8));
    b.push_back(uint8_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

// Highest byte first: 0x01020304 is written as 01 02 03 04.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// Context items {tag, u16 length, value} in the order given.
std::vector<uint8_t> Context(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& items) {
    // An item with tag 1 and a five-byte value becomes 01 00 05 and the five bytes, eight in all.
    // Nothing is sorted or checked for duplicates, so the caller decides the order on the wire.
    std::vector<uint8_t> out;
    for (const auto& [tag, v] : items) {
        out.push_back(tag);
        PutBlob(out, v);
    }
    return out;
}

// The server's confirmation of an accepted call.
std::vector<uint8_t> Confirmation(uint32_t sid, const std::string& blob, const std::vector<uint8_t>& context) {
    // Built byte by byte, so every field must keep its place. Three bytes and seven zeros put the
    // two marks at offsets 10 and 11 and the blob's length at 12. With the four-byte "capB" the
    // twenty filler bytes, 0x40 to 0x53, start at offset 18 and the session id at 43.
    std::vector<uint8_t> b = {0x00, 0x02, HS_SVR_ACCEPTED};
    b.resize(b.size() + 7, 0);
    b.push_back(kHandShakeMarkA);
    b.push_back(kHandShakeMarkB);
    PutBlob(b, std::vector<uint8_t>(blob.begin(), blob.end()));
    for (int i = 0; i < 20; ++i) b.push_back(uint8_t(0x40 + i));
    b.push_back(0);
    b.push_back(0x02);
    b.push_back(0x00);
    b.push_back(0x00);
    b.push_back(0x02);
    Put32(b, sid);
    Put32(b, 0);
    PutBlob(b, context);
    return b;
}

// A peer's request (sender first on the wire).
std::vector<uint8_t> PeerRequest(uint32_t sid, const std::vector<uint8_t>& context) {
    // Encoded by the engine's own codec, unlike the confirmation above. The caller's number goes
    // first because the caller is the sender here.
    tagHandShakeCS* hs = tagHandShakeCS::CreateInstance();
    hs->cSubType = HS_REQUEST;
    hs->cMarkA = kHandShakeMarkA;
    hs->cMarkB = kHandShakeMarkB;
    SetStBuf(hs->bufCapBlob, "capA", 4);
    hs->ullFirstUin = kCaller;
    hs->ullSecondUin = kCallee;
    hs->wSessionType = 2;
    hs->dwSID = sid;
    SetStBuf(hs->bufContext, context.data(), uint32_t(context.size()));
    CCSHandShakeCodec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(hs, out));
    hs->UnlockRelease();
    return Bytes(out);
}

// A peer's cancel, from the callee unless from says otherwise.
std::vector<uint8_t> PeerCancel(uint32_t sid, uint8_t reason, uint64_t from = kCallee) {
    tagHandShakeCS* hs = tagHandShakeCS::CreateInstance();
    hs->cSubType = HS_CANCEL;
    hs->cCancelReason = reason;
    hs->ullFirstUin = from;
    // The receiver is the other one of the two parties: a cancel from kCallee names kCaller
    // second, and one from kCaller names kCallee.
    hs->ullSecondUin = from == kCallee ? kCaller : kCallee;
    hs->dwSID = sid;
    CCSHandShakeCodec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(hs, out));
    hs->UnlockRelease();
    return Bytes(out);
}

// Runs one session against a hand-played server. Calls to the proxy take effect in passes, so the
// helpers pump after each step and the tests look at app, peerSink or the log afterwards. The
// steps build on each other: Request, then Ack, then a confirmation through FromServer.
class MlcSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without its own thread the queue is worked off by the test's passes alone, so what a
        // test sees between two pumps does not depend on scheduling.
        CMiniLongCnnMsgQueue::DisableThreadForTest();
        UseLoopbackAddress();
    }
    void SetUp() override {
        SetMiniLongCnnFactory(nullptr);
        GetMiniCSBridge()->UseServer(app);
        ASSERT_TRUE(P()->Init(&app));
        Pump();
        peer->SetSink(&peerSink);
    }
    void TearDown() override {
        // The captured log is printed for a failed test when MLC_DUMP is set in the environment.
        // It has to be read before the clean-up below adds lines of its own.
        if (HasFailure() && std::getenv("MLC_DUMP"))
            for (const auto& l : log.Lines()) std::fprintf(stderr, "%s: %s\n", l.module.c_str(), l.text.c_str());
        // The session is null when the test destroyed it itself or never got one.
        if (app.session) P()->DestroyMiniLongCnn(app.session);
        P()->Uninit();
        peer.reset();
        // A cancelled session stays for three seconds after it is destroyed. Four seconds and a
        // pump let it go within this test, while app and log still exist.
        clock->Advance(4000);
        Pump();
        Settle();
    }
    static IZRMiniLongCnnProxy* P() { return GetMiniLongCnnProxy(); }
    static void Pump() { Settle(3); }

    // The calling side up to its request.
    void Request() {
        // The calling side passes id 0 and learns its session id from the creation callback; an
        // answering test passes the id of the peer's request instead. The session exists only
        // after the pump, hence the check for null.
        ASSERT_TRUE(P()->CreateMiniLongCnn(kCaller, 0, &app));
        Pump();
        ASSERT_NE(app.session, nullptr);
        tagMiniRequestInfo info;
        info.pSession = app.session;
        info.ullPeerUin = kCallee;
        info.dwOwnIP = kLoopback;
        info.wSessionType = 2;
        info.strClientTag = "Camvale";
        info.capBlob.Assign("capA", 4);
        info.strNickname = "alice";
        ASSERT_TRUE(P()->RequestHandShake(info));
        Pump();
        // This counts from an empty list, so a test that calls Request a second time must first
        // put a fresh App in place.
        ASSERT_EQ(app.sent.size(), 1u);
    }
    // The server's acknowledgement of the last handshake sent.
    void Ack() {
        const std::vector<uint8_t>& last = app.sent.back();
        // The reply repeats the handshake's first two bytes and adds 16 to its subtype, then is
        // padded with zeros to 11 bytes. It answers the last handshake sent, so a test
        // acknowledges each one before it causes the next, if it wants both answered.
        std::vector<uint8_t> ack = {last[0], last[1], uint8_t(16 + last[2])};
        ack.resize(11, 0);
        tag_st_buf rq, rs;
        SetBuf(rq, last);
        SetBuf(rs, ack);
        GetMiniCSBridge()->OnRawCmdResult(CMD_CS_MINI_HANDSHAKE, app.sid, rq, &rs, 0);
        Pump();
    }
    // The same callback as in Ack, but with no reply buffer and with the given code. It too speaks
    // of the last handshake sent, be it a request or a cancel.
    void Lost(uint8_t code) {
        tag_st_buf rq;
        SetBuf(rq, app.sent.back());
        GetMiniCSBridge()->OnRawCmdResult(CMD_CS_MINI_HANDSHAKE, app.sid, rq, nullptr, code);
        Pump();
    }
    void FromServer(const std::vector<uint8_t>& body, uint64_t sender) {
        // The sequence number is raised before each message, so two deliveries of the same body
        // still differ in it. That lets a test send one confirmation twice and have the session's
        // state decide, not the number.
        ASSERT_TRUE(P()->OnRecvCSCmd(SYSMSG_MINI_HANDSHAKE, ++seq, body.data(), uint32_t(body.size()), sender));
        Pump();
    }
    // The direct block of the session's last handshake.
    tagMiniDirectBlock SentDirect() {
        // The request layout is assumed here. An accept has two more bytes after its subtype, so a
        // test must take those out of app.sent.back() before calling this.
        tagHandShakeSC* hs = Decode(app.sent.back());
        tagContextData* ctx = tagContextData::CreateInstance();
        CContextDataCodec cc;
        EXPECT_TRUE(cc.DecodeBufTo(hs->bufContext, ctx));
        tagMiniDirectBlock d;
        // With no direct item the block is returned as it was constructed, which ConnectedCall
        // catches by checking cDirect.
        if (ctx->IsPresent(CTX_DIRECT_ADDR)) {
            tagContextBufSC* item = tagContextBufSC::CreateInstance();
            item->cType = CTX_DIRECT_ADDR;
            CContextBufCodec ic;
            EXPECT_TRUE(ic.DecodeBufTo(ctx->bufValue[CTX_DIRECT_ADDR], item));
            d = {item->dwRequesterIP, item->wRequesterPort, item->dwAccepterIP, item->wAccepterPort, 0, 1};
            item->UnlockRelease();
        }
        ctx->UnlockRelease();
        hs->UnlockRelease();
        return d;
    }
    // The peer: a smart channel of the test's own, bound before the confirmation.
    void PreparePeer(bool peerCalling, tagMiniDirectBlock& block) {
        SetupConfig(peerCfg, peerCalling);
        // Before there is a session, as in the answering tests, the id set by SetupConfig stays.
        if (app.sid) peerCfg.SetSID(app.sid);
        ASSERT_TRUE(peer->SetConfig(&peerCfg));
        uint32_t ip = 0;
        uint16_t port = 0;
        // The channel's address is known only from here on, and it must be in the block before a
        // confirmation is built from it. Only the peer's own half is filled in; the other half
        // stays as the caller passed it.
        ASSERT_TRUE(peer->PrepareDirect(&ip, &port));
        if (peerCalling) {
            block.dwRequesterIP = ip;
            block.wRequesterPort = port;
        } else {
            block.dwAccepterIP = ip;
            block.wAccepterPort = port;
        }
        block.cDirect = 1;
        peerCfg.SetDirectBlock(block);
    }
    // A calling session connected directly to the peer.
    void ConnectedCall() {
        Request();
        Ack();
        tagMiniDirectBlock block = SentDirect();
        ASSERT_EQ(block.cDirect, 1);
        ASSERT_EQ(block.dwRequesterIP, kLoopback);
        // The block now has the session's address as requester and gets the peer's as accepter, so
        // the confirmation below tells the session where to reach the peer.
        PreparePeer(false, block);
        FromServer(
            Confirmation(app.sid, "capB",
                         Context({{1, InfoItem(1, kCaller)}, {2, InfoItem(2, kCallee)}, {3, DirectItem(block)}})),
            kCallee);
        ASSERT_TRUE(peer->Connect());
        // Both ends are waited for, since they need not report the connection in the same pass. A
        // test may send in either direction once this returns.
        ASSERT_TRUE(PassUntil([&] { return !app.events.empty() && app.events.back().event == EVT_CONNECTED; }));
        ASSERT_TRUE(PassUntil([&] { return peerSink.connected.size() == 1; }));
    }

    // Members are destroyed in reverse order, so the peer goes before its sink and its
    // configuration, and the clock goes last of all. Keep peer below the two it is given pointers
    // to.
    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    App app;
    CZRMiniLongCnnConfig peerCfg;
    PeerSink peerSink;
    std::unique_ptr<CZRMiniSmartChn> peer = std::make_unique<CWeakFinal<CZRMiniSmartChn>>();
    uint16_t seq = 0;
};

TEST_F(MlcSession, CallingSideConnectsDirectlyAndCarriesData) {
    // A fatal check inside a helper ends the helper but not the test, so the wrapper is needed to
    // stop here when no connection came about.
    ASSERT_NO_FATAL_FAILURE(ConnectedCall());
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_REQUESTED, EVT_BEACCEPTED, EVT_CONNECTED}));
    EXPECT_EQ(peerSink.connected[0].dwType, MINI_CHN_DIRECT_UDP);
    uint32_t type = 0;
    EXPECT_TRUE(P()->GetChannelType(app.session, &type));
    EXPECT_EQ(type, MINI_CHN_DIRECT_UDP);
    CByteBuffer blob;
    EXPECT_TRUE(P()->GetPeerContextBuf(app.session, &blob));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.GetData()), blob.GetLength()), "capB");
    uint8_t markB = 0;
    EXPECT_TRUE(P()->GetSessionByte(app.session, &markB));
    EXPECT_EQ(markB, kHandShakeMarkB);

    // Media one way, message data the other, both answered.
    ASSERT_TRUE(P()->SendData(app.session, MINI_CHN_CMD_DATA, reinterpret_cast<const uint8_t*>("frame1"), 6));
    ASSERT_TRUE(P()->SendMsgData(app.session, MINI_CMD_MSGDATA, reinterpret_cast<const uint8_t*>("note"), 4));
    tagMiniChnSendParam p;
    p.cChannelCmd = MINI_CMD_DATA;
    ASSERT_TRUE(PassUntil([&] { return peerSink.recv.size() >= 2; }));
    ASSERT_TRUE(peer->Send(&p, reinterpret_cast<const uint8_t*>("frame2"), 6));
    ASSERT_TRUE(PassUntil([&] { return app.data.size() == 1 && app.msgData.size() == 1; }));
    EXPECT_EQ(app.data[0], "frame2");
    // PeerSink merely records, so the echo does not come from the test's code: the peer's side
    // answers message data by itself, with the same text under another command.
    EXPECT_EQ(app.msgData[0], (std::pair<uint8_t, std::string>{MINI_CMD_MSGECHO, "note"}));
    std::vector<std::pair<uint8_t, std::string>> want = {{MINI_CMD_DATA, "frame1"}, {MINI_CMD_MSGDATA, "note"}};
    // Both kinds arrive in the order they were sent. The data was sent as MINI_CHN_CMD_DATA and
    // reaches the peer as MINI_CMD_DATA.
    EXPECT_EQ(peerSink.recv, want);
}

TEST_F(MlcSession, AnsweringSideAcceptsWithTheRequestersItemAndConnects) {
    tagMiniDirectBlock block;
    // The peer is the caller this time, so it is bound first and its address travels in the
    // request.
    PreparePeer(true, block);
    const std::vector<uint8_t> requesterItem = InfoItem(1, kCaller);
    const uint32_t sid = kSID;
    FromServer(PeerRequest(sid, Context({{1, requesterItem}, {3, DirectItem(block)}})), kCaller);
    ASSERT_EQ(app.requests, std::vector<uint32_t>({sid}));
    ASSERT_TRUE(P()->CreateMiniLongCnn(kCallee, sid, &app));
    Pump();
    ASSERT_NE(app.session, nullptr);
    uint64_t peerUin = 0;
    EXPECT_TRUE(P()->GetSessionPeerUin(app.session, &peerUin));
    // The test never named the caller to the session; the number comes from the peer's request.
    EXPECT_EQ(peerUin, kCaller);
    tagMiniAcceptInfo info;
    info.pSession = app.session;
    info.dwOwnIP = kLoopback;
    info.strClientTag = "Camvale";
    info.capBlob.Assign("capB", 4);
    info.strNickname = "bob";
    ASSERT_TRUE(P()->AcceptHandShake(info));
    Pump();
    ASSERT_EQ(app.sent.size(), 1u);
    // The accept echoes the request's marks and its information item, and adds both addresses.
    tagHandShakeSC* hs = Decode(app.sent[0]);
    EXPECT_EQ(app.sent[0][2], HS_ACCEPT);
    EXPECT_EQ(app.sent[0][3], kHandShakeMarkA);
    EXPECT_EQ(app.sent[0][4], kHandShakeMarkB);
    tagContextData* ctx = tagContextData::CreateInstance();
    // The accept's context is read with the request form's offsets shifted by the two echoed marks.
    std::vector<uint8_t> asRequest(app.sent[0].begin(), app.sent[0].end());
    // An accept has its subtype in byte 2 and the two marks in bytes 3 and 4. Without the marks,
    // and with the subtype changed, the remaining bytes stand where the request layout has them.
    asRequest.erase(asRequest.begin() + 3, asRequest.begin() + 5);
    asRequest[2] = HS_REQUEST;
    hs->UnlockRelease();
    hs = Decode(asRequest);
    CContextDataCodec cc;
    ASSERT_TRUE(cc.DecodeBufTo(hs->bufContext, ctx));
    // The requester's item must come back byte for byte, not decoded and encoded anew with other
    // contents.
    EXPECT_EQ(Bytes(ctx->bufValue[1]), requesterItem);
    EXPECT_TRUE(ctx->IsPresent(2));
    ASSERT_TRUE(ctx->IsPresent(3));
    ctx->UnlockRelease();
    hs->UnlockRelease();
    const std::vector<uint8_t> acceptBytes = app.sent[0];
    app.sent[0] = asRequest;  // read the addresses through the request form
    tagMiniDirectBlock sent = SentDirect();
    // The real accept has to be back before Ack, which takes the subtype from it: otherwise the
    // reply would carry 16 + HS_REQUEST and not 16 + HS_ACCEPT.
    app.sent[0] = acceptBytes;
    EXPECT_EQ(sent.wRequesterPort, block.wRequesterPort);
    EXPECT_NE(sent.wAccepterPort, 0);
    Ack();
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_ACCEPTED}));

    // The session's address became known with its accept, so the peer's configuration is completed
    // now, before its Connect.
    block.dwAccepterIP = sent.dwAccepterIP;
    block.wAccepterPort = sent.wAccepterPort;
    peerCfg.SetDirectBlock(block);
    FromServer(
        Confirmation(sid, "capA", Context({{1, requesterItem}, {2, InfoItem(2, kCallee)}, {3, DirectItem(block)}})),
        kCaller);
    ASSERT_TRUE(peer->Connect());
    ASSERT_TRUE(PassUntil([&] { return !app.events.empty() && app.events.back().event == EVT_CONNECTED; }));
    // No "be accepted" on the answering side.
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_ACCEPTED, EVT_CONNECTED}));
}

// What the engine reports for a command 436 that got no reply is its
// handshake's time-out, at once.
TEST_F(MlcSession, ALostHandshakeIsItsTimeOutAtOnce) {
    Request();
    Lost(1);
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_REQUEST_TIMEOUT}));
    // A facade that passes no body and no flag: the last handshake sent is the one lost.
    ASSERT_TRUE(P()->SendCSResult(app.session, CMD_CS_MINI_HANDSHAKE, 0, nullptr, 0));
    Pump();
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_REQUEST_TIMEOUT, EVT_REQUEST_TIMEOUT}));
    tagMiniCancelRequest cancel;
    cancel.pSession = app.session;
    cancel.ullPeerUin = kCallee;
    cancel.dwReason = 3;
    ASSERT_TRUE(P()->CancelHandShake(cancel));
    Pump();
    // The cancel is now the last handshake sent, so this loss is the cancel's and not the
    // request's.
    Lost(2);
    EXPECT_EQ(app.events.back().event, EVT_CANCEL_TIMEOUT);
    // Nothing more at 300 s from the request: the request's timer went with its time-out.
    clock->Advance(301 * 1000);
    Pump();
    // Two request time-outs and one cancel time-out.
    EXPECT_EQ(app.events.size(), 3u);
}

TEST_F(MlcSession, ACallWithNoWayToConnectEndsWithReasonOne) {
    Request();
    Ack();
    // Neither a direct block nor a relay.
    FromServer(Confirmation(app.sid, "capB", Context({{2, InfoItem(2, kCallee)}})), kCallee);
    // The acceptance is still reported first; the missing ways to connect are a separate, later
    // event.
    ASSERT_EQ(app.events.size(), 3u);
    EXPECT_EQ(app.events[1].event, EVT_BEACCEPTED);
    EXPECT_EQ(app.events[2].event, EVT_CLOSED);
    EXPECT_EQ(app.events[2].arg, MINI_CLOSE_ALL_FAILED);
}

// The cancel's reason on the wire, by the state it is sent in.
TEST_F(MlcSession, HangingUpSendsTheReasonOfTheState) {
    struct Case {
        const char* name;
        int stage;  // 0 requested, 1 accepted and connecting, 2 connected
        uint32_t reason;
        uint8_t wire;
    };
    // Until the call is accepted the application's reason goes out unchanged. Afterwards 15 is
    // sent whatever was asked for, here 3 in one case and 4 in the other.
    const Case cases[] = {{"while calling", 0, 3, 3}, {"connecting", 1, 3, 15}, {"connected", 2, 4, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the events and the sent handshakes of the case before, which Request and
        // ConnectedCall count from zero.
        app = App();
        if (c.stage == 2) {
            ASSERT_NO_FATAL_FAILURE(ConnectedCall());
        } else {
            Request();
            Ack();
            if (c.stage == 1) {
                tagMiniDirectBlock block = SentDirect();
                block.wAccepterPort = 9;  // nobody answers there
                block.dwAccepterIP = kLoopback;
                FromServer(Confirmation(app.sid, "capB", Context({{2, InfoItem(2, kCallee)}, {3, DirectItem(block)}})),
                           kCallee);
            }
        }
        tagMiniCancelRequest cancel;
        cancel.pSession = app.session;
        cancel.ullPeerUin = kCallee;
        cancel.dwReason = c.reason;
        ASSERT_TRUE(P()->CancelHandShake(cancel));
        Pump();
        ASSERT_EQ(app.sent.back()[2], HS_CANCEL);
        EXPECT_EQ(app.sent.back()[3], c.wire);
        Ack();
        EXPECT_EQ(app.events.back().event, EVT_CANCELLED);
        // A second cancel is refused.
        ASSERT_TRUE(P()->CancelHandShake(cancel));
        Pump();
        EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "CancelHandShake failed"));
        ASSERT_TRUE(P()->DestroyMiniLongCnn(app.session));
        app.session = nullptr;
        peer = std::make_unique<CWeakFinal<CZRMiniSmartChn>>();
        peer->SetSink(&peerSink);
        // Assigned in place, so the address the new peer was given stays valid while the records
        // start empty.
        peerSink = PeerSink();
        clock->Advance(4000);
        Pump();
    }
}

// A callee that hangs up after its accept, before the server's confirmation
// came: the caller may already be confirmed and would ignore a lower reason.
TEST_F(MlcSession, TheAnsweringSideCountsAsAcceptedOnceItsAcceptIsOut) {
    const uint32_t sid = kSID;
    FromServer(PeerRequest(sid, Context({{1, InfoItem(1, kCaller)}})), kCaller);
    ASSERT_TRUE(P()->CreateMiniLongCnn(kCallee, sid, &app));
    Pump();
    ASSERT_NE(app.session, nullptr);
    tagMiniCancelRequest cancel;
    cancel.pSession = app.session;
    cancel.ullPeerUin = kCaller;
    cancel.dwReason = 3;
    tagMiniAcceptInfo accept;
    accept.pSession = app.session;
    accept.capBlob.Assign("capB", 4);
    // Both are asked for before any pump, so the session handles the cancel right behind its
    // accept, with neither an acknowledgement nor a confirmation in between.
    ASSERT_TRUE(P()->AcceptHandShake(accept));
    ASSERT_TRUE(P()->CancelHandShake(cancel));
    Pump();
    ASSERT_EQ(app.sent.size(), 2u);
    EXPECT_EQ(app.sent[1][2], HS_CANCEL);
    // The accept having been sent is enough to turn the requested 3 into 15.
    EXPECT_EQ(app.sent[1][3], 15);
}

TEST_F(MlcSession, PeersCancelBeforeAndAfterTheConnection) {
    // Before: a busy callee refuses with reason 0.
    Request();
    Ack();
    FromServer(PeerCancel(app.sid, 0), kCallee);
    ASSERT_EQ(app.events.back().event, EVT_BECANCELLED);
    EXPECT_EQ(app.events.back().arg, 0u);
    P()->DestroyMiniLongCnn(app.session);
    // Also drops the pointer to the session just destroyed, so that TearDown does not destroy it
    // again.
    app = App();
    Pump();
    // After: reason 3 from a peer that knows reason 15 is ignored; 15 closes.
    ASSERT_NO_FATAL_FAILURE(ConnectedCall());
    FromServer(PeerCancel(app.sid, 3), kCallee);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnn", "This Cancel Cmd Can Be Ignored"));
    EXPECT_EQ(app.events.back().event, EVT_CONNECTED);
    FromServer(PeerCancel(app.sid, 15), kCallee);
    EXPECT_EQ(app.events.back().event, EVT_CLOSED);
    EXPECT_EQ(app.events.back().arg, 15u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnn", "OnSessionEvent callback enter: connection close"));
}

// The caller hung up before the server's confirmation reached it, so its
// cancel has the reason of a call not yet accepted; the answering side has
// its confirmation and is connecting, and ends on that cancel at once.
TEST_F(MlcSession, TheAnsweringSideEndsOnACancelThatCrossedTheConfirmation) {
    tagMiniDirectBlock block;
    PreparePeer(true, block);
    const uint32_t sid = kSID;
    const std::vector<uint8_t> requesterItem = InfoItem(1, kCaller);
    FromServer(PeerRequest(sid, Context({{1, requesterItem}, {3, DirectItem(block)}})), kCaller);
    ASSERT_TRUE(P()->CreateMiniLongCnn(kCallee, sid, &app));
    Pump();
    ASSERT_NE(app.session, nullptr);
    tagMiniAcceptInfo info;
    info.pSession = app.session;
    info.capBlob.Assign("capB", 4);
    ASSERT_TRUE(P()->AcceptHandShake(info));
    Pump();
    Ack();
    // The confirmation: the callee starts connecting towards a caller that is already gone.
    FromServer(Confirmation(sid, "capA", Context({{1, requesterItem}, {2, InfoItem(2, kCallee)}, {3, DirectItem(block)}})),
               kCaller);
    // The confirmation adds no event on this side. The peer's Connect is not called, so the
    // session is still connecting when the cancel comes.
    ASSERT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_ACCEPTED}));
    FromServer(PeerCancel(sid, 3, kCaller), kCaller);
    EXPECT_FALSE(log.Contains("MiniLongCnn:MiniLongCnn", "This Cancel Cmd Can Be Ignored"));
    // It ends as cancelled by the peer, not as closed, and reports the reason from the wire.
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_ACCEPTED, EVT_BECANCELLED}));
    EXPECT_EQ(app.events.back().arg, 3u);
}

TEST_F(MlcSession, StepsOutOfOrderAreRefused) {
    Request();
    // A calling session cannot accept, nor request twice.
    tagMiniAcceptInfo accept;
    accept.pSession = app.session;
    // The proxy takes both calls; what refuses them is the session's state in the next pass. The
    // log and the unchanged count of sent handshakes show it.
    ASSERT_TRUE(P()->AcceptHandShake(accept));
    tagMiniRequestInfo again;
    again.pSession = app.session;
    again.ullPeerUin = kCallee;
    ASSERT_TRUE(P()->RequestHandShake(again));
    Pump();
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "AcceptHandShake failed"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "RequestHandShake failed"));
    EXPECT_EQ(app.sent.size(), 1u);
    Ack();
    // The confirmation twice: the second finds the session past handshaking.
    tagMiniDirectBlock block = SentDirect();
    // An address where nobody answers keeps the session connecting, so no connection event can
    // disturb the count below.
    block.dwAccepterIP = kLoopback;
    block.wAccepterPort = 9;
    auto confirm = Confirmation(app.sid, "capB", Context({{2, InfoItem(2, kCallee)}, {3, DirectItem(block)}}));
    FromServer(confirm, kCallee);
    const size_t events = app.events.size();
    FromServer(confirm, kCallee);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnn", "Session state error: handshaking needed"));
    EXPECT_EQ(app.events.size(), events);
}

TEST_F(MlcSession, AnUnansweredRequestTimesOutAfter300Seconds) {
    Request();
    Ack();
    clock->Advance(299 * 1000);
    Pump();
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_REQUESTED}));
    // 299 s and 1 s make 300: the time-out comes at the full time and not a second earlier.
    clock->Advance(1000);
    Pump();
    EXPECT_EQ(app.EventIds(), std::vector<uint32_t>({EVT_REQUESTED, EVT_INFO_TIMEOUT}));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnn", "OnSessionEvent callback enter: info timeout"));
}

TEST_F(MlcSession, ACancelledSessionLingersThreeSeconds) {
    Request();
    tagMiniCancelRequest cancel;
    cancel.pSession = app.session;
    cancel.ullPeerUin = kCallee;
    cancel.dwReason = 3;
    ASSERT_TRUE(P()->CancelHandShake(cancel));
    Pump();
    // The session is given up at once, but the object lives on so that its cancel can still be
    // dealt with. The manager's line and the destructor's line in the log tell the two moments
    // apart.
    ASSERT_TRUE(P()->DestroyMiniLongCnn(app.session));
    app.session = nullptr;
    Pump();
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "Destroy MiniLongCnn"));
    EXPECT_FALSE(log.Contains("MiniLongCnn:MiniLongCnn", "MiniLongCnn destructor called"));
    clock->Advance(2000);
    Pump();
    EXPECT_FALSE(log.Contains("MiniLongCnn:MiniLongCnn", "MiniLongCnn destructor called"));
    // Two seconds were too few; with this one the three are full and the object goes.
    clock->Advance(1000);
    Pump();
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnn", "MiniLongCnn destructor called"));
}

}  // namespace
