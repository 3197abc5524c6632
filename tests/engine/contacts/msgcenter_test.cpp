// The message centre against a recording CS sender and pushes made by hand:
// the relay bodies of buddy messages, shakes and CC messages of other
// components (normal and temporary-session form), the CC sequence, the
// 800-byte limit, exactly one send result per message on every path, the
// group send errors; on the receive side acknowledgements, repeats, the
// sub-command table, sender identity, the sender check in front of the CC
// sinks, group messages, old system messages and the registrations; stored
// messages acknowledged only once their pass's transaction is on disk.
#include "engine/contacts/msgcenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "engine/base/rwlock.h"
#include "engine/core/msgqueue.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbvfs.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/contacts/buddy_fixture.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace msgtest;
using buddy_test::FakeSender;

// Expected bytes further down spell these numbers in big-endian hex: 10001 is 00002711, 10002 is
// 00002712, 10099 is 00002773 and group 500001 is 0007A121. SetUp puts the buddy, the stranger and
// the blocked uin in one list each; kNobody must stay in no list, since several tests rest on
// that.
constexpr uint32_t kSelf = 10001;
constexpr uint32_t kBuddy = 10002;
constexpr uint32_t kStranger = 10003;
constexpr uint32_t kBlocked = 10004;
constexpr uint32_t kNobody = 10099;
constexpr uint32_t kGroup = 500001;

// Stands in for the engine's fan-out: it copies plain values out of each call and answers with
// preset flags. No packet pointer is kept, so the records stay valid after the centre has released
// the message.
class RecordingEvents : public IMsgCenterEvents {
public:
    bool asSendMsg(ZRMSG::tagMsgPacket*, bool& handled) override {
        ++sends;
        // The two answers are separate: sendOk false makes the centre refuse the message, while
        // handled true with sendOk true makes SendMsg succeed without any request going out.
        handled = sendHandled;
        return sendOk;
    }
    void asBuddyMsgCome(ZRMSG::tagMsgPacket* p, bool buddyFlag, uint32_t version, uint16_t value,
                        const tag_st_buf& block, bool& handled, bool update) override {
        buddy.push_back({p->uSenderUin, buddyFlag, version, value, block.dwLen, update});
        // When this is set to true, the message has still been recorded here, but the centre does
        // not pass it on to the notify.
        handled = comeHandled;
    }
    void asGroupMsgCome(ZRMSG::tagMsgPacket*, uint32_t code, uint8_t kind, uint32_t infoSeq, bool& handled) override {
        group.push_back({code, kind, infoSeq});
        handled = comeHandled;
    }
    // Kept as pairs of group and missing flag, in call order, so a test can count the failures as
    // well as read them.
    void asGroupMsgSendFail(uint64_t g, bool missing) override { sendFail.push_back({g, missing}); }

    struct Buddy {
        uint64_t sender;
        bool buddyFlag;
        uint32_t version;
        uint16_t value;
        uint32_t blockLen;
        bool update;
    };
    struct Group {
        uint32_t code;
        uint8_t kind;
        uint32_t infoSeq;
    };
    bool sendOk = true, sendHandled = false, comeHandled = false;
    int sends = 0;
    std::vector<Buddy> buddy;
    std::vector<Group> group;
    std::vector<std::pair<uint64_t, bool>> sendFail;
};

// Takes the place of the temporary session: the body is copied at once, whereas the packet is kept
// as a bare pointer without a reference. The test must not follow that pointer once Send has
// released the packet.
class RecordingTempSession : public IMsgTempSession {
public:
    bool SendMsg(uint64_t peer, const tag_st_buf& body, ZRMSG::tagMsgPacket* p) override {
        calls.push_back({peer, Of(body), p});
        // The call is recorded before the answer is given, so a refused message still raises the
        // call count.
        return take;
    }
    struct Call {
        uint64_t peer;
        Bytes body;
        ZRMSG::tagMsgPacket* packet;
    };
    bool take = true;
    std::vector<Call> calls;
};

// One class serves all four sink interfaces and writes a line per call, such as "login:sys48/3"
// for sub-command 48 with a 3-byte payload. Sinks of one test share a log, so the log shows the
// order between sinks as well as the calls themselves.
class SysSink : public IServerSysMsgSink, public IServerOldSysMsgSink, public IServerPushMsgSink,
                public IServerPushCCMsgSink {
public:
    explicit SysSink(std::string n, std::vector<std::string>* log) : name(std::move(n)), log_(log) {}
    void OnSysMsg(uint16_t sub, tag_pt_sysmsg_rs* m) override {
        log_->push_back(name + ":sys" + std::to_string(sub) + "/" + std::to_string(m->bufPayload.dwLen));
    }
    void OnOldSysMsg(uint16_t sub, tag_pt_oldsysmsg_rs* m) override {
        log_->push_back(name + ":old" + std::to_string(sub) + "/" + std::to_string(m->dwFromUin));
    }
    void OnServerPushMsg(uint16_t cmd, tag_pt_cs_svrpush*, tag_pt_cs_rq** reply, IZRCmdCodec**) override {
        log_->push_back(name + ":push" + std::to_string(cmd));
        // The reply is made without a codec, which is why the test that uses it calls the centre
        // directly: Push would count such a reply as not acknowledged.
        if (answer) *reply = tag_pt_cs_rq::CreateInstance();
    }
    void OnServerCCPushMsg(uint16_t cc, tag_pt_cs_svrpush*, tag_pt_sysmsg_ccmsg_rs* m) override {
        log_->push_back(name + ":cc" + std::to_string(cc) + "/" + std::to_string(m->dwFromUin));
    }
    std::string name;
    bool answer = false;

private:
    // Borrowed from the test, so the vector has to outlive every sink that writes to it.
    std::vector<std::string>* log_;
};

// What the centre answered a push with.
struct Answer {
    bool acked = false;
    Bytes ack;
};

