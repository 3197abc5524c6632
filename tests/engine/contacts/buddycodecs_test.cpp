// The bodies of the buddy and user-information commands: what each request
// writes, and what each reply decodes to, short and broken bodies included.
#include "engine/contacts/buddycodecs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/contacts/buddy_fixture.h"

namespace {

using buddy_test::Hex;
using buddy_test::Unhex;
using buddy_test::U8;

// ---- requests ----

struct EncodeCase {
    const char* name;
    // A factory instead of a ready request, so the request object is made when its case runs and
    // the loop that made it can release it right after encoding.
    std::function<tag_pt_cs_rq*()> make;
    IZRCmdCodec* codec;
    const char* hex;  // null: the encoder refuses
};

// One instance of each codec serves the request table and the reply tests alike. EncodeCase keeps
// bare pointers to them, so they must outlive the table; file scope sees to that.
CUpdateTeamCodec g_team;
CUserCodecQueryStatus g_status;
CUserDetailInfoCodec g_detail;
CUpdateRemarkCodec g_remark;
CGetVasFlagCodec g_vas;
CUpdateLongNicknameCodec g_lnick;
CUserDefinedHeadCodec g_head;
CUserSimpleInfoCodec g_base;
CUpdateBlackListCodec g_black;
CReverseBuddyListCodec g_reverse;
CBuddyStatusUpdateCodec g_push;

// T has to be named by the caller, while F is deduced from the lambda. The closure holds its own
// copy of fill, because the parameter is gone by the time a test calls it. Each call creates a new
// request, and the caller must give it back with UnlockRelease.
template <class T, class F>
std::function<tag_pt_cs_rq*()> Make(F fill) {
    return [fill] {
        T* rq = T::CreateInstance();
        fill(*rq);
        return rq;
    };
}

// Returns the same request, so a case can set the sub-command and one more field in a single
// expression.
tag_pt_update_remark_rq& Sub(tag_pt_update_remark_rq& r, uint8_t sub) {
    r.cSubCmd = sub;
    return r;
}

// Fields that a case leaves alone keep what CreateInstance gave them, so the expected bytes pin
// those defaults too. Spaces in the hex only separate fields for the reader: the test turns both
// sides into plain hex before comparing. Numbers go out high byte first, so 0x11223344 is expected
// as 11223344.
std::vector<EncodeCase> EncodeCases() {
    using RM = tag_pt_update_remark_rq;
    return {
        {"team", Make<tag_pt_update_team_rq>([](auto& r) { r.dwSeq = 0x01020304; }), &g_team, "1f01 01020304"},
        {"status", Make<tag_pt_user_querystatus_rq>([](auto& r) { r.dwStartUin = 0x11223344; }), &g_status,
         "02 11223344"},
        {"detail", Make<tag_pt_userdetailinfo_rq>([](auto& r) {
             // 10001 is 00002711 on the wire. The two tags come last, after their two-byte count
             // 0002: 20002 is 4e22 and 20009 is 4e29.
             r.dwUin = 10001;
             r.wPackageIndex = 2;
             r.vecTags = {20002, 20009};
         }),
         &g_detail, "0001 00002711 0002 0000000000000000000000000000000000000000 0002 4e22 4e29"},
        {"remark all", Make<RM>([](auto& r) { Sub(r, 104).cPage = 3; }), &g_remark, "68 03"},
        {"remark set", Make<RM>([](auto& r) {
             // Sub-command 105 is the leading 69. The text follows the uin behind a one-byte
             // length: 02, then 61 62.
             Sub(r, 105).dwUin = 5;
             r.strRemark = tag_st_stru16(u"ab", -1);
         }),
         &g_remark, "69 00000005 02 6162"},
        {"remark set empty", Make<RM>([](auto& r) { Sub(r, 105).dwUin = 5; }), &g_remark, "69 00000005 00"},
        {"remark set too long", Make<RM>([](auto& r) {
             Sub(r, 105).dwUin = 5;
             // One more character than a one-byte length can hold (255). The encoder has to refuse
             // it, since a length cut to one byte would read 0 with 256 bytes of text behind it.
             r.strRemark = tag_st_stru16(std::string(256, 'x').c_str(), -1);
         }),
         &g_remark, nullptr},
        {"remark one", Make<RM>([](auto& r) { Sub(r, 111).dwUin = 7; }), &g_remark, "6f 00000007 00000000"},
        {"remark d", Make<RM>([](auto& r) { Sub(r, 100).cPage = 9; }), &g_remark, "64 09"},
        {"remark e", Make<RM>([](auto& r) { Sub(r, 101); }), &g_remark, "65"},
        {"remark g", Make<RM>([](auto& r) { Sub(r, 103).dwUin = 9; }), &g_remark, "67 00000009"},
        {"remark other", Make<RM>([](auto& r) { Sub(r, 120); }), &g_remark, nullptr},
        {"vas", Make<tag_pt_buddyvasflag_rq>([](auto& r) { r.wStartPos = 0x0102; }), &g_vas, "01 0102"},
        {"long nicknames", Make<tag_pt_update_longnickname_rq>([](auto& r) { r.vecUins = {{1, 5}, {2, 0}}; }),
         &g_lnick, "83 0002 00000001 00000005 00000002 00000000"},
        {"long nicknames other sub", Make<tag_pt_update_longnickname_rq>([](auto& r) { r.cSubCmd = 130; }),
         &g_lnick, nullptr},
        {"head timestamps", Make<tag_pt_userdefinehead_timestamp_rq>([](auto& r) { r.ardwUin = {1, 2}; }), &g_head,
         "0007 01 00000000 01 0002 00000001 00000002"},
        {"head addresses", Make<tag_pt_userdefinehead_info_rq>([](auto& r) { r.vecInfo = {{1, 3, 3}, {1, 4, 1}}; }),
         &g_head, "0002 01 00000000 02 01 00000003 03 01 00000004 01"},
        {"head other sub", Make<tag_pt_userdefinehead_timestamp_rq>([](auto& r) { r.wSubCmd = 9; }), &g_head,
         "0009 01 00000000"},
        {"base", Make<tag_pt_user_simpleinfo_rq>([](auto& r) { r.wStartPos = 5; }), &g_base,
         "01 00 000000000000 0002 0005 0000"},
        {"base sub 2", Make<tag_pt_user_simpleinfo_rq>([](auto& r) { r.cSubCmd = 2; }), &g_base,
         "02 00 000000000000"},
        {"base sub 5", Make<tag_pt_user_simpleinfo_rq>([](auto& r) { r.cSubCmd = 5; }), &g_base, nullptr},
        {"black list", Make<tag_pt_updateblacklist_rq>([](auto& r) { r.dwSeq = 9; }), &g_black,
         "01 00000009 01 000c 000000000000000000000000"},
        {"reverse list", Make<tag_pt_reversebuddylist_rq>([](auto& r) {
             r.wCmd = CMD_BUDDY_REVERSELIST;
             r.cPage = 2;
             // The pad length is written as two bytes and then that many zero bytes follow: 0008
             // and eight zeros here, 000c and twelve in the black list case.
             r.wPadLen = 8;
         }),
         &g_reverse, "01 00000000 02 0008 0000000000000000"},
    };
}

// Runs the whole table through one path: make the request, encode it, release it, and then either
// expect a refusal or compare the bytes.
TEST(BuddyCodecs, RequestsWriteTheirBodies) {
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.name);
        tag_pt_cs_rq* rq = c.make();
        CByteBuffer out;
        bool ok = c.codec->Encode(rq, out);
        // Released before the checks, because a failing ASSERT_TRUE leaves the function at once
        // and would leak the request. The comparison needs nothing but the bytes already in out.
        rq->UnlockRelease();
        if (!c.hex) {
            // A refusal is judged by the return value alone; what the encoder may have put in out
            // before giving up is not looked at.
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(Hex(out), Hex(Unhex(c.hex)));
    }
}

