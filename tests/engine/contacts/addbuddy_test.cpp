// The add-buddy component against a sender that keeps requests pending:
// preparing by verification type (validate code, questions), the add
// request on every path (the code checked first and the add sent without
// another call from the shell, answers, refusals, time-outs, a send that
// fails), accepting and refusing old and new requests, and the add-buddy
// system messages: what each raises, the black list, and that a notice
// which makes its sender a buddy is taken only from a user this account
// asked, with its team checked.
#include "engine/contacts/addbuddy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/contacts/msgcenter.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vctest;
using addbuddy::tag_st_prepareaddbuddy_info;
using addbuddy::tag_st_sysmsgaddbuddy_info;

constexpr uint32_t kSelf = 10001;
// 30003 is 0x7533, so a body that names the peer carries the bytes 00 00 75 33. The hex strings
// expected below are built on that.
constexpr uint32_t kPeer = 30003;
// SetUp puts this uin on the black list, so a test can send the same message from two senders and
// see the list make the difference.
constexpr uint32_t kBlocked = 30004;

// Stands in for the buddy list. Each add becomes one line such as "30003 team=2 Pal"; with an
// empty remark the line still ends in a space, which the expected strings have to keep.
class Target : public IAddBuddyTarget {
public:
    bool AddBuddy(uint64_t uin, uint8_t team, const tag_st_stru16& remark) override {
        added.push_back(std::to_string(uin) + " team=" + std::to_string(team) + " " + U8(remark));
        return true;
    }
    std::vector<std::string> added;
};

// The members are public because the case tables hold lambdas that take the fixture as
// AddBuddyTest&. A class derived from it, as TEST_F makes, could not reach protected members
// through such a reference.
class AddBuddyTest : public ::testing::Test {
public:
    void SetUp() override {
        OpenAccount(dir.path(), kSelf);
        // A failed ASSERT inside OpenAccount leaves only that helper. Without this check the
        // set-up would go on with an account that was not opened.
        if (HasFatalFailure()) return;
        GetInfoCenter()->GetUserStore()->AddToList(kUserListBlack, kBlocked);
        // The notify object is registered by address and is a member of the fixture, so TearDown
        // has to clear the registration before the member dies.
        SetIMNotify(&notify);
        add = std::make_unique<CWeakFinal<CAddBuddy>>();
        add->SetSender(&sender);
        add->SetTarget(&target);
    }
    void TearDown() override {
        // The pending requests go first, while the component that made them still exists; then the
        // component goes, and after it the global registration and the login.
        sender.DropAll();
        add.reset();
        SetIMNotify(nullptr);
        GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
    }

    // Also a check in itself: it fails unless exactly one request of this command is pending, so a
    // missing or doubled request shows up here. The ASSERT ends this helper alone; the test goes
    // on after it.
    void Answer(uint16_t cmd, const Bytes& body) {
        auto pending = sender.Pending(cmd);
        ASSERT_EQ(pending.size(), 1u) << cmd;
        sender.Reply(pending[0], body);
    }
    void TimeOut(uint16_t cmd) {
        auto pending = sender.Pending(cmd);
        ASSERT_EQ(pending.size(), 1u) << cmd;
        sender.TimeOut(pending[0]);
    }
    // Gives the body of the latest request of this command, answered or not. Last returns a signed
    // index and the cast has no check before it, so call this after such a request has gone.
    Bytes LastBody(uint16_t cmd) { return sender.Body(size_t(sender.Last(cmd))); }