class MsgCenterTest : public ::testing::Test {
protected:
    // The order matters: the info centre needs its directory first, the login string and the two
    // database files come next, and only then can SetLoginUin open the account with the 16-byte
    // key. The user lists are filled after that, and the centre is made last.
    void SetUp() override {
        tag_st_buf key;
        key.Assign("0123456789ABCDEF", 16);
        ASSERT_TRUE(GetInfoCenter()->Initialize(dir.path().c_str()));
        SetLoginUinStr(std::to_string(kSelf).c_str());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileInfo));
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
        ASSERT_TRUE(GetInfoCenter()->SetLoginUin(key, kSelf));
        CInfoUser* users = GetInfoCenter()->GetUserStore();
        users->AddToList(kUserListBuddy, kBuddy);
        users->AddToList(kUserListStranger, kStranger);
        users->AddToList(kUserListBlack, kBlocked);
        SetIMNotify(&notify);
        center = std::make_unique<CMsgCenter>();
        center->SetSender(&sender);
    }
    void TearDown() override {
        // Dropping a request can raise a send result, so the requests go while the centre and the
        // notify are still in place. Only then are the global pointers cleared, because they point
        // at objects of this one test.
        sender.DropAll();
        center.reset();
        SetMsgCenterEvents(nullptr);
        SetMsgTempSession(nullptr);
        SetIMNotify(nullptr);
        GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
    }

    void SetStatus(uint32_t uin, int32_t status) {
        CInfoUser* users = GetInfoCenter()->GetUserStore();
        // This creates the user record if there is none, and the record stays for the rest of the
        // test. A case that needs a uin without a record therefore has to run before any SetStatus
        // for that uin.
        tag_user_info* u = users->GetOrCreateUserInfo(uin);
        CRWLockGuard w(u->GetLock(), false);
        u->nStatus = status;
    }

    // Sends a packet through the centre (releasing it) and returns the centre's answer.
    bool Send(ZRMSG::tagMsgPacket* p) {
        bool ok = center->SendMsg(p);
        // The caller's reference is gone after this, so a test that needs the message id or the
        // structured bytes has to read them before it calls Send.
        p->UnlockRelease();
        return ok;
    }

    // Plays the connection: it hands one push to the centre and turns the two out pointers into an
    // Answer. An answer counts only when both a reply and a codec come back, and the ack is then
    // the encoded reply body.
    Answer Push(uint16_t cmd, uint16_t seq, const Bytes& body) {
        auto* push = tag_pt_cs_svrpush::CreateInstance();
        push->wCmd = cmd;
        push->wSeq = seq;
        if (!body.empty()) push->bufBody.Assign(body.data(), int(body.size()));
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        center->OnServerPushMsg(cmd, push, &reply, &codec);
        // The test lets go of its push before the reply is encoded, so the reply has to stand on
        // its own by then.
        push->UnlockRelease();
        Answer a;
        if (reply && codec) {
            a.acked = true;
            CByteBuffer out;
            EXPECT_TRUE(codec->Encode(reply, out));
            a.ack = Of(out);
            EXPECT_EQ(reply->wCmd, cmd);
            // An acknowledgement goes out under the push's own command and is tried once, unlike a
            // relay request with its two tries.
            EXPECT_EQ(reply->cTryTimes, 1);
        }
        if (reply) reply->UnlockRelease();
        return a;
    }
    // A buddy system message carrying CC 11 with a structured text.
    Answer PushText(uint32_t from, uint16_t ccSeq, const std::string& text, uint16_t sub = SYSMSG_BUDDY_UTF,
                    uint16_t csSeq = 0x100, uint32_t ccFrom = 0) {
        // ccFrom 0 means the same sender inside the CC message as outside. Any other value makes
        // the two differ, which is how the sender mismatch is produced.
        Bytes cc = CCMessage(ccFrom ? ccFrom : from, kSelf, CC_CMD_MSG, ccSeq, CCMsgBody(StructuredText(text)));
        // Three numbers are in play: csSeq numbers the push, the constant 1 numbers the system
        // message, and ccSeq numbers the CC message inside. Because the middle one is fixed,
        // acknowledgements made from these pushes to one sender have the same body.
        return Push(23, csSeq, SysMsg(from, kSelf, 1, sub, cc));
    }

    // Time moves only when a test advances it, so repeat windows and commit delays do not depend
    // on how fast the machine is.
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    MsgNotify notify;
    FakeSender sender;
    // Declared after the sender and the notify so that it would be destroyed before them; TearDown
    // normally resets it earlier.
    std::unique_ptr<CMsgCenter> center;

    // The body of the i-th request the centre handed over.
    Bytes Body(size_t i) {
        // A log entry is the command, a colon and the body in hex, so the body is what follows the
        // first colon. An index past the end throws from at() instead of reading something else.
        const std::string& entry = sender.log.at(i);
        return FromHexText(entry.substr(entry.find(':') + 1));
    }
    size_t SentCount() const { return sender.log.size(); }
};

// ---- sending ----

TEST_F(MsgCenterTest, ABuddyMessageIsOneRelayRequestNumberedInSequence) {
    ZRMSG::tagMsgPacket* hi = TextPacket("hi", kBuddy);
    // Taken before Send, which releases the packet; the bytes are compared at the tail of the
    // request body below.
    const Bytes message = Structured(hi);
    ASSERT_TRUE(Send(hi));
    ASSERT_EQ(SentCount(), 1u);
    // Read after the send, so it is the number this message has just used. The counter is static
    // and runs on from test to test, hence everything below is relative to it.
    const uint16_t first = CMsgCenter::CurrentCCSeq();
    tag_pt_cs_rq* rq = sender.Request(CS_CMD_RELAY);
    EXPECT_EQ(rq->wCmd, CS_CMD_RELAY);
    EXPECT_EQ(rq->wSeq, 0);
    EXPECT_TRUE(rq->bEncrypt);
    EXPECT_EQ(rq->dwInterval, 8000u);
    EXPECT_EQ(rq->cTryTimes, 2);
    Bytes expect;
    // The body is a relay prefix of 20 bytes, made of two uins and a 12-byte header, followed by
    // the CC message. That one has a 40-byte head: version 2, uins 8, zero block 16, command 2,
    // sequence 2, then 4, 2 and 4 bytes. The message itself follows.
    Put32(expect, kSelf);
    Put32(expect, kBuddy);
    Append(expect, Bytes(kDefaultRelayHeader, kDefaultRelayHeader + kRelayHeaderLen));
    expect.push_back(GetClientVerMajor());
    expect.push_back(GetClientVerMinor());
    Put32(expect, kSelf);
    Put32(expect, kBuddy);
    expect.insert(expect.end(), 16, 0);
    Put16(expect, CC_CMD_MSG);
    Put16(expect, first);
    Put32(expect, 1700000000);
    Put16(expect, 0);
    Put32(expect, 1);
    Append(expect, CCMsgBody(message));
    EXPECT_EQ(Hex(Body(0)), Hex(expect));

    // The next message takes the next number; a request with its own keeps it
    // and leaves the counter alone.
    ASSERT_TRUE(Send(TextPacket("again", kStranger)));
    // The cast keeps the comparison right when the 16-bit counter wraps: after 0xFFFF the next
    // number is 0, while first + 1 in int would be 65536.
    EXPECT_EQ(CMsgCenter::CurrentCCSeq(), uint16_t(first + 1));
    auto* own = tag_pt_cc_rq::CreateInstance();
    own->uPeerUin = kBuddy;
    own->wCCCmd = 129;
    own->wCCSeq = 0x4321;
    own->bufBody.Assign("x", 1);
    ASSERT_TRUE(center->SendCCMsg(own, nullptr));
    // A sequence set by the caller is not overwritten, and the message sent after it continues
    // with first + 2, so the counter has no gap.
    EXPECT_EQ(own->wCCSeq, 0x4321);
    own->UnlockRelease();
    ASSERT_TRUE(Send(TextPacket("third", kBuddy)));
    EXPECT_EQ(CMsgCenter::CurrentCCSeq(), uint16_t(first + 2));
    ASSERT_EQ(SentCount(), 4u);
    auto ccSeqOf = [&](size_t i) {
        Bytes b = Body(i);
        // The sequence is big-endian at offset 28 of the CC message (2 + 8 + 16 + 2), which starts
        // behind the 20-byte relay prefix.
        return uint16_t(b[20 + 28] << 8 | b[20 + 29]);
    };
    EXPECT_EQ(ccSeqOf(1), uint16_t(first + 1));
    EXPECT_EQ(ccSeqOf(2), 0x4321);
    EXPECT_EQ(ccSeqOf(3), uint16_t(first + 2));
}

