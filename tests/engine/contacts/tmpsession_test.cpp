// Temporary sessions behind the message centre, against a sender that keeps
// requests pending: a first message to a stranger fetches the C2C and the
// digit signature and leaves as command 226 only with both; messages that
// come while a fetch runs wait in order and each gets one result; a stale
// signature is fetched again and the message sent once more; every way a
// message can end is exactly one result; CC messages of other components
// complete at their reply receiver; 226 never leaves with an empty
// signature; incoming signature messages, saving and loading.
#include "engine/contacts/tmpsession.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/contacts/msgcenter.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/engine/contacts/tmpsession_wire.h"
#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vctest;
using tmpwire::Block;

// The account the fixture opens. kBuddy is put on its buddy list and kNobody is not, which makes
// kNobody the stranger who needs a temporary session.
constexpr uint32_t kSelf = 10001;
constexpr uint32_t kBuddy = 10002;
constexpr uint32_t kNobody = 10099;
constexpr uint32_t kGroup = 500001;

// Counts the outcomes of CC messages of other components.
class Receiver : public ICCReplyReceiver {
public:
    void OnCCReply(tag_pt_cc_rq*, tag_pt_cc_rs* rs) override { heard.push_back("reply " + std::to_string(rs->cResult)); }
    // A request that is dropped is heard here as well, not just one that timed out.
    void OnCCTimeOut(tag_pt_cc_rq*) override { heard.push_back("timeout"); }
    std::vector<std::string> heard;
};

