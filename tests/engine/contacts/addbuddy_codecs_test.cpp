// The add-buddy bodies both ways: find user (277), verification type (167),
// add, accept and refuse (168) with the key before or inside the inner
// block, the old-style text (11) and its separator, questions (183), and
// the old and new add-buddy system messages, each by table.
#include "engine/contacts/addbuddy_codecs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vctest;

// ---- 277 and 167 ----

TEST(AddBuddyCodecs, FindUserByUinAndItsReplies) {
    auto* rq = tag_pt_fingeruser_rq::CreateInstance();
    rq->dwUin = 0x0A0B0C0D;
    // The expected bytes are the sub-command 03 followed by the uin with its high byte first, so
    // 0x0A0B0C0D reads in the same order on the wire.
    EXPECT_EQ(Hex(EncodeWith<CFingerUserCodec>(rq)), "030A0B0C0D");

    // The found reply is sub-command 3, result 0, a block with a 16-bit length, a 16-bit count of
    // 1 and then the user record. The order of the Put calls is the wire order, so moving one
    // changes the meaning of what follows it.
    Bytes one{3, 0};
    PutBuf16(one, {0xAA});
    Put16(one, 1);
    Put8(one, 20);
    Put32(one, 30003);
    Put16(one, 7);
    Put32(one, 8);
    PutText8(one, "Bob");
    Put16(one, 9);
    Put8(one, 2);
    PutText8(one, "bob@x");
    PutBuf16(one, {1, 2});
    auto* rs = DecodeWith<tag_pt_fingeruser_rs, CFingerUserCodec>(one);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->bHasUser);
    EXPECT_EQ(rs->dwUin, 30003u);
    EXPECT_EQ(U8(rs->strNick), "Bob");
    EXPECT_EQ(U8(rs->strKindText), "bob@x");
    EXPECT_EQ(Hex(Of(rs->bufExtra)), "0102");
    // A decoded record is handed to the test with a reference that has to be released here, before
    // rs is reused for the next reply.
    rs->UnlockRelease();

    // A count of 2 carries no user fields.
    Bytes two{3, 0, 0, 0, 0, 2};
    rs = DecodeWith<tag_pt_fingeruser_rs, CFingerUserCodec>(two);
    ASSERT_TRUE(rs);
    EXPECT_FALSE(rs->bHasUser);
    EXPECT_EQ(rs->wCount, 2);
    rs->UnlockRelease();

    // A result other than 0 (here 5) switches the rest of the body to a 32-bit error value and a
    // text with a one-byte length, with no block or count before them.
    Bytes error{3, 5};
    Put32(error, 77);
    PutText8(error, "no such user");
    rs = DecodeWith<tag_pt_fingeruser_rs, CFingerUserCodec>(error);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->dwErrValue, 77u);
    EXPECT_EQ(U8(rs->strError), "no such user");
    rs->UnlockRelease();

    // Cut inside the user record.
    testsupport::LogCapture log;
    // Twelve bytes end right after the uin: 2 for sub-command and result, 3 for the block, 2 for
    // the count, 1 for the byte 20 and 4 for the uin. The count still promises a user, so the
    // decode has to fail rather than return half a record. The extra parentheses keep the comma of
    // the template arguments from splitting the macro's arguments.
    EXPECT_FALSE((DecodeWith<tag_pt_fingeruser_rs, CFingerUserCodec>(Bytes(one.begin(), one.begin() + 12))));
    EXPECT_TRUE(log.Contains("CmdCodecBase", "===== -> BrokenCodec Fail! <- ====="));
}