TEST_F(MsgCenterTest, AUinInNoListGoesThroughTheTemporarySessionFromTheVersionBytesOn) {
    // Without temporary sessions the message is refused, and nothing is raised.
    EXPECT_FALSE(Send(TextPacket("hi", kNobody)));
    EXPECT_EQ(SentCount(), 0u);
    EXPECT_TRUE(notify.Results().empty());

    RecordingTempSession temp;
    SetMsgTempSession(&temp);
    ZRMSG::tagMsgPacket* hi = TextPacket("hi", kNobody);
    const Bytes message = Structured(hi);
    EXPECT_TRUE(Send(hi));
    EXPECT_EQ(SentCount(), 0u);
    ASSERT_EQ(temp.calls.size(), 1u);
    EXPECT_EQ(temp.calls[0].peer, kNobody);
    const Bytes& body = temp.calls[0].body;
    // Guards the iterators below: forming begin() + 40 on a shorter body would be undefined.
    ASSERT_GE(body.size(), 40u);
    EXPECT_EQ(body[0], GetClientVerMajor());
    EXPECT_EQ(body[1], GetClientVerMinor());
    // The sender 10001 and the peer 10099 directly follow the two version bytes, so the 20-byte
    // relay prefix of a normal message is absent here.
    EXPECT_EQ(Hex(Bytes(body.begin() + 2, body.begin() + 10)), "0000271100002773");
    // The 40-byte CC head is the same as in the relay form, so the message body starts at 40 here
    // and at 60 in a relay request.
    EXPECT_EQ(Hex(Bytes(body.begin() + 40, body.end())), Hex(CCMsgBody(message)));
    // The session owns the outcome: neither the centre nor a dropped request reports it.
    EXPECT_TRUE(notify.Results().empty());
    // A session that refuses before taking the message leaves the one report to the engine.
    temp.take = false;
    EXPECT_FALSE(Send(TextPacket("no", kNobody)));
    EXPECT_EQ(temp.calls.size(), 2u);
    EXPECT_TRUE(notify.Results().empty());
}

TEST_F(MsgCenterTest, EightHundredBytesGoOutAndEightHundredAndOneDoNot) {
    // The limit applies to the structured form, not to the bare text, so the text is grown until
    // that form reaches it. The two assertions that follow prove that the loop stopped exactly at
    // 800 and that one more letter makes 801.
    std::string text;
    while (StructuredText(text).size() < kMaxMsgBytes) text.push_back('a');
    ASSERT_EQ(StructuredText(text).size(), kMaxMsgBytes);
    ASSERT_EQ(StructuredText(text + "a").size(), kMaxMsgBytes + 1);
    // Kind 0 is sent to the buddy and kind 1 to the group. Both share the limit and also the log
    // line, which says SendBuddyMsg for the group too.
    for (uint32_t kind : {0u, 1u}) {
        const uint64_t to = kind ? kGroup : kBuddy;
        testsupport::LogCapture log;
        EXPECT_TRUE(Send(TextPacket(text, to, kind))) << kind;
        EXPECT_FALSE(Send(TextPacket(text + "a", to, kind))) << kind;
        EXPECT_TRUE(log.Contains("MsgCenter", "SendBuddyMsg Size Too Long bufMsg.ulen > [801]")) << kind;
    }
    // One request per kind: the two texts of 800 bytes went out, and the two of 801 bytes left
    // neither a request nor a send result, since SendMsg already answered false.
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_TRUE(notify.Results().empty());
}

// Every way a message can end gives exactly one send result.
TEST_F(MsgCenterTest, EveryOutcomeIsExactlyOneSendResult) {
    struct Case {
        const char* name;
        uint32_t kind;
        // Brings the one outstanding request to its end; it runs after Send, so the request is
        // already with the sender.
        std::function<void(FakeSender&)> end;
        uint8_t result;
    };
    // A relay reply is one result byte, where 00 means accepted. The group reply 2A 00 0007A121
    // holds the sub-command, the result 0 and the group 500001.
    const std::vector<Case> cases = {
        {"buddy accepted", 0, [](FakeSender& s) { s.Reply(CS_CMD_RELAY, "00"); }, 1},
        {"buddy refused", 0, [](FakeSender& s) { s.Reply(CS_CMD_RELAY, "03"); }, 0},
        {"buddy timed out", 0, [](FakeSender& s) { s.TimeOut(CS_CMD_RELAY); }, 0},
        {"buddy dropped by a stopped connection", 0, [](FakeSender& s) { s.DropAll(); }, 0},
        {"group accepted", 1, [](FakeSender& s) { s.Reply(CS_CMD_GROUP, "2A000007A121"); }, 1},
        {"group timed out", 1, [](FakeSender& s) { s.TimeOut(CS_CMD_GROUP); }, 0},
        {"group dropped", 1, [](FakeSender& s) { s.DropAll(); }, 0},
    };
    for (const Case& c : cases) {
        ZRMSG::tagMsgPacket* p = TextPacket("x", c.kind ? kGroup : kBuddy, c.kind);
        const uint64_t id = p->GetMsgId();
        // Results pile up over the cases, so each case is measured against the count before it.
        // That catches a missing result as well as a second one.
        const size_t before = notify.Results().size();
        ASSERT_TRUE(Send(p)) << c.name;
        c.end(sender);
        // Letting go of the request after its outcome adds nothing.
        sender.DropAll();
        auto results = notify.Results();
        ASSERT_EQ(results.size(), before + 1) << c.name;
        EXPECT_EQ(results.back().msgId, id) << c.name;
        EXPECT_EQ(results.back().result, c.result) << c.name;
    }
    const size_t total = notify.Results().size();
    // A request the processor refuses raises nothing here: the engine reports it.
    sender.accept = false;
    // SendMsg returning false is itself the report to the caller; a send result on top of it would
    // report the same message twice.
    EXPECT_FALSE(Send(TextPacket("x", kBuddy)));
    EXPECT_FALSE(Send(TextPacket("x", kGroup, 1)));
    EXPECT_EQ(notify.Results().size(), total);
}

TEST_F(MsgCenterTest, GroupSendErrorsDeleteTheGroupTheRequestWentTo) {
    RecordingEvents events;
    SetMsgCenterEvents(&events);
    Bytes first;
    // Results 2, 3 and 10 each lead to one asGroupMsgSendFail, while 1 is a plain failure. That is
    // why four send results of 0 stand against three entries in sendFail below.
    for (uint8_t result : {uint8_t(2), uint8_t(3), uint8_t(10), uint8_t(1)}) {
        ZRMSG::tagMsgPacket* p = TextPacket("x", kGroup, 1);
        if (first.empty()) first = Structured(p);
        ASSERT_TRUE(Send(p));
        // The error reply carries a text, not the group.
        sender.Reply(CS_CMD_GROUP, "2A" + Hex({result}) + "C8BA");
    }
    auto results = notify.Results();
    ASSERT_EQ(results.size(), 4u);
    for (auto& r : results) EXPECT_EQ(r.result, 0);
    ASSERT_EQ(events.sendFail.size(), 3u);
    for (auto& f : events.sendFail) {
        // The reply names no group, so the centre can only have taken this value from the request
        // it belongs to.
        EXPECT_EQ(f.first, kGroup);
        EXPECT_TRUE(f.second);
    }
    ASSERT_EQ(SentCount(), 4u);
    const Bytes body = Body(0);
    // The length field does not count what stands before its end: 1 byte sub-command, 4 bytes
    // group and the 2 bytes of the field itself make 7.
    const size_t len = body.size() - 7;
    // The 17 bytes are these 7 plus 10 fixed bytes, and the structured message follows them. The
    // length field covers the 10 fixed bytes together with the message.
    EXPECT_EQ(Hex(Bytes(body.begin(), body.begin() + 17)),
              "2A0007A121" + Hex({uint8_t(len >> 8), uint8_t(len)}) + "00010100000000000000");
    EXPECT_EQ(Hex(Bytes(body.begin() + 17, body.end())), Hex(first));
}