    // The layout depends on the result. Verification(0, 3) is 00 00 75 33 00 03; result 153 ends
    // after the result byte; another nonzero result carries a text instead of the allow byte. That
    // text is not expected in the notice of the "refused" case.
    static Bytes Verification(uint8_t result, uint8_t allow) {
        Bytes b;
        Put32(b, kPeer);
        Put8(b, result);
        if (result == 0) Put8(b, allow);
        if (result != 0 && result != 153) PutText8(b, "err");
        return b;
    }
    // The bytes 00 02 are the length of the two that follow, and these come out as key=8950. The
    // fourth byte is zero here; the reply that refuses a code has a nonzero one in its place.
    static Bytes Picture() { return {1, 0, 0, 0, 0, 2, 0x89, 0x50}; }
    // The same layout as the picture with 2 in front, as in the request that checks a typed code.
    // Its key 4B59 is the one the add must carry.
    static Bytes CheckKey() { return {2, 0, 0, 0, 0, 2, 0x4B, 0x59}; }
    // The first three bytes repeat the start of the request, 07 00 01. The fourth is zero for
    // success; the refused case sends 4 there and no text.
    static Bytes Question(const std::string& q) {
        Bytes b{7, 0, 1, 0};
        PutText8(b, q);
        return b;
    }
    // Unlike the single question, the result is the second byte here. A count of 2 follows, then a
    // number before each text; the texts reach the shell joined as "one?\ntwo?\n".
    static Bytes Questions() {
        Bytes b{16, 0, 2, 1};
        PutText8(b, "one?");
        Put8(b, 2);
        PutText8(b, "two?");
        return b;
    }
    // A text follows just when the result is nonzero. The uin is kPeer whatever user the request
    // was for, which Ask relies on for the blocked user.
    static Bytes AddReply(uint8_t sub, uint8_t result, const std::string& text = "") {
        Bytes b{sub};
        Put32(b, kPeer);
        Put8(b, result);
        if (result) PutText16(b, text);
        return b;
    }
    // The shell's add after a preparation: the code read and the key of the shown code.
    tag_st_prepareaddbuddy_info* Typed(uint32_t type, const char* msg = "hi") {
        // The key stays empty, so an add made from this has its code checked first. A test that
        // wants to skip that step fills bufKey itself. The caller holds one reference, which
        // Request gives back.
        tag_st_prepareaddbuddy_info* i = tag_st_prepareaddbuddy_info::CreateInstance();
        i->uUin = kPeer;
        i->cType = type;
        i->strTypedCode = T("ABCD");
        i->strValidatecodeKey = T("sess");
        i->strMsg = T(msg);
        i->cTeam = 2;
        i->strRemark = T("Pal");
        return i;
    }
    bool Request(tag_st_prepareaddbuddy_info* i) {
        const bool ok = add->AddBuddy(i);
        // The reference goes before any reply is delivered, so whatever the component needs for
        // the later steps it must hold by itself. The caller must not touch the object after this
        // call.
        i->UnlockRelease();
        return ok;
    }
    // The sub-command goes in twice, as the argument and in the message, and the two have to agree
    // as they do in real delivery through this helper.
    void OldSys(uint16_t sub, uint32_t from, const Bytes& rest) {
        auto* m = tag_pt_oldsysmsg_rs::CreateInstance();
        m->wOldSubCmd = sub;
        m->dwFromUin = from;
        m->bufRest = Buf(rest);
        add->OnOldSysMsg(sub, m);
        m->UnlockRelease();
    }
    // The counterpart for the newer messages: the same steps, but another message type and another
    // entry of the component.
    void NewSys(uint16_t sub, uint32_t from, const Bytes& payload) {
        auto* m = tag_pt_sysmsg_rs::CreateInstance();
        m->wMsgType = sub;
        m->dwFromUin = from;
        m->bufPayload = Buf(payload);
        add->OnSysMsg(sub, m);
        m->UnlockRelease();
    }
    // This account asks to add the peer (a message request, answered 0).
    void Ask(uint32_t uin = kPeer) {
        // Type 1 with a key already set leaves a single request to answer, the add itself. The
        // reply names kPeer even for Ask(kBlocked), and HasAsked(uin) must still hold, so the ask
        // is kept under the uin of the request, not of the reply.
        tag_st_prepareaddbuddy_info* i = Typed(1);
        i->uUin = uin;
        i->bufKey = Buf({0x4B});
        Request(i);
        Answer(CMD_CS_ADDBUDDY, AddReply(2, 0));
        ASSERT_TRUE(add->HasAsked(uin));
        // Clears what asking raised, so that a test reads nothing but the effects of the notice it
        // delivers next.
        notify.Take();
    }

    // Members die in reverse order, so the manual clock, declared first, is in place before the
    // others are built and outlasts them.
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    Notify notify;
    FakeSender sender;
    Target target;
    std::unique_ptr<CAddBuddy> add;
};

