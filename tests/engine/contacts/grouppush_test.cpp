// The group push decoder: one table of payloads per sub-command, every
// shorter prefix of each failing, and the text rule (code page 936 except
// 0x54 to 0x57).
#include <gtest/gtest.h>

#include <functional>

#include "engine/contacts/grouppush.h"
#include "tests/engine/contacts/group_wire.h"
#include "tests/support/testsupport.h"

using namespace grouptest;

namespace {

// Holds what one decode handed out and gives the record's reference back on destruction. Pass it
// by reference only, since a copy would release the same record a second time.
struct Result {
    bool ok = false;
    tag_pt_cs_rs* rs = nullptr;
    ~Result() {
        if (rs) rs->UnlockRelease();
    }
    // The cast gives null for a record of another type as well as for no record, so asserting the
    // pointer also checks which record type the sub-command produced.
    template <class T>
    T* As() const {
        return dynamic_cast<T*>(rs);
    }
};

// Give each call a fresh Result: its null rs is what lets a test see that a failed decode, or one
// without a layout, handed out no record.
void Decode(CGroupPushDecoder& d, uint16_t sub, const Bytes& payload, Result& out) {
    tag_st_buf buf;
    buf.Assign(payload.data(), int(payload.size()));
    out.ok = d.Decode(sub, buf, &out.rs);
}

// Counts the lines whose module and text both match exactly. The tests expect 11 of them for one
// failed decode.
int BrokenLines(testsupport::LogCapture& log) {
    int n = 0;
    for (const auto& l : log.Lines())
        if (l.module == "CmdCodecBase" && l.text == "===== -> BrokenCodec Fail! <- =====") ++n;
    return n;
}

// A payload with the sub-command to read it under. The check runs only after the decode has
// succeeded with a record, so it need not test for either.
struct Case {
    const char* name;
    uint16_t sub;
    Bytes payload;
    std::function<void(const Result&)> check;
};

// The common start of a payload, 5 bytes long: a four-byte group code and a one-byte kind. The
// defaults 123 and 2 are the values that the first case checks.
Wire Head(uint32_t code = 123, uint32_t kind = 2) { return Wire().u32(code).u8(kind); }

// Builds each payload field by field in wire order, so a row also documents its layout. The checks
// look at fields whose position depends on what was read before them; a layout read with a wrong
// width would give other values there.
std::vector<Case> Cases() {
    return {
        {"0x21 type 1: no operator, no text", 0x21, Head().u32(10002).u8(1).blob16("b"),
         [](const Result& r) {
             auto* m = r.As<tag_pt_groupmemnew_rs>();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->dwGroupCode, 123u);
             EXPECT_EQ(m->cKind, 2);
             EXPECT_EQ(m->dwMemberUin, 10002u);
             EXPECT_EQ(m->cType, 1);
             // With type 1 the blob follows the type byte directly, so the operator is not read
             // and stays 0. Type 2 puts the operator and the text in between.
             EXPECT_EQ(m->dwOperatorUin, 0u);
             EXPECT_EQ(U8(m->bufBlob), "b");
         }},
        {"0x21 type 2: operator and text", 0x21, Head().u32(10002).u8(2).u32(10001).text8(kGbkText).blob16(""),
         [](const Result& r) {
             auto* m = r.As<tag_pt_groupmemnew_rs>();
             EXPECT_EQ(m->dwOperatorUin, 10001u);
             // The bytes go in as code page 936 and the record holds UTF-8, so the conversion
             // happens while decoding.
             EXPECT_EQ(U8(m->strText), kUtf8Text);
         }},
        {"0x22 operation 2: no operator", 0x22, Head().u32(10002).u8(2).blob16("x"),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_groupmemnew_rs>()->bufBlob), "x"); }},
        {"0x22 operation 3: operator and text", 0x22, Head().u32(10002).u8(3).u32(10001).text8("bye").blob16(""),
         [](const Result& r) {
             auto* m = r.As<tag_pt_groupmemnew_rs>();
             EXPECT_EQ(m->dwOperatorUin, 10001u);
             EXPECT_EQ(U8(m->strText), "bye");
         }},
        {"0x23 join request in code page 936", 0x23, Head().u32(10004).text8(kGbkText).blob16("1").blob16("22"),
         [](const Result& r) {
             auto* m = r.As<tag_pt_grouprequire_rs>();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->dwRequesterUin, 10004u);
             EXPECT_EQ(U8(m->strText), kUtf8Text);
             EXPECT_EQ(U8(m->bufBlob1), "1");
             // The two blobs differ in length and content, so reading them in the wrong order
             // would show.
             EXPECT_EQ(U8(m->bufBlob2), "22");
         }},
        {"0x54 join request in UTF-8", 0x54, Head().u32(10004).text8(kUtf8Text).blob16("").blob16(""),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_grouprequire_rs>()->strText), kUtf8Text); }},
        {"0x24 accepted", 0x24, Head().u32(10001).text8("ok").blob16(""),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupaccept_rs>()->dwAdminUin, 10001u); }},
        {"0x55 accepted", 0x55, Head().u32(10001).text8(kUtf8Text).blob16(""),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_groupaccept_rs>()->strText), kUtf8Text); }},
        {"0x25 rejected", 0x25, Head().u32(10001).text8(kGbkText).blob16("q"),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_groupaccept_rs>()->strText), kUtf8Text); }},
        {"0x56 rejected", 0x56, Head().u32(10001).text8("no").blob16(""),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_groupaccept_rs>()->strText), "no"); }},
        {"0x26", 0x26, Head().u32(5).blob16("c"),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupcreate_rs>()->dwValue, 5u); }},
        {"0x27", 0x27, Head().u32(1).u32(2).u32(3).blob16(""),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupp2pmsg_rs>()->adwValues[2], 3u); }},
        {"0x28", 0x28, Head().u32(1).u32(2).u32(3).blob16("d"),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_discp2pmsg_rs>()->bufBlob), "d"); }},
        {"0x29 has no kind byte", 0x29, Wire().u32(1).u32(2).u32(3).u32(4).u32(5).blob16("e"),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupbroadcase_rs>()->adwValues[4], 5u); }},
        {"0x2A", 0x2A, Head().u32(1).u32(2).u32(3).u32(4).u32(5).blob16(""),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_discmsg_rs>()->adwValues[0], 1u); }},
        {"0x53", 0x53, Head().u32(1).u32(2).u32(3).u32(4).u32(9).blob16(""),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_discmsg_rs>()->adwValues[4], 9u); }},
        {"0x2C type 3", 0x2C, Head().u8(3).u32(7).u8(8),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupmgrchange_rs>()->cByte, 8); }},
        {"0x2C type 255", 0x2C, Head().u8(255).u32(7).u32(9),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupmgrchange_rs>()->dwValue2, 9u); }},
        {"0x2C other type", 0x2C, Head().u8(9),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupmgrchange_rs>()->cType, 9); }},
        {"0x2D with the blob", 0x2D, Head().u32(1).u32(2).u32(3).u8(1).u32(4).blob16("f"),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_groupsvrtoclient_rs>()->bufBlob), "f"); }},
        {"0x2D without", 0x2D, Head().u32(1).u32(2).u32(3).u8(0).u32(4),
         [](const Result& r) { EXPECT_EQ(r.As<tag_pt_groupsvrtoclient_rs>()->dwValue4, 4u); }},
        {"0x2E type 2: one blob", 0x2E, Head().u8(2).u32(0).u32(10002).text8("t").blob16("only"),
         [](const Result& r) {
             auto* m = r.As<tag_pt_group_managerinvitemem_rs>();
             EXPECT_EQ(m->dwMemberUin, 10002u);
             // A payload with one blob fills bufBlob2, not bufBlob1. Type 4 below carries two and
             // fills both, in order.
             EXPECT_TRUE(m->bufBlob1.IsEmpty());
             EXPECT_EQ(U8(m->bufBlob2), "only");
         }},
        {"0x2E type 4: two blobs", 0x2E, Head().u8(4).u32(0).u32(10002).text8(kGbkText).blob16("one").blob16("two"),
         [](const Result& r) {
             auto* m = r.As<tag_pt_group_managerinvitemem_rs>();
             EXPECT_EQ(U8(m->strText), kUtf8Text);
             EXPECT_EQ(U8(m->bufBlob1), "one");
             EXPECT_EQ(U8(m->bufBlob2), "two");
         }},
        {"0x57 type 1 in UTF-8", 0x57, Head().u8(1).u32(0).u32(10002).text8(kUtf8Text).blob16("one").blob16(""),
         [](const Result& r) { EXPECT_EQ(U8(r.As<tag_pt_group_managerinvitemem_rs>()->strText), kUtf8Text); }},
        {"0x2F sequences", 0x2F, Head().u8(0).u32(11).u32(0).u32(12).u32(0),
         [](const Result& r) {
             auto* m = r.As<tag_pt_group_seqchange_rs>();
             EXPECT_EQ(m->dwInfoSeq, 11u);
             // The two sequences are the first and third of the four values. 11 and 12 are set
             // apart by zeros, so a reader that takes neighbouring values gets 0 for the second.
             EXPECT_EQ(m->dwCardSeq, 12u);
         }},
        {"0x52 group message", 0x52, Head().u32(10002).u32(3).u32(0).u32(9).blob16("hello"),
         [](const Result& r) {
             auto* m = r.As<tag_pt_groupmsg_rs>();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->dwSenderUin, 10002u);
             // The information sequence is the fourth value after the head: 10002, 3, 0, then 9.
             EXPECT_EQ(m->dwInfoSeq, 9u);
         }},
    };
}

}  // namespace

