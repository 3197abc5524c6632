// The message centre's wire formats byte for byte: the relay request in its
// two forms, the CC bodies, the system message and its acknowledgement, the
// old system message, the CC message inside a system message (with and
// without its URL list), the group message request and reply and the group
// message payload; every decoder also cut short.
#include "engine/contacts/msgcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex text into bytes, leaving out spaces first so that a literal can be grouped by field:
// "0001 00A6" gives 00 01 00 A6. Digits are taken in pairs, so an odd digit at the end is dropped
// without a word.
Bytes H(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes S(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order given, so that an expected body can be put together from a shared
// head and the tail of one case.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the buffer out for comparison. A buffer without data gives an empty vector.
Bytes Of(const tag_st_buf& b) { return b.pData ? Bytes(b.pData, b.pData + b.dwLen) : Bytes(); }

// Encodes and returns a copy of the bytes, since the output buffer ends with this call. The caller
// keeps its reference to the record and can change it and encode again. With expectOk false the
// call itself is the check, and the result can be ignored.
Bytes Encode(IZRCmdCodec& codec, tag_pt_obj* rq, bool expectOk = true) {
    CByteBuffer out;
    EXPECT_EQ(codec.Encode(rq, out), expectOk);
    return out.GetData() ? Bytes(out.GetData(), out.GetData() + out.GetLength()) : Bytes();
}

// Decodes and hands out the typed record (held until the end of the test).
template <class Rs>
struct Decoded {
    bool ok = false;
    Rs* rs = nullptr;
    // Decode hands back a record through the base type. One of another type is released at once
    // and rs stays null, so the body must give an Rs before any field is read through the arrow.
    // The last argument, the request being answered, is null here.
    Decoded(IZRCmdCodec& codec, const Bytes& body) {
        tag_pt_obj* out = nullptr;
        ok = codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr);
        rs = dynamic_cast<Rs*>(out);
        if (!rs && out) out->UnlockRelease();
    }
    // Gives back the one reference that Decode handed out. A temporary inside EXPECT_FALSE is
    // released at the end of that statement.
    ~Decoded() {
        if (rs) rs->UnlockRelease();
    }
    Rs* operator->() const { return rs; }
};

// The 40 bytes ahead of a CC body: version 38.81 (26 51), from 10001, to 10002, a 16-byte block,
// command 11, sequence 7, the time, then a 16-bit 3 and a 32-bit 1. The block counts up from 00 to
// 0F, so a read that is off by a byte shows.
const Bytes kCCHead = H("2651 00002711 00002712 000102030405060708090A0B0C0D0E0F 000B 0007 65000000 0003 00000001");

// The caller owns the returned record and must release it. Both fields of each uin pair get the
// same value, so the expected bytes don't tell which field of a pair is written where.
tag_pt_csrelay_rq* MakeRelay(bool temp) {
    auto* rq = tag_pt_csrelay_rq::CreateInstance();
    rq->dwSelfUin = rq->dwSelfUin2 = 0x01020304;
    rq->dwPeerUin = rq->dwPeerUin2 = 0x0A0B0C0D;
    rq->bufHeader.Assign(kDefaultRelayHeader, int(kRelayHeaderLen));
    rq->cVerMajor = 38;
    rq->cVerMinor = 81;
    rq->wCCCmd = CC_CMD_MSG;
    rq->wCCSeq = 0x1234;
    rq->dwTime = 0x65000000;
    rq->bufCCBody.Assign("AB", 2);
    rq->bTempSession = temp;
    return rq;
}

TEST(RelayCodec, NormalAndTemporarySessionForms) {
    // The message part that both forms share. MakeRelay sets neither the 16 zero bytes nor the
    // 0000 and 00000001 before the text; they are there without the test's doing.
    const Bytes message = H("2651 01020304 0A0B0C0D 00000000000000000000000000000000 000B 1234 65000000 0000 00000001 4142");
    CCsRelayCodec codec;
    tag_pt_csrelay_rq* normal = MakeRelay(false);
    // The normal form puts the two uins and the 12 header bytes in front of the message.
    EXPECT_EQ(Encode(codec, normal), Cat({H("01020304 0A0B0C0D 000000080001000400000000"), message}));
    // A cleared header takes no room at all: no length and no padding, the message follows the
    // uins directly.
    normal->bufHeader.Clear();
    EXPECT_EQ(Encode(codec, normal), Cat({H("01020304 0A0B0C0D"), message}));
    normal->UnlockRelease();
    tag_pt_csrelay_rq* temp = MakeRelay(true);
    // MakeRelay filled the header here too, so this shows that the temporary form leaves out both
    // the outer uins and the header.
    EXPECT_EQ(Encode(codec, temp), message);
    temp->UnlockRelease();

    Decoded<tag_pt_csrelay_rs> accepted(codec, H("00"));
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted->cResult, 0);
    Decoded<tag_pt_csrelay_rs> refused(codec, H("03"));
    EXPECT_EQ(refused->cResult, 3);
    testsupport::LogCapture log;
    // A reply needs at least its result byte. The log capture has to be in place before this
    // decode, because the failure line is written during it.
    Decoded<tag_pt_csrelay_rs> empty(codec, {});
    EXPECT_FALSE(empty.ok);
    EXPECT_TRUE(log.Contains("CmdCodecBase", "BrokenCodec Fail"));
}