// A preparation runs in up to three steps: command 167 asks for the verification type, 174 for the
// validate code, and 183 for the question when the type is 3 or 4. Each case scripts the replies
// and expects a single "prepare" line, whose first number is 1 for success and 0 for failure.
TEST_F(AddBuddyTest, PreparingFollowsTheVerificationType) {
    struct Case {
        const char* name;
        std::function<void(AddBuddyTest&)> run;
        std::string prepared;
    };
    const std::vector<Case> cases = {
        {"none: the picture",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 0));
             t.Answer(174, Picture());
         },
         "prepare 1 30003 type=0 key=8950 msg="},
        {"message",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 1));
             t.Answer(174, Picture());
         },
         "prepare 1 30003 type=1 key=8950 msg="},
        {"an unknown kind asks for a message",
         [](AddBuddyTest& t) {
             // The allow byte 9 is none of the kinds the other cases use, and the result is
             // type=1, not a failure: the user is asked for a message.
             t.Answer(167, Verification(0, 9));
             t.Answer(174, Picture());
         },
         "prepare 1 30003 type=1 key=8950 msg="},
        {"nobody: no validate code",
         [](AddBuddyTest& t) {
             // Type 2 ends the preparation successfully after the first step. The key is empty
             // because no code was fetched, and an add with this type is refused later.
             t.Answer(167, Verification(0, 2));
             EXPECT_TRUE(t.sender.Pending(174).empty());
         },
         "prepare 1 30003 type=2 key= msg="},
        {"one question",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 3));
             t.Answer(174, Picture());
             // 07, then 00 01, then the uin. The request has gone by the time the picture is in,
             // and the preparation stays open until its reply.
             EXPECT_EQ(Hex(t.LastBody(183)), "07000100007533");
             t.Answer(183, Question("pet?"));
         },
         "prepare 1 30003 type=3 key=8950 msg=pet?"},
        {"several questions",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 4));
             t.Answer(174, Picture());
             t.Answer(183, Questions());
         },
         "prepare 1 30003 type=4 key=8950 msg=one?\ntwo?\n"},
        {"question refused",
         [](AddBuddyTest& t) {
             // By now type 3 and the key 8950 were known, yet the failure reports type=0 and an
             // empty key: nothing of a half-finished preparation reaches the shell.
             t.Answer(167, Verification(0, 3));
             t.Answer(174, Picture());
             t.Answer(183, {7, 0, 1, 4});
         },
         "prepare 0 30003 type=0 key= msg= err=Fetch question failed"},
        {"questions refused",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 4));
             t.Answer(174, Picture());
             t.Answer(183, {16, 1, 0, 0, 0, 0, 0, 0});
         },
         "prepare 0 30003 type=0 key= msg= err=Fetch multily question failed"},
        {"question timed out",
         [](AddBuddyTest& t) {
             t.Answer(167, Verification(0, 3));
             t.Answer(174, Picture());
             // A time-out fails the same way as a refusal but brings no error text.
             t.TimeOut(183);
         },
         "prepare 0 30003 type=0 key= msg="},
        {"no such user", [](AddBuddyTest& t) { t.Answer(167, Verification(153, 0)); }, "prepare 0 30003 type=0 key= msg="},
        {"refused", [](AddBuddyTest& t) { t.Answer(167, Verification(1, 0)); }, "prepare 0 30003 type=0 key= msg="},
        {"timed out", [](AddBuddyTest& t) { t.TimeOut(167); }, "prepare 0 30003 type=0 key= msg="},
        {"code refused",
         [](AddBuddyTest& t) {
             // The first byte fits the picture request and the nonzero fourth byte makes it a
             // refusal, so the preparation ends although the verification type was fine.
             t.Answer(167, Verification(0, 1));
             t.Answer(174, {1, 0, 0, 5});
         },
         "prepare 0 30003 type=0 key= msg="},
    };
    for (const Case& c : cases) {
        // Drops what the case before raised, since the comparison below wants the complete list of
        // "prepare" lines.
        notify.Take();
        ASSERT_TRUE(add->PrepareAddBuddy(kPeer)) << c.name;
        EXPECT_EQ(Hex(LastBody(167)), "00007533") << c.name;
        c.run(*this);
        EXPECT_EQ(notify.With("prepare"), std::vector<std::string>{c.prepared}) << c.name;
        // Pending requests left behind would break the next case, where Answer insists on exactly
        // one.
        sender.DropAll();
    }
    // Asked twice while the first is on its way: one request.
    ASSERT_TRUE(add->PrepareAddBuddy(kPeer));
    // The second call returns true as well: the caller is told that the preparation is running,
    // not that something new was sent.
    ASSERT_TRUE(add->PrepareAddBuddy(kPeer));
    EXPECT_EQ(sender.Pending(167).size(), 1u);
}