// Joins a message centre and a session to one fake sender, which records requests until the test
// replies, times out or drops them. Tests send through the centre, read the request bodies from
// the sender and the outcomes from notify.
class TmpSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        OpenAccount(dir.path(), kSelf);
        // A fatal failure inside OpenAccount returns from that helper alone, so SetUp has to stop
        // by itself before it uses an account that did not open.
        if (HasFatalFailure()) return;
        GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, kBuddy);
        SetIMNotify(&notify);
        center = std::make_unique<CMsgCenter>();
        center->SetSender(&sender);
        session = std::make_unique<CWeakFinal<CTempSession>>();
        session->SetSender(&sender);
        session->SetMsgCenter(center.get());
        session->Register(center.get());
        // These two calls hand out raw pointers to the session, so TearDown has to clear them
        // before the session is destroyed.
        SetMsgTempSession(session.get());
        SetTempSessionHooks(session.get());
    }
    void TearDown() override {
        // Ends the pending requests first, while the session, the centre and the notify they
        // report to still exist. After that the hooks are cleared, and the session goes before the
        // centre it points to.
        sender.DropAll();
        SetMsgTempSession(nullptr);
        SetTempSessionHooks(nullptr);
        session.reset();
        center.reset();
        SetIMNotify(nullptr);
        GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
    }

    // A text to the stranger with an outside signature (CT 1, SVT 5); its message id.
    uint64_t SendOutside(const std::string& text, uint32_t to = kNobody, const Bytes& zrs = {0x5A, 0x52, 0x53}) {
        ZRMSG::tagMsgPacket* p = msgtest::TextPacket(text, to);
        p->bufTempSig = Buf(zrs);
        p->cTempServiceType = 5;
        return Send(p);
    }
    // Reads the id first, because the packet must not be touched after the release. SendMsg
    // returns true even for a message that fails at once; that failure is heard as a result.
    uint64_t Send(ZRMSG::tagMsgPacket* p) {
        const uint64_t id = p->GetMsgId();
        EXPECT_TRUE(center->SendMsg(p));
        p->UnlockRelease();
        return id;
    }
    // Builds a 224 reply: two zero bytes, the kind, the result, and a signature block when the
    // result is 0. An empty sig still produces a block, which is how a signature of no bytes is
    // tested.
    static Bytes C2CReply(uint8_t kind, const Bytes& sig, uint8_t result = 0) {
        Block b;
        b.sig = sig;
        Bytes r{0, 0, kind, result};
        if (result == 0) Append(r, tmpwire::SigBlock(b));
        return r;
    }
    // Builds a 174 reply. Success appends the token behind a 16-bit length, so {0xD1} gives 01 00
    // 00 00 00 01 D1; a refusal ends after the result byte.
    static Bytes DigitReply(const Bytes& token, uint8_t result = 0) {
        Bytes r{1, 0, 0, result};
        if (result == 0) PutBuf16(r, token);
        return r;
    }
    // Answers the one pending request of a command.
    void Answer(uint16_t cmd, const Bytes& body) {
        // Exactly one request must be pending. The assertion returns from this helper alone, so
        // after a failure the calling test still runs on.
        auto pending = sender.Pending(cmd);
        ASSERT_EQ(pending.size(), 1u) << cmd;
        sender.Reply(pending[0], body);
    }
    // Answers the signature fetches on their way: digit D1, C2C C1.
    void Both() {
        // The digit reply goes first, so the waiting message leaves during the C2C reply. Anything
        // that should affect the sending of 226 must be set up before this call.
        for (size_t i : sender.Pending(174)) sender.Reply(i, DigitReply({0xD1}));
        for (size_t i : sender.Pending(CMD_CS_TMPSSN_SIGGET4WEB)) sender.Reply(i, C2CReply(1, {0xC1}));
    }
    // Holds the results since the last notify.Take(), in the order they were raised.
    std::vector<std::string> Results() { return notify.With("result "); }
    // The last number is 1 for an accepted message and 0 for a failed one, whatever code the
    // service gave.
    static std::string Result(uint64_t id, int r) { return "result " + std::to_string(id) + " " + std::to_string(r); }

    // An incoming session message from the peer with the signature and a text.
    void PushSessionMsg(uint32_t from, const Bytes& sig, const std::string& text, uint16_t ccSeq,
                        uint32_t blockPeer = 0, uint16_t sub = SYSMSG_TEMP_UTF) {
        // Nests four layers: the text in a CC message, that in a signature message, that in a
        // system message, and that in a server push of command 23. The block's peer is the sender
        // unless blockPeer names another, which makes a forged message.
        Block b;
        b.sig = sig;
        b.ct = 1;
        b.svt = 5;
        b.values[3] = blockPeer ? blockPeer : from;
        Bytes cc = msgtest::CCMessage(from, kSelf, CC_CMD_MSG, ccSeq, msgtest::CCMsgBody(msgtest::StructuredText(text)));
        Bytes payload = tmpwire::SigMsg(1, b, {}, cc);
        auto* push = tag_pt_cs_svrpush::CreateInstance();
        push->wCmd = 23;
        // Derived from ccSeq, so pushes with different ccSeq values carry different sequence
        // numbers too: 1 gives 0x201.
        push->wSeq = uint16_t(0x200 + ccSeq);
        Bytes body = msgtest::SysMsg(from, kSelf, ccSeq, sub, payload);
        push->bufBody.Assign(body.data(), int(body.size()));
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        center->OnServerPushMsg(23, push, &reply, &codec);
        // The centre may hand out a reply through the pointer; it is not sent here, so the helper
        // releases it.
        if (reply) reply->UnlockRelease();
        push->UnlockRelease();
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    Notify notify;
    FakeSender sender;
    std::unique_ptr<CMsgCenter> center;
    std::unique_ptr<CTempSession> session;
};

