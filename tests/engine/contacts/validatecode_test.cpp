// Validate codes: the bodies of command 174 both ways, and CValidateCode
// against a sender that keeps requests pending as the processor does: one
// request per (uin, type, get or check), every owner that asked hears the
// result (an owner asking twice hears it once), no reference is kept on a
// joined request, the result follows the request's sub-command, a reply
// of another sub-command is a failure, and a request let go unanswered
// fails every owner still alive.
#include "engine/contacts/validatecode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/weakref.h"
#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vctest;

constexpr uint64_t kUin = 20002;

// The key and text keep what CreateInstance gives them. EncodeWith releases the request, so rq
// must not be touched after the call, and an empty result means the codec refused it.
Bytes Encode(uint8_t sub, uint16_t type, uint32_t uin) {
    tag_pt_validatecode_rq* rq = tag_pt_validatecode_rq::CreateInstance();
    rq->cSubCmd = sub;
    rq->wType = type;
    rq->dwUin = uin;
    return EncodeWith<CValidateCodeCodec>(rq);
}

// The reply's fields copied out as plain values, so the counted record can be released before a
// test compares them.
struct Decoded {
    bool ok;
    uint8_t sub, result;
    std::string data, text;
};

// The braces zero every field: for a body that does not decode, ok is false, both numbers are 0
// and both strings are empty. DecodeWith has already released the record in that case.
Decoded Decode(const Bytes& body) {
    Decoded d{};
    auto* rs = DecodeWith<tag_pt_validatecode_rs, CValidateCodeCodec>(body);
    d.ok = rs != nullptr;
    if (rs) {
        d.sub = rs->cSubCmd;
        d.result = rs->cResult;
        d.data = Hex(Of(rs->bufData));
        d.text = U8(rs->strText);
        rs->UnlockRelease();
    }
    return d;
}

TEST(ValidateCodeCodec, RequestsCarryTypeUinAndForChecksKeyThenTextInUtf8) {
    // One byte of sub-command, then type 10 as 000A and the uin in four bytes, high byte first. A
    // get request stops there, with no key or text lengths after it.
    EXPECT_EQ(Hex(Encode(1, 10, 0x01020304)), "01000A01020304");
    // Key first, then the characters read; NUL goes out as C0 80.
    const std::string text = std::string("a\xC3\xA9") + "\xE4\xB8\xAD";
    // Sub-command 2, type 1 as 00 01, then 20002, which is 0x4E22, as 00 00 4E 22.
    Bytes expect{2, 0, 1, 0, 0, 0x4E, 0x22};
    // The 16-bit length counts encoded bytes, not characters: the three-character key becomes four
    // bytes because its NUL takes two. The text below it is also three characters but goes out
    // with length 6 (1 + 2 + 3 bytes).
    PutBuf16(expect, {'k', 0xC0, 0x80, 'y'});
    PutBuf16(expect, B(text));
    tag_pt_validatecode_rq* rq = tag_pt_validatecode_rq::CreateInstance();
    rq->cSubCmd = 2;
    rq->wType = 1;
    rq->dwUin = 20002;
    // The length is given as 3 because a zero-terminated reading would end the key after the k.
    const char16_t key[] = {u'k', 0, u'y'};
    rq->strKey = tag_st_stru16(key, 3);
    rq->strText = T(text.c_str());
    EXPECT_EQ(Hex(EncodeWith<CValidateCodeCodec>(rq)), Hex(expect));
    // Another sub-command writes its byte only.
    EXPECT_EQ(Hex(Encode(7, 10, 1)), "07");
}

