/*
 * Drives a command codec through encoding and decoding with a small probe command whose wire bytes
 * are known exactly. The public calls on the codec lead into the probe's two body routines, which
 * work on the request, reply, writer and reader held as members by the base class. Requests and
 * replies are reference counted: CreateInstance hands over one reference and UnlockRelease gives
 * it back, so the tests check the counts as well as the bytes. The last test runs the raw codec,
 * which does no field parsing.
 */
#include "engine/net/cscodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A command of the usual shape: the request carries a uin and a text, the
// reply a result byte, a 32-bit value and an 8-bit-length text.
struct tag_pt_probe_rq : tag_pt_cs_rq {
    static tag_pt_probe_rq* CreateInstance() { return new tag_pt_probe_rq; }
    uint32_t dwUin = 0;
    tag_st_str strName;
};

struct tag_pt_probe_rs : tag_pt_cs_rs {
    static tag_pt_probe_rs* CreateInstance() { return new tag_pt_probe_rs; }
    // Starts at a value no test body carries, so a result byte that was never read can be told
    // from one read as 0.
    uint8_t cResult = 0xEE;
    uint32_t dwValue = 0;
    tag_st_stru16 strText;
};

class CProbeCodec : public CCmdCodecBase<tag_pt_probe_rq, tag_pt_probe_rs> {
public:
    int nEncodeCalls = 0;
    // Borrowed pointer with no reference taken; it is only compared, to show that the caller's
    // request reaches the body routine.
    tag_pt_probe_rq* pSeenRq = nullptr;

protected:
    bool EncodeBody() override {
        ++nEncodeCalls;
        // The true flag selects high byte first: 0x01020304 goes out as 1, 2, 3, 4, and a name of
        // three bytes gets the length 0, 3.
        m_pWriter->AddDWord(m_pRq->dwUin, true);
        m_pWriter->AddWord(uint16_t(m_pRq->strName.dwLen), true);
        return m_pWriter->AddBuf(m_pRq->strName.pStr, m_pRq->strName.dwLen);
    }
    bool DecodeBody(tag_pt_probe_rq* pRq) override {
        pSeenRq = pRq;
        uint8_t len = 0;
        const uint8_t* p = nullptr;
        // The chain stops at the first read that fails, so earlier fields keep what was read and
        // later ones keep their defaults. With 7, 0, 0, 0, 9, 3, 'a', 'b' the result is 7 and the
        // value 9, then the text fails because it claims three bytes and two remain.
        if (!m_pReader->GetByte(m_pRs->cResult) || !m_pReader->GetDWord(m_pRs->dwValue, true) ||
            !m_pReader->GetByte(len) || !m_pReader->GetBufPtr(p, len)) {
            BrokenCodec();
            return false;
        }
        return Text8ToU16(p, len, m_pRs->strText);
    }
};

Bytes Encoded(CByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetLength()); }

int BrokenLines(testsupport::LogCapture& log) {
    int n = 0;
    for (const auto& l : log.Lines()) {
        // Module, text and level must all match, so other lines logged during a decode do not
        // disturb the count.
        if (l.module == "CmdCodecBase" && l.text == "===== -> BrokenCodec Fail! <- =====" && l.level == 1) ++n;
    }
    return n;
}

TEST(CmdCodec, RequestDefaults) {
    tag_pt_cs_rq* rq = tag_pt_cs_rq::CreateInstance();
    EXPECT_EQ(rq->m_nRef, 1);
    EXPECT_EQ(rq->wCmd, 0);
    EXPECT_EQ(rq->wSeq, 0);
    EXPECT_TRUE(rq->bEncrypt);
    EXPECT_EQ(rq->dwInterval, 8000u);
    EXPECT_EQ(rq->cReserved, 1);
    EXPECT_EQ(rq->cTryTimes, 2);
    EXPECT_TRUE(rq->bufPrefix.IsEmpty());
    EXPECT_TRUE(rq->bufKey.IsEmpty());
    EXPECT_TRUE(rq->bufReplyKey.IsEmpty());
    EXPECT_FALSE(rq->bNoReply);
    EXPECT_EQ(rq->m_u64UserValue, 0u);
    rq->UnlockRelease();
}