TEST_F(AddBuddyTest, AnAddWithoutKeyChecksTheCodeAndSendsTheAddItself) {
    ASSERT_TRUE(Request(Typed(1, "let me in")));
    ASSERT_EQ(sender.Pending(174).size(), 1u);
    // 02, then 00 01, then the uin, followed by the key of the shown code and the code as typed,
    // in that order.
    Bytes check{2, 0, 1, 0, 0, 0x75, 0x33};
    PutText16(check, "sess");
    PutText16(check, "ABCD");
    EXPECT_EQ(Hex(LastBody(174)), Hex(check));
    // The add must wait for the code: nothing of it may go while the check is open.
    EXPECT_EQ(sender.Count(CMD_CS_ADDBUDDY), 0u);
    Answer(174, CheckKey());
    ASSERT_EQ(sender.Pending(CMD_CS_ADDBUDDY).size(), 1u);
    const Bytes add168 = LastBody(CMD_CS_ADDBUDDY);
    // Broken into fields: sub-command 02, the uin, 00 00, then the length 00 02 with the key 4B59
    // from the check reply, and two more bytes. These are the first 13 bytes; what follows them is
    // not compared here.
    EXPECT_EQ(Hex(Bytes(add168.begin(), add168.begin() + 13)), "02" "00007533" "0000" "0002" "4B59" "01" "02");
    Answer(CMD_CS_ADDBUDDY, AddReply(2, 0));
    EXPECT_EQ(notify.With("request"), std::vector<std::string>{"request 0 30003 type=1 key=4B59 msg=let me in"});
    // A request with a message makes nobody a buddy yet: the answer comes later.
    EXPECT_TRUE(target.added.empty());
    // This mark is what later lets a notice from the peer add a buddy; without it such a notice is
    // ignored.
    EXPECT_TRUE(add->HasAsked(kPeer));
}

TEST_F(AddBuddyTest, AddsThatNeedNoAnswerMakeTheBuddyAtOnce) {
    ASSERT_TRUE(Request(Typed(0)));
    Answer(174, CheckKey());
    EXPECT_EQ(LastBody(CMD_CS_ADDBUDDY)[0], ADDBUDDY_SUB_DIRECT);
    Answer(CMD_CS_ADDBUDDY, AddReply(0, 0));
    // Team 2 and the remark "Pal" come from the shell's request, not from the reply, which holds
    // neither.
    EXPECT_EQ(target.added, std::vector<std::string>{"30003 team=2 Pal"});
    EXPECT_EQ(notify.With("request"), std::vector<std::string>{"request 0 30003 type=0 key=4B59 msg=hi"});
    // The add is complete, so no ask may stay open that a later notice could use.
    EXPECT_FALSE(add->HasAsked(kPeer));

    // One question: the check fetches the question, the answer gives a key, the add goes with both.
    target.added.clear();
    notify.Take();
    // Type 3 without a key takes two requests from the shell. The first ends in a "prepare" notice
    // with the question and the key, not in a "request" result; the second brings the answer.
    ASSERT_TRUE(Request(Typed(3)));
    Answer(174, CheckKey());
    Answer(183, Question("pet?"));
    auto prepared = notify.Prepared();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(U8(prepared[0].strMsg), "pet?");
    tag_st_prepareaddbuddy_info* answer = Typed(3);
    // Carrying the key over is what keeps the second request from checking the code again: it goes
    // straight to command 183 with the answer.
    answer->bufKey = prepared[0].bufKey;
    answer->strAnswer = T("cat");
    ASSERT_TRUE(Request(answer));
    // 08, then 00 01, the uin, the length 03 and the three letters of the answer.
    EXPECT_EQ(Hex(LastBody(183)), "0800010000753303" + Hex(B("cat")));
    Answer(183, {8, 0, 1, 0, 0, 1, 0xAA});
    const Bytes add168 = LastBody(CMD_CS_ADDBUDDY);
    // The sub-command is 0x10, that is 16. Two keys follow one another, each behind its 16-bit
    // length: 4B59 from the code check and AA from the answer. The order matters to the reader of
    // the body.
    EXPECT_EQ(Hex(Bytes(add168.begin(), add168.begin() + 16)), "10" "00007533" "0000" "0002" "4B59" "0001" "AA" "01" "02");
    Answer(CMD_CS_ADDBUDDY, AddReply(16, 0));
    EXPECT_EQ(target.added, std::vector<std::string>{"30003 team=2 Pal"});
    EXPECT_EQ(notify.With("request").back().substr(0, 10), "request 0 ");
}