TEST(AddBuddyCodecs, VerificationTypeRepliesByResult) {
    auto* rq = tag_pt_getverificationtype_rq::CreateInstance();
    rq->dwUin = 30003;
    EXPECT_EQ(Hex(EncodeWith<CGetVerificationTypeCodec>(rq)), "00007533");
    // After the uin (0x7533 is 30003) comes the result byte, which decides what must follow: 0
    // needs the allow byte, 1 needs a text with a one-byte length, and 153 may end the body at
    // once.
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        uint8_t allow;
        std::string text;
    } cases[] = {
        {"allowed", {0, 0, 0x75, 0x33, 0, 3}, true, 3, ""},
        {"no such user has no text", {0, 0, 0x75, 0x33, 153}, true, 0, ""},
        {"error with text", {0, 0, 0x75, 0x33, 1, 2, 'n', 'o'}, true, 0, "no"},
        {"error needs its text", {0, 0, 0x75, 0x33, 1}, false, 0, ""},
        {"allowed needs its byte", {0, 0, 0x75, 0x33, 0}, false, 0, ""},
    };
    for (const Case& c : cases) {
        auto* rs = DecodeWith<tag_pt_getverificationtype_rs, CGetVerificationTypeCodec>(c.body);
        EXPECT_EQ(rs != nullptr, c.ok) << c.name;
        // The checks are EXPECTs, so a row that is meant to fail gives null here and the loop goes
        // on. The allow and text columns of such a row are not compared.
        if (!rs) continue;
        EXPECT_EQ(rs->cAllow, c.allow) << c.name;
        EXPECT_EQ(U8(rs->strError), c.text) << c.name;
        rs->UnlockRelease();
    }
}

// ---- 168 ----

// The inner block: value, 0, an empty block, [key], remark, empty text.
Bytes Inner(uint16_t value, const Bytes* key, const std::string& remark) {
    Bytes in;
    Put16(in, value);
    Put16(in, 0);
    Put16(in, 0);
    // The key sits between the empty block and the remark, and its length field is left out
    // altogether when there is no key. A null pointer is therefore not the same as an empty key,
    // which would still write 0000.
    if (key) PutBuf16(in, *key);
    PutText16(in, remark);
    Put16(in, 0);
    Bytes out;
    // The finished block gets its own 16-bit length. Inner(13, nullptr, "Rem") holds 2+2+2+5+2 =
    // 13 bytes and so starts 000D 000D, length and then value; a two-byte key adds 4 bytes and
    // makes the length 0011.
    PutBuf16(out, in);
    return out;
}