TEST(CmdCodec, EncodeWritesTheBodyAndKeepsNoReference) {
    CProbeCodec codec;
    tag_pt_probe_rq* rq = tag_pt_probe_rq::CreateInstance();
    rq->dwUin = 0x01020304;
    rq->strName = "abc";
    CByteBuffer out;
    ASSERT_TRUE(codec.Encode(rq, out));
    EXPECT_EQ(Encoded(out), (Bytes{1, 2, 3, 4, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(rq->m_nRef, 1);
    // Reused for the next request: nothing of the last call remains.
    rq->strName = "";
    // The same codec and buffer are used again: six bytes come out, not fifteen, so Encode
    // replaces the buffer's contents instead of appending.
    ASSERT_TRUE(codec.Encode(rq, out));
    EXPECT_EQ(Encoded(out), (Bytes{1, 2, 3, 4, 0, 0}));
    rq->UnlockRelease();
}

TEST(CmdCodec, EncodeRefusesMissingOrForeignRequestsSilently) {
    testsupport::LogCapture log;
    CProbeCodec codec;
    CByteBuffer out;
    EXPECT_FALSE(codec.Encode(nullptr, out));
    // The base record has no dwUin or strName, so it must be turned down before EncodeBody uses
    // them; the call count of 0 below confirms that.
    tag_pt_cs_rq* other = tag_pt_cs_rq::CreateInstance();  // not the codec's request type
    EXPECT_FALSE(codec.Encode(other, out));
    other->UnlockRelease();
    EXPECT_EQ(codec.nEncodeCalls, 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(CmdCodec, DecodeReadsEveryField) {
    CProbeCodec codec;
    tag_pt_probe_rq* rq = tag_pt_probe_rq::CreateInstance();
    // Result 0, then 0, 0, 1, 2 as the value 0x102, then a text length of 2 and its two bytes.
    const Bytes body{0, 0, 0, 1, 2, 2, 'h', 'i'};
    tag_pt_obj* out = nullptr;
    ASSERT_TRUE(codec.Decode(body.data(), uint32_t(body.size()), &out, rq));
    auto* rs = dynamic_cast<tag_pt_probe_rs*>(out);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->m_nRef, 1);  // the caller's reference only
    EXPECT_EQ(rs->cResult, 0);
    EXPECT_EQ(rs->dwValue, 0x102u);
    EXPECT_EQ(std::u16string(rs->strText.pStr, rs->strText.dwLen), u"hi");
    EXPECT_EQ(codec.pSeenRq, rq);
    rs->UnlockRelease();
    rq->UnlockRelease();
}

// Short bodies: the fields read so far stay, the reply is still handed out,
// and the broken-codec text is logged eleven times.
TEST(CmdCodec, ShortBodiesFailKeepingTheFieldsRead) {
    struct Case {
        Bytes body;
        uint8_t result;
        uint32_t value;
    };
    const Case cases[] = {
        {{}, 0xEE, 0},
        {{7}, 7, 0},
        {{7, 0, 0, 0}, 7, 0},
        {{7, 0, 0, 0, 9}, 7, 9},
        {{7, 0, 0, 0, 9, 3, 'a', 'b'}, 7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        testsupport::LogCapture log;
        // A new codec and log capture for each body keep the failure state and line count of one
        // case out of the next.
        CProbeCodec codec;
        tag_pt_obj* out = nullptr;
        EXPECT_FALSE(codec.Decode(c.body.data(), uint32_t(c.body.size()), &out, nullptr));
        EXPECT_FALSE(codec.IsOK());
        // The reply exists even though decoding failed, so the caller still owns a reference and
        // must release it.
        auto* rs = dynamic_cast<tag_pt_probe_rs*>(out);
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(rs->cResult, c.result);
        EXPECT_EQ(rs->dwValue, c.value);
        EXPECT_EQ(BrokenLines(log), 11);
        rs->UnlockRelease();
    }
}

TEST(CmdCodec, DecodeIntoAndDecodeBufferShareTheBodyRoutine) {
    CProbeCodec codec;
    // Result 5, value 6 and a text length of 0: an empty text is a valid end of the body, not a
    // short read.
    const Bytes body{5, 0, 0, 0, 6, 0};
    tag_pt_probe_rs* rs = tag_pt_probe_rs::CreateInstance();
    ASSERT_TRUE(codec.DecodeInto(body.data(), uint32_t(body.size()), rs, nullptr));
    EXPECT_EQ(rs->cResult, 5);
    // The record stays the caller's: DecodeInto fills it in place and leaves no extra reference
    // behind.
    EXPECT_EQ(rs->m_nRef, 1);

    // A reply record of another type is refused, not overrun.
    tag_pt_cs_svrpush* other = tag_pt_cs_svrpush::CreateInstance();
    EXPECT_FALSE(codec.DecodeInto(body.data(), uint32_t(body.size()), other, nullptr));
    other->UnlockRelease();

    CByteBuffer buf;
    buf.Assign(body.data(), uint32_t(body.size()));
    tag_pt_obj* out = nullptr;
    ASSERT_TRUE(codec.DecodeBuffer(buf, &out, nullptr));
    EXPECT_EQ(dynamic_cast<tag_pt_probe_rs*>(out)->dwValue, 6u);
    out->UnlockRelease();
    rs->UnlockRelease();
}

TEST(CmdCodec, TextOptionSelectsUTF8OrCodePage936) {
    CProbeCodec codec;
    tag_st_stru16 text;
    const uint8_t utf8[] = {0xE4, 0xB8, 0xAD};  // U+4E2D in UTF-8
    const uint8_t gbk[] = {0xD6, 0xD0};         // U+4E2D in code page 936
    ASSERT_TRUE(codec.Text8ToU16(utf8, sizeof utf8, text));
    EXPECT_EQ(std::u16string(text.pStr, text.dwLen), u"\u4E2D");
    // Zero switches to code page 936; the decode above relied on the codec's initial setting,
    // which selects UTF-8.
    codec.m_cUTF8Text = 0;
    ASSERT_TRUE(codec.Text8ToU16(gbk, sizeof gbk, text));
    EXPECT_EQ(std::u16string(text.pStr, text.dwLen), u"\u4E2D");
}

TEST(CmdCodec, RawCodecKeepsTheWholeBody) {
    CRawCmdCodec codec;
    tag_pt_cs_rq* rq = tag_pt_cs_rq::CreateInstance();
    CByteBuffer out;
    ASSERT_TRUE(codec.Encode(rq, out));
    EXPECT_EQ(out.GetLength(), 0u);
    const Bytes body{1, 2, 3};
    tag_pt_obj* rs = nullptr;
    ASSERT_TRUE(codec.Decode(body.data(), 3, &rs, rq));
    // The raw codec hands back the server-push record, with the body bytes stored unparsed in
    // bufBody.
    auto* push = dynamic_cast<tag_pt_cs_svrpush*>(rs);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(Bytes(push->bufBody.pData, push->bufBody.pData + push->bufBody.dwLen), body);
    rs->UnlockRelease();
    rq->UnlockRelease();
}

}  // namespace