// The codes expected here: 1 when the add timed out or could not be sent, 2 when the code check
// failed in either way, 3 when the server refused, 7 for a wrong answer and 8 for an answer that
// timed out. Success is 0 in the tests above.
TEST_F(AddBuddyTest, EveryAddEndsInOneResultCode) {
    struct Case {
        const char* name;
        std::function<void(AddBuddyTest&)> end;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"code wrong", [](AddBuddyTest& t) { t.Answer(174, {2, 0, 0, 1}); }, "request 2"},
        {"code timed out", [](AddBuddyTest& t) { t.TimeOut(174); }, "request 2"},
        {"refused by the server",
         [](AddBuddyTest& t) {
             t.Answer(174, CheckKey());
             // The server's text takes the place of the user's message in the notice: msg=not now,
             // where the request had "hi".
             t.Answer(CMD_CS_ADDBUDDY, AddReply(2, 4, "not now"));
         },
         "request 3 30003 type=1 key=4B59 msg=not now"},
        {"add timed out",
         [](AddBuddyTest& t) {
             t.Answer(174, CheckKey());
             t.TimeOut(CMD_CS_ADDBUDDY);
         },
         "request 1"},
        {"add not sent",
         [](AddBuddyTest& t) {
             // The code check is a different command and still goes. The failure therefore happens
             // while the check's reply is handled, long after AddBuddy returned true, and the
             // notice is the only way to tell the shell.
             t.sender.refuseCmd = CMD_CS_ADDBUDDY;
             t.Answer(174, CheckKey());
         },
         "request 1"},
    };
    for (const Case& c : cases) {
        // The sender keeps refusing a command until this is reset, and one of the cases sets it.
        sender.refuseCmd = 0;
        notify.Take();
        ASSERT_TRUE(Request(Typed(1))) << c.name;
        c.end(*this);
        sender.DropAll();
        auto results = notify.With("request");
        // Exactly one result: a shell that waits for the end of an add must neither hang nor hear
        // of it twice.
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].substr(0, c.result.size()), c.result) << c.name;
    }
    sender.refuseCmd = 0;
    // Answers: wrong, and timed out.
    for (bool wrong : {true, false}) {
        notify.Take();
        tag_st_prepareaddbuddy_info* i = Typed(3);
        // With a key in place the answer is submitted at once, so command 183 is the first request
        // that goes.
        i->bufKey = Buf({0x4B});
        i->strAnswer = T("dog");
        ASSERT_TRUE(Request(i));
        if (wrong)
            Answer(183, {8, 0, 1, 1});
        else
            TimeOut(183);
        // A wrong answer adds an error text and a time-out does not; in both the message stays
        // "hi" and no add follows.
        EXPECT_EQ(notify.With("request"),
                  std::vector<std::string>{wrong ? "request 7 30003 type=3 key=4B msg=hi err=Submit answer is error"
                                                 : "request 8 30003 type=3 key=4B msg=hi"});
    }
}

TEST_F(AddBuddyTest, ARequestMessageOf255BytesGoesAnd256DoNot) {
    for (size_t n : {size_t(255), size_t(256)}) {
        tag_st_prepareaddbuddy_info* i = Typed(1, std::string(n, 'm').c_str());
        i->bufKey = Buf({0x4B});
        // Made anew in each round, so the log line of one length cannot count for the other.
        testsupport::LogCapture log;
        EXPECT_EQ(Request(i), n == 255) << n;
        EXPECT_EQ(log.Contains("AddBuddy", "AddBuddy,strMsg too long"), n == 256) << n;
    }
    // One add in total: 255 bytes went, and the message of 256 was stopped before anything was
    // sent.
    EXPECT_EQ(sender.Count(CMD_CS_ADDBUDDY), 1u);
    // Without key and without a code to check, and with a type no add has, nothing goes.
    tag_st_prepareaddbuddy_info* none = Typed(1);
    none->strTypedCode.Clear();
    EXPECT_FALSE(Request(none));
    tag_st_prepareaddbuddy_info* nobody = Typed(2);
    nobody->bufKey = Buf({1});
    EXPECT_FALSE(Request(nobody));
    EXPECT_FALSE(add->AddBuddy(nullptr));
}