TEST(CCBodyCodecs, MessageAndShake) {
    CCcMsgCodec msgCodec;
    auto* msg = tag_pt_cc_msg::CreateInstance();
    msg->cFlag = 1;
    msg->bufMsg.Assign("xyz", 3);
    EXPECT_EQ(Encode(msgCodec, msg), H("01000000 01 78797A"));
    msg->UnlockRelease();
    Decoded<tag_pt_cc_msg> read(msgCodec, H("00000000 00 4142"));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read->cFlag, 0);
    EXPECT_EQ(Of(read->bufMsg), S("AB"));
    // Five bytes come before the text. Exactly five make a valid message with no text; four, as
    // below, fail.
    Decoded<tag_pt_cc_msg> bare(msgCodec, H("01000000 01"));
    EXPECT_TRUE(bare.ok);
    EXPECT_TRUE(bare->bufMsg.IsEmpty());
    EXPECT_FALSE((Decoded<tag_pt_cc_msg>(msgCodec, H("01000000")).ok));

    CCcShakeMsgCodec shakeCodec;
    auto* shake = tag_pt_cc_shakemsg::CreateInstance();
    shake->cValue = 3;
    shake->dwToUin = 10002;
    shake->dwValue2 = 9;
    EXPECT_EQ(Encode(shakeCodec, shake), H("03 00002712 00000009"));
    shake->UnlockRelease();
    Decoded<tag_pt_cc_shakemsg> back(shakeCodec, H("03 00002712 00000009"));
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back->cValue, 3);
    EXPECT_EQ(back->dwToUin, 10002u);
    EXPECT_EQ(back->dwValue2, 9u);
    // The body is 1 + 4 + 4 = 9 bytes; with eight the last number can't be read.
    EXPECT_FALSE((Decoded<tag_pt_cc_shakemsg>(shakeCodec, H("03 00002712 000000")).ok));
}

TEST(SysMsgCodec, DecodesTheHeaderAndEchoesItInTheAcknowledgement) {
    // In order: from, to, sequence 5, the server's four bytes, a value, type 00A6 = 166, the
    // format word 0000, the length 0002 of the extension, the extension EEFF, and the payload,
    // which has no length and runs to the end.
    const Bytes body = H("00002711 00002712 00000005 AABBCCDD 0001 00A6 0000 0002 EEFF 112233");
    CSysMsgCodec codec;
    Decoded<tag_pt_sysmsg_rs> m(codec, body);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m->dwFromUin, 10001u);
    EXPECT_EQ(m->dwToUin, 10002u);
    EXPECT_EQ(m->dwMsgSeq, 5u);
    EXPECT_EQ(m->wValue, 1);
    EXPECT_EQ(m->wMsgType, 166);
    EXPECT_EQ(Of(m->bufExt), H("EEFF"));
    EXPECT_EQ(Of(m->bufPayload), H("112233"));

    tag_pt_sysmsg_rq* ack = tag_pt_sysmsg_rq::CreateInstance();
    ack->dwFromUin = m->dwFromUin;
    ack->dwToUin = m->dwToUin;
    ack->dwMsgSeq = m->dwMsgSeq;
    ack->dwServerValue = m->dwServerValue;
    // The interval and the number of tries are set when the record is created. They are not part
    // of the 16 bytes sent.
    EXPECT_EQ(ack->dwInterval, 1000u);
    EXPECT_EQ(ack->cTryTimes, 1);
    // The server value goes back in the bytes it came in.
    EXPECT_EQ(Encode(codec, ack), H("00002711 00002712 00000005 AABBCCDD"));
    ack->UnlockRelease();
}