// Follows one message from the first fetch to its result. The two fetches go out at once, and
// neither answer may release the message alone.
TEST_F(TmpSessionTest, AFirstMessageLeavesOnlyWithBothSignaturesAsOneRequestWithOneResult) {
    ZRMSG::tagMsgPacket* p = msgtest::TextPacket("hi", kNobody);
    p->bufTempSig = Buf({0x5A, 0x52, 0x53});
    p->cTempServiceType = 5;
    // Taken before Send, which releases the packet; it is compared with the tail of the 226 body
    // below.
    const Bytes message = msgtest::Structured(p);
    const uint64_t id = Send(p);
    ASSERT_EQ(sender.Count(CMD_CS_TMPSSN_SIGGET4WEB), 1u);
    // CT 1, SVT 5 and kind 1 come first, then the packet's signature behind its 16-bit length.
    EXPECT_EQ(Hex(sender.Body(0)), "010501" "0003" "5A5253");
    ASSERT_EQ(sender.Count(174), 1u);
    // 000A is validate code type 10 and 00002773 the stranger 10099.
    EXPECT_EQ(Hex(sender.Body(1)), "01000A00002773");
    EXPECT_EQ(sender.Count(CMD_CS_TMPSSN_SENDMSG), 0u);
    Answer(174, DigitReply({0xD1, 0xD2}));
    EXPECT_EQ(sender.Count(CMD_CS_TMPSSN_SENDMSG), 0u);
    Answer(CMD_CS_TMPSSN_SIGGET4WEB, C2CReply(1, {0xC1, 0xC2}));
    ASSERT_EQ(sender.Count(CMD_CS_TMPSSN_SENDMSG), 1u);
    const Bytes body = sender.Body(size_t(sender.Last(CMD_CS_TMPSSN_SENDMSG)));
    Bytes head;
    Put32(head, kSelf);
    Put32(head, kNobody);
    // The length counts 15 fixed bytes and two signatures of 2 bytes each, so 19. With the 10
    // bytes before it the head is 29 bytes long.
    Put16(head, 2 + 2 + 15);
    // VER 1; CT and SVT as the signature block gave them.
    Append(head, {1, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xD1, 0xD2, 0, 2, 0xC1, 0xC2});
    // Makes sure that more than 40 bytes follow the head, since the comparison below skips 40
    // bytes of the relay body.
    ASSERT_GT(body.size(), head.size() + 40);
    EXPECT_EQ(Hex(Bytes(body.begin(), body.begin() + ptrdiff_t(head.size()))), Hex(head));
    // The relay body from the version bytes on, then the CC 11 body.
    const Bytes msg(body.begin() + ptrdiff_t(head.size()), body.end());
    EXPECT_EQ(msg[0], GetClientVerMajor());
    EXPECT_EQ(Hex(Bytes(msg.begin() + 40, msg.end())), Hex(msgtest::CCMsgBody(message)));
    EXPECT_TRUE(Results().empty());
    Answer(CMD_CS_TMPSSN_SENDMSG, {0});
    EXPECT_EQ(Results(), std::vector<std::string>{Result(id, 1)});
    // The request is already answered, so dropping whatever is left must not raise a second
    // result.
    sender.DropAll();
    EXPECT_EQ(Results().size(), 1u);
    EXPECT_TRUE(session->HasSession(kNobody));
    uint32_t type = 0;
    EXPECT_TRUE(session->GetTempSessionType(kNobody, type));
    EXPECT_EQ(type, 1u);
}

// The packet's fields choose the way: a group number leads to sub-command 115 and session type 2,
// a discussion number to sub-command 60 and type 3. The type is known as soon as the fetch is
// sent.
TEST_F(TmpSessionTest, AContactFromAGroupOrADiscussionAsksThroughCommandTwo) {
    struct Case {
        uint32_t group, source2;
        std::string request;
        uint32_t type;
    } cases[] = {
        {kGroup, 0, "730007A12100002773", 2},
        {0, 600001, "3C0400000000000927C100002773", 3},
    };
    for (const Case& c : cases) {
        ZRMSG::tagMsgPacket* p = msgtest::TextPacket("x", kNobody);
        p->dwTempGroupUin = c.group;
        p->dwTempSource2 = c.source2;
        // Set in both cases, yet it shows up in the discussion request alone, as the 04 after 3C.
        p->cTempSource = 4;
        const uint64_t id = Send(p);
        const long i = sender.Last(CMD_CS_TMPSSN_GROUP);
        ASSERT_GE(i, 0);
        EXPECT_EQ(Hex(sender.Body(size_t(i))), c.request);
        uint32_t type = 0;
        EXPECT_TRUE(session->GetTempSessionType(kNobody, type));
        EXPECT_EQ(type, c.type);
        Block b;
        b.sig = {0xC5};
        b.svt = c.group ? 0 : 1;
        b.ct = 0;
        // The reply repeats the sub-command. What follows the block differs: a group reply has two
        // 32-bit numbers, a discussion reply the source byte and two 32-bit numbers.
        Bytes reply{uint8_t(c.group ? 115 : 60), 0};
        Append(reply, tmpwire::SigBlock(b));
        if (c.group) {
            Put32(reply, kGroup);
            Put32(reply, 0);
        } else {
            Append(reply, {4, 0, 0, 0, 0, 0, 0x09, 0x27, 0xC1});
        }
        sender.Reply(size_t(i), reply);
        Answer(174, DigitReply({0xD1}));
        Answer(CMD_CS_TMPSSN_SENDMSG, {0});
        EXPECT_EQ(Results().back(), Result(id, 1));
        // Both cases use the same stranger. A session left over would already hold its signatures,
        // and the second case would send no fetch.
        session->RemoveSession(kNobody);
    }
}