TEST(ValidateCodeCodec, RepliesByTable) {
    // Reply bodies are the sub-command, two bytes, the result and, where one is expected, a 16-bit
    // length with its data. In the first case 00 03 announces 89 50 4E. Whether data is read
    // depends on sub-command and result together: result 1 brings text for a get and nothing for a
    // check, and bytes left over after the last field read are no error.
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        uint8_t result;
        std::string data, text;
    } cases[] = {
        {"get picture", {1, 0, 0, 0, 0, 3, 0x89, 'P', 'N'}, true, 0, "89504E", ""},
        {"get text", {1, 0, 0, 1, 0, 2, 'h', 'i'}, true, 1, "", "hi"},
        {"get other result ends", {1, 0, 0, 2, 9, 9}, true, 2, "", ""},
        {"check key", {2, 0, 7, 0, 0, 2, 0xAB, 0xCD}, true, 0, "ABCD", ""},
        {"check result 1 has no text", {2, 0, 7, 1, 0, 2, 'h', 'i'}, true, 1, "", ""},
        {"other sub-command ends", {5, 1, 2, 3}, true, 0, "", ""},
        {"short head", {1, 0}, false, 0, "", ""},
        {"short data", {1, 0, 0, 0, 0, 9, 1}, false, 0, "", ""},
        {"empty", {}, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the failure line looked for below has to come from this body
        // and not from an earlier one.
        testsupport::LogCapture log;
        Decoded d = Decode(c.body);
        EXPECT_EQ(d.ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("CmdCodecBase", "===== -> BrokenCodec Fail! <- =====")) << c.name;
            // There is no record after a failed decode, so the remaining columns have nothing to
            // be compared with.
            continue;
        }
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.data, c.data) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;
    }
}

// Records what an owner's sink heard.
class Sink : public CValidateCodeSink {
public:
    void OnGetValidateCode(bool ok, const tag_st_buf& data, const tag_st_stru16& text, uint64_t uin, uint32_t type,
                           tag_st_obj* attach) override {
        // Empty fields still leave their separators. A failed get has neither data nor text and
        // reads "get 0   20002 1" with three spaces; a picture without text leaves two spaces
        // before the uin.
        heard.push_back("get " + std::to_string(ok) + " " + Hex(Of(data)) + " " + U8(text) + " " +
                        std::to_string(uin) + " " + std::to_string(type));
        // The bare pointer is kept without a reference, so tests may compare it but the sink does
        // not change the counts they check.
        attachments.push_back(attach);
    }
    void OnCheckValidateCode(bool ok, const tag_st_buf& key, uint64_t uin, uint32_t type, tag_st_obj* attach) override {
        heard.push_back("check " + std::to_string(ok) + " " + Hex(Of(key)) + " " + std::to_string(uin) + " " +
                        std::to_string(type));
        attachments.push_back(attach);
    }
    std::vector<std::string> heard;
    std::vector<tag_st_obj*> attachments;
};

class ValidateCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The notify object is global to the engine; it receives the results of owners that asked
        // without a sink.
        SetIMNotify(&notify);
        codes.SetSender(&sender);
    }
    void TearDown() override {
        // Letting a request go can still report a failure to its owners, so this must happen while
        // codes, sink and the global notify object are alive. Left to the sender's destructor, it
        // would come after the sink is gone, since members are destroyed in reverse order.
        sender.DropAll();
        SetIMNotify(nullptr);
    }
    // Another owner on the same sender, so that it finds, and can join, the requests codes has
    // pending.
    std::unique_ptr<CValidateCode> NewOwner() {
        auto owner = std::make_unique<CWeakFinal<CValidateCode>>();
        owner->SetSender(&sender);
        return owner;
    }

    // Declared first and so destroyed last: the owners hold a pointer to it.
    FakeSender sender;
    Notify notify;
    CWeakFinal<CValidateCode> codes;
    Sink sink;
};