TEST(AddBuddyCodecs, AddAcceptAndRefuseBodiesBySubCommand) {
    const Bytes key{0x11, 0x22};
    const Bytes answer{0x33};
    struct Case {
        uint8_t sub;
        Bytes after;  // what follows sub-command, uin and the empty leading block
    };
    // Builds the bodies that differ just in where the key goes: with inner false it leads as a
    // block of its own, with inner true it moves inside the inner block. mid holds the bytes in
    // between, where 4 is the team.
    auto keyed = [&](std::initializer_list<uint8_t> mid, uint16_t value, bool inner) {
        Bytes b;
        if (!inner) PutBuf16(b, key);
        b.insert(b.end(), mid);
        Append(b, Inner(value, inner ? &key : nullptr, "Rem"));
        return b;
    };
    Bytes withMsg;
    PutBuf16(withMsg, key);
    Append(withMsg, {1, 4});
    PutText8(withMsg, "hello");
    Append(withMsg, Inner(13, nullptr, "Rem"));
    // Key and answer key are two separate blocks in this order; the different contents and lengths
    // (1122 and 33) make a swap visible.
    Bytes withAnswer;
    PutBuf16(withAnswer, key);
    PutBuf16(withAnswer, answer);
    Append(withAnswer, {1, 4});
    Append(withAnswer, Inner(13, nullptr, "Rem"));
    // Here the key has a one-byte length, 02 instead of 0002, and the team follows it directly
    // without the 1 that the direct add puts before it.
    Bytes keyByte{2, 0x11, 0x22, 4};
    Append(keyByte, Inner(13, nullptr, "Rem"));
    Bytes refuse;
    PutText8(refuse, "hello");
    Append(refuse, Inner(9, &key, "Rem"));
    Bytes acceptMsg{4};
    PutText8(acceptMsg, "hello");
    Append(acceptMsg, Inner(9, &key, "Rem"));
    // In this table the value 13 goes with a key ahead of the inner block and 9 with a key inside
    // it. The accept row without mid and the refuse row send no team.
    const Case cases[] = {
        {ADDBUDDY_SUB_DIRECT, keyed({1, 4}, 13, false)},
        {ADDBUDDY_SUB_KEYBYTE, keyByte},
        {ADDBUDDY_SUB_WITHMSG, withMsg},
        {ADDBUDDY_SUB_ACCEPTADD, keyed({4}, 9, true)},
        {ADDBUDDY_SUB_ACCEPT, keyed({}, 9, true)},
        {ADDBUDDY_SUB_REFUSE, refuse},
        {ADDBUDDY_SUB_ACCEPTMSG, acceptMsg},
        {ADDBUDDY_SUB_ANSWER, withAnswer},
    };
    for (const Case& c : cases) {
        auto* rq = tag_pt_addbuddy_rq::CreateInstance();
        rq->cSubCmd = c.sub;
        rq->dwUin = 30003;
        // The same fields are filled for each sub-command, including ones it does not send, so a
        // field written into the wrong body shows up as extra bytes.
        rq->bufKey = Buf(key);
        rq->bufAnswerKey = Buf(answer);
        rq->cTeam = 4;
        rq->strMsg = T("hello");
        rq->strRemark = T("Rem");
        Bytes expect{c.sub, 0, 0, 0x75, 0x33, 0, 0};
        Append(expect, c.after);
        // The sub-command is printed as an int because a uint8_t would be streamed as a character.
        EXPECT_EQ(Hex(EncodeWith<CAddBuddyCodec>(rq)), Hex(expect)) << int(c.sub);
    }
    // A sub-command the table does not name, and a message past 255 bytes, go nowhere.
    for (uint8_t sub : {uint8_t(7), uint8_t(17)}) {
        auto* rq = tag_pt_addbuddy_rq::CreateInstance();
        rq->cSubCmd = sub;
        // ok starts as true, so the check passes only if the failed encode clears it.
        bool ok = true;
        EncodeWith<CAddBuddyCodec>(rq, &ok);
        EXPECT_FALSE(ok) << int(sub);
    }
    auto* rq = tag_pt_addbuddy_rq::CreateInstance();
    rq->cSubCmd = ADDBUDDY_SUB_WITHMSG;
    // 256 is the first length that does not fit the one-byte length of the message; cut to a byte
    // it would become 0 and the text would be read as the fields after it.
    rq->strMsg = T(std::string(256, 'm').c_str());
    bool ok = true;
    EncodeWith<CAddBuddyCodec>(rq, &ok);
    EXPECT_FALSE(ok);

    // The reply's text has a 16-bit length, unlike the message in the request. With result 0 the
    // body may end after the result, while result 3 without a text is a broken body.
    auto* rs = DecodeWith<tag_pt_addbuddy_rs, CAddBuddyCodec>({2, 0, 0, 0x75, 0x33, 3, 0, 2, 'n', 'o'});
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->cResult, 3);
    EXPECT_EQ(U8(rs->strText), "no");
    rs->UnlockRelease();
    rs = DecodeWith<tag_pt_addbuddy_rs, CAddBuddyCodec>({2, 0, 0, 0x75, 0x33, 0});
    ASSERT_TRUE(rs);
    rs->UnlockRelease();
    EXPECT_FALSE((DecodeWith<tag_pt_addbuddy_rs, CAddBuddyCodec>({2, 0, 0, 0x75, 0x33, 3})));
}

// ---- 11 ----