// An incoming message supplies the C2C signature, so just the digit signature has to be fetched.
// Messages sent meanwhile join that one fetch instead of starting their own.
TEST_F(TmpSessionTest, RepliesWaitBehindTheRunningValidateCodeAndEachGetsItsResult) {
    // The stranger writes first: the session is learned from the message.
    PushSessionMsg(kNobody, {0xC7, 0xC8}, "hello", 1);
    EXPECT_EQ(notify.With("came "), std::vector<std::string>{"came 10099 hello"});
    ASSERT_EQ(sender.Pending(174).size(), 1u);
    EXPECT_EQ(sender.Count(CMD_CS_TMPSSN_SIGGET4WEB), 0u);
    // Two answers while the digit signature is on its way.
    const uint64_t a = SendOutside("one");
    const uint64_t b = SendOutside("two");
    EXPECT_EQ(sender.Count(174), 1u);
    EXPECT_EQ(sender.Count(CMD_CS_TMPSSN_SENDMSG), 0u);
    Answer(174, DigitReply({0xD9}));
    auto sends = sender.Pending(CMD_CS_TMPSSN_SENDMSG);
    // The C2C signature starts at offset 24: 10 bytes of numbers and length, 3 for VER, CT and
    // SVT, 8 zeros, and 3 for the one-byte digit signature with its prefix.
    ASSERT_EQ(sends.size(), 2u);
    // In order, each with the signature learned from the message.
    for (size_t i : sends) EXPECT_EQ(Hex(Bytes(sender.Body(i).begin() + 24, sender.Body(i).begin() + 28)), "0002C7C8");
    // Answered in reverse, which shows that a result belongs to its own request and not to the
    // oldest one waiting.
    sender.Reply(sends[1], {0});
    sender.Reply(sends[0], {3, 'x'});
    EXPECT_EQ(Results(), (std::vector<std::string>{Result(b, 1), Result(a, 0)}));
    // The session is in use now: a third goes at once.
    const uint64_t c = SendOutside("three");
    Answer(CMD_CS_TMPSSN_SENDMSG, {0});
    EXPECT_EQ(Results().back(), Result(c, 1));
    EXPECT_EQ(sender.Count(174), 1u);
}