// The old style answers with command 11 and a text body whose fields are split by 0x1F; the new
// one with 168 and a binary body that starts with 3 for accept and add back, 4 for accept alone
// and 5 for refuse.
TEST_F(AddBuddyTest, OldRequestsAreAnsweredWithElevenNewOnesWithOneSixtyEight) {
    auto info = [](uint8_t old, uint8_t back) {
        tag_st_sysmsgaddbuddy_info* i = tag_st_sysmsgaddbuddy_info::CreateInstance();
        i->uUin = kPeer;
        i->cOldStyle = old;
        i->cAddBack = back;
        i->cTeam = 3;
        i->strRemark = T("R");
        i->strText = T("sorry");
        i->buf = Buf({0xB0});
        return i;
    };
    struct Case {
        const char* name;
        uint8_t old, back;
        bool accept;
        uint16_t cmd;
        // The expected bodies write "\x1F" and "0" as separate literals because a hex escape takes
        // all hex digits that follow: "\x1F0" would be read as one escape.
        std::string body;  // prefix
        Bytes reply;       // empty: time-out
        std::string heard;
        std::string added;
    } cases[] = {
        {"old accept", 1, 0, true, 11, Hex(B("30003\x1F" "0")), B("ok"), "accept 0 30003", ""},
        {"old accept timed out", 1, 0, true, 11, Hex(B("30003\x1F" "0")), {}, "accept 1 30003", ""},
        {"old refuse", 1, 0, false, 11, Hex(B("30003\x1F" "1\x1F" "sorry")), B("ok"), "", ""},
        {"new accept and add back", 0, 1, true, 168, "03000075330000" "03", AddReply(3, 0), "accept 0 30003",
         "30003 team=3 R"},
        {"new accept refused", 0, 1, true, 168, "03000075330000", AddReply(3, 6, "x"), "accept 6 30003", ""},
        {"new accept only", 0, 0, true, 168, "04000075330000", AddReply(4, 0), "accept 0 30003", ""},
        {"new accept only refused", 0, 0, true, 168, "04000075330000", AddReply(4, 2, "x"), "accept 2 30003", ""},
        {"new accept timed out", 0, 0, true, 168, "04000075330000", {}, "accept 1 30003", ""},
        {"new refuse", 0, 0, false, 168, "05000075330000" "05" + Hex(B("sorry")), AddReply(5, 0), "", ""},
    };
    // An accept reports 0 on success, 1 on a time-out, and otherwise the server's result, such as
    // 6. A refusal reports nothing. The target gets the buddy only in the case with add back and a
    // reply of 0; asking to add back is not enough when the server refuses.
    for (const Case& c : cases) {
        notify.Take();
        target.added.clear();
        tag_st_sysmsgaddbuddy_info* i = info(c.old, c.back);
        EXPECT_TRUE(c.accept ? add->AcceptAddBuddy(i) : add->RefuseAddBuddy(i)) << c.name;
        // Released before the reply is delivered, so the component cannot lean on the caller's
        // reference.
        i->UnlockRelease();
        const long at = sender.Last(c.cmd);
        // A negative index means that no such request went. The check has to come before the cast
        // to size_t, which would turn it into a huge index.
        ASSERT_GE(at, 0) << c.name;
        EXPECT_EQ(Hex(sender.Body(size_t(at))).substr(0, c.body.size()), c.body) << c.name;
        if (c.reply.empty())
            sender.TimeOut(size_t(at));
        else
            sender.Reply(size_t(at), c.reply);
        EXPECT_EQ(notify.With("accept"), c.heard.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.heard})
            << c.name;
        EXPECT_EQ(target.added, c.added.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.added})
            << c.name;
    }
    // The reason of an old refusal cannot hold the separator: nothing is sent.
    tag_st_sysmsgaddbuddy_info* i = info(1, 0);
    const char16_t sep[] = {u'n', 0x1F, u'0'};
    // The array has no terminator, so the length is given. Sent as it is, the reason would add one
    // more field: 30003, 1, n, 0.
    i->strText = tag_st_stru16(sep, 3);
    const size_t sent = sender.sent.size();
    EXPECT_FALSE(add->RefuseAddBuddy(i));
    EXPECT_EQ(sender.sent.size(), sent);
    i->UnlockRelease();
    EXPECT_FALSE(add->AcceptAddBuddy(nullptr));
}

// The body of an old notice: free text, the separator 0x1F, then a byte block behind a 16-bit
// length. The notices of sub-commands 2, 3 and 4 are built with it.
Bytes WithVerify(const std::string& text) {
    Bytes b = B(text);
    b.push_back(0x1F);
    PutBuf16(b, {0xBE});
    return b;
}