TEST_F(ValidateCodeTest, AskingTwiceSendsOnceAndTheOwnerHearsOnceWithoutKeepingTheSecondAttachment) {
    auto* first = new tag_st_obj();
    auto* second = new tag_st_obj();
    ASSERT_TRUE(codes.GetValidateCode(kUin, 10, first, &sink));
    // One reference from creation and one held for the pending request.
    EXPECT_EQ(first->RefCount(), 2);
    ASSERT_TRUE(codes.GetValidateCode(kUin, 10, second, &sink));
    // The owner is already listed for this request, so the second call succeeds without a send and
    // takes no reference on its attachment.
    EXPECT_EQ(second->RefCount(), 1);
    ASSERT_EQ(sender.Count(CMD_CS_VALIDATECODE), 1u);
    // The user value is what identifies a pending request: the uin in the low half, the type in
    // bits 32 to 47 and the sub-command above them. Here the high half is 0x0001000A, that is
    // sub-command 1 and type 10.
    EXPECT_EQ(sender.Request(0)->m_u64UserValue, (uint64_t(10 | 1 << 16) << 32) | kUin);
    sender.Reply(0, {1, 0, 0, 0, 0, 2, 0xD1, 0x61});
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0], "get 1 D161  20002 10");
    EXPECT_EQ(sink.attachments[0], first);
    // The request's reference goes with the result, which leaves only the one from creation.
    EXPECT_EQ(first->RefCount(), 1);
    first->UnlockRelease();
    second->UnlockRelease();
    // Another type, or a check, is a request of its own.
    ASSERT_TRUE(codes.GetValidateCode(kUin, 1, nullptr, &sink));
    ASSERT_TRUE(codes.CheckValidateCode(kUin, 1, T("ab"), T("k"), nullptr, &sink));
    // Count includes requests already answered: the first get plus these two.
    EXPECT_EQ(sender.Count(CMD_CS_VALIDATECODE), 3u);
}

TEST_F(ValidateCodeTest, EveryOwnerThatAskedHearsTheOneResult) {
    auto other = NewOwner();
    Sink otherSink;
    auto* mine = new tag_st_obj();
    ASSERT_TRUE(codes.GetValidateCode(kUin, 10, mine, &sink));
    ASSERT_TRUE(other->GetValidateCode(kUin, 10, nullptr, &otherSink));
    // Without a sink the engine's notify object hears it.
    auto shell = NewOwner();
    ASSERT_TRUE(shell->GetValidateCode(kUin, 10, nullptr, nullptr));
    // Only the first call reached the sender, so the reply goes back to codes alone; the other two
    // owners hear it through the shared request.
    ASSERT_EQ(sender.Count(CMD_CS_VALIDATECODE), 1u);
    sender.Reply(0, {1, 0, 0, 0, 0, 1, 0x42});
    EXPECT_EQ(sink.heard, std::vector<std::string>{"get 1 42  20002 10"});
    EXPECT_EQ(otherSink.heard, std::vector<std::string>{"get 1 42  20002 10"});
    EXPECT_EQ(notify.Events(), std::vector<std::string>{"getcode 1 42  20002 10"});
    EXPECT_EQ(mine->RefCount(), 1);
    mine->UnlockRelease();
}