TEST(GroupPushDecoder, EveryLayoutReadsItsPayload) {
    // One decoder serves all cases in turn, so anything left over from one payload would disturb
    // the next.
    CGroupPushDecoder d;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Result r;
        Decode(d, c.sub, c.payload, r);
        // A failure here ends the test at this case, and the trace gives its name. An assertion
        // inside a check only leaves that check.
        ASSERT_TRUE(r.ok);
        ASSERT_NE(r.rs, nullptr);
        c.check(r);
    }
}

TEST(GroupPushDecoder, EveryShorterPayloadFailsAndHandsOutNothing) {
    testsupport::LogCapture log;
    CGroupPushDecoder d;
    // Counts the failed decodes over all cases, because the log is compared once at the end.
    int failures = 0;
    for (const Case& c : Cases()) {
        // 0x2C with an unknown type ends after its type byte; every layout
        // ends in a fixed field, so each prefix is short.
        for (size_t n = 0; n < c.payload.size(); ++n) {
            Result r;
            // The prefix gets a buffer of its own holding just n bytes. For 0x2C with type 9 the
            // payload has 6 bytes, so n runs from 0 to 5 and gives 6 failures.
            Decode(d, c.sub, Bytes(c.payload.begin(), c.payload.begin() + ptrdiff_t(n)), r);
            EXPECT_FALSE(r.ok) << c.name << " cut to " << n;
            EXPECT_EQ(r.rs, nullptr) << c.name << " cut to " << n;
            // The decoder keeps the failed state after the call, besides returning it.
            EXPECT_FALSE(d.IsOK());
            ++failures;
        }
    }
    // The number of lines does not depend on where the payload was cut: the 6 prefixes of that
    // 0x2C case account for 66.
    EXPECT_EQ(BrokenLines(log), failures * 11);
}