// A notice line reads: uin, kind, text, bytes in hex, and a last number that is 1 for the
// sub-commands 1, 2 and 4. Those from 40 up come in through the same old entry but end in 0, like
// the new messages. Empty fields leave their spaces, hence "2   1".
TEST_F(AddBuddyTest, NoticesRaiseTheirKindAndTheBlackListSilencesThem) {
    Bytes m41;
    PutText8(m41, "me?");
    Put8(m41, 1);
    PutBuf16(m41, {0xBE});
    // Of this body the notice shows 5E and not the block BE, while the body of sub-command 41 has
    // its BE shown.
    Bytes m40{1, 0x5E};
    PutBuf16(m40, {0xBE});
    Bytes m187{1};
    PutText8(m187, "add me");
    Append(m187, {2, 0, 3, 0, 4, 0, 1, 1, 0, 1, 2});
    Bytes m190{1};
    PutText8(m190, "no");
    PutBuf16(m190, {});
    Bytes m191{1, 1, 0x5E, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        bool old;
        uint16_t sub;
        Bytes body;
        std::string notice;  // after "notice 30003 "
    } cases[] = {
        {true, 1, {}, "2   1"},
        {true, 2, WithVerify("let me in"), "4 let me in BE 1"},
        {true, 4, WithVerify("nope"), "3 nope  1"},
        {true, 40, m40, "2  5E 0"},
        {true, 41, m41, "4 me? BE 0"},
        {true, 42, {1, 0, 0}, "2   0"},
        {false, 186, {1, 2, 0, 3, 0, 4, 0, 0, 0, 0}, "2   0"},
        {false, 187, m187, "4 add me  0"},
        {false, 190, m190, "3 no  0"},
        {false, 191, m191, "2  5E 0"},
    };
    for (const Case& c : cases) {
        // The same body comes from both senders, so an empty result for the blocked one cannot be
        // blamed on a body that does not decode.
        for (uint32_t from : {kPeer, kBlocked}) {
            notify.Take();
            if (c.old)
                OldSys(c.sub, from, c.body);
            else
                NewSys(c.sub, from, c.body);
            auto heard = notify.With("notice");
            if (from == kBlocked) {
                EXPECT_TRUE(heard.empty()) << c.sub;
            } else {
                EXPECT_EQ(heard, std::vector<std::string>{"notice 30003 " + c.notice}) << c.sub;
            }
        }
    }
    testsupport::LogCapture log;
    // Without 0x1F the text cannot be parted from the block. The message is logged and dropped,
    // with no notice half filled.
    OldSys(2, kPeer, B("no separator"));
    EXPECT_TRUE(log.Contains("AddBuddy", "OnOldSysMsg wCmd[2] Decode fail"));
    OldSys(45, kPeer, {});
    EXPECT_TRUE(log.Contains("AddBuddy", "unkown wCmd[45]"));
    EXPECT_TRUE(notify.With("notice").empty());
    // All the messages of this test are requests or refusals, or tell of something; none of them
    // may touch the buddy list by itself.
    EXPECT_TRUE(target.added.empty());
}