TEST_F(MsgCenterTest, ShakesGoOnlyToListedOnlineUsers) {
    struct Case {
        uint32_t to;
        int32_t status;  // 0: no user record
        // The order of the rows matters: the buddy must be tried without a record before the next
        // row gives it status 20. The first row has the online status 10 and is refused all the
        // same, because the uin is in no list.
        const char* log;
    } refused[] = {
        {kNobody, 10, "SendShakeMsg uin[10099] is no buddy"},
        {kBuddy, 0, "SendShakeMsg user info is null"},
        {kBuddy, 20, "SendShakeMsg user offline"},
    };
    for (const Case& c : refused) {
        if (c.status) SetStatus(c.to, c.status);
        testsupport::LogCapture log;
        EXPECT_FALSE(Send(ShakePacket(c.to))) << c.log;
        EXPECT_TRUE(log.Contains("MsgCenter", c.log)) << c.log;
    }
    EXPECT_EQ(SentCount(), 0u);
    SetStatus(kBuddy, 10);
    ASSERT_TRUE(Send(ShakePacket(kBuddy, 0x103, 9)));
    ASSERT_EQ(SentCount(), 1u);
    Bytes body = Body(0);
    // Offset 46 is the 20-byte relay prefix plus 26, where the CC command stands, right before the
    // sequence.
    EXPECT_EQ(Hex(Bytes(body.begin() + 46, body.begin() + 48)), "00AF");
    // The shake body starts at 60 and holds one byte, the peer 10002 and the value 9. The 0x103
    // passed in does not fit the single byte, so only its low part 03 is sent.
    EXPECT_EQ(Hex(Bytes(body.begin() + 60, body.end())), "030000271200000009");
    sender.Reply(CS_CMD_RELAY, "00");
    ASSERT_EQ(notify.Results().size(), 1u);
    EXPECT_EQ(notify.Results()[0].result, 1);
}

TEST_F(MsgCenterTest, ThePreSendStepCanRefuseOrTakeTheMessage) {
    RecordingEvents events;
    SetMsgCenterEvents(&events);
    events.sendOk = false;
    EXPECT_FALSE(Send(TextPacket("x", kBuddy)));
    events.sendOk = true;
    events.sendHandled = true;
    EXPECT_TRUE(Send(TextPacket("x", kBuddy)));
    // Neither call left a request: the first was refused, and the second counts as sent because
    // the fan-out took it over.
    EXPECT_EQ(SentCount(), 0u);
    events.sendHandled = false;
    EXPECT_TRUE(Send(TextPacket("x", kBuddy)));
    EXPECT_EQ(SentCount(), 1u);
    // The pre-send step is asked once per message, including the ones it refuses or takes over.
    EXPECT_EQ(events.sends, 3);
    // Another kind of packet is refused.
    ZRMSG::tagMsgPacket* p = TextPacket("x", kBuddy, 2);
    EXPECT_FALSE(center->SendMsgPacket(p));
    p->UnlockRelease();
}

TEST_F(MsgCenterTest, CCMessagesOfOtherComponentsReachTheirReceiver) {
    struct Receiver : ICCReplyReceiver {
        void AddRef() override { ++refs; }
        void Release() override { --refs; }
        // Command and result are packed into one number, so command 129 with result 5 is seen as
        // 129005; a timeout is the negative command, -129.
        void OnCCReply(tag_pt_cc_rq* rq, tag_pt_cc_rs* rs) override { seen.push_back(rq->wCCCmd * 1000 + rs->cResult); }
        void OnCCTimeOut(tag_pt_cc_rq* rq) override { seen.push_back(-int(rq->wCCCmd)); }
        // Only counted, never used to delete, since the receiver lives on the stack. A balance of
        // 0 at the end shows that each reference taken was given back.
        int refs = 0;
        std::vector<int> seen;
    } receiver;
    for (int i = 0; i < 2; ++i) {
        auto* rq = tag_pt_cc_rq::CreateInstance();
        rq->uPeerUin = kBuddy;
        rq->wCCCmd = 129;
        rq->SetReceiver(&receiver);
        rq->bufHeader.Assign("\x01\x02", 2);
        ASSERT_TRUE(center->SendCCMsg(rq, nullptr));
        rq->UnlockRelease();
    }
    // Hex digits 16 to 23 are bytes 8 to 11, directly behind the two uins. The header 01 02 given
    // in the request stands there in place of the default one.
    EXPECT_EQ(Hex(Body(0)).substr(16, 8), "01022651");
    sender.Reply(CS_CMD_RELAY, "05");
    sender.TimeOut(CS_CMD_RELAY);
    EXPECT_EQ(receiver.seen, (std::vector<int>{129005, -129}));
    // Requests the sender still holds keep their receiver, so they have to be let go before the
    // references are counted.
    sender.DropAll();
    EXPECT_EQ(receiver.refs, 0);
    EXPECT_TRUE(notify.Results().empty());
}

// ---- receiving ----

TEST_F(MsgCenterTest, APushDeliveredTwiceIsAcknowledgedTwiceAndShownOnce) {
    Answer a = PushText(kBuddy, 7, "hello");
    Answer b = PushText(kBuddy, 7, "hello");
    ASSERT_TRUE(a.acked);
    ASSERT_TRUE(b.acked);
    // The ack holds the sender 10002, the receiver 10001 and the system message number 1, followed
    // by four more bytes. The repeat must get the same ack, or the server would go on sending the
    // message.
    EXPECT_EQ(Hex(a.ack), "000027120000271100000001AABBCCDD");
    EXPECT_EQ(a.ack, b.ack);
    auto came = notify.Came();
    ASSERT_EQ(came.size(), 1u);
    EXPECT_EQ(came[0].sender, kBuddy);
    EXPECT_EQ(came[0].receiver, kSelf);
    EXPECT_EQ(came[0].kind, 0u);
    EXPECT_EQ(came[0].text, "hello");
    // A repeated CC sequence is a repeat even with another text.
    PushText(kBuddy, 7, "other", SYSMSG_BUDDY_UTF, 0x200);
    // That push had the number 0x200 instead of 0x100, so the CC sequence 7 from the same sender
    // is enough to make it a repeat.
    EXPECT_EQ(notify.Came().size(), 1u);
}

TEST_F(MsgCenterTest, AMessageWhoseCCSenderIsNotTheServersIsDropped) {
    testsupport::LogCapture log;
    Answer a = PushText(kBuddy, 8, "spoofed", SYSMSG_BUDDY_UTF, 0x100, kStranger);
    // Dropped messages are acknowledged as well; without the ack the server would send the same
    // message again.
    EXPECT_TRUE(a.acked);
    EXPECT_TRUE(notify.Came().empty());
    EXPECT_TRUE(log.Contains("MsgCenter", "OnBuddyMsg sender mismatch dwFromUin[10002] ccFromUin[10003], dropped"));
    // The true message with that sequence still comes through.
    PushText(kBuddy, 8, "true");
    // The sender, the push number 0x100 and the CC sequence 8 are the same as before. So the
    // dropped message must not have entered the repeat filter, or it would have blocked the real
    // one.
    ASSERT_EQ(notify.Came().size(), 1u);
}