// Result codes 9 and 8 both mean stale. The first round ends well after the second fetch; in the
// second round the resent message is refused again and has to fail without a third attempt.
TEST_F(TmpSessionTest, AStaleSignatureIsFetchedAgainAndTheMessageSentOnceMore) {
    const uint64_t id = SendOutside("hi");
    Answer(174, DigitReply({0xD1}));
    Answer(CMD_CS_TMPSSN_SIGGET4WEB, C2CReply(1, {0xC1}));
    for (uint8_t stale : {uint8_t(9), uint8_t(8)}) {
        const size_t before = sender.Count(CMD_CS_TMPSSN_SENDMSG);
        Answer(CMD_CS_TMPSSN_SENDMSG, {stale});
        // A message meanwhile waits: the refused signature is not used again.
        const uint64_t waiting = SendOutside("meanwhile");
        // The count from before the stale answer is unchanged, so neither the refused message nor
        // the new one has left.
        EXPECT_EQ(sender.Count(CMD_CS_TMPSSN_SENDMSG), before);
        const long fetch = sender.Last(CMD_CS_TMPSSN_SIGGET4WEB);
        // Kind 2 with the held signature.
        EXPECT_EQ(Hex(sender.Body(size_t(fetch))), stale == 9 ? "010502" "0001" "C1" : "010502" "0001" "C2");
        // Kind 12 carries a block too. This reply alone sets both messages going, so the digit
        // signature is kept. Round one stores C2, which is why the next fetch presents C2 and not
        // C1.
        Answer(CMD_CS_TMPSSN_SIGGET4WEB, C2CReply(12, {uint8_t(stale == 9 ? 0xC2 : 0xC3)}));
        auto sends = sender.Pending(CMD_CS_TMPSSN_SENDMSG);
        ASSERT_EQ(sends.size(), 2u);
        // sends[0] is the refused message, put back ahead of the one that waited, which is
        // sends[1].
        sender.Reply(sends[1], {0});
        if (stale == 9) {
            sender.Reply(sends[0], {0});
            EXPECT_EQ(Results(), (std::vector<std::string>{Result(waiting, 1), Result(id, 1)}));
            // Empties the results for round two. The message sent next leaves at once with C2 and
            // is the request that the loop then answers with 8.
            notify.Take();
            // The next message meets a stale signature as well.
            SendOutside("again");
        } else {
            // Stale a second time: it fails.
            sender.Reply(sends[0], {9});
            ASSERT_EQ(Results().size(), 2u);
            // The id of that message was not kept, so just the final digit, 0 for failed, is
            // compared.
            EXPECT_EQ(Results()[1].back(), '0');
            EXPECT_EQ(sender.Pending(CMD_CS_TMPSSN_SIGGET4WEB).size(), 0u);
        }
    }
}

