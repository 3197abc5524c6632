// The bodies of the recent-contacts command 345: the four requests byte for
// byte, and the replies of each sub-command, whole and cut short.
#include "engine/contacts/recent_codecs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes over the caller's reference and releases it, so a request must not be used after this
// call.
Bytes Encode(tag_pt_rccomm_base_rq* rq) {
    CRecentCommCodec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(rq, out));
    rq->UnlockRelease();
    return Bytes(out.GetData(), out.GetData() + out.GetLength());
}

TEST(RecentCodec, Requests) {
    auto* all = tag_pt_rccomm_updateallex_rq::CreateInstance();
    all->cSubCmd = RCCOMM_SUB_UPDATEALL;
    all->dwListSeq = 0x01020304;
    // The sub-command comes first, then the list sequence with its high byte first.
    EXPECT_EQ(Encode(all), (Bytes{6, 1, 2, 3, 4}));

    auto* roam = tag_pt_rccomm_roam_rq::CreateInstance();
    roam->cSubCmd = RCCOMM_SUB_ROAM;
    roam->cRoamOff = 1;
    EXPECT_EQ(Encode(roam), (Bytes{2, 1}));

    auto* del = tag_pt_rccomm_del_rq::CreateInstance();
    del->cSubCmd = RCCOMM_SUB_DELETE;
    del->cWireKind = 1;
    del->dwUin = 10001;
    // 10001 is 0x2711, sent as four bytes after the kind.
    EXPECT_EQ(Encode(del), (Bytes{3, 1, 0, 0, 0x27, 0x11}));

    auto* clear = tag_pt_rccomm_clear_rq::CreateInstance();
    clear->cSubCmd = RCCOMM_SUB_CLEAR;
    EXPECT_EQ(Encode(clear), (Bytes{4}));

    // A sub-command without a record of its own goes out as its single byte.
    auto* other = tag_pt_rccomm_base_rq::CreateInstance();
    other->cSubCmd = 9;
    EXPECT_EQ(Encode(other), (Bytes{9}));
}

struct Decoded {
    bool ok = false;
    tag_pt_rccomm_base_rs* rs = nullptr;
    ~Decoded() {
        if (rs) rs->UnlockRelease();
    }
};

// Returns through d because ASSERT_NE needs a function returning void. The record must be there
// even when decoding fails, so the cut-short cases go through here too.
void Decode(const Bytes& body, Decoded& d, tag_pt_rccomm_base_rq* rq = nullptr) {
    CRecentCommCodec codec;
    tag_pt_obj* out = nullptr;
    d.ok = codec.Decode(body.data(), uint32_t(body.size()), &out, rq);
    d.rs = dynamic_cast<tag_pt_rccomm_base_rs*>(out);
    ASSERT_NE(d.rs, nullptr);
}

TEST(RecentCodec, UpdateAllReplyRunsToTheEndOfTheBody) {
    // The count says 5; two entries follow.
    Decoded d;
    // Sub-command 6, result 0, sequence 7, roaming byte 0, count 5, then entries of 11 bytes:
    // kind, two single bytes, uin and time. The second uin, 00 07 A1 21, is 500001.
    Decode({6, 0, 0, 0, 0, 7, 0, 0, 5, /**/ 0, 1, 2, 0, 0, 0x27, 0x11, 0, 0, 0, 9, /**/ 1, 0, 0, 0, 7, 0xA1, 0x21,
            0x65, 0x40, 0, 0},
           d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rs->dwListSeq, 7u);
    EXPECT_EQ(d.rs->cRoamOff, 0);
    // The count is kept as sent and does not bound the list.
    EXPECT_EQ(d.rs->wCount, 5);
    ASSERT_EQ(d.rs->arList.size(), 2u);
    EXPECT_EQ(d.rs->arList[0]->cWireKind, 0);
    EXPECT_EQ(d.rs->arList[0]->cByte1, 1);
    EXPECT_EQ(d.rs->arList[0]->cByte2, 2);
    EXPECT_EQ(d.rs->arList[0]->dwUin, 10001u);
    EXPECT_EQ(d.rs->arList[0]->dwTime, 9u);
    EXPECT_EQ(d.rs->arList[1]->cWireKind, 1);
    EXPECT_EQ(d.rs->arList[1]->dwUin, 500001u);
    EXPECT_EQ(d.rs->arList[1]->dwTime, 0x65400000u);
}

TEST(RecentCodec, Replies) {
    // The second byte is the result. Anything but 0 ends the reply there, so {6, 1} is whole and
    // its sequence stays 0. With result 0 four bytes of sequence follow: 0, 0, 1, 0 is 256.
    // Update-all then needs the roaming byte and, if that is 0, a two-byte count. For sub-command
    // 9 the bytes after the result are not taken as a sequence; three would be too few. The last
    // case has 10 of the 11 bytes of an entry.
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        uint32_t seq;
    } cases[] = {
        {"roaming switched", {2, 0, 0, 0, 0, 3}, true, 3},
        {"deleted", {3, 0, 0, 0, 1, 0}, true, 256},
        {"cleared", {4, 0, 0, 0, 0, 4}, true, 4},
        {"update-all, roaming off: no entries", {6, 0, 0, 0, 0, 8, 1}, true, 8},
        {"update-all, no entries", {6, 0, 0, 0, 0, 8, 0, 0, 0}, true, 8},
        {"update-all failed", {6, 1}, true, 0},
        {"update-all up to date", {6, 2}, true, 0},
        {"other sub-command", {9, 0, 1, 2, 3}, true, 0},
        {"failed delete", {3, 1}, true, 0},
        {"no result", {6}, false, 0},
        {"sequence cut short", {3, 0, 0, 0, 1}, false, 0},
        {"no roaming byte", {6, 0, 0, 0, 0, 8}, false, 0},
        {"no count", {6, 0, 0, 0, 0, 8, 0, 0}, false, 0},
        {"entry cut short", {6, 0, 0, 0, 0, 8, 0, 0, 1, 0, 0, 0, 0, 0, 0x27, 0x11, 0, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        Decode(c.body, d);
        EXPECT_EQ(d.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.rs->dwListSeq, c.seq);
        }
    }
}

TEST(RecentCodec, RoamingReplyCarriesTheRequestsByte) {
    auto* rq = tag_pt_rccomm_roam_rq::CreateInstance();
    rq->cSubCmd = RCCOMM_SUB_ROAM;
    rq->cRoamOff = 1;
    Decoded d;
    // The reply holds only a result and a sequence, so the switch that was asked for has to come
    // from the request passed along. The request still belongs to the test, which releases it at
    // the end.
    Decode({2, 0, 0, 0, 0, 3}, d, rq);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.rs->cRequestRoamOff, 1);
    rq->UnlockRelease();
}

}  // namespace