// ---- replies ----

template <class Rs>
struct Decoded {
    bool ok = false;
    // A typed view of obj that owns nothing. It stays null when the decoder made no object or one
    // of another class, which is why the tests assert ok and rs together before reading fields.
    Rs* rs = nullptr;
    tag_pt_obj* obj = nullptr;
    // Drops the reference even when an ASSERT leaves the test early. Pass a Decoded by reference:
    // a copy would release the same object a second time.
    ~Decoded() {
        if (obj) obj->UnlockRelease();
    }
};

// Decodes hex into d, which should be fresh for each call, as its destructor releases just one
// object. The tests here leave rq null, so these replies must decode from their bytes alone,
// without the request they answer.
template <class Rs>
void Decode(IZRCmdCodec& codec, const char* hex, Decoded<Rs>& d, tag_pt_obj* rq = nullptr) {
    buddy_test::Bytes b = Unhex(hex);
    d.ok = codec.Decode(b.data(), uint32_t(b.size()), &d.obj, rq);
    // The cast also checks which reply class the codec chose: a wrong class shows up as a null rs
    // although ok is true.
    d.rs = dynamic_cast<Rs*>(d.obj);
}

// A 42-byte status entry: uin, ip 127.0.0.1, status, version, the bytes at 20 and 21, flags.
std::string StatusEntry(const char* uin, const char* status, const char* b20b21 = "0000",
                        const char* flags = "40000080") {
    // Counted from the start of the entry, the uin is at 0, the ip at 5, the status at 11, the
    // version 0f29 at 13, the value 5 at 16, the two chosen bytes at 20 and the flags at 31.
    return std::string(uin) + "00 7f000001 0000 " + status + " 0f29 00 00000005 " + b20b21 + " 000000000000000000 " +
           flags + " 0000 00 0000 0000";
}