// Each case opens a fresh session with one message, ends it in its own way and then drops
// everything still pending. Exactly one result must remain.
TEST_F(TmpSessionTest, EveryWayAMessageEndsIsExactlyOneResult) {
    struct Case {
        const char* name;
        // Takes the fixture as a parameter, so that a case can reach the sender and the session as
        // well as the reply helpers.
        std::function<void(TmpSessionTest&)> end;
        int result;
    };
    const std::vector<Case> cases = {
        {"digit refused", [](TmpSessionTest& t) { t.Answer(174, DigitReply({}, 2)); }, 0},
        {"digit timed out", [](TmpSessionTest& t) { t.sender.TimeOut(t.sender.Pending(174)[0]); }, 0},
        {"digit dropped", [](TmpSessionTest& t) { t.sender.Drop(t.sender.Pending(174)[0]); }, 0},
        {"digit of no bytes", [](TmpSessionTest& t) { t.Answer(174, DigitReply({})); }, 0},
        {"c2c refused", [](TmpSessionTest& t) { t.Answer(CMD_CS_TMPSSN_SIGGET4WEB, C2CReply(1, {}, 3)); }, 0},
        {"c2c of no bytes", [](TmpSessionTest& t) { t.Answer(CMD_CS_TMPSSN_SIGGET4WEB, C2CReply(1, {})); }, 0},
        {"c2c without block", [](TmpSessionTest& t) { t.Answer(CMD_CS_TMPSSN_SIGGET4WEB, {0, 0, 2, 0}); }, 0},
        {"c2c timed out",
         [](TmpSessionTest& t) { t.sender.TimeOut(t.sender.Pending(CMD_CS_TMPSSN_SIGGET4WEB)[0]); }, 0},
        {"c2c dropped", [](TmpSessionTest& t) { t.sender.Drop(t.sender.Pending(CMD_CS_TMPSSN_SIGGET4WEB)[0]); }, 0},
        {"226 accepted", [](TmpSessionTest& t) { t.Both(); t.Answer(CMD_CS_TMPSSN_SENDMSG, {0}); }, 1},
        {"226 refused", [](TmpSessionTest& t) { t.Both(); t.Answer(CMD_CS_TMPSSN_SENDMSG, {5, 'n'}); }, 0},
        {"226 timed out",
         [](TmpSessionTest& t) {
             t.Both();
             t.sender.TimeOut(t.sender.Pending(CMD_CS_TMPSSN_SENDMSG)[0]);
         },
         0},
        {"226 dropped",
         [](TmpSessionTest& t) {
             t.Both();
             t.sender.Drop(t.sender.Pending(CMD_CS_TMPSSN_SENDMSG)[0]);
         },
         0},
        {"226 not sent",
         [](TmpSessionTest& t) {
             // Set before Both, because 226 is attempted inside that call.
             t.sender.refuseCmd = CMD_CS_TMPSSN_SENDMSG;
             t.Both();
         },
         0},
        {"session removed", [](TmpSessionTest& t) { t.session->RemoveSession(kNobody); }, 0},
    };
    for (const Case& c : cases) {
        // Undoes the refusal that the "226 not sent" case leaves behind.
        sender.refuseCmd = 0;
        notify.Take();
        const uint64_t id = SendOutside("x");
        c.end(*this);
        // When one fetch has failed, the other may still be pending. Its end must not fail the
        // same message a second time.
        sender.DropAll();
        EXPECT_EQ(Results(), std::vector<std::string>{Result(id, c.result)}) << c.name;
        // Without this the next case could find a session that already holds signatures, and the
        // request it wants to answer would never be sent.
        session->RemoveSession(kNobody);
    }
    // Refused before anything was sent: the fetch that cannot go out fails the message once.
    for (uint16_t cmd : {uint16_t(174), uint16_t(CMD_CS_TMPSSN_SIGGET4WEB)}) {
        notify.Take();
        sender.refuseCmd = cmd;
        testsupport::LogCapture log;
        const uint64_t id = SendOutside("x");
        // The result is there without any reply: it was raised while the message was being sent.
        EXPECT_EQ(Results(), std::vector<std::string>{Result(id, 0)}) << cmd;
        EXPECT_TRUE(log.Contains("CTempSession", "can't update sign for current channel!")) << cmd;
        EXPECT_FALSE(session->HasSession(kNobody)) << cmd;
    }
}