TEST_F(MsgCenterTest, SubCommandsDecideTheTextFormAndTheBuddyFlag) {
    RecordingEvents events;
    SetMsgCenterEvents(&events);
    struct Case {
        uint16_t sub;
        // In the two wrapped sub-commands the inner command decides the flag: 9 and 118 mean
        // buddy, 10 and 119 mean stranger. Any other inner command is logged and not shown.
        int inner;  // -1: no URL list
        bool gbk;
        bool shown;
        bool buddyFlag;
    } cases[] = {
        {SYSMSG_BUDDY_GBK, -1, true, true, true},       {SYSMSG_STRANGER_GBK, -1, true, true, false},
        {SYSMSG_BUDDY_UTF, -1, false, true, true},      {SYSMSG_STRANGER_UTF, -1, false, true, false},
        {SYSMSG_MIXED_MSG, 9, true, true, true},        {SYSMSG_MIXED_MSG, 10, true, true, false},
        {SYSMSG_MIXED_MSG, 11, true, false, false},     {SYSMSG_INTL_BUDDY_MSG, 118, false, true, true},
        {SYSMSG_INTL_BUDDY_MSG, 119, false, true, false}, {SYSMSG_INTL_BUDDY_MSG, 5, false, false, false},
    };
    // Each case gets its own sequence, which also goes into the text (t100, t101 and so on). No
    // case can be taken for a repeat of another, and the text proves which one was shown.
    uint16_t seq = 100;
    for (const Case& c : cases) {
        const std::string text = "t" + std::to_string(seq);
        Bytes msg = c.gbk ? Bytes(text.begin(), text.end()) : StructuredText(text);
        Bytes payload = c.inner >= 0 ? UrlPrefix(uint16_t(c.inner)) : Bytes();
        // The last two arguments are the sender's version bytes 12 and 65; the fan-out receives
        // them as one number, 12 * 100 + 65 = 1265.
        Append(payload, CCMessage(kStranger, kSelf, CC_CMD_MSG, seq, CCMsgBody(msg), 12, 65));
        const size_t before = notify.Came().size();
        const size_t seenBefore = events.buddy.size();
        testsupport::LogCapture log;
        // The ack is expected before the shown flag is looked at, so unsupported inner commands
        // are acknowledged like the others.
        EXPECT_TRUE(Push(23, seq, SysMsg(kStranger, kSelf, seq, c.sub, payload)).acked);
        ++seq;
        if (!c.shown) {
            EXPECT_EQ(notify.Came().size(), before) << c.sub << "/" << c.inner;
            EXPECT_TRUE(log.Contains("MsgCenter", "with oldMsg wCmd[" + std::to_string(c.inner) + "],not support"));
            continue;
        }
        auto came = notify.Came();
        ASSERT_EQ(came.size(), before + 1) << c.sub << "/" << c.inner;
        EXPECT_EQ(came.back().text, text);
        ASSERT_EQ(events.buddy.size(), seenBefore + 1);
        EXPECT_EQ(events.buddy.back().buddyFlag, c.buddyFlag) << c.sub << "/" << c.inner;
        EXPECT_EQ(events.buddy.back().version, 1265u);
        EXPECT_EQ(events.buddy.back().value, 3);
        EXPECT_EQ(events.buddy.back().blockLen, 16u);
        EXPECT_TRUE(events.buddy.back().update);
    }
    // The fan-out may keep a message from the shell.
    events.comeHandled = true;
    PushText(kBuddy, 999, "kept back");
    // Eight of the ten cases were shown, and the message kept back makes nine calls of the
    // fan-out. The notify stays at eight.
    EXPECT_EQ(events.buddy.size(), 9u);
    EXPECT_EQ(notify.Came().size(), 8u);
}

TEST_F(MsgCenterTest, ShakesComeAsOneShakeElement) {
    // The shake body as it arrives: one byte 03, the receiver 10001 and the value 9, in the layout
    // the sending side produces.
    Bytes shake{0x03, 0x00, 0x00, 0x27, 0x11, 0x00, 0x00, 0x00, 0x09};
    EXPECT_TRUE(Push(23, 1, SysMsg(kBuddy, kSelf, 1, SYSMSG_BUDDY_UTF, CCMessage(kBuddy, kSelf, CC_CMD_SHAKE, 1, shake)))
                    .acked);
    auto came = notify.Came();
    ASSERT_EQ(came.size(), 1u);
    EXPECT_EQ(came[0].elems, 1u);
    EXPECT_EQ(came[0].sender, kBuddy);
}

TEST_F(MsgCenterTest, BlockedAndUnknownSendersReachNoCCSink) {
    std::vector<std::string> log;
    SysSink sink("lc", &log);
    center->RegisterServerPushCCMsgSink(129, &sink);
    // Registering the same sink twice must have no effect: the expected log below has a single
    // line per delivered message.
    center->RegisterServerPushCCMsgSink(129, &sink);
    struct Case {
        uint32_t from;
        uint16_t sub;
        bool reaches;
    } cases[] = {
        {kBlocked, SYSMSG_BUDDY_UTF, false},   // black-listed, whatever the server says
        {kNobody, SYSMSG_STRANGER_UTF, false}, // in no list, no buddy flag, no session
        {kNobody, SYSMSG_BUDDY_UTF, true},     // the server sent it as a buddy message
        {kStranger, SYSMSG_STRANGER_UTF, true},
        {kBuddy, SYSMSG_BUDDY_GBK, true},
    };
    uint16_t seq = 1;
    std::vector<std::string> expect;
    for (const Case& c : cases) {
        Push(23, seq, SysMsg(c.from, kSelf, seq, c.sub, CCMessage(c.from, kSelf, 129, seq, {1, 2})));
        ++seq;
        if (c.reaches) expect.push_back("lc:cc129/" + std::to_string(c.from));
    }
    // Comparing the whole log proves three things at once: which senders pass, their order, and
    // that the double registration calls the sink once.
    EXPECT_EQ(log, expect);
    EXPECT_TRUE(notify.Came().empty());
}

TEST_F(MsgCenterTest, WithoutTheFanOutABlockedSendersMessageIsNotShown) {
    PushText(kBlocked, 1, "blocked");
    PushText(kNobody, 2, "unknown", SYSMSG_STRANGER_UTF);
    PushText(kNobody, 3, "server says buddy", SYSMSG_BUDDY_UTF);
    auto came = notify.Came();
    // No events object is set here, so the centre alone applies the sender rule. The second and
    // third push come from the same unlisted uin and differ in the buddy flag of their
    // sub-command.
    ASSERT_EQ(came.size(), 1u);
    EXPECT_EQ(came[0].text, "server says buddy");
}

TEST_F(MsgCenterTest, GroupMessages) {
    RecordingEvents events;
    SetMsgCenterEvents(&events);
    EXPECT_TRUE(Push(23, 1, SysMsg(kGroup, kSelf, 1, SYSMSG_GROUP_UTF, GroupPayload(kGroup, kBuddy, 5, StructuredText("hey"))))
                    .acked);
    // The same group sequence again, and the own account's message coming back.
    Push(23, 2, SysMsg(kGroup, kSelf, 2, SYSMSG_GROUP_UTF, GroupPayload(kGroup, kStranger, 5, StructuredText("again"))));
    // The push and system message numbers differ throughout, so the second push falls to the group
    // sequence 5 alone, although another member sent it. The third one has a fresh sequence and is
    // dropped because its sender is the own account.
    Push(23, 3, SysMsg(kGroup, kSelf, 3, SYSMSG_GROUP_UTF, GroupPayload(kGroup, kSelf, 6, StructuredText("mine"))));
    const std::string gbk = "old";
    Push(23, 4, SysMsg(kGroup, kSelf, 4, SYSMSG_GROUP_GBK, GroupPayload(kGroup, kBuddy, 7, Bytes(gbk.begin(), gbk.end()))));
    auto came = notify.Came();
    ASSERT_EQ(came.size(), 2u);
    EXPECT_EQ(came[0].kind, 1u);
    EXPECT_EQ(came[0].sender, kBuddy);
    EXPECT_EQ(came[0].receiver, kGroup);
    EXPECT_EQ(came[0].text, "hey");
    EXPECT_EQ(came[1].text, "old");
    // The repeat and the own message do not even reach the fan-out, so nothing would be stored for
    // them.
    ASSERT_EQ(events.group.size(), 2u);
    EXPECT_EQ(events.group[0].code, kGroup);
    EXPECT_EQ(events.group[0].kind, 1);
    EXPECT_EQ(events.group[0].infoSeq, 7u);
}