TEST(GroupPushDecoder, SequenceChangeNeedsAllTwentyTwoBytes) {
    testsupport::LogCapture log;
    CGroupPushDecoder d;
    // 4 bytes of code, 1 of kind, 1 of type and four values of 4 bytes make 22.
    Bytes full = Head().u8(0).u32(1).u32(0).u32(2).u32(0);
    ASSERT_EQ(full.size(), tag_pt_group_seqchange_rs::kPayloadLen);
    Result shortOne;
    // 21 bytes: the last value lacks one byte, and still no partly filled record comes out.
    Decode(d, 0x2F, Bytes(full.begin(), full.end() - 1), shortOne);
    EXPECT_FALSE(shortOne.ok);
    EXPECT_EQ(shortOne.rs, nullptr);
    EXPECT_EQ(BrokenLines(log), 11);
    // Bytes after the last field are ignored.
    full.push_back(0xEE);
    Result longer;
    // The same decoder failed just before, so this also shows that a new call clears the failed
    // state.
    Decode(d, 0x2F, full, longer);
    EXPECT_TRUE(longer.ok);
    EXPECT_TRUE(d.IsOK());
}

TEST(GroupPushDecoder, SubCommandsWithoutLayoutGiveNoRecordAndSucceed) {
    CGroupPushDecoder d;
    // Success does not promise a record. A caller has to test the pointer as well as the result.
    for (uint16_t sub : {0x50, 0x51, 0x30, 0x09, 0x58}) {
        Result r;
        // Three bytes are too few even for the head, yet the call succeeds, since nothing is read
        // for these sub-commands.
        Decode(d, sub, Bytes{1, 2, 3}, r);
        EXPECT_TRUE(r.ok) << sub;
        EXPECT_EQ(r.rs, nullptr) << sub;
    }
}

TEST(GroupPushDecoder, SameJoinRequestReadsByTheSubCommandsTextRule) {
    CGroupPushDecoder d;
    const Bytes payload = Head().u32(10004).text8(kGbkText).blob16("").blob16("");
    Result gbk, utf;
    Decode(d, 0x23, payload, gbk);
    Decode(d, 0x54, payload, utf);
    // Bytes that do not fit the text rule are no decoding failure: both calls succeed and differ
    // only in the text.
    ASSERT_TRUE(gbk.ok && utf.ok);
    EXPECT_EQ(U8(gbk.As<tag_pt_grouprequire_rs>()->strText), kUtf8Text);
    // Under 0x54 the code page 936 bytes are taken as UTF-8, so they cannot give the expected
    // text.
    EXPECT_NE(U8(utf.As<tag_pt_grouprequire_rs>()->strText), kUtf8Text);
}
