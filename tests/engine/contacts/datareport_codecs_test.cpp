// The report strategy (command 184) and the reports (command 185): bodies
// byte for byte, what each CRC-32 covers, and which real-time types a
// strategy wants.
#include "engine/contacts/datareport_codecs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the order in which the reports carry their CRC-32.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint32_t ZCrc(const Bytes& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// Gives back whatever the codec wrote, even when it fails, so a test can check the bytes and ok
// separately. The request stays the caller's to release.
Bytes Encode(IZRCmdCodec& codec, tag_pt_obj* rq, bool& ok) {
    CByteBuffer out;
    ok = codec.Encode(rq, out);
    return Bytes(out.GetData(), out.GetData() + out.GetLength());
}

TEST(DataReportCodec, StrategyRequest) {
    CDRStrategyCodec codec;
    auto* rq = tag_pt_dr_strategy_rq::CreateInstance();
    bool ok = false;
    EXPECT_EQ(Encode(codec, rq, ok), (Bytes{4}));
    EXPECT_TRUE(ok);
    // With sub-command 5 in place of 4, nothing is written.
    rq->cSubCmd = 5;
    EXPECT_TRUE(Encode(codec, rq, ok).empty());
    rq->UnlockRelease();
}

TEST(DataReportCodec, StrategyReply) {
    CDRStrategyCodec codec;
    // After the sub-command come the interval (0, 0, 0, 15 is 15 minutes), another four-byte and a
    // two-byte value, two byte lists that each start with their count, and three two-byte values,
    // the last being 5.
    const Bytes body = {4, 0, 0, 0, 15, 0, 0, 0, 1, 0, 2, /*flags*/ 2, 9, 9, /*rt*/ 2, 0, 1, 0, 3, 0, 4, 0, 5};
    tag_pt_obj* out = nullptr;
    EXPECT_TRUE(codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr));
    auto* rs = dynamic_cast<tag_pt_dr_strategy_rs*>(out);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->dwIntervalMinutes, 15u);
    EXPECT_EQ(rs->bufFlags.dwLen, 2u);
    ASSERT_EQ(rs->bufRealtimeFlags.dwLen, 2u);
    EXPECT_EQ(rs->bufRealtimeFlags.pData[1], 1);
    EXPECT_EQ(rs->wValue3, 5);
    rs->UnlockRelease();
    // Every prefix is cut short; another sub-command carries nothing.
    for (size_t n = 0; n < body.size(); ++n) {
        SCOPED_TRACE(n);
        // Cleared on each pass, or a decode that sets nothing would leave the object released
        // before to be released again.
        out = nullptr;
        EXPECT_FALSE(codec.Decode(body.data(), uint32_t(n), &out, nullptr));
        if (out) out->UnlockRelease();
    }
    const Bytes other = {7};
    EXPECT_TRUE(codec.Decode(other.data(), 1, &out, nullptr));
    EXPECT_EQ(dynamic_cast<tag_pt_dr_strategy_rs*>(out)->dwIntervalMinutes, 0u);
    out->UnlockRelease();
}

TEST(DataReportCodec, TimedReportCrcCoversEverythingBeforeIt) {
    CCsDataReportCodec codec;
    auto* rq = tag_pt_datareport_rq::CreateInstance();
    rq->cSubCmd = DR_SUB_TIMED;
    rq->wKind = 1;
    // The length is given because the payload starts with a zero byte, where a C string would end.
    rq->bufPayload.Assign("\x00\x00\x00\x07\x00\x04\x01\x02\x00\x09", 10);
    bool ok = false;
    Bytes body = Encode(codec, rq, ok);
    ASSERT_TRUE(ok);
    // Sub-command 18, the kind as 0, 1, the payload length as 0, 10, then the ten payload bytes.
    Bytes head = {18, 0, 1, 0, 10, 0, 0, 0, 7, 0, 4, 1, 2, 0, 9};
    Bytes want = head;
    for (uint8_t b : Be32(ZCrc(head))) want.push_back(b);
    EXPECT_EQ(body, want);
    // The encoder also stores the CRC in the request.
    EXPECT_EQ(rq->dwCrc, ZCrc(head));
    rq->UnlockRelease();
}

TEST(DataReportCodec, RealtimeReportCrcCoversThePayloadAlone) {
    CCsDataReportCodec codec;
    auto* rq = tag_pt_datareport_rq::CreateInstance();
    rq->cSubCmd = DR_SUB_REALTIME;
    rq->cRTType = 2;
    rq->bufPayload.Assign("abc", 3);
    bool ok = false;
    Bytes body = Encode(codec, rq, ok);
    ASSERT_TRUE(ok);
    // Unlike the timed report, this one has a single type byte and no length before the payload.
    Bytes want = {19, 2, 'a', 'b', 'c'};
    for (uint8_t b : Be32(ZCrc({'a', 'b', 'c'}))) want.push_back(b);
    EXPECT_EQ(body, want);
    rq->cSubCmd = 20;
    EXPECT_TRUE(Encode(codec, rq, ok).empty());
    EXPECT_FALSE(ok);
    rq->UnlockRelease();
}

TEST(DataReportCodec, ReportReply) {
    CCsDataReportCodec codec;
    // Sub-commands 18 and 19 need a result byte after them, so 18 alone fails, while 7 decodes
    // without one and leaves the result 0.
    struct Case {
        Bytes body;
        bool ok;
        uint8_t result;
    } cases[] = {{{18, 0}, true, 0}, {{19, 3}, true, 3}, {{7}, true, 0}, {{18}, false, 0}, {{}, false, 0}};
    for (const Case& c : cases) {
        tag_pt_obj* out = nullptr;
        EXPECT_EQ(codec.Decode(c.body.data(), uint32_t(c.body.size()), &out, nullptr), c.ok);
        auto* rs = dynamic_cast<tag_pt_datareport_rs*>(out);
        // A failed decode hands out a reply too, which has to be released like the others.
        ASSERT_NE(rs, nullptr);
        if (c.ok) {
            EXPECT_EQ(rs->cResult, c.result);
        }
        rs->UnlockRelease();
    }
}

TEST(DataReportCodec, RealtimeFlagsWantTypesByPosition) {
    tag_st_buf flags;
    // Type t is looked up at byte t - 1: type 2 finds the 1, type 1 the 0, type 3 is past the end,
    // and type 0 has no byte.
    flags.Assign("\x00\x01", 2);
    for (uint32_t t : {0u, 1u, 3u, 256u}) EXPECT_FALSE(IsNeedReportForCSRT(flags, t)) << t;
    EXPECT_TRUE(IsNeedReportForCSRT(flags, 2));
    EXPECT_FALSE(IsNeedReportForCSRT(tag_st_buf(), 1));
}

}  // namespace