TEST_F(ValidateCodeTest, ResultsFollowTheRequestsSubCommand) {
    // Success needs more than result 0. The reply's sub-command must match the request's, and a
    // check must also bring a key that is not empty: {2, 0, 0, 0, 0, 0} has result 0 and key
    // length 0, and is heard as a failure.
    struct Case {
        const char* name;
        bool check;
        Bytes reply;  // empty: time-out
        std::string heard;
    } cases[] = {
        {"get picture", false, {1, 0, 0, 0, 0, 1, 0x50}, "get 1 50  20002 1"},
        {"get text", false, {1, 0, 0, 1, 0, 2, 'o', 'k'}, "get 1  ok 20002 1"},
        {"get refused", false, {1, 0, 0, 3}, "get 0   20002 1"},
        {"get answered as check", false, {2, 0, 0, 0, 0, 1, 0x50}, "get 0   20002 1"},
        {"get answered by another sub-command", false, {9}, "get 0   20002 1"},
        {"get timed out", false, {}, "get 0   20002 1"},
        {"get reply broken", false, {1, 0}, "get 0   20002 1"},
        {"check key", true, {2, 0, 0, 0, 0, 2, 0xAB, 0xCD}, "check 1 ABCD 20002 1"},
        {"check empty key", true, {2, 0, 0, 0, 0, 0}, "check 0  20002 1"},
        {"check wrong", true, {2, 0, 0, 1}, "check 0  20002 1"},
        {"check answered as get", true, {1, 0, 0, 0, 0, 1, 0x50}, "check 0  20002 1"},
        {"check answered by another sub-command", true, {0}, "check 0  20002 1"},
        {"check timed out", true, {}, "check 0  20002 1"},
    };
    for (const Case& c : cases) {
        // Each comparison below expects exactly one entry, so what the previous case left has to
        // go.
        sink.heard.clear();
        testsupport::LogCapture log;
        ASSERT_TRUE(c.check ? codes.CheckValidateCode(kUin, 1, T("ab"), T("k"), nullptr, &sink)
                            : codes.GetValidateCode(kUin, 1, nullptr, &sink))
            << c.name;
        // Every round asks for the same uin and type, yet sends anew because the earlier request
        // is no longer pending; the newest entry is this round's.
        const size_t i = sender.sent.size() - 1;
        if (c.reply.empty())
            sender.TimeOut(i);
        else
            sender.Reply(i, c.reply);
        // A broken body such as {1, 0} takes the time-out path too, because the sender turns a
        // failed decode into OnTimeOut.
        EXPECT_EQ(sink.heard, std::vector<std::string>{c.heard}) << c.name;
        if (c.check && c.reply.empty()) {
            EXPECT_TRUE(log.Contains("ValidateCode", "OnTimeOut Check verification code"));
        }
    }
}

TEST_F(ValidateCodeTest, ARequestLetGoUnansweredFailsEveryOwnerStillAlive) {
    auto other = NewOwner();
    Sink otherSink;
    auto* attach = new tag_st_obj();
    // This owner is the one that sends; codes joins on the next line and never has a sink of its
    // own at the sender.
    ASSERT_TRUE(other->GetValidateCode(kUin, 10, attach, &otherSink));
    ASSERT_TRUE(codes.GetValidateCode(kUin, 10, nullptr, &sink));
    // The owner that sent it goes: the processor drops its reply, and the
    // other owner still hears (a failure) when the request is let go.
    other.reset();
    // The sink of the destroyed owner is no longer valid, so the body is not even decoded. Reply
    // then releases the request, and that release is what tells codes it failed.
    sender.Reply(0, {1, 0, 0, 0, 0, 1, 0x42});
    EXPECT_TRUE(otherSink.heard.empty());
    EXPECT_EQ(sink.heard, std::vector<std::string>{"get 0   20002 10"});
    // The dead owner's attachment is released although its result was never delivered.
    EXPECT_EQ(attach->RefCount(), 1);
    attach->UnlockRelease();

    sink.heard.clear();
    ASSERT_TRUE(codes.CheckValidateCode(kUin, 1, T("ab"), T("k"), nullptr, &sink));
    // The same rule without any reply: dropping the last hold on the request reports the check as
    // failed.
    sender.DropAll();
    EXPECT_EQ(sink.heard, std::vector<std::string>{"check 0  20002 1"});
}

TEST_F(ValidateCodeTest, ARefusedSendReportsNothingAndKeepsNoReference) {
    // SendData now returns false before it encodes the request or takes a reference.
    sender.accept = false;
    auto* attach = new tag_st_obj();
    testsupport::LogCapture log;
    EXPECT_FALSE(codes.GetValidateCode(kUin, 10, attach, &sink));
    EXPECT_FALSE(codes.CheckValidateCode(kUin, 10, T("a"), T("b"), attach, &sink));
    EXPECT_TRUE(log.Contains("ValidateCode", "GetValidateCode,[20002]...bRet[0]"));
    EXPECT_TRUE(log.Contains("ValidateCode", "CheckValidateCode,[20002]...bRet[0]"));
    // The false return is the only report: a caller that also waited for its sink would wait in
    // vain.
    EXPECT_TRUE(sink.heard.empty());
    // Both calls were given this attachment, so a count of 1 shows that neither refusal kept it.
    EXPECT_EQ(attach->RefCount(), 1);
    attach->UnlockRelease();
}

}  // namespace