TEST_F(TmpSessionTest, WithoutAnyOutsideSignatureTheMessageFailsAtOnce) {
    testsupport::LogCapture log;
    const uint64_t id = SendOutside("x", kNobody, {});
    EXPECT_EQ(Results(), std::vector<std::string>{Result(id, 0)});
    EXPECT_TRUE(log.Contains("CTempSession", "halvora signature not found!"));
    EXPECT_TRUE(log.Contains("CTempSession", "can't update sign for current channel!"));
    EXPECT_FALSE(session->HasSession(kNobody));
    // Not even the digit request went out, though that one needs no outside signature.
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(TmpSessionTest, CCMessagesOfOtherComponentsCompleteAtTheirReceiver) {
    // No session and no packet: refused, nothing raised.
    auto cc = [&](Receiver& r) {
        tag_pt_cc_rq* rq = tag_pt_cc_rq::CreateInstance();
        rq->uPeerUin = kNobody;
        rq->wCCCmd = 169;
        rq->bufBody = Buf({1, 2, 3});
        rq->SetReceiver(&r);
        // The null packet leaves the session nothing to start a signature fetch from, so such a
        // message passes only when a session is already open.
        const bool ok = center->SendCCMsg(rq, nullptr);
        rq->UnlockRelease();
        return ok;
    };
    Receiver early;
    EXPECT_FALSE(cc(early));
    EXPECT_TRUE(early.heard.empty());

    SendOutside("open");
    Both();
    Answer(CMD_CS_TMPSSN_SENDMSG, {0});
    Receiver answered, timedOut, dropped;
    ASSERT_TRUE(cc(answered));
    // The receiver gets the service's code 4 unchanged, whereas a text message would report it as
    // plain 0. CC messages have no entry in Results().
    Answer(CMD_CS_TMPSSN_SENDMSG, {4, 'n'});
    EXPECT_EQ(answered.heard, std::vector<std::string>{"reply 4"});
    ASSERT_TRUE(cc(timedOut));
    sender.TimeOut(sender.Pending(CMD_CS_TMPSSN_SENDMSG)[0]);
    EXPECT_EQ(timedOut.heard, std::vector<std::string>{"timeout"});
    ASSERT_TRUE(cc(dropped));
    sender.DropAll();
    EXPECT_EQ(dropped.heard, std::vector<std::string>{"timeout"});
}

// The incoming signature is compared with the held one. An equal one changes nothing; a different
// one replaces it and makes the digit signature be asked again.
TEST_F(TmpSessionTest, IncomingSignatureMessages) {
    // The same signature as the one held: delivered without another validate code.
    SendOutside("open");
    Both();
    Answer(CMD_CS_TMPSSN_SENDMSG, {0});
    const size_t codes = sender.Count(174);
    PushSessionMsg(kNobody, {0xC1}, "same", 2);
    EXPECT_EQ(sender.Count(174), codes);
    // A new signature asks for the digit signature again, and the message is shown.
    PushSessionMsg(kNobody, {0xCE}, "new", 3);
    EXPECT_EQ(sender.Count(174), codes + 1);
    // Both texts are shown although the request for the new digit signature is still unanswered.
    EXPECT_EQ(notify.With("came "), (std::vector<std::string>{"came 10099 same", "came 10099 new"}));
    const CTempSession::ssn_info* s = session->FindSession(kNobody);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cPS, 1);
    EXPECT_EQ(Hex(Of(s->bufC2C)), "CE");

    // A block naming another peer than the sender, and a payload that does not decode, are dropped.
    testsupport::LogCapture log;
    // Uses the signature that is held for 10099, but the sender is 10077. No session may arise for
    // the sender, and the text must not be shown.
    PushSessionMsg(10077, {0xC1}, "forged", 4, kNobody);
    EXPECT_FALSE(session->HasSession(10077));
    EXPECT_TRUE(log.Contains("CTempSession", "sigmsg of uin[10099] came from uin[10077], drop it!"));
    auto* push = tag_pt_cs_svrpush::CreateInstance();
    push->wCmd = 23;
    push->wSeq = 0x300;
    // The payload announces a head of 40 bytes and has one, so the decoder refuses it.
    Bytes body = msgtest::SysMsg(10078, kSelf, 9, SYSMSG_TEMP_UTF, {0, 40, 1});
    push->bufBody.Assign(body.data(), int(body.size()));
    tag_pt_cs_rq* reply = nullptr;
    IZRCmdCodec* codec = nullptr;
    center->OnServerPushMsg(23, push, &reply, &codec);
    if (reply) reply->UnlockRelease();
    push->UnlockRelease();
    EXPECT_TRUE(log.Contains("CTempSession", "failed to decode sigmsg packet, drop it!"));
    EXPECT_EQ(notify.With("came ").size(), 2u);

    // 31, 39 and 79 are swallowed without a word.
    log.Clear();
    for (uint16_t sub : {31, 39, 79}) {
        auto* m = tag_pt_sysmsg_rs::CreateInstance();
        m->wMsgType = sub;
        m->dwFromUin = kNobody;
        session->OnSysMsg(sub, m);
        m->UnlockRelease();
    }
    for (const auto& line : log.Lines()) EXPECT_NE(line.module, "CTempSession") << line.text;
}

// System message 39 is the group engine's; the sessions registering later leave it there.
class Sub39 : public IServerSysMsgSink {
public:
    void OnSysMsg(uint16_t sub, tag_pt_sysmsg_rs*) override { heard.push_back(sub); }
    std::vector<uint16_t> heard;
};