TEST(SysMsgCodec, AFormatErrorEndsTheRecordAndShortBodiesFail) {
    CSysMsgCodec codec;
    {
        testsupport::LogCapture log;
        // Only the format word differs from the good body: 0001 in place of 0000. Decoding still
        // succeeds and the type is known, but nothing after that word is taken, so callers get an
        // empty extension and payload.
        Decoded<tag_pt_sysmsg_rs> m(codec, H("00002711 00002712 00000005 AABBCCDD 0001 00A6 0001 0002 EEFF 112233"));
        EXPECT_TRUE(m.ok);
        EXPECT_TRUE(m->bufExt.IsEmpty());
        EXPECT_TRUE(m->bufPayload.IsEmpty());
        // The escaped bytes are a full-width comma in UTF-8, which is how the log line has it.
        EXPECT_TRUE(log.Contains("MsgCenter", "server Push formate error\xEF\xBC\x8CMsgType=166"));
    }
    const Bytes full = H("00002711 00002712 00000005 AABBCCDD 0001 00A6 0000 0002 EEFF");
    // The whole is 26 bytes. The cuts fall before and inside the first uin (0, 3), before and
    // inside the server value (12, 15), and halfway through the type (19), the format word (21)
    // and the extension length (23).
    for (size_t n : {size_t(0), size_t(3), size_t(12), size_t(15), size_t(19), size_t(21), size_t(23)}) {
        Decoded<tag_pt_sysmsg_rs> m(codec, Bytes(full.begin(), full.begin() + ptrdiff_t(n)));
        EXPECT_FALSE(m.ok) << n;
    }
    Decoded<tag_pt_sysmsg_rs> noPayload(codec, full);
    EXPECT_TRUE(noPayload.ok);
    EXPECT_TRUE(noPayload->bufPayload.IsEmpty());
}

TEST(OldSysMsgCodec, ThreeNumbersAndTheRest) {
    COldSysMsgCodec codec;
    // The literals are split after each separator because a hex escape takes in every hex digit
    // that follows: "\x1f10001" would be read as one escape.
    Decoded<tag_pt_oldsysmsg_rs> m(codec, S("40\x1f" "10001\x1f" "7\x1f" "hello"));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m->wOldSubCmd, 40);
    EXPECT_EQ(m->dwFromUin, 10001u);
    EXPECT_EQ(m->dwValue, 7u);
    EXPECT_EQ(Of(m->bufRest), S("hello"));

    // Each body breaks one rule of the format. 4294967296 is 2 to the 32nd, one more than a 32-bit
    // number holds. Unlike the payload of the newer system message, the rest must not be empty
    // here.
    struct Case {
        const char* why;
        std::string body;
    } bad[] = {
        {"empty number", "\x1f" "10001\x1f" "7\x1f" "x"},
        {"no separator after the third", "40\x1f" "10001\x1f" "7"},
        {"empty rest", "40\x1f" "10001\x1f" "7\x1f"},
        {"not a digit", "4a\x1f" "10001\x1f" "7\x1f" "x"},
        {"past 32 bits", "40\x1f" "4294967296\x1f" "7\x1f" "x"},
        {"nothing", ""},
    };
    for (const Case& c : bad) EXPECT_FALSE((Decoded<tag_pt_oldsysmsg_rs>(codec, S(c.body)).ok)) << c.why;
}