TEST(AddBuddyCodecs, OldStyleAnswersAreTextsAndAReasonMayNotHoldTheSeparator) {
    auto make = [](char action, const tag_st_stru16& reason, bool* ok) {
        auto* rq = tag_pt_oldaddbuddy_rq::CreateInstance();
        rq->dwUin = 30003;
        rq->cAction = action;
        rq->strReason = reason;
        return EncodeWith<COldAddBuddyCodec>(rq, ok);
    };
    bool ok = false;
    // Action '0' drops the reason, so the text ends after the action. The literals are split
    // because a \x escape takes in as many hex digits as follow: "\x1F0" would be one escape, and
    // the b of "busy" would be swallowed too.
    EXPECT_EQ(Hex(make('0', T("ignored"), &ok)), Hex(B("30003\x1F" "0")));
    EXPECT_EQ(Hex(make('1', T("busy \xC3\xA9"), &ok)), Hex(B("30003\x1F" "1\x1F" "busy \xC3\xA9")));
    EXPECT_TRUE(ok);
    // A separator (or NUL) in the reason would start a field of its own.
    const char16_t sep[] = {u'a', 0x1F, u'0'};
    // The length is passed explicitly because the array has no terminator, and in the next case
    // the NUL lies inside the text. Sent as it is, this reason would give four fields, 30003, 1, a
    // and 0, instead of three.
    make('1', tag_st_stru16(sep, 3), &ok);
    EXPECT_FALSE(ok);
    const char16_t nul[] = {u'a', 0, u'b'};
    make('1', tag_st_stru16(nul, 3), &ok);
    EXPECT_FALSE(ok);
    // The reason is empty here, so the refusal comes from the action itself.
    make('3', T(""), &ok);
    EXPECT_FALSE(ok);

    // A reply is split at the first separator and later ones stay in the second text. Without a
    // separator the whole body is the first text, and an empty body still decodes, to two empty
    // texts.
    struct Case {
        Bytes body;
        std::string first, second;
    } replies[] = {
        {B("ok\x1Frest\x1Fmore"), "ok", "rest\x1Fmore"},
        {B("\x1Fsecond"), "", "second"},
        {B("only"), "only", ""},
        {{}, "", ""},
    };
    for (const Case& c : replies) {
        auto* rs = DecodeWith<tag_pt_oldaddbuddy_rs, COldAddBuddyCodec>(c.body);
        ASSERT_TRUE(rs);
        EXPECT_EQ(U8(rs->strText1), c.first);
        EXPECT_EQ(U8(rs->strText2), c.second);
        rs->UnlockRelease();
    }
}

// ---- 183 ----