TEST_F(TmpSessionTest, RegisteringLeavesSystemMessage39ToTheGroupEngine) {
    // A second centre, because in the fixture's own one the session has already registered.
    CMsgCenter other;
    other.SetSender(&sender);
    Sub39 group;
    ASSERT_TRUE(other.RegisterSysMsgSink(39, &group));
    CWeakFinal<CTempSession> later;
    // Sub-command 39 is taken by now. Registering has to leave that sink in place and still take
    // the others, so 31 must not reach the group sink.
    later.Register(&other);
    for (uint16_t sub : {uint16_t(39), uint16_t(31)}) {
        auto* push = tag_pt_cs_svrpush::CreateInstance();
        push->wCmd = 23;
        push->wSeq = uint16_t(0x400 + sub);
        Bytes body = msgtest::SysMsg(kNobody, kSelf, sub, sub, {1, 2, 3});
        push->bufBody.Assign(body.data(), int(body.size()));
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        other.OnServerPushMsg(23, push, &reply, &codec);
        if (reply) reply->UnlockRelease();
        push->UnlockRelease();
    }
    EXPECT_EQ(group.heard, std::vector<uint16_t>{39});
    // Makes the fixture's centre the push handler again before the local one goes out of scope.
    center->InstallPushHandler();
}

TEST_F(TmpSessionTest, SessionsWithAnOutsideSignatureAreKeptForSevenDays) {
    // No time is set here, so the limits hold only while the manual clock starts at this value.
    // Seven days are 604800 seconds: an expiry exactly that old is kept, one second more is not.
    // The third record has not expired but has no outside signature, so it is not saved.
    const int64_t now = 1700000000;
    struct Case {
        uint32_t uin;
        uint32_t exp;  // block values 1 + 2
        bool outside;
        bool kept;
    } cases[] = {
        {10091, uint32_t(now - 604800), true, true},
        {10092, uint32_t(now - 604801), true, false},
        {10093, uint32_t(now), false, false},
    };
    for (const Case& c : cases) {
        Block b;
        // The second byte is the low byte of the number: 10091 is 0x276B, which gives the C06B
        // expected below.
        b.sig = {0xC0, uint8_t(c.uin)};
        b.ct = c.outside ? 1 : 0;
        // The expiry is the sum of the first two values, so the second is set to 0 and the first
        // carries all of it.
        b.values[0] = c.exp;
        b.values[1] = 0;
        b.values[3] = c.uin;
        Bytes cc = msgtest::CCMessage(c.uin, kSelf, CC_CMD_MSG, uint16_t(c.uin), msgtest::CCMsgBody(msgtest::StructuredText("x")));
        auto* m = tag_pt_sysmsg_rs::CreateInstance();
        m->wMsgType = SYSMSG_TEMP_UTF;
        m->dwFromUin = c.uin;
        const Bytes payload = tmpwire::SigMsg(1, b, {0, 0, 0, 1}, cc);
        m->bufPayload = Buf(payload);
        session->OnSysMsg(SYSMSG_TEMP_UTF, m);
        m->UnlockRelease();
        // All three sessions exist in memory; age and kind matter when they are saved.
        ASSERT_TRUE(session->HasSession(c.uin));
    }
    CInfoSession store;
    ASSERT_TRUE(session->SaveSessions(store));
    EXPECT_EQ(store.GetCount(), 1u);
    tag_st_tempsession_info* rec = nullptr;
    ASSERT_TRUE(store.QueryRecord(10091, &rec));
    EXPECT_EQ(Hex(Of(rec->bufC2C)), "C06B");
    EXPECT_EQ(rec->cPS, 1);
    // QueryRecord hands out a reference that the caller has to release.
    rec->UnlockRelease();

    // Loaded sessions hold their C2C signature and fetch the digit one for the first message.
    CWeakFinal<CTempSession> later;
    later.SetSender(&sender);
    ASSERT_TRUE(later.LoadSessions(store));
    // Loading takes the records out of the store, so the same store can't be loaded twice.
    EXPECT_EQ(store.GetCount(), 0u);
    const CTempSession::ssn_info* s = later.FindSession(10091);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nC2CState, CTempSession::kSigHeld);
    EXPECT_EQ(s->nDigitState, CTempSession::kSigNone);
    EXPECT_FALSE(later.HasSession(10092));
}

}  // namespace