// The server numbers each session's pushes from the same start: a system
// message of the next session with the number one of the last session had
// (a call offer after a re-login, within the repeat window) is handed on;
// within one session a resend is still a repeat.
TEST_F(MsgCenterTest, ASystemMessageOfTheNextSessionIsNoRepeatOfTheLastSessionsOne) {
    std::vector<std::string> log;
    SysSink sink("peer", &log);
    // The sink logs the payload length, 1 byte in the first session and 2 in the second. Thus the
    // log tells which of the four pushes got through, although they share their numbers.
    EXPECT_TRUE(center->RegisterSysMsgSink(193, &sink));
    EXPECT_TRUE(Push(23, 0x101, SysMsg(10002, kSelf, 1, 193, {1})).acked);
    EXPECT_TRUE(Push(23, 0x101, SysMsg(10002, kSelf, 1, 193, {1})).acked);
    center->OnSessionStarted();
    EXPECT_TRUE(Push(23, 0x101, SysMsg(10002, kSelf, 1, 193, {1, 2})).acked);
    EXPECT_TRUE(Push(23, 0x101, SysMsg(10002, kSelf, 1, 193, {1, 2})).acked);
    EXPECT_EQ(log, (std::vector<std::string>{"peer:sys193/1", "peer:sys193/2"}));
}

TEST_F(MsgCenterTest, RegistrationsKeepTheEnginesSinkAndChainTheShells) {
    std::vector<std::string> log;
    // Each registration names an owner, the engine by default. Sub-command 48 gets both, so both
    // are called with the engine first; 39 gets two of the engine's, where the later one replaces
    // the earlier.
    SysSink login("login", &log), shell("shell", &log), later("later", &log), group("group", &log);
    EXPECT_TRUE(center->RegisterSysMsgSink(48, &login));
    EXPECT_TRUE(center->RegisterSysMsgSink(48, &shell, EMsgSinkOwner::kShell));
    EXPECT_TRUE(center->RegisterSysMsgSink(193, &shell, EMsgSinkOwner::kShell));
    EXPECT_TRUE(center->RegisterSysMsgSink(39, &group));
    EXPECT_TRUE(center->RegisterSysMsgSink(39, &later));
    // Sub-commands the centre handles itself cannot be registered, neither by the shell nor by the
    // engine.
    EXPECT_FALSE(center->RegisterSysMsgSink(SYSMSG_BUDDY_UTF, &shell, EMsgSinkOwner::kShell));
    EXPECT_FALSE(center->RegisterSysMsgSink(SYSMSG_GROUP_UTF, &login));
    uint16_t seq = 1;
    for (uint16_t sub : {48, 193, 39, 77}) {
        testsupport::LogCapture capture;
        EXPECT_TRUE(Push(206, seq, SysMsg(10000, kSelf, seq, sub, {1, 2, 3})).acked);
        ++seq;
        if (sub == 77) {
            EXPECT_TRUE(capture.Contains("MsgCenter", "DispatchSysMsg Unkown Cmd[0x4d]"));
        }
    }
    // The same push again (server resend) is acknowledged and not handed on.
    EXPECT_TRUE(Push(206, 1, SysMsg(10000, kSelf, 1, 48, {1, 2, 3})).acked);
    // A format error reaches the handler with an empty payload.
    EXPECT_TRUE(Push(206, 9, SysMsg(10000, kSelf, 9, 193, {1, 2, 3}, 1)).acked);
    // Five lines for six pushes: 77 has no sink and the resent 48 is filtered, while 48 alone
    // gives two lines. The last line has length 0 because of the format error.
    EXPECT_EQ(log, (std::vector<std::string>{"login:sys48/3", "shell:sys48/3", "shell:sys193/3", "later:sys39/3",
                                             "shell:sys193/0"}));

    log.clear();
    SysSink buddy("buddy", &log);
    buddy.answer = true;
    shell.answer = true;
    // The shell registers first on purpose: the log below still has the engine's sink in front, so
    // the owner decides the order and not the time of registration.
    center->RegisterServerPushSink(129, &shell, EMsgSinkOwner::kShell);
    center->RegisterServerPushSink(129, &buddy);
    tag_pt_cs_rq* reply = nullptr;
    IZRCmdCodec* codec = nullptr;
    auto* push = tag_pt_cs_svrpush::CreateInstance();
    push->wCmd = 129;
    center->OnServerPushMsg(129, push, &reply, &codec);
    // Only the engine's sink answers.
    EXPECT_NE(reply, nullptr);
    if (reply) reply->UnlockRelease();
    // The reply variable still holds the old, released pointer when it goes in. The null found
    // afterwards shows that the centre clears it for a command without a sink.
    center->OnServerPushMsg(130, push, &reply, &codec);
    EXPECT_EQ(reply, nullptr);
    push->UnlockRelease();
    EXPECT_EQ(log, (std::vector<std::string>{"buddy:push129", "shell:push129"}));

    log.clear();
    center->RegisterOldSysMsgSink(1, &login);
    center->RegisterOldSysMsgSink(1, &shell, EMsgSinkOwner::kShell);
    center->RegisterOldSysMsgSink(7, &shell, EMsgSinkOwner::kShell);
    // The fields are separated by the byte 1F. The literals are split after each separator because
    // a hex escape takes in every hex digit that follows, so an unsplit \x1f10002 would be read as
    // one huge character.
    const std::string old1 = "1\x1f" "10002\x1f" "0\x1f" "text", old7 = "7\x1f" "10003\x1f" "0\x1f" "text";
    // Old system messages come under command 128 and get no acknowledgement, even when a sink has
    // taken them.
    EXPECT_FALSE(Push(128, 1, Bytes(old1.begin(), old1.end())).acked);
    EXPECT_FALSE(Push(128, 1, Bytes(old7.begin(), old7.end())).acked);
    EXPECT_EQ(log, (std::vector<std::string>{"login:old1/10002", "shell:old1/10002", "shell:old7/10003"}));
}