TEST(AddBuddyCodecs, QuestionsAndAnswers) {
    auto* fetch = tag_pt_addbuddy_question_rq::CreateInstance();
    fetch->cSubCmd = AUTHQ_SUB_FETCH;
    fetch->dwUin = 30003;
    fetch->bufKey = Buf({9, 9});  // rides along, not sent
    EXPECT_EQ(Hex(EncodeWith<CAuthorizationQuestionCodec>(fetch)), "07000100007533");
    auto* submit = tag_pt_addbuddy_question_rq::CreateInstance();
    submit->cSubCmd = AUTHQ_SUB_SUBMIT;
    submit->dwUin = 30003;
    submit->strAnswer = T("blue");
    // 08, 0001 and the uin match the layout of the fetch; the answer follows with a one-byte
    // length, 04 for "blue".
    EXPECT_EQ(Hex(EncodeWith<CAuthorizationQuestionCodec>(submit)), "0800010000753304" + Hex(B("blue")));
    auto* multi = tag_pt_addbuddy_multiquestion_rq::CreateInstance();
    multi->dwUin = 30003;
    // This request has no 0001 before the uin. The sixteen '0' characters are hex digits, so they
    // stand for eight bytes, matching the 0008 in front of them.
    EXPECT_EQ(Hex(EncodeWith<CAuthorizationMultiQuestionCodec>(multi)), "10000075330008" + std::string(16, '0'));

    // Sub-commands 7 and 8 carry 0001 and a result, and the question or key follows when that
    // result is 0. Five and six have no result byte, so cResult stays 0; the 1 after a six tells
    // that a text follows.
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        uint8_t result;
        std::string text, key;
    } cases[] = {
        {"question", {7, 0, 1, 0, 3, 'w', 'h', 'o'}, true, 0, "who", ""},
        {"question refused", {7, 0, 1, 2}, true, 2, "", ""},
        {"answer key", {8, 0, 1, 0, 0, 2, 0xA1, 0xA2}, true, 0, "", "A1A2"},
        {"answer wrong", {8, 0, 1, 1}, true, 1, "", ""},
        {"five", {5, 1, 'a', 1, 'b'}, true, 0, "a", ""},
        {"six with text", {6, 1, 1, 'c'}, true, 0, "c", ""},
        {"six without", {6, 0}, true, 0, "", ""},
        {"question cut", {7, 0, 1, 0, 3, 'w'}, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        auto* rs = DecodeWith<tag_pt_addbuddy_question_rs, CAuthorizationQuestionCodec>(c.body);
        EXPECT_EQ(rs != nullptr, c.ok) << c.name;
        if (!rs) continue;
        EXPECT_EQ(rs->cResult, c.result) << c.name;
        EXPECT_EQ(U8(rs->strText1), c.text) << c.name;
        EXPECT_EQ(Hex(Of(rs->bufAnswerKey)), c.key) << c.name;
        rs->UnlockRelease();
    }

    // The bytes are sub-command 16, result 0 and a count of 2, then for each question a number
    // byte and a text with a one-byte length.
    Bytes questions{16, 0, 2, 1};
    PutText8(questions, "one?");
    Put8(questions, 2);
    PutText8(questions, "two?");
    auto* ms = DecodeWith<tag_pt_addbuddy_multiquestion_rs, CAuthorizationMultiQuestionCodec>(questions);
    ASSERT_TRUE(ms);
    // This has to be an ASSERT, since the next line indexes the second question.
    ASSERT_EQ(ms->arQuestions.size(), 2u);
    EXPECT_EQ(U8(ms->arQuestions[1]->strQuestion), "two?");
    ms->UnlockRelease();
    // A refusal has a 32-bit value and a text with a 16-bit length where the count and questions
    // would be.
    Bytes refused{16, 4};
    Put32(refused, 5);
    PutText16(refused, "none");
    ms = DecodeWith<tag_pt_addbuddy_multiquestion_rs, CAuthorizationMultiQuestionCodec>(refused);
    ASSERT_TRUE(ms);
    EXPECT_EQ(U8(ms->strError), "none");
    ms->UnlockRelease();
    // A count larger than the entries that follow.
    EXPECT_FALSE((DecodeWith<tag_pt_addbuddy_multiquestion_rs, CAuthorizationMultiQuestionCodec>({16, 0, 3, 1, 0})));
}

// ---- system messages ----