TEST_F(AddBuddyTest, NoticesThatAddTheSenderNeedAnAskAndANamedTeam) {
    // The team number sits in different places: after the text in 44, first in 43, second in 188
    // and 189, and as decimal text in 3.
    Bytes m44;
    PutText8(m44, "you too?");
    Put8(m44, 4);
    PutBuf16(m44, {});
    Bytes m188{1, 5};
    PutBuf16(m188, {});
    Bytes m189{1, 60};
    PutBuf16(m189, {});
    Bytes m43{9};
    PutBuf16(m43, {});
    // For sub-command 3 an empty or unreadable number gives team 255. The text 300 comes out as
    // 44, which is 300 - 256; 999 has 231 as its low byte, yet 255 is expected.
    struct Case {
        bool old;
        uint16_t sub;
        Bytes body;
        std::string added;
        std::string notice;
    } cases[] = {
        {true, 3, WithVerify("5"), "30003 team=5 ", "1   1"},
        {true, 3, WithVerify(""), "30003 team=255 ", "1   1"},
        {true, 3, WithVerify("x1"), "30003 team=255 ", "1   1"},
        {true, 3, WithVerify("300"), "30003 team=44 ", "1   1"},
        {true, 3, WithVerify("999"), "30003 team=255 ", "1   1"},
        {true, 43, m43, "30003 team=9 ", "6   0"},
        {true, 44, m44, "30003 team=4 ", "5 you too?  0"},
        {false, 188, m188, "30003 team=5 ", "6   0"},
        {false, 189, m189, "30003 team=60 ", "1   0"},
    };
    for (const Case& c : cases) {
        auto deliver = [&](uint32_t from) {
            if (c.old)
                OldSys(c.sub, from, c.body);
            else
                NewSys(c.sub, from, c.body);
        };
        // Never asked: nobody is added and nothing is raised.
        target.added.clear();
        notify.Take();
        deliver(kPeer);
        EXPECT_TRUE(target.added.empty()) << c.sub;
        EXPECT_TRUE(notify.With("notice").empty()) << c.sub;
        // Asked: added once; the same notice again is not taken.
        Ask();
        // The added line has an empty remark although the ask was made with "Pal": the notice adds
        // the buddy without it.
        deliver(kPeer);
        EXPECT_EQ(target.added, std::vector<std::string>{c.added}) << c.sub << " " << Hex(c.body);
        EXPECT_EQ(notify.With("notice"), std::vector<std::string>{"notice 30003 " + c.notice}) << c.sub;
        // The first delivery used up the ask. That also means the next case starts with a peer who
        // was not asked.
        deliver(kPeer);
        EXPECT_EQ(target.added.size(), 1u) << c.sub;
        // Asked but black-listed since.
        Ask(kBlocked);
        target.added.clear();
        deliver(kBlocked);
        EXPECT_TRUE(target.added.empty()) << c.sub;
        sender.DropAll();
    }
    // A team that is not one of the account's teams goes to the default team.
    tag_user_team_info* t0 = tag_user_team_info::CreateInstance();
    tag_user_team_info* t5 = tag_user_team_info::CreateInstance();
    t5->dwTeamId = 5;
    // The references made here are released right after, so the store has to hold its own. Until
    // this call the test had set no teams and team 60 was taken as it came.
    GetInfoCenter()->GetUserStore()->SetTeamList({t0, t5});
    t0->UnlockRelease();
    t5->UnlockRelease();
    for (uint8_t team : {uint8_t(5), uint8_t(7)}) {
        Ask();
        target.added.clear();
        Bytes m{1, team};
        PutBuf16(m, {});
        NewSys(189, kPeer, m);
        // Team 5 is in the list and stays; team 7 is not and becomes 255.
        EXPECT_EQ(target.added, std::vector<std::string>{"30003 team=" + std::to_string(team == 5 ? 5 : 255) + " "});
        sender.DropAll();
    }
    // A refusal ends the ask.
    Ask();
    Bytes no{1};
    PutText8(no, "no");
    PutBuf16(no, {});
    // After a refusal, a later notice from the same user must not add anybody on the strength of
    // the old ask.
    NewSys(190, kPeer, no);
    EXPECT_FALSE(add->HasAsked(kPeer));
}

TEST_F(AddBuddyTest, FindingAUser) {
    ASSERT_TRUE(add->FindUser(kPeer));
    // The second search for the same user returns true without a second request. Once an answer or
    // a time-out has ended the search, the next call sends again, which the Answer and TimeOut
    // calls below prove by wanting one pending request.
    ASSERT_TRUE(add->FindUser(kPeer));
    ASSERT_EQ(sender.Pending(CMD_CS_FINDUSER).size(), 1u);
    EXPECT_EQ(Hex(LastBody(CMD_CS_FINDUSER)), "0300007533");
    Bytes one{3, 0, 0, 0, 0, 1, 20};
    Put32(one, kPeer);
    Put16(one, 0);
    Put32(one, 0);
    PutText8(one, "Bob");
    Put16(one, 0);
    Put8(one, 0);
    Answer(CMD_CS_FINDUSER, one);
    ASSERT_TRUE(add->FindUser(kPeer));
    // The second byte is 1 here and 0 in the reply that found Bob. The error text "none" does not
    // appear in the notice.
    Bytes error{3, 1, 0, 0, 0, 4};
    PutText8(error, "none");
    Answer(CMD_CS_FINDUSER, error);
    ASSERT_TRUE(add->FindUser(kPeer));
    TimeOut(CMD_CS_FINDUSER);
    // The three endings differ: found with uin and nick, refused with the uin and an empty nick,
    // and timed out with no uin at all.
    EXPECT_EQ(notify.With("find"), (std::vector<std::string>{"find 1 30003 Bob", "find 0 30003 ", "find 0 -"}));
}

}  // namespace