TEST(CCInSysMsgCodecs, PlainAndWithUrlList) {
    CSysMsg_CCMsg_Codec plain;
    Decoded<tag_pt_sysmsg_ccmsg_rs> m(plain, Cat({kCCHead, S("hi")}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m->cVerMajor, 38);
    EXPECT_EQ(m->cVerMinor, 81);
    EXPECT_EQ(m->dwFromUin, 10001u);
    EXPECT_EQ(m->dwToUin, 10002u);
    EXPECT_EQ(Of(m->bufBlock), H("000102030405060708090A0B0C0D0E0F"));
    EXPECT_EQ(m->wCCCmd, 11);
    EXPECT_EQ(m->wCCSeq, 7);
    EXPECT_EQ(m->dwTime, 0x65000000u);
    EXPECT_EQ(m->wValue, 3);
    EXPECT_EQ(m->dwValue, 1u);
    EXPECT_EQ(Of(m->bufCCBody), S("hi"));
    // The head alone is a whole message with an empty body; one byte less, 39 of 40, is not.
    Decoded<tag_pt_sysmsg_ccmsg_rs> noBody(plain, kCCHead);
    EXPECT_TRUE(noBody.ok);
    EXPECT_FALSE((Decoded<tag_pt_sysmsg_ccmsg_rs>(plain, Bytes(kCCHead.begin(), kCCHead.end() - 1)).ok));

    CSysMsg_CCMsg_URL_Codec url;
    // Inner command 9, value 5, a one-byte count of 2, then two entries of a 16-bit and a 32-bit
    // number. The CC head starts right after the last entry, so the sequence 7 checked below also
    // proves that the list was read to its exact end.
    const Bytes urls = H("0009 00000005 02 0001 00000002 0003 00000004");
    Decoded<tag_pt_sysmsg_ccmsg_url_rs> u(url, Cat({urls, kCCHead, S("hi")}));
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u->wInnerCmd, 9);
    EXPECT_EQ(u->dwUrlValue, 5u);
    // Must stop the test on failure, as the next lines index the second entry.
    ASSERT_EQ(u->arUrls.size(), 2u);
    EXPECT_EQ(u->arUrls[1]->wValue, 3);
    EXPECT_EQ(u->arUrls[1]->dwValue, 4u);
    EXPECT_EQ(u->wCCSeq, 7);
    EXPECT_EQ(Of(u->bufCCBody), S("hi"));
    // The count promises two entries and one follows. The case after it has the whole list but no
    // CC head.
    EXPECT_FALSE((Decoded<tag_pt_sysmsg_ccmsg_url_rs>(url, H("0009 00000005 02 0001 00000002")).ok));
    EXPECT_FALSE((Decoded<tag_pt_sysmsg_ccmsg_url_rs>(url, urls).ok));
}

TEST(GroupMsgCodec, RequestAndReplies) {
    CCsGroupMsgCodec codec;
    auto* rq = tag_pt_group_msg_rq::CreateInstance();
    EXPECT_EQ(rq->wCmd, CS_CMD_GROUP);
    rq->dwGroupUin = 0x01020304;
    rq->bufBody.Assign("ABC", 3);
    // The sub-command byte 2A is there without being set by the test. The body is preceded by its
    // 16-bit length, 0003.
    EXPECT_EQ(Encode(codec, rq), H("2A 01020304 0003 414243"));
    // The encoder refuses this sub-command. It is put back before the next case, so that there
    // only the size can be the reason.
    rq->cSubCmd = 17;
    Encode(codec, rq, false);
    rq->cSubCmd = GROUP_SUBCMD_MSG;
    // 65536 bytes, one more than the 16-bit length can state.
    Bytes big(0x10000, 'x');
    rq->bufBody.Assign(big.data(), int(big.size()));
    Encode(codec, rq, false);
    rq->UnlockRelease();

    Decoded<tag_pt_group_msg_rs> ok(codec, H("2A 00 01020304"));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok->cResult, 0);
    EXPECT_EQ(ok->dwGroupUin, 0x01020304u);
    // Error texts are code page 936.
    Decoded<tag_pt_group_msg_rs> missing(codec, H("2A 02 C8BA"));
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing->cResult, 2);
    // After a result other than 0 the rest of the body is the error text, so no group uin is read
    // and it stays 0. The text may be missing, as in the next case.
    EXPECT_EQ(missing->dwGroupUin, 0u);
    EXPECT_TRUE(missing->strError == tag_st_stru16(u"\u7FA4", -1));
    Decoded<tag_pt_group_msg_rs> noText(codec, H("2A 0A"));
    EXPECT_TRUE(noText.ok);
    EXPECT_EQ(noText->cResult, 10);
    // Three ways to fail: a group uin of three bytes after result 0, a sub-command other than 2A,
    // and no result byte.
    EXPECT_FALSE((Decoded<tag_pt_group_msg_rs>(codec, H("2A 00 010203")).ok));
    EXPECT_FALSE((Decoded<tag_pt_group_msg_rs>(codec, H("11 00")).ok));
    EXPECT_FALSE((Decoded<tag_pt_group_msg_rs>(codec, H("2A")).ok));
}