TEST_F(MsgCenterTest, BrokenPushesAreNotAcknowledged) {
    testsupport::LogCapture log;
    // Without a decoded head the centre has no sender or number to build an acknowledgement from.
    // When only the inner payload is broken, as below, the head is enough and the ack goes out.
    EXPECT_FALSE(Push(23, 1, {0, 1, 2}).acked);
    EXPECT_TRUE(log.Contains("MsgCenter", "OnSysCmd DecodeBuf Fail"));
    // A system message that decodes is acknowledged even when its payload does not.
    EXPECT_TRUE(Push(23, 2, SysMsg(kBuddy, kSelf, 2, SYSMSG_BUDDY_UTF, {1, 2, 3})).acked);
    EXPECT_TRUE(log.Contains("MsgCenter", "OnBuddyMsg DecodBuffer Fail wCmd[0xa6]"));
    EXPECT_TRUE(Push(23, 3, SysMsg(kGroup, kSelf, 3, SYSMSG_GROUP_UTF, {1, 2, 3})).acked);
    EXPECT_TRUE(log.Contains("MsgCenter", "OnGroupMsg DecodeBuffer fail!!!"));
    EXPECT_FALSE(Push(128, 4, {'x'}).acked);
    EXPECT_TRUE(log.Contains("MsgCenter", "OnOldSysCmd DecodeBuf Fail"));
    EXPECT_TRUE(notify.Came().empty());
}

// ---- stored messages and their acknowledgements ----

// Stores what comes, as the engine's fan-out does.
struct StoringEvents : IMsgCenterEvents {
    bool asSendMsg(ZRMSG::tagMsgPacket*, bool&) override { return true; }
    void asBuddyMsgCome(ZRMSG::tagMsgPacket* p, bool, uint32_t, uint16_t, const tag_st_buf&, bool&, bool) override {
        // The handled flag is left alone, so the centre goes on to show the message. The row is
        // written into the transaction that the current pass has open.
        GetInfoCenter()->AddMsg(p);
    }
    void asGroupMsgCome(ZRMSG::tagMsgPacket* p, uint32_t, uint8_t, uint32_t, bool&) override {
        GetInfoCenter()->AddMsg(p);
    }
    void asGroupMsgSendFail(uint64_t, bool) override {}
};

// Adds a fan-out that stores messages to the fixture, and a count of commits on msg.db, so tests
// can compare the moment of the commit with the moment the acknowledgements leave.
class StoredAckTest : public MsgCenterTest {
protected:
    void SetUp() override {
        MsgCenterTest::SetUp();
        SetMsgCenterEvents(&events);
        // SQLite ties the hook to this one connection and calls it as a transaction is about to
        // commit. Tests that close and reopen the account get no reliable count, and a commit that
        // fails on its writes may have been counted already.
        sqlite3_commit_hook(GetInfoCenter()->GetDbAgent()->GetConnection(kDbFileMsg), &CountCommit, &commits);
    }
    void TearDown() override {
        // Goes first, so that a hook left over from a failed test cannot act on the writes made
        // while the account closes.
        DbVfsSetWriteHook(nullptr, nullptr);
        MsgCenterTest::TearDown();
    }
    static int CountCommit(void* n) {
        ++*static_cast<int*>(n);
        // Zero lets the commit go on; any other value would make SQLite turn it into a rollback.
        return 0;
    }
    // The core thread's next pass: what the last one posted.
    static void NextPass() { CMsgTimerQueue::Instance()->RunOnce(CPostedMsgList::kMsgsPerPass); }
    // The buddy's messages m1..m3 as three pushes of one pass; none is answered at once.
    void PushBurst() {
        // The CC sequences are 1 to 3 and the push numbers 0x101 to 0x103. Sending the burst again
        // thus repeats the same messages exactly, as a server resend would.
        for (uint16_t i = 1; i <= 3; ++i)
            EXPECT_FALSE(PushText(kBuddy, i, "m" + std::to_string(i), SYSMSG_BUDDY_UTF, uint16_t(0x100 + i)).acked)
                << "message " << i;
    }
    uint32_t StoredRows() {
        uint32_t n = 0;
        EXPECT_TRUE(GetInfoCenter()->QueryHistoryMsgCount("select count(*) from @msgtable", {}, n));
        return n;
    }
    std::vector<std::string> BurstAcks() {
        // The push number is written in decimal, so the first entry starts with "23:257:" for
        // 0x101. The bodies are equal because PushText gives each system message the number 1.
        std::vector<std::string> v;
        for (int i = 1; i <= 3; ++i)
            v.push_back("23:" + std::to_string(0x100 + i) + ":000027120000271100000001aabbccdd");
        return v;
    }

    std::vector<std::string> CameTexts() {
        std::vector<std::string> v;
        for (const auto& c : notify.Came()) v.push_back(c.text);
        return v;
    }
    // The history's texts in the order of its rows.
    std::vector<std::string> StoredTexts() {
        std::vector<ZRMSG::tagMsgPacket*> list;
        // Ordering by rowid gives the order of insertion, so this also proves that messages were
        // stored in the order they came.
        EXPECT_TRUE(GetInfoCenter()->QueryHistoryMsg("select * from @msgtable order by rowid", {}, list));
        std::vector<std::string> v;
        for (ZRMSG::tagMsgPacket* p : list) {
            v.push_back(msgtest::TextOf(p));
            // The query hands over one reference per packet, so each has to be released here after
            // its text is read.
            p->UnlockRelease();
        }
        return v;
    }
    void CloseAccount() { GetInfoCenter()->SetLoginUin(tag_st_buf(), 0); }
    void OpenAccount() {
        tag_st_buf key;
        // Must be the same key as in SetUp, as it opens the database files that were created
        // there.
        key.Assign("0123456789ABCDEF", 16);
        SetLoginUinStr(std::to_string(kSelf).c_str());
        ASSERT_TRUE(GetInfoCenter()->SetLoginUin(key, kSelf));
    }

    // The centre reaches this object through a global pointer. Members of this class are destroyed
    // before those of the base, so TearDown has to clear that pointer and the centre first.
    StoringEvents events;
    int commits = 0;
};