TEST(BuddyCodecs, TeamReplies) {
    {
        Decoded<tag_pt_update_team_rs> d;
        // A non-zero result may end the body: neither sequence nor teams have to follow, and the
        // decode still succeeds.
        Decode(g_team, "1f 01", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 1);
        EXPECT_TRUE(d.rs->arTeams.empty());
    }
    {
        Decoded<tag_pt_update_team_rs> d;
        // After the result come the sequence and two more bytes, then teams up to the end of the
        // body, with no count. Each is number, order and a length-prefixed name, so 02 01 00 is
        // team 2, order 1, no name.
        Decode(g_team, "1f 00 00000007 0000 01 00 02 6162 02 01 00", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->dwSeq, 7u);
        ASSERT_EQ(d.rs->arTeams.size(), 2u);
        EXPECT_EQ(U8(d.rs->arTeams[0]->strName), "ab");
        EXPECT_EQ(d.rs->arTeams[1]->cNo, 2);
        EXPECT_EQ(d.rs->arTeams[1]->cSeq, 1);
        EXPECT_TRUE(d.rs->arTeams[1]->strName.IsEmpty());
    }
    // In turn: no result byte, a sequence of three bytes instead of four, and a name that claims 5
    // bytes where 2 are left.
    for (const char* broken : {"1f", "1f 00 000000", "1f 00 00000007 0000 01 00 05 6162"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_update_team_rs> d;
        Decode(g_team, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, StatusPagesAndPush) {
    {
        Decoded<tag_pt_user_querystatus_rs> d;
        // The end flag alone is a complete page without entries.
        Decode(g_status, "01", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cEndFlag, 1);
        EXPECT_TRUE(d.rs->arStatus.empty());
    }
    {
        Decoded<tag_pt_user_querystatus_rs> d;
        Decode(g_status, ("00 " + StatusEntry("00002711", "000a", "0002")).c_str(), d);
        ASSERT_TRUE(d.ok && d.rs);
        ASSERT_EQ(d.rs->arStatus.size(), 1u);
        const tag_user_status& e = *d.rs->arStatus[0];
        EXPECT_EQ(e.dwUin, 10001u);
        // The address is compared as bytes in memory, since it keeps its wire order whatever the
        // host's. The other numbers are converted: 0f29 reads as 3881.
        const uint8_t wire[4] = {127, 0, 0, 1};
        EXPECT_EQ(std::memcmp(&e.dwIP, wire, 4), 0);
        EXPECT_EQ(e.wStatus, 10);
        EXPECT_EQ(e.wClientVer, 3881);
        EXPECT_EQ(e.dwValue16, 5u);
        EXPECT_EQ(e.cValue20, 0);
        EXPECT_EQ(e.cValue21, 2);
        EXPECT_EQ(e.dwFlags, 0x40000080u);
    }
    {
        std::string shortEntry = StatusEntry("00002711", "000a");
        // Two hex digits are one byte, which leaves an entry of 41 bytes.
        shortEntry.resize(shortEntry.size() - 2);
        Decoded<tag_pt_user_querystatus_rs> d;
        Decode(g_status, ("00 " + shortEntry).c_str(), d);
        EXPECT_FALSE(d.ok);
    }
    // The push is also 42 bytes long with its flags at offset 31, but it has no end flag in front
    // and ends in different fields.
    const std::string push = "00002711 00 7f000001 0000 0014 0f29 " + std::string(32, '0') + " 00000080 00000000 0000 00";
    {
        Decoded<tag_pt_buddystatusupdate_rs> d;
        Decode(g_push, push.c_str(), d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->dwUin, 10001u);
        EXPECT_EQ(d.rs->wStatus, 20);
        EXPECT_EQ(d.rs->dwFlags, 0x80u);
    }
    {
        Decoded<tag_pt_buddystatusupdate_rs> d;
        Decode(g_push, push.substr(0, push.size() - 2).c_str(), d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, DetailReplies) {
    {
        Decoded<tag_pt_userdetailinfo_rs> d;
        // Two counted lists follow the package index: one tag still to come (4e29), then two
        // fields. A field is a tag, a two-byte length and the value, and a length of zero is
        // valid.
        Decode(g_detail, "0001 00 00002711 0001 0001 4e29 0002 4e22 0002 6162 4e25 0000", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->dwUin, 10001u);
        EXPECT_EQ(d.rs->wPackageIndex, 1);
        EXPECT_EQ(d.rs->vecTagsToCome, std::vector<uint16_t>{20009});
        ASSERT_EQ(d.rs->arFields.size(), 2u);
        EXPECT_EQ(d.rs->arFields[0]->wTag, 20002);
        EXPECT_EQ(buddy_test::Str(d.rs->arFields[0]->bufValue), "ab");
        EXPECT_TRUE(d.rs->arFields[1]->bufValue.IsEmpty());
    }
    // The first body is complete in shape and fails for its result byte 02; unlike the team reply,
    // a detail reply with that result gives no record. The others promise two tags but hold one,
    // and a value of 5 bytes but hold 2.
    for (const char* broken : {"0001 02 00002711 0000 0000 0000", "0001 00 00002711 0000 0002 4e29",
                               "0001 00 00002711 0000 0000 0001 4e22 0005 6162"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_userdetailinfo_rs> d;
        Decode(g_detail, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, RemarkReplies) {
    {
        Decoded<tag_pt_update_remark_rs> d;
        // 68 is sub-command 104. Entries of uin, length and text follow the end flag and run to
        // the end of the body.
        Decode(g_remark, "68 01 00000005 02 6162 00000006 00", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cEndFlag, 1);
        ASSERT_EQ(d.rs->arRemarks.size(), 2u);
        EXPECT_EQ(d.rs->arRemarks[0]->dwUin, 5u);
        EXPECT_EQ(U8(d.rs->arRemarks[0]->strName), "ab");
        EXPECT_TRUE(d.rs->arRemarks[1]->strName.IsEmpty());
    }
    {
        Decoded<tag_pt_update_remark_rs> d;
        // For 111 (6f) a result byte stands where 104 has its end flag, and a non-zero one needs
        // no entry after it.
        Decode(g_remark, "6f 01", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 1);
        EXPECT_TRUE(d.rs->arRemarks.empty());
    }
    {
        Decoded<tag_pt_update_remark_rs> d;
        Decode(g_remark, "6f 00 00000007 01 41", d);
        ASSERT_TRUE(d.ok && d.rs);
        ASSERT_EQ(d.rs->arRemarks.size(), 1u);
        EXPECT_EQ(U8(d.rs->arRemarks[0]->strName), "A");
    }
    {
        Decoded<tag_pt_update_remark_rs> d;
        Decode(g_remark, "69 00", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 0);
    }
    {
        // The long entry form: uin, byte, seven short texts.
        Decoded<tag_pt_update_remark_rs> d;
        // The first text goes to strName and the other six to strMore, so the seventh text, "B",
        // is strMore[5].
        Decode(g_remark, "67 00000009 03 01 41 00 00 00 00 00 01 42", d);
        ASSERT_TRUE(d.ok && d.rs);
        ASSERT_EQ(d.rs->arRemarks.size(), 1u);
        EXPECT_EQ(d.rs->arRemarks[0]->cValue, 3);
        EXPECT_EQ(U8(d.rs->arRemarks[0]->strName), "A");
        EXPECT_EQ(U8(d.rs->arRemarks[0]->strMore[5]), "B");
    }
    // In turn: sub-command 120, which the encoder refuses as well; no end flag; a text longer than
    // the rest of the body; no result; and a long entry that stops after the first of its seven
    // texts.
    for (const char* broken : {"78", "68", "68 00 00000005 03 6162", "69", "67 00000009 03 01 41"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_update_remark_rs> d;
        Decode(g_remark, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, VasAndLongNicknameReplies) {
    {
        Decoded<tag_pt_buddyvasflag_rs> d;
        // With a leading 02 the decode succeeds, but the position and entries behind it are left
        // out of the record.
        Decode(g_vas, "02 ffff 02 00000001 4010", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_FALSE(d.rs->bHasPos);
        EXPECT_TRUE(d.rs->arInfo.empty());
    }
    {
        Decoded<tag_pt_buddyvasflag_rs> d;
        // The 02 after the position is the flag size shared by the entries, so each takes six
        // bytes here: four of uin and two of flags.
        Decode(g_vas, "01 ffff 02 00000001 4010 00000002 0000", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_TRUE(d.rs->bHasPos);
        EXPECT_EQ(d.rs->wNextFriendPos, 0xFFFF);
        ASSERT_EQ(d.rs->arInfo.size(), 2u);
        EXPECT_EQ(Hex(d.rs->arInfo[0]->bufFlags), "4010");
    }
    {
        Decoded<tag_pt_buddyvasflag_rs> d;
        Decode(g_vas, "01 0005 02 00000001 40", d);
        EXPECT_FALSE(d.ok);
    }
    {
        Decoded<tag_pt_update_longnickname_rs> d;
        Decode(g_lnick, "83 01", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 1);
    }
    {
        Decoded<tag_pt_update_longnickname_rs> d;
        // After the result comes the uin to go on from, then entries of uin, sequence and a text
        // with a one-byte length.
        Decode(g_lnick, "83 00 00000001 00000001 00000004 02 6869", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->dwNextBeginUin, 1u);
        ASSERT_EQ(d.rs->arInfo.size(), 1u);
        EXPECT_EQ(d.rs->arInfo[0]->dwSeq, 4u);
        EXPECT_EQ(U8(d.rs->arInfo[0]->strLNK), "hi");
    }
    for (const char* broken : {"82 00 00000000", "83 00 000000", "83 00 00000000 00000001 00000004"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_update_longnickname_rs> d;
        Decode(g_lnick, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, HeadInfoReplies) {
    {
        Decoded<tag_pt_userdefinehead_timestamp_rs> d;
        // The result is the byte after the seven-byte header. The count 0002 is two bytes wide,
        // and each entry takes twelve: uin, time stamp and four more.
        Decode(g_head, "0007 00 00000000 00 00000000 00 0002 00000001 00000064 00000000 00000002 00000065 00000000 "
                       "00000000",
               d);
        ASSERT_TRUE(d.ok && d.rs);
        ASSERT_EQ(d.rs->arInfo.size(), 2u);
        EXPECT_EQ(d.rs->arInfo[1]->dwTimestamp, 0x65u);
    }
    {
        Decoded<tag_pt_userdefinehead_timestamp_rs> d;
        Decode(g_head, "0007 00 00000000 03", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 3);
    }
    {
        Decoded<tag_pt_userdefinehead_info_rs> d;
        // The count is a single byte here. The word after the uin decides the entry's form: 0001
        // brings picture type, hash and more, while 0002 ends the entry at once, hence the empty
        // hash of the second. The signature has a two-byte length.
        Decode(g_head, "0002 00 00000000 00 02 00000001 0001 03 02 abcd 00000000 00 00000002 0002 "
                       "0003 010203 0100007f 0200007f 00000000",
               d);
        ASSERT_TRUE(d.ok && d.rs);
        ASSERT_EQ(d.rs->arInfo.size(), 2u);
        EXPECT_EQ(d.rs->arInfo[0]->cPicType, 3);
        EXPECT_EQ(Hex(d.rs->arInfo[0]->bufHash), "abcd");
        EXPECT_TRUE(d.rs->arInfo[1]->bufHash.IsEmpty());
        EXPECT_EQ(Hex(d.rs->bufSign), "010203");
        // Read high byte first like the other numbers, so the bytes 01 00 00 7f give 0x0100007F,
        // unlike the status entry's address, which keeps its wire order.
        EXPECT_EQ(d.rs->dwServer1, 0x0100007Fu);
        EXPECT_EQ(d.rs->dwServer2, 0x0200007Fu);
    }
    {
        // Other sub-commands give no reply record.
        Decoded<tag_pt_userdefinehead_rs> d;
        Decode(g_head, "0009 00 00000000", d);
        EXPECT_FALSE(d.ok);
        // The encoder writes a body for sub-command 9, yet its reply must fail and leave no object
        // behind.
        EXPECT_EQ(d.obj, nullptr);
    }
    for (const char* broken : {"00", "0007 00 00000000 00 00000000 00 0002 00000001 00000064 00000000",
                               "0002 00 00000000 00 01 00000001 0001 03 05 abcd"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_userdefinehead_rs> d;
        Decode(g_head, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, BaseInfoReplies) {
    // Two entries, the first with two bytes more than its fields; the area
    // length covers both; a tail follows.
    const std::string first = "10 00000001 0003 14 01 01 41 00000010 eeee";
    // The length byte does not count itself: 0e is the 14 bytes after it. The first entry's 10 is
    // 16 and includes its two extra bytes, so the area is 17 + 15 = 32 bytes, written as 0020.
    const std::string second = "0e 00000002 0000 15 00 01 42 00000000";
    const std::string area = first + " " + second;
    const size_t areaLen = Unhex(area.c_str()).size();
    char len[8];
    std::snprintf(len, sizeof len, "%04zx", areaLen);
    {
        Decoded<tag_pt_user_simpleinfo_rs> d;
        // Where the request writes 0002 before its two-byte position, this body has 0004 before
        // ffff 0000; the position still comes from the first two bytes.
        Decode(g_base, ("01 00 000000000000 0004 ffff 0000 0000 " + std::string(len) + " " + area + " 0000 00000009")
                           .c_str(),
               d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->wContinuePos, 0xFFFF);
        ASSERT_EQ(d.rs->arInfo.size(), 2u);
        EXPECT_EQ(d.rs->arInfo[0]->wFace, 3);
        EXPECT_EQ(d.rs->arInfo[0]->cAge, 0x14);
        EXPECT_EQ(d.rs->arInfo[0]->dwFlags, 0x10u);
        // The second entry comes out right only if the reader steps by the length byte and passes
        // over eeee, instead of going on where the known fields end.
        EXPECT_EQ(d.rs->arInfo[1]->dwUin, 2u);
        EXPECT_EQ(U8(d.rs->arInfo[1]->strNick), "B");
        EXPECT_EQ(d.rs->dwTail, 9u);
    }
    {
        // An entry that runs past the area is a broken body.
        char shortLen[8];
        // 29 bytes: the first entry uses 17 and leaves 12, but the second needs 15.
        std::snprintf(shortLen, sizeof shortLen, "%04zx", areaLen - 3);
        Decoded<tag_pt_user_simpleinfo_rs> d;
        Decode(g_base, ("01 00 000000000000 0002 ffff 0000 " + std::string(shortLen) + " " + area).c_str(), d);
        EXPECT_FALSE(d.ok);
    }
    // In turn: sub-command 2, which can be requested but whose reply is refused; a header cut
    // short; and an entry claiming 9 bytes where its area has 4 left.
    for (const char* broken : {"02 00 000000000000 0002 ffff 0000 0000", "01 00 0000",
                               "01 00 000000000000 0002 ffff 0000 0005 09 00000001 00"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_user_simpleinfo_rs> d;
        Decode(g_base, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

TEST(BuddyCodecs, ListReplies) {
    {
        Decoded<tag_pt_updateblacklist_rs> d;
        // A non-zero result is enough by itself; the error text may be absent.
        Decode(g_black, "00 01", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cResult, 1);
    }
    {
        Decoded<tag_pt_updateblacklist_rs> d;
        Decode(g_black, "00 02 0003 626164", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(U8(d.rs->strErrorMsg), "bad");
    }
    {
        Decoded<tag_pt_updateblacklist_rs> d;
        // The reverse list decodes into the black list's reply type. After the zero result come
        // the change flag, sequence, page count, page index and a one-byte count of uins.
        Decode(g_reverse, "00 00 01 00000004 02 01 02 00000005 00000006", d);
        ASSERT_TRUE(d.ok && d.rs);
        EXPECT_EQ(d.rs->cChangeFlag, 1);
        EXPECT_EQ(d.rs->dwSeq, 4u);
        EXPECT_EQ(d.rs->cPageCount, 2);
        EXPECT_EQ(d.rs->cPageIndex, 1);
        EXPECT_EQ(d.rs->vecUins, (std::vector<uint32_t>{5, 6}));
    }
    // In turn: no result, an error text shorter than its length, and two uins promised with one
    // present.
    for (const char* broken : {"00", "00 02 0005 6261", "00 00 01 00000004 02 01 02 00000005"}) {
        SCOPED_TRACE(broken);
        Decoded<tag_pt_updateblacklist_rs> d;
        Decode(g_black, broken, d);
        EXPECT_FALSE(d.ok);
    }
}

}  // namespace