TEST(GroupMsgDecoder, MessagePayloadsOnly) {
    CGroupMsgDecoder decoder;
    tag_st_buf payload;
    // Group code, kind, sender 10001, sequence 9, four zero bytes that are not checked below, info
    // sequence 1, then the text with its 16-bit length in front.
    const Bytes body = H("01020304 01 00002711 00000009 00000000 00000001 0003 414243");
    payload.Assign(body.data(), int(body.size()));
    for (uint16_t sub : {uint16_t(32), uint16_t(43), uint16_t(82)}) {
        // Null on each round, so that a record seen afterwards comes from this decode. The test
        // owns it and releases it.
        tag_pt_groupmsg_rs* m = nullptr;
        ASSERT_TRUE(decoder.Decode(sub, payload, &m)) << sub;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->dwGroupCode, 0x01020304u);
        EXPECT_EQ(m->cKind, 1);
        EXPECT_EQ(m->dwSenderUin, 10001u);
        EXPECT_EQ(m->dwMsgSeq, 9u);
        EXPECT_EQ(m->dwInfoSeq, 1u);
        EXPECT_EQ(Of(m->bufMsg), S("ABC"));
        m->UnlockRelease();
    }
    tag_pt_groupmsg_rs* none = nullptr;
    // A sub-type that carries no message is not an error: Decode returns true and leaves the
    // pointer null. Callers have to test the pointer as well as the result.
    EXPECT_TRUE(decoder.Decode(0x50, payload, &none));
    EXPECT_EQ(none, nullptr);
    testsupport::LogCapture log;
    tag_st_buf cut;
    // The length still says 3 but two bytes of text are left.
    cut.Assign(body.data(), int(body.size() - 1));
    tag_pt_groupmsg_rs* m = nullptr;
    EXPECT_FALSE(decoder.Decode(82, cut, &m));
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(decoder.IsOK());
    EXPECT_TRUE(log.Contains("CmdCodecBase", "===== -> BrokenCodec Fail! <- ====="));
}

TEST(GroupMsgHead, TenBytes) {
    tag_group_msg_head head;
    head.wFormat = 2;
    uint8_t out[kGroupMsgHeadLen];
    WriteGroupMsgHead(head, out);
    // Only the format was set; the packet count of 1 and the zeros are the defaults of the struct.
    // The fields take 2 + 1 + 1 + 2 + 4 bytes.
    EXPECT_EQ(Bytes(out, out + kGroupMsgHeadLen), H("0002 01 00 0000 00000000"));
    tag_group_msg_head back;
    EXPECT_TRUE(ReadGroupMsgHead(out, kGroupMsgHeadLen, back));
    EXPECT_EQ(back.wFormat, 2);
    EXPECT_EQ(back.cPacketCount, 1);
    EXPECT_FALSE(ReadGroupMsgHead(out, kGroupMsgHeadLen - 1, back));
}

}  // namespace