TEST(AddBuddyCodecs, OldSystemMessagesBySubCommand) {
    const Bytes verify{0xBE, 0xEF};
    // head is taken by value, so the caller's bytes stay as they were and the verify block is
    // added to a copy.
    auto withVerify = [&](Bytes head) {
        PutBuf16(head, verify);
        return head;
    };
    // The signature has a one-byte length (2, then 5A 5B), whereas the verify block after it has a
    // 16-bit one.
    Bytes sig40{2, 0x5A, 0x5B};
    PutBuf16(sig40, verify);
    Bytes t41;
    PutText8(t41, "hi");
    // This 7 is read past but does not become the team: the table expects 0 for sub-command 41,
    // while the byte in the same place for 44 gives team 6.
    Put8(t41, 7);
    PutBuf16(t41, verify);
    Bytes t44;
    PutText8(t44, "plz");
    Put8(t44, 6);
    PutBuf16(t44, verify);
    struct Case {
        uint16_t sub;
        Bytes body;
        bool ok;
        std::string text, verify, sig;
        uint8_t team;
    } cases[] = {
        {2, withVerify(B("let me in\x1F")), true, "let me in", "BEEF", "", 0},
        {3, withVerify(B("5\x1F")), true, "5", "BEEF", "", 0},
        {4, withVerify(B("\x1F")), true, "", "BEEF", "", 0},
        {2, withVerify(B("no separator")), false, "", "", "", 0},
        {40, sig40, true, "", "BEEF", "5A5B", 0},
        {41, t41, true, "hi", "BEEF", "", 0},
        {42, withVerify({1}), true, "", "BEEF", "", 0},
        {43, withVerify({9}), true, "", "BEEF", "", 9},
        {44, t44, true, "plz", "BEEF", "", 6},
        {1, {}, true, "", "", "", 0},
        {99, {1, 2, 3}, true, "", "", "", 0},
        {43, {9}, false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        COldSysMsgAddBuddyCodec codec;
        // The body does not name its sub-command, so the codec has to be told before it decodes.
        // Sub-commands 1 and 99 accept their bodies and leave the fields empty.
        codec.SetSubCmd(c.sub);
        auto* rs = DecodeWith<tag_pt_oldsysmsg_addbuddy_rs>(codec, c.body);
        EXPECT_EQ(rs != nullptr, c.ok) << c.sub;
        if (!rs) continue;
        EXPECT_EQ(U8(rs->strText), c.text) << c.sub;
        EXPECT_EQ(Hex(Of(rs->bufVerify)), c.verify) << c.sub;
        EXPECT_EQ(Hex(Of(rs->bufSig)), c.sig) << c.sub;
        EXPECT_EQ(rs->cTeam, c.team) << c.sub;
        rs->UnlockRelease();
    }
}

TEST(AddBuddyCodecs, NewSystemMessagesBySubCommand) {
    // The two blocks differ in length and content so that exchanging them would be noticed.
    const Bytes b1{1}, b2{2, 2};
    auto blocks = [&](Bytes head) {
        PutBuf16(head, b1);
        PutBuf16(head, b2);
        return head;
    };
    // The bytes without the two closing blocks are kept as they are, because the table uses them
    // twice: completed by blocks() as a good 187, and bare as one that must fail.
    Bytes m187{1};
    PutText8(m187, "add me");
    Append(m187, {2, 0, 3, 0, 4});
    Bytes m190{1};
    PutText8(m190, "no");
    PutBuf16(m190, b2);
    Bytes m191{1, 2, 0xC1, 0xC2, 0, 3, 0, 4};
    Bytes m188{1, 5};
    PutBuf16(m188, b2);
    struct Case {
        uint16_t sub;
        Bytes body;
        bool ok;
        std::string text, sig;
        uint8_t team;
        bool block1;
    } cases[] = {
        {186, blocks({1, 2, 0, 3, 0, 4}), true, "", "", 0, true},
        {187, blocks(m187), true, "add me", "", 0, true},
        {188, m188, true, "", "", 5, false},
        {189, m188, true, "", "", 5, false},
        {190, m190, true, "no", "", 0, false},
        {191, blocks(m191), true, "", "C1C2", 0, true},
        {187, m187, false, "", "", 0, false},
        {189, {1}, false, "", "", 0, false},
    };
    for (const Case& c : cases) {
        CNewSysMsgAddBuddyCodec codec;
        codec.SetSubCmd(c.sub);
        auto* rs = DecodeWith<tag_pt_newsysmsg_addbuddy_rs>(codec, c.body);
        EXPECT_EQ(rs != nullptr, c.ok) << c.sub;
        if (!rs) continue;
        EXPECT_EQ(U8(rs->strText), c.text) << c.sub;
        EXPECT_EQ(Hex(Of(rs->bufSig)), c.sig) << c.sub;
        EXPECT_EQ(rs->cTeam, c.team) << c.sub;
        // Sub-commands 188, 189 and 190 carry a single block, and it lands in bufBlock2 while
        // bufBlock1 stays empty. Code that reads bufBlock1 must therefore expect it to be empty
        // for these.
        EXPECT_EQ(Hex(Of(rs->bufBlock1)), c.block1 ? "01" : "") << c.sub;
        EXPECT_EQ(Hex(Of(rs->bufBlock2)), "0202") << c.sub;
        rs->UnlockRelease();
    }
}

}  // namespace