TEST_F(StoredAckTest, MessagesBeforeMsgDbOpensWaitAndAreAcknowledgedOnceStored) {
    // The account's msg.db is not open yet (its key is being unsealed).
    CloseAccount();
    testsupport::LogCapture log;
    PushBurst();
    EXPECT_EQ(center->WaitingPushCount(), 3u);
    // A system message of another kind is not held back by them.
    EXPECT_TRUE(Push(23, 0x300, SysMsg(kBuddy, kSelf, 9, 0x7777, {1, 2})).acked);
    // A pass with the account still closed must leave the waiting pushes where they are: nothing
    // stored, shown or answered, and no attempt on the closed database in the log.
    NextPass();
    EXPECT_TRUE(sender.replies.empty());
    EXPECT_TRUE(notify.Came().empty());
    EXPECT_FALSE(log.Contains("CDbAgent", "database has not been opened yet"));
    // A message that comes while they wait goes behind them.
    OpenAccount();
    // The database is open by now, yet the older three have not been taken. Storing m4 directly
    // would put it before m1 in the history.
    EXPECT_FALSE(PushText(kBuddy, 4, "m4", SYSMSG_BUDDY_UTF, 0x104).acked);
    NextPass();  // the waiting pushes are taken and stored
    EXPECT_EQ(center->WaitingPushCount(), 0u);
    // Two passes are needed: the first takes the pushes and stores them in the transaction, the
    // second commits and sends the acks. Answering in the first would acknowledge messages that a
    // crash could still lose.
    EXPECT_TRUE(sender.replies.empty());
    NextPass();  // and committed
    std::vector<std::string> acks = BurstAcks();
    acks.push_back("23:" + std::to_string(0x104) + ":000027120000271100000001aabbccdd");
    EXPECT_EQ(sender.replies, acks);
    EXPECT_EQ(StoredTexts(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
    EXPECT_EQ(CameTexts(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

TEST_F(StoredAckTest, APushThatFindsTheWaitFullIsLeftForTheServerToSendAgain) {
    CloseAccount();
    const size_t n = CMsgCenter::kMaxWaitingPushes;
    for (size_t i = 1; i <= n + 1; ++i)
        EXPECT_FALSE(PushText(kBuddy, uint16_t(i), "w" + std::to_string(i), SYSMSG_BUDDY_UTF, uint16_t(i)).acked);
    // Exactly the limit is waiting: the last push was neither queued nor acknowledged, so the
    // server still has it.
    EXPECT_EQ(center->WaitingPushCount(), n);
    OpenAccount();
    NextPass();
    NextPass();
    ASSERT_EQ(sender.replies.size(), n);
    EXPECT_EQ(StoredRows(), uint32_t(n));
    // The one left out comes again, is taken (the filter never saw it), stored and acknowledged.
    EXPECT_FALSE(PushText(kBuddy, uint16_t(n + 1), "w" + std::to_string(n + 1), SYSMSG_BUDDY_UTF,
                          uint16_t(n + 1)).acked);
    NextPass();
    // One pass is enough this time, because with the database open the push was stored on arrival
    // and only the commit was left to do.
    EXPECT_EQ(sender.replies.size(), n + 1);
    EXPECT_EQ(StoredRows(), uint32_t(n + 1));
    EXPECT_EQ(notify.Came().size(), n + 1);
}

TEST_F(StoredAckTest, AMessageStoredBeforeARestartIsAcknowledgedAndNeitherStoredNorShownAgain) {
    PushBurst();
    NextPass();
    ASSERT_EQ(StoredRows(), 3u);
    // A new centre (as after a restart) has an empty repeat filter; the
    // server sends m2 and m3 again (their acknowledgements were lost), then m4.
    center = std::make_unique<CMsgCenter>();
    center->SetSender(&sender);
    sender.replies.clear();
    ASSERT_EQ(notify.Came().size(), 3u);
    // Answered at once: the history already has the message, so nothing is stored and no commit
    // has to be awaited. The two repeats come before m4, since an ack waiting for a commit could
    // hold back the answers after it.
    EXPECT_TRUE(PushText(kBuddy, 2, "m2", SYSMSG_BUDDY_UTF, 0x102).acked);
    EXPECT_TRUE(PushText(kBuddy, 3, "m3", SYSMSG_BUDDY_UTF, 0x103).acked);
    EXPECT_FALSE(PushText(kBuddy, 4, "m4", SYSMSG_BUDDY_UTF, 0x104).acked);
    NextPass();
    // The list was cleared above and the repeats were answered directly, so this single reply is
    // the one for m4.
    EXPECT_EQ(sender.replies.size(), 1u);
    EXPECT_EQ(StoredTexts(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
    EXPECT_EQ(CameTexts(), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

TEST_F(StoredAckTest, ABurstIsOneTransactionAndItsAcknowledgementsFollowTheCommit) {
    PushBurst();
    // Stored in the open transaction; nothing committed, shown or acknowledged yet.
    EXPECT_TRUE(notify.Came().empty());
    EXPECT_EQ(commits, 0);
    EXPECT_TRUE(sender.replies.empty());
    // One held ack per stored message; they leave together once the commit has succeeded.
    EXPECT_EQ(center->HeldAckCount(), 3u);
    NextPass();
    // Three messages cost a single commit, which is the point of gathering them: each commit has
    // to wait for the disk.
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(sender.replies, BurstAcks());
    EXPECT_EQ(StoredRows(), 3u);
    // Shown once on disk, in the order they came.
    EXPECT_EQ(CameTexts(), (std::vector<std::string>{"m1", "m2", "m3"}));
    // With nothing waiting for a commit, a push that stores nothing (a repeat) is answered at once.
    EXPECT_TRUE(PushText(kBuddy, 2, "m2", SYSMSG_BUDDY_UTF, 0x102).acked);
    EXPECT_EQ(commits, 1);
}

TEST_F(StoredAckTest, AFailedStoreAcknowledgesNothingAndTheResentMessagesAreStored) {
    // The disk refuses the commit's writes.
    DbVfsSetWriteHook([](const DbVfsWrite&, void*) { return SQLITE_IOERR_WRITE; }, nullptr);
    // The pushes are taken as usual, because they only fill the open transaction. The refused
    // writes show up in the next pass, when it tries to commit.
    PushBurst();
    NextPass();
    EXPECT_TRUE(sender.replies.empty());
    // The held acks are thrown away, not kept for later. Sent with a later commit, they would make
    // the server forget messages that were rolled back.
    EXPECT_EQ(center->HeldAckCount(), 0u);
    DbVfsSetWriteHook(nullptr, nullptr);
    EXPECT_EQ(StoredRows(), 0u);
    // What never reached the disk was not shown either.
    EXPECT_TRUE(notify.Came().empty());
    // The server sends them again: taken despite the repeat filter, stored, then acknowledged.
    PushBurst();
    EXPECT_TRUE(sender.replies.empty());
    NextPass();
    EXPECT_EQ(sender.replies, BurstAcks());
    EXPECT_EQ(StoredRows(), 3u);
    // Shown once each; a further repeat is a repeat again.
    EXPECT_EQ(notify.Came().size(), 3u);
    EXPECT_TRUE(PushText(kBuddy, 1, "m1", SYSMSG_BUDDY_UTF, 0x101).acked);
    EXPECT_EQ(StoredRows(), 3u);
}

TEST_F(StoredAckTest, AfterASlowCommitTheNextTransactionGathersForTwiceItsTime) {
    // The first commit takes a millisecond a write by the clock.
    static os::ManualClock* shared = &*clock;
    DbVfsSetWriteHook(
        [](const DbVfsWrite&, void*) {
            // The hook is a plain function pointer, so its lambda cannot capture. The clock is
            // reached through the static pointer instead, which a lambda may use without a
            // capture.
            shared->Advance(1);
            return SQLITE_OK;
        },
        nullptr);
    PushText(kBuddy, 1, "m1", SYSMSG_BUDDY_UTF, 0x101);
    const uint32_t before = clock->TickCount();
    NextPass();
    const uint32_t took = clock->TickCount() - before;
    DbVfsSetWriteHook(nullptr, nullptr);
    // Also protects the arithmetic below: with took at 0, the unsigned 2 * took - 1 would wrap
    // round to a huge advance.
    ASSERT_GT(took, 0u);
    ASSERT_EQ(commits, 1);
    // Removes the ack of m1, so that the three replies counted at the end are those of m2, m3 and
    // m4.
    sender.replies.clear();
    // Pass after pass, one push each, until twice that time has gone.
    for (uint16_t i = 2; i <= 4; ++i) {
        PushText(kBuddy, i, "m" + std::to_string(i), SYSMSG_BUDDY_UTF, uint16_t(0x100 + i));
        // The clock stands still in this loop, so the passes run but the gathering time does not.
        // All three messages stay in one open transaction.
        NextPass();
    }
    EXPECT_EQ(commits, 1);
    EXPECT_TRUE(sender.replies.empty());
    // Stops one tick short of the limit. If the first commit took 5, the clock goes on by 9 and
    // nothing may be committed; the single tick after that makes 10 and the commit has to come.
    clock->Advance(2 * took - 1);
    NextPass();
    EXPECT_EQ(commits, 1);
    clock->Advance(1);
    NextPass();
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(sender.replies.size(), 3u);
    EXPECT_EQ(StoredRows(), 4u);
}

}  // namespace
