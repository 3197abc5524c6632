// The group command codec: the 58-row table as encoding and decoding
// vectors, the version-dependent base-information fields, text rules and
// failures.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/contacts/groupcodec.h"
#include "tests/engine/contacts/group_wire.h"
#include "tests/support/testsupport.h"

using namespace grouptest;

namespace {

// Counts lines whose module and text both match exactly, so other log output does not disturb the
// totals checked below.
int BrokenLines(testsupport::LogCapture& log) {
    int n = 0;
    for (const auto& l : log.Lines())
        if (l.module == "CmdCodecBase" && l.text == "===== -> BrokenCodec Fail! <- =====") ++n;
    return n;
}

// Encodes the request (released here); empty on failure.
bool Encode(CCsGroupCodec& codec, tag_pt_cs_rq* rq, Bytes& out) {
    CByteBuffer buf;
    const bool ok = codec.Encode(rq, buf);
    // The request is freed on success and on failure, so callers pass a fresh one straight in and
    // must not touch it afterwards. The encoded bytes are in buf by then and do not depend on it.
    rq->UnlockRelease();
    out.assign(buf.GetData(), buf.GetData() + buf.GetLength());
    return ok;
}

// Decodes a reply; the record handed out is released by the holder.
struct Decoded {
    bool ok = false;
    // Can be set while ok is false, since a short body still yields a generic reply; the
    // destructor therefore looks at this pointer alone. The holder must not be copied, or two
    // destructors would release the same record.
    tag_pt_obj* rs = nullptr;
    ~Decoded() {
        if (rs) rs->UnlockRelease();
    }
    template <class T>
    T* As() const {
        // Gives null for a record of another type and for no record, so a test can also use it to
        // prove that a typed reply was not handed out.
        return dynamic_cast<T*>(rs);
    }
};

void Decode(CCsGroupCodec& codec, const Bytes& body, Decoded& out) {
    // No request is passed, so these replies have to be readable from their bytes alone. Use a
    // fresh holder for each call: a second record written into the same one would lose the first
    // without releasing it.
    out.ok = codec.Decode(body.data(), uint32_t(body.size()), &out.rs, nullptr);
}

template <class T>
T* Make(uint8_t sub) {
    // Needed where several sub-commands share one record type, such as tag_pt_group_uin_rq for 5,
    // 9, 29 and 30. CreateInstance gives a type its own default instead, for example 114 for
    // tag_pt_group_readinfo_rq, while Make can ask for 4.
    return tag_pt_group_rq::Make<T>(sub);
}

// The 26 sub-commands whose rows have neither an encoder nor a decoder. Together with the 32 that
// have hand-written encoding vectors they make up the 58 rows, so a row that gains a body must
// move from here to the cases.
const std::vector<uint32_t> kEmptyRows = {17, 18, 19, 21, 23, 31, 48, 49, 50, 51, 52, 53, 54, 55,
                                          56, 57, 58, 59, 96, 97, 98, 99, 100, 101, 102, 103};

}  // namespace

TEST(GroupCodecTable, HoldsTheFiftyEightRowsInLookupOrder) {
    // The order is not numeric: 142 to 144 follow 13, and 42 and 30 stand near the end. A new row
    // has to be added here at its exact place.
    const std::vector<uint32_t> order = {1,  2,   3,   4,   5,   6,   7,  8,  9,  10, 11, 12, 13, 142, 143,
                                         144, 17, 18,  19,  21,  23,  25, 26, 27, 28, 29, 31, 32, 33,  34,
                                         35, 116, 48,  49,  50,  51,  52, 53, 54, 55, 56, 57, 58, 59,  96,
                                         97, 98,  99,  100, 101, 102, 103, 114, 42, 30, 118, 38, 39};
    ASSERT_EQ(order.size(), kGroupCodecRows);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(GroupCodecTable[i].dwSubCmd, order[i]) << "row " << i + 1;
        // Comparing addresses proves that the lookup stops at this very row, so no earlier row can
        // carry the same number.
        EXPECT_EQ(FindGroupCodecRow(order[i]), &GroupCodecTable[i]);
    }
    // One more entry follows the counted rows, at index 58, and closes the table. It is not part
    // of kGroupCodecRows.
    EXPECT_EQ(GroupCodecTable[kGroupCodecRows].dwSubCmd, 0xFFFFFFFFu);
    for (uint32_t sub : kEmptyRows) {
        const tag_group_codec_row* row = FindGroupCodecRow(sub);
        ASSERT_NE(row, nullptr) << sub;
        EXPECT_EQ(row->pEncode, nullptr) << sub;
        EXPECT_EQ(row->pDecode, nullptr) << sub;
    }
    // Numbers next to or between the used ones, such as 14 after 13 and 145 after 144, plus both
    // ends of the byte range.
    for (uint32_t sub : {0u, 14u, 20u, 36u, 60u, 113u, 145u, 255u}) EXPECT_EQ(FindGroupCodecRow(sub), nullptr) << sub;
}

// ---- requests ----

struct EncodeCase {
    const char* name;
    // A function rather than a ready request, so the request is made when its turn comes and
    // Encode releases it straight away.
    std::function<tag_pt_cs_rq*()> make;
    // The first byte is the sub-command; the coverage count at the end of the test relies on that.
    Bytes expected;
};

TEST(GroupCodecEncode, EveryRowWritesItsBody) {
    const std::vector<EncodeCase> cases = {
        {"1 create",
         [] {
             auto* q = Make<tag_pt_group_create_rq>(1);
             q->cByte1 = 1, q->cByte2 = 2, q->dwValue1 = 3, q->dwValue2 = 4, q->wValue = 5;
             q->strText1 = W("a"), q->strText2 = W("bc"), q->strText3 = W("");
             // The uins close the body without a count, so they have to stay the last field. The
             // empty third text before them still writes its zero length byte.
             q->vUins = {7, 8};
             return q;
         },
         Wire().u8(1).u8(1).u8(2).u32(3).u32(4).text8("a").u16(5).text8("bc").text8("").u32(7).u32(8)},
        {"2 invite (operation 1)",
         [] {
             auto* q = tag_pt_group_modifymem_rq::CreateInstance();
             // Operation 1 writes the bare uins up to the end of the body. Operation 3 in the next
             // case needs a u16 count in front of them, because a text follows.
             q->dwGroupUin = 500, q->cOperation = 1, q->vUins = {10001, 10002};
             return q;
         },
         Wire().u8(2).u32(500).u8(1).u32(10001).u32(10002)},
        {"2 operation 3 counts and carries a text",
         [] {
             auto* q = tag_pt_group_modifymem_rq::CreateInstance();
             // The text has a u16 length here, not the single byte of text8: "hi" becomes 00 02 68
             // 69.
             q->dwGroupUin = 500, q->cOperation = 3, q->vUins = {9}, q->strText = W("hi");
             return q;
         },
         Wire().u8(2).u32(500).u8(3).u16(1).u32(9).u16(2).raw("hi")},
        {"3 kind 1",
         [] {
             auto* q = Make<tag_pt_group_modifyinfo_rq>(3);
             q->dwGroupUin = 6, q->cKind = 1, q->cByte = 7, q->dwValue1 = 8, q->dwValue2 = 9;
             q->strText1 = W("n"), q->wValue = 10, q->strText2 = W("m"), q->strText3 = W("o");
             return q;
         },
         Wire().u8(3).u32(6).u8(1).u8(7).u32(8).u32(9).text8("n").u16(10).text8("m").text8("o")},
        {"3 kind 2",
         [] {
             auto* q = Make<tag_pt_group_modifyinfo_rq>(3);
             // Kind 2 keeps just dwValue1 and wValue, 6 bytes after the kind, where kind 1 writes
             // the full set with its three texts.
             q->dwGroupUin = 6, q->cKind = 2, q->dwValue1 = 8, q->wValue = 10;
             return q;
         },
         Wire().u8(3).u32(6).u8(2).u32(8).u16(10)},
        {"3 other kind",
         [] {
             auto* q = Make<tag_pt_group_modifyinfo_rq>(3);
             // dwValue1 is set on purpose: for an unlisted kind it must not reach the body, which
             // ends after the kind byte.
             q->dwGroupUin = 6, q->cKind = 9, q->dwValue1 = 8;
             return q;
         },
         Wire().u8(3).u32(6).u8(9)},
        {"4 two u32",
         [] {
             auto* q = Make<tag_pt_group_readinfo_rq>(4);
             q->dwGroupUin = 1, q->dwValue = 2;
             return q;
         },
         Wire().u8(4).u32(1).u32(2)},
        {"114 base information",
         [] {
             auto* q = tag_pt_group_readinfo_rq::CreateInstance();
             // dwQuiet is set but absent from the 9 expected bytes, so it stays on the client. The
             // bytes are spelled out by hand, which pins the big-endian order without help from
             // the Wire builder: 0x01020304 goes out as 01 02 03 04.
             q->dwGroupUin = 0x01020304, q->dwValue = 0, q->dwQuiet = 1;
             return q;
         },
         Bytes{0x72, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"6 find",
         [] {
             auto* q = tag_pt_group_finger_rq::CreateInstance();
             // The body has a byte 1 between the sub-command and the code, although the test sets
             // nothing but the code.
             q->dwGroupCode = 123456;
             return q;
         },
         Wire().u8(6).u8(1).u32(123456)},
        {"8 kind 1 puts the blob before the uin",
         [] {
             auto* q = tag_pt_group_ack_rq::CreateInstance();
             // The place of the blob depends on the kind. Here it precedes the other uin, which
             // was left unset and goes out as four zero bytes; for kind 3 it comes last.
             q->dwGroupUin = 500, q->cKind = 1, q->strText = W("let me in");
             q->bufBlob.Assign("XY", 2);
             return q;
         },
         Wire().u8(8).u32(500).u8(1).blob16("XY").u32(0).text8("let me in")},
        {"8 kind 3 puts the blob after the text",
         [] {
             auto* q = tag_pt_group_ack_rq::CreateInstance();
             q->dwGroupUin = 500, q->cKind = 3, q->dwOtherUin = 10002, q->strText = W("no");
             q->bufBlob.Assign("Z", 1);
             return q;
         },
         Wire().u8(8).u32(500).u8(3).u32(10002).text8("no").blob16("Z")},
        {"8 kind 12",
         [] {
             auto* q = tag_pt_group_ack_rq::CreateInstance();
             // Text and blob are left empty but keep their counts, one zero byte for the text and
             // two for the blob, so the body is 13 bytes long.
             q->dwGroupUin = 500, q->cKind = 12, q->dwOtherUin = 7;
             return q;
         },
         Wire().u8(8).u32(500).u8(12).u32(7).text8("").blob16("")},
        {"8 other kind has no blob",
         [] {
             auto* q = tag_pt_group_ack_rq::CreateInstance();
             q->dwGroupUin = 500, q->cKind = 5, q->dwOtherUin = 7;
             // The blob is filled to show that kind 5 drops it; a body ending in 00 01 5a would
             // mean it was written.
             q->bufBlob.Assign("Z", 1);
             return q;
         },
         Wire().u8(8).u32(500).u8(5).u32(7).text8("")},
        {"5 one u32", [] {
             auto* q = Make<tag_pt_group_uin_rq>(5);
             q->dwGroupUin = 77;
             return q;
         }, Wire().u8(5).u32(77)},
        {"7 join", [] {
             auto* q = tag_pt_group_add_rq::CreateInstance();
             // The caller value stays with the request and is not sent: the body is the
             // sub-command and the group, 5 bytes.
             q->dwGroupUin = 77, q->u64CallerValue = 99;
             return q;
         }, Wire().u8(7).u32(77)},
        {"9", [] {
             auto* q = Make<tag_pt_group_uin_rq>(9);
             q->dwGroupUin = 77;
             return q;
         }, Wire().u8(9).u32(77)},
        {"11 statuses", [] {
             auto* q = tag_pt_group_statmem_rq::CreateInstance();
             q->dwGroupUin = 77;
             return q;
         }, Wire().u8(11).u32(77)},
        {"25 sequences", [] {
             auto* q = tag_pt_group_get_seq_rq::CreateInstance();
             q->dwGroupUin = 77, q->dwQuiet = 1;
             return q;
         }, Wire().u8(25).u32(77)},
        {"29", [] {
             auto* q = Make<tag_pt_group_uin_rq>(29);
             q->dwGroupUin = 77;
             return q;
         }, Wire().u8(29).u32(77)},
        {"30", [] {
             auto* q = Make<tag_pt_group_uin_rq>(30);
             q->dwGroupUin = 77;
             return q;
         }, Wire().u8(30).u32(77)},
        {"42 message",
         [] {
             auto* q = tag_pt_group_msg_rq::CreateInstance();
             q->dwGroupUin = 500;
             q->bufBody.Assign("body", 4);
             return q;
         },
         Wire().u8(42).u32(500).blob16("body")},
        {"10 message",
         [] {
             auto* q = tag_pt_group_msg_rq::CreateInstance();
             // Messages 10, 26 and 42 share one record type, so the sub-command is overwritten by
             // hand. An empty body still writes its u16 length of 0.
             q->cSubCmd = 10, q->dwGroupUin = 500;
             return q;
         },
         Wire().u8(10).u32(500).u16(0)},
        {"26 message",
         [] {
             auto* q = tag_pt_group_msg_rq::CreateInstance();
             q->cSubCmd = 26, q->dwGroupUin = 1;
             q->bufBody.Assign("x", 1);
             return q;
         },
         Wire().u8(26).u32(1).blob16("x")},
        {"12 member information",
         [] {
             auto* q = tag_pt_group_readmem_rq::CreateInstance();
             // The uins have no count, so their number follows from the body length: 17 bytes,
             // less 5 for the head, make three.
             q->dwGroupUin = 500, q->vUins = {1, 2, 3};
             return q;
         },
         Wire().u8(12).u32(500).u32(1).u32(2).u32(3)},
        {"13 empty", [] { return Make<tag_pt_group_rq>(13); }, Wire().u8(13)},
        {"142 member cards",
         [] {
             auto* q = tag_pt_group_setmemremark_rq::CreateInstance();
             q->dwGroupUin = 500;
             // A card has no length of its own. Its texts must keep their order and write a zero
             // byte when empty, as strText3 does here, or the fields after them would shift.
             tag_pt_group_memremark_info c;
             c.dwMemberUin = 10002, c.dwCardFlags = 2, c.strName = W("Bo"), c.cCardByte = 1;
             c.strText2 = W("p"), c.strText3 = W(""), c.strText4 = W("q");
             q->vCards.push_back(c);
             return q;
         },
         Wire().u8(142).u32(500).u32(10002).u32(2).text8("Bo").u8(1).text8("p").text8("").text8("q")},
        {"143 simple cards",
         [] {
             auto* q = tag_pt_group_get_allremarkname_rq::CreateInstance();
             q->dwGroupUin = 500, q->dwCardSeq = 7, q->dwStartUin = 10003;
             return q;
         },
         Wire().u8(143).u32(500).u32(7).u32(10003)},
        {"144 detail card",
         [] {
             auto* q = tag_pt_group_get_memremark_rq::CreateInstance();
             q->dwGroupUin = 500, q->dwValue = 10002;
             return q;
         },
         Wire().u8(144).u32(500).u32(10002)},
        {"28", [] {
             auto* q = Make<tag_pt_group_uin2_rq>(28);
             q->dwGroupUin = 1, q->dwValue = 2;
             return q;
         }, Wire().u8(28).u32(1).u32(2)},
        {"118", [] {
             auto* q = Make<tag_pt_group_uin2_rq>(118);
             q->dwGroupUin = 1, q->dwValue = 2;
             return q;
         }, Wire().u8(118).u32(1).u32(2)},
        {"27", [] {
             auto* q = Make<tag_pt_group_uin2b_rq>(27);
             q->dwGroupUin = 1, q->dwValue = 2, q->cByte = 3;
             return q;
         }, Wire().u8(27).u32(1).u32(2).u8(3)},
        {"33 configuration",
         [] {
             auto* q = tag_pt_group_commitconfig_rq::CreateInstance();
             q->dwGroupUin = 500, q->dwValue = 0x10, q->cByte = 3;
             return q;
         },
         Wire().u8(33).u32(500).u32(0x10).u8(3)},
        {"34", [] {
             auto* q = Make<tag_pt_group_uin2b_rq>(34);
             q->dwGroupUin = 1, q->dwValue = 2, q->cByte = 3;
             return q;
         }, Wire().u8(34).u32(1).u32(2).u8(3)},
        {"32 configuration list",
         [] {
             auto* q = tag_pt_group_config_rq::CreateInstance();
             // A u16 count leads the entries, each 9 bytes long: two of them give 1 + 2 + 18 = 21
             // bytes.
             q->vEntries = {{1, 2, 3}, {4, 5, 6}};
             return q;
         },
         Wire().u8(32).u16(2).u32(1).u32(2).u8(3).u32(4).u32(5).u8(6)},
        {"35 uin list",
         [] {
             auto* q = tag_pt_group_uinlist_rq::CreateInstance();
             // Here the count is a single byte, which limits the list to 255 uins; the refusal
             // test below tries 256.
             q->dwGroupUin = 500, q->vUins = {8, 9};
             return q;
         },
         Wire().u8(35).u32(500).u8(2).u32(8).u32(9)},
        {"116 uin list",
         [] {
             auto* q = Make<tag_pt_group_uinlist_rq>(116);
             // With no uins the count byte 0 is still written.
             q->dwGroupUin = 500;
             return q;
         },
         Wire().u8(116).u32(500).u8(0)},
        {"38 masks",
         [] {
             auto* q = tag_pt_group_set_msgmask_rq::CreateInstance();
             // These entries have no count; each takes 5 bytes up to the end of the body, 11 bytes
             // in all for two.
             q->vEntries = {{500, 1}, {501, 0}};
             return q;
         },
         Wire().u8(38).u32(500).u8(1).u32(501).u8(0)},
        {"39 masks asked",
         [] {
             auto* q = tag_pt_group_get_msgmask_rq::CreateInstance();
             q->vEntries = {{500, 0}};
             return q;
         },
         Wire().u8(39).u32(500).u8(0)},
    };
    // One codec serves all the cases in turn, so state left over from one request would show up in
    // the next.
    CCsGroupCodec codec;
    std::set<uint32_t> covered;
    for (const EncodeCase& c : cases) {
        Bytes out;
        EXPECT_TRUE(Encode(codec, c.make(), out)) << c.name;
        EXPECT_EQ(Hex(out), Hex(c.expected)) << c.name;
        // Several cases can share a sub-command, so a set is used: the three cases for kind under
        // 3 count as one row.
        if (!c.expected.empty()) covered.insert(c.expected[0]);
    }
    for (uint32_t sub : kEmptyRows) {
        Bytes out;
        // A row without an encoder is not an error: the body is the sub-command byte alone, for
        // example 11 in hex for 17.
        EXPECT_TRUE(Encode(codec, Make<tag_pt_group_rq>(uint8_t(sub)), out)) << sub;
        EXPECT_EQ(out, Bytes{uint8_t(sub)}) << sub;
        covered.insert(sub);
    }
    // 32 sub-commands from the cases and 26 from kEmptyRows make 58. A row added to the table
    // without a vector fails here.
    EXPECT_EQ(covered.size(), kGroupCodecRows) << "every row has a vector";
}

TEST(GroupCodecEncode, RefusesWhatHasNoValidForm) {
    CCsGroupCodec codec;
    Bytes out;
    EXPECT_FALSE(Encode(codec, Make<tag_pt_group_rq>(200), out)) << "sub-command not in the table";
    EXPECT_FALSE(Encode(codec, tag_pt_cs_rq::CreateInstance(), out)) << "no group request";
    // A row whose record type is not the request's.
    EXPECT_FALSE(Encode(codec, Make<tag_pt_group_rq>(GROUP_SUB_READINFO), out));

    auto* ack = tag_pt_group_ack_rq::CreateInstance();
    ack->cKind = 2;
    // The length byte of text8 ends at 255, and 256 would wrap to 0. The next request, with one
    // byte less, shows that the limit is exactly there.
    ack->strText = W(std::string(256, 'a').c_str());
    EXPECT_FALSE(Encode(codec, ack, out)) << "a text of 256 bytes has no text8 form";
    ack = tag_pt_group_ack_rq::CreateInstance();
    ack->cKind = 2;
    ack->strText = W(std::string(255, 'a').c_str());
    EXPECT_TRUE(Encode(codec, ack, out)) << "255 bytes fit";
    ack = tag_pt_group_ack_rq::CreateInstance();
    ack->cKind = 2;
    // 65,536 is one more than a u16 count can hold, so the length would be written as 0 with the
    // bytes still behind it.
    std::string big(65536, 'b');
    ack->bufBlob.Assign(big.data(), int(big.size()));
    EXPECT_FALSE(Encode(codec, ack, out)) << "a blob past 65,535 bytes";

    auto* list = tag_pt_group_uinlist_rq::CreateInstance();
    // Cut to one byte, a count of 256 would be 0 and the uins would follow unannounced.
    list->vUins.assign(256, 1);
    EXPECT_FALSE(Encode(codec, list, out)) << "a byte count cannot count 256 uins";
}

// ---- replies ----

struct DecodeCase {
    const char* name;
    Bytes body;
    // Called once the decode has succeeded and handed out a record. An ASSERT inside it leaves the
    // lambda only, so the loop goes on with the next case.
    std::function<void(const Decoded&)> check;
};

TEST(GroupCodecDecode, EveryRowReadsItsReply) {
    const std::vector<DecodeCase> cases = {
        {"1 created", Wire().u8(1).u8(0).u32(500).u32(123),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_create_rs>();
             ASSERT_TRUE(r);
             EXPECT_EQ(r->dwGroupUin, 500u);
             EXPECT_EQ(r->dwGroupCode, 123u);
         }},
        {"1 error", Wire().u8(1).u8(2).raw("full"),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_create_rs>()->strError), "full"); }},
        {"2 result 0", Wire().u8(2).u8(0).u32(500),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_modifymem_rs>()->dwGroupUin, 500u); }},
        {"3 error", Wire().u8(3).u8(3).raw("no"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_modifymem_rs>();
             // Sub-commands 2 and 3 answer with the same record type, so cSubCmd is what tells
             // them apart. The error text runs to the end of the body without a length.
             EXPECT_EQ(r->cSubCmd, 3);
             EXPECT_EQ(U8(r->strError), "no");
         }},
        {"5 error 2", Wire().u8(5).u8(2).raw("e"),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_confirm_rs>()->strError), "e"); }},
        {"5 result 3 carries nothing", Wire().u8(5).u8(3).raw("ignored"),
         [](const Decoded& d) { EXPECT_TRUE(d.As<tag_pt_group_confirm_rs>()->strError.IsEmpty()); }},
        {"6 found",
         Wire().u8(6).u8(0).u8(9).u32(500).u32(123).u8(2).u32(0).u32(10001).u32(11).u32(12).u16(13).text8("Club")
             .u16(14).u8(15).text8("Notice").blob16("zz"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_finger_rs>();
             ASSERT_EQ(r->arGroups.size(), 1u);
             // The group belongs to the reply, so this reference is valid while d lives. The
             // checked numbers all differ, so two swapped fields would fail.
             const tag_pt_group_finger_info& g = *r->arGroups[0];
             EXPECT_EQ(g.dwGroupUin, 500u);
             EXPECT_EQ(g.dwGroupCode, 123u);
             EXPECT_EQ(g.cKind, 2);
             EXPECT_EQ(g.dwBase1, 10001u);
             EXPECT_EQ(g.dwBase3, 11u);
             EXPECT_EQ(g.dwBase5, 12u);
             EXPECT_EQ(g.wBase6, 13);
             EXPECT_EQ(U8(g.strText1), "Club");
             EXPECT_EQ(g.wBase9, 14);
             // cBase2 is read late, after wBase9 and before the notice text; the numbers in the
             // field names do not follow the order on the wire.
             EXPECT_EQ(g.cBase2, 15);
             EXPECT_EQ(U8(g.strText4), "Notice");
             EXPECT_EQ(U8(g.bufBytes), "zz");
         }},
        {"7 joined", Wire().u8(7).u8(0).u32(500).u8(4),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_add_rs>();
             EXPECT_EQ(r->dwGroupUin, 500u);
             // The byte after the group is a second answer, separate from the result byte: result
             // 0 arrives here together with reply 4.
             EXPECT_EQ(r->cReply, 4);
         }},
        {"8 error", Wire().u8(8).u8(1).raw(kUtf8Text),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_ack_rs>()->strError), kUtf8Text); }},
        {"9", Wire().u8(9).u8(0).u32(7),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_exit_rs>()->dwGroupUin, 7u); }},
        {"10 message", Wire().u8(10).u8(0).u32(500),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_msg_rs>()->dwGroupUin, 500u); }},
        {"11 statuses", Wire().u8(11).u8(0).u32(500).u8(1).u32(10001).u32(10002),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_statmem_rs>();
             EXPECT_EQ(r->dwGroupUin, 500u);
             // The byte 1 before the uins is not their count: two uins are read, up to the end of
             // the body.
             EXPECT_EQ(r->vOnline, (std::vector<uint32_t>{10001, 10002}));
         }},
        {"11 error 10", Wire().u8(11).u8(10).raw("x"),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_statmem_rs>()->strError), "x"); }},
        {"12 members",
         Wire().u8(12).u8(0).u32(500).u32(10002).u16(33).u8(20).u8(1).text8("bob").u32(0x80).u32(10003).u16(0).u8(0)
             .u8(0).text8("").u32(0),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_readmem_rs>();
             // There is no member count. The entries differ in length, 16 bytes with "bob" and 13
             // with an empty nickname, so the second is found only if the first was read exactly.
             ASSERT_EQ(r->arMembers.size(), 2u);
             EXPECT_EQ(r->arMembers[0]->dwUin, 10002u);
             EXPECT_EQ(r->arMembers[0]->wFace, 33);
             EXPECT_EQ(r->arMembers[0]->cAge, 20);
             EXPECT_EQ(r->arMembers[0]->cGender, 1);
             EXPECT_EQ(U8(r->arMembers[0]->strNick), "bob");
             EXPECT_EQ(r->arMembers[0]->dwFlags, 0x80u);
         }},
        {"13", Wire().u8(13).u8(0).u32(1).u32(2).u32(3).u32(4),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_mycreate_rs>()->vIds.size(), 2u); }},
        {"142 set", Wire().u8(142).u8(0).u32(500).u32(10002),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_setmemremark_rs>();
             EXPECT_EQ(r->vMembers, (std::vector<uint32_t>{10002}));
         }},
        {"142 error 4 has the group first", Wire().u8(142).u8(4).u32(500).raw("bad"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_setmemremark_rs>();
             // For this result the group comes before the text. Reading the text straight after
             // the result byte would put the four group bytes in front of "bad".
             EXPECT_EQ(r->dwGroupUin, 500u);
             EXPECT_EQ(U8(r->strError), "bad");
         }},
        {"143 page", Wire().u8(143).u8(0).u32(500).u32(9).u32(10004).u32(10002).text8("B").u32(10003).text8("C"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_get_allremarkname_rs>();
             EXPECT_EQ(r->dwCardSeq, 9u);
             // The next start uin stands before the cards and is no card itself; the cards then
             // run to the end of the body without a count.
             EXPECT_EQ(r->dwNextStartUin, 10004u);
             ASSERT_EQ(r->arCards.size(), 2u);
             EXPECT_EQ(U8(r->arCards[1]->strName), "C");
         }},
        {"144 card", Wire().u8(144).u8(0).u32(500).u32(10002).text8("B").u8(1).text8("p").text8("e").text8("m"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_get_memremark_rs>();
             EXPECT_EQ(r->dwMemberUin, 10002u);
             EXPECT_EQ(U8(r->strName), "B");
             EXPECT_EQ(r->cCardByte, 1);
             // Three texts follow the card byte, and the last of them, "m", lands in strText4.
             EXPECT_EQ(U8(r->strText4), "m");
         }},
        {"144 error 5", Wire().u8(144).u8(5).u32(500).raw("x"),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_get_memremark_rs>()->strError), "x"); }},
        {"25 sequences", Wire().u8(25).u8(0).u32(500).u32(7).u32(0).u32(8).u32(0),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_get_seq_rs>();
             // The sequences are the first and third of the four numbers after the group. The
             // zeros between them must be read as well, or dwCardSeq would come out as 0 instead
             // of 8.
             EXPECT_EQ(r->dwInfoSeq, 7u);
             EXPECT_EQ(r->dwCardSeq, 8u);
         }},
        {"26 message error", Wire().u8(26).u8(1),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_msg_rs>()->cResult, 1); }},
        {"27", Wire().u8(27).u8(0).u32(1).u32(2).u32(3).u8(4),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_set_manager_rs>()->cByte, 4); }},
        {"27 error", Wire().u8(27).u8(4).u32(1).raw("e"),
         [](const Decoded& d) { EXPECT_EQ(U8(d.As<tag_pt_group_set_manager_rs>()->strError), "e"); }},
        {"28", Wire().u8(28).u8(1).u32(1).u32(2).raw("e"),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_shift_manager_rs>()->dwValue2, 2u); }},
        {"29", Wire().u8(29).u8(0).u32(3),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_disband_rs>()->dwGroupUin, 3u); }},
        {"30", Wire().u8(30).u8(0).u32(1).u32(2).u32(3).u32(4).raw(std::string(16, 'k')).u32(5).raw("abcd").blob16("s"),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_fetch_signature_rs>();
             // Checks the last of the four numbers, and below the last of the four raw bytes, so
             // an array read one element short would be caught. The 16 bytes between the numbers
             // and dwValue5 have no length in front of them.
             EXPECT_EQ(r->adwValues[3], 4u);
             EXPECT_EQ(r->dwValue5, 5u);
             EXPECT_EQ(r->abBytes4[3], 'd');
             EXPECT_EQ(U8(r->bufBlob), "s");
         }},
        {"118", Wire().u8(118).u8(0).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).blob16("s"),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_fetch_mem_signature_rs>()->adwValues[7], 8u); }},
        {"32 has no result byte", Wire().u8(32).u16(1).u32(500).u32(2).u8(3),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_config_rs>();
             // The u16 count follows the sub-command directly. Taking a byte for the result first
             // would shift the count and the entries.
             ASSERT_EQ(r->vEntries.size(), 1u);
             EXPECT_EQ(r->vEntries[0].cConfig, 3);
         }},
        {"33", Wire().u8(33).u8(0).u32(500).u32(16),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_commitconfig_rs>()->dwValue, 16u); }},
        {"34", Wire().u8(34).u8(0).u8(1).u32(2).u32(3).u16(1).u32(4).u16(5),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_recent_talktime_rs>()->vEntries[0].wValue, 5); }},
        {"35 reads three fields before the result",
         Wire().u8(35).u32(0x11).u16(0x22).u32(0x33).u8(0).u8(2).u32(1).u32(2).text8("a@b").u32(2).u32(0),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_getmem_email_rs>();
             ASSERT_TRUE(r);
             EXPECT_EQ(r->dwValue1, 0x11u);
             EXPECT_EQ(r->wValue2, 0x22);
             EXPECT_EQ(r->dwValue3, 0x33u);
             // The flags decide whether an entry has a text: the first has flags 2 and "a@b", the
             // second has flags 0 and ends right after them. Under 116 flags of 2 bring no text.
             ASSERT_EQ(r->arEntries.size(), 2u);
             EXPECT_EQ(U8(r->arEntries[0]->strText), "a@b");
             EXPECT_TRUE(r->arEntries[1]->strText.IsEmpty());
         }},
        {"116 never carries a text", Wire().u8(116).u32(0).u16(0).u32(0).u8(0).u8(1).u32(1).u32(2),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_getmem_email_rs>()->arEntries[0]->dwFlags, 2u); }},
        {"38", Wire().u8(38).u8(0), [](const Decoded& d) { EXPECT_TRUE(d.As<tag_pt_group_set_msgmask_rs>()); }},
        {"39 entries follow whatever the result", Wire().u8(39).u8(5).u32(500).u8(1).u32(501).u8(2),
         [](const Decoded& d) {
             auto* r = d.As<tag_pt_group_get_msgmask_rs>();
             // Result 5 does not turn the rest into an error text, unlike in most of the replies
             // above; both masks are still read.
             EXPECT_EQ(r->cResult, 5);
             ASSERT_EQ(r->vEntries.size(), 2u);
             EXPECT_EQ(r->vEntries[1].cMask, 2);
         }},
        {"42 error", Wire().u8(42).u8(2),
         [](const Decoded& d) { EXPECT_EQ(d.As<tag_pt_group_msg_rs>()->cResult, 2); }},
        {"a result not listed carries nothing more", Wire().u8(25).u8(7).raw("junk"),
         [](const Decoded& d) { EXPECT_TRUE(d.As<tag_pt_group_get_seq_rs>()->strError.IsEmpty()); }},
    };
    CCsGroupCodec codec;
    for (const DecodeCase& c : cases) {
        // Names the case in failures raised inside the check as well. The ASSERTs below end the
        // whole test, so later cases do not run after one of them.
        SCOPED_TRACE(c.name);
        Decoded d;
        Decode(codec, c.body, d);
        ASSERT_TRUE(d.ok);
        ASSERT_NE(d.rs, nullptr);
        // Tested with an if because a reply need not derive from the common group reply; where it
        // does, its sub-command must match the first byte.
        if (auto* g = d.As<tag_pt_group_rs>()) {
            EXPECT_EQ(g->cSubCmd, c.body[0]);
        }
        c.check(d);
    }
    for (uint32_t sub : kEmptyRows) {
        Decoded d;
        // One byte is a complete reply for these rows: not even a result byte is needed, and the
        // generic reply is handed out.
        Decode(codec, Bytes{uint8_t(sub)}, d);
        ASSERT_TRUE(d.ok) << sub;
        auto* g = d.As<tag_pt_group_rs>();
        ASSERT_TRUE(g) << sub;
        EXPECT_EQ(g->cSubCmd, sub);
    }
}

TEST(GroupCodecDecode, ErrorTextsAreUtf8ExceptTheMessageRows) {
    CCsGroupCodec codec;
    Decoded msg, add;
    Decode(codec, Wire().u8(42).u8(2).raw(kGbkText), msg);
    ASSERT_TRUE(msg.ok);
    // The four bytes D6 D0 CE C4 become the six bytes of kUtf8Text. Sub-command 42 is a message
    // row; sub-command 7 below takes its text as UTF-8 unchanged.
    EXPECT_EQ(U8(msg.As<tag_pt_group_msg_rs>()->strError), kUtf8Text) << "code page 936 through iconv";
    Decode(codec, Wire().u8(7).u8(2).raw(kUtf8Text), add);
    ASSERT_TRUE(add.ok);
    EXPECT_EQ(U8(add.As<tag_pt_group_add_rs>()->strError), kUtf8Text);
    // The same bytes read as UTF-8 after a message reply: the option is reset for every call.
    Decoded again;
    // Uses the codec that has just read a message. D6 opens a two-byte UTF-8 sequence and D0
    // cannot continue it, so the expected text could appear only if code page 936 were still in
    // force.
    Decode(codec, Wire().u8(7).u8(2).raw(kGbkText), again);
    EXPECT_NE(U8(again.As<tag_pt_group_add_rs>()->strError), kUtf8Text);
}

// Base information: which fields a version reads, as one table.
TEST(GroupCodecBaseInfo, VersionDecidesFieldsSevenTwentyTwoAndTwentyThree) {
    struct Row {
        uint32_t version;
        bool f7, f22, f23;
    };
    // Versions sit on both sides of each limit. Field 7 is read from 1801 to 2010 and again from
    // 4561, field 22 from 2868 on, and field 23 from 3000 on.
    const std::vector<Row> table = {
        {1800, false, false, false}, {1801, true, false, false}, {1900, true, false, false},
        {2010, true, false, false},  {2011, false, false, false}, {2800, false, false, false},
        {2867, false, false, false}, {2868, false, true, false}, {2999, false, true, false},
        {3000, false, true, true},   {3100, false, true, true},   {3881, false, true, true},
        {4560, false, true, true},   {4561, true, true, true},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.version);
        EXPECT_EQ(GroupBaseInfoHasField(7, r.version), r.f7);
        EXPECT_EQ(GroupBaseInfoHasField(22, r.version), r.f22);
        EXPECT_EQ(GroupBaseInfoHasField(23, r.version), r.f23);
        // Field 6 stands for the fields that do not depend on the version.
        EXPECT_TRUE(GroupBaseInfoHasField(6, r.version));

        // A reply laid out for this version reads back exactly.
        Wire w;
        // Flags 3 give a page with both base values and members; the members-only test below uses
        // 2.
        w.u8(114).u8(0).u32(500).u32(123).u32(3).u8(2).u32(0xAAAA);
        // An optional field is laid out just where this version expects it. If the codec read it
        // wrongly, the later fields would shift by four bytes, so the checks further down test the
        // version rule too.
        if (r.f7) w.u32(0x7777);
        w.u32(10001).u8(21).u32(31).u16(41).u32(51).u16(61).u8(71).u32(81).u32(9).text8("Name").u16(91)
            .text8("Memo").text8("Notice").blob16("bb");
        if (r.f22) w.u8(0x22);
        if (r.f23) w.u8(0x23);
        // The next start uin and the more flag precede the members. A member takes 6 bytes and
        // there is no count, so the remaining 12 bytes make two.
        w.u32(10005).u8(1).u32(10001).u8(1).u8(2).u32(10002).u8(3).u8(4);
        CCsGroupCodec codec;
        // Must come before Decode, which picks the fields by this version.
        codec.SetClientVersion(r.version);
        Decoded d;
        Decode(codec, w, d);
        ASSERT_TRUE(d.ok);
        auto* rs = d.As<tag_pt_group_readinfo_rs>();
        ASSERT_TRUE(rs);
        // A field the version does not carry has to stay 0 instead of taking its neighbour's
        // bytes.
        EXPECT_EQ(rs->dwValue7, r.f7 ? 0x7777u : 0u);
        EXPECT_EQ(rs->dwBase1, 10001u);
        EXPECT_EQ(rs->cBase2, 21);
        EXPECT_EQ(rs->dwBase3, 31u);
        EXPECT_EQ(rs->wBase4, 41);
        EXPECT_EQ(rs->dwBase5, 51u);
        EXPECT_EQ(rs->wBase6, 61);
        EXPECT_EQ(rs->cBase7, 71);
        EXPECT_EQ(rs->dwBase8, 81u);
        EXPECT_EQ(rs->dwInfoSeq, 9u);
        EXPECT_EQ(U8(rs->strText1), "Name");
        EXPECT_EQ(rs->wBase9, 91);
        EXPECT_EQ(U8(rs->strText2), "Memo");
        EXPECT_EQ(U8(rs->strText3), "Notice");
        EXPECT_EQ(rs->cExtra, r.f22 ? 0x22 : 0);
        EXPECT_EQ(rs->cByte23, r.f23 ? 0x23 : 0);
        EXPECT_EQ(rs->dwNextStartUin, 10005u);
        EXPECT_EQ(rs->cMore, 1);
        ASSERT_EQ(rs->arMembers.size(), 2u);
        EXPECT_EQ(rs->arMembers[1]->dwUin, 10002u);
        EXPECT_EQ(rs->arMembers[1]->cByte2, 4);
    }
}

TEST(GroupCodecBaseInfo, MembersOnlyPageCarriesNoBaseValues) {
    CCsGroupCodec codec;
    Decoded d;
    // With flags 2 the next start uin follows the flags at once, then the more byte and one
    // member: 25 bytes in all. Looking for base values here would run past the end.
    Decode(codec, Wire().u8(114).u8(0).u32(500).u32(0).u32(2).u32(0).u8(0).u32(10001).u8(1).u8(2), d);
    ASSERT_TRUE(d.ok);
    auto* rs = d.As<tag_pt_group_readinfo_rs>();
    EXPECT_EQ(rs->dwFlags, 2u);
    // Zero here means not sent, so the flags have to be looked at before this is used as a
    // sequence number.
    EXPECT_EQ(rs->dwInfoSeq, 0u);
    EXPECT_TRUE(rs->strText1.IsEmpty());
    EXPECT_EQ(rs->cMore, 0);
    ASSERT_EQ(rs->arMembers.size(), 1u);
    EXPECT_EQ(rs->arMembers[0]->dwUin, 10001u);
    // An error result carries the text instead of every field.
    Decoded e;
    // The text starts right behind the result byte, with no group in front of it, unlike the error
    // reply of 142.
    Decode(codec, Wire().u8(114).u8(10).raw("gone"), e);
    EXPECT_EQ(U8(e.As<tag_pt_group_readinfo_rs>()->strError), "gone");
}

TEST(GroupCodecDecode, ShortBodiesFailWithTheBrokenCodecLog) {
    // Has to exist before the first decode, as the tests count the lines it collects.
    testsupport::LogCapture log;
    CCsGroupCodec codec;
    {
        Decoded d;
        Decode(codec, Bytes{}, d);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(BrokenLines(log), 11);
    }
    log.Clear();
    {
        // The last entry stops inside its text: nothing typed is handed out.
        Decoded d;
        // The first member is complete; the second announces a text of 5 bytes and has 2. The good
        // member is not handed out either, so a caller does not mistake part of a list for the
        // whole.
        Decode(codec, Wire().u8(12).u8(0).u32(500).u32(1).u16(0).u8(0).u8(0).text8("ok").u32(0).u32(2).u16(0).u8(0)
                          .u8(0).u8(5).raw("ab"),
               d);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(BrokenLines(log), 11);
        // The generic reply must still be released although the decode failed; the holder does it.
        ASSERT_TRUE(d.rs);
        EXPECT_FALSE(d.As<tag_pt_group_readmem_rs>());
        auto* g = d.As<tag_pt_group_rs>();
        ASSERT_TRUE(g);
        EXPECT_EQ(g->cSubCmd, 12) << "the generic reply holds the sub-command";
        EXPECT_EQ(g->cResult, 0);
    }
    log.Clear();
    // Each body stops at a different point: inside the sequences, before the card sequence, inside
    // a group, before the result byte, one entry short of its count of 2, and before the group of
    // a successful message.
    for (const Bytes& body : std::vector<Bytes>{Wire().u8(25).u8(0).u32(500).u32(7), Wire().u8(143).u8(0).u32(1),
                                                Wire().u8(6).u8(0).u8(0).u32(1), Wire().u8(35).u32(1),
                                                Wire().u8(32).u16(2).u32(1).u32(2).u8(3), Wire().u8(42).u8(0)}) {
        Decoded d;
        Decode(codec, body, d);
        EXPECT_FALSE(d.ok) << Hex(body);
    }
    // The log was cleared before the loop, so six failed bodies at 11 lines each give 66.
    EXPECT_EQ(BrokenLines(log), 6 * 11);
}

TEST(GroupCodecDecode, UnknownSubCommandFailsWithoutLog) {
    testsupport::LogCapture log;
    CCsGroupCodec codec;
    Decoded d;
    // The row lookup fails before any field is read, so this is not a broken body and logs
    // nothing. The reply still carries sub-command 200, which lets a caller name what it could not
    // read.
    Decode(codec, Bytes{200, 0, 1}, d);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(BrokenLines(log), 0);
    ASSERT_TRUE(d.As<tag_pt_group_rs>());
    EXPECT_EQ(d.As<tag_pt_group_rs>()->cSubCmd, 200);
}

TEST(GroupCodecDecode, DecodeIntoFillsTheGenericReply) {
    CCsGroupCodec codec;
    Bytes body = Wire().u8(25).u8(0).u32(500).u32(7).u32(0).u32(8).u32(0);
    // The caller supplies this record and keeps its reference. DecodeInto fills the common part,
    // while the typed fields are reached through GetCurrent.
    tag_pt_group_rs* rs = tag_pt_group_rs::CreateInstance();
    EXPECT_TRUE(codec.DecodeInto(body.data(), uint32_t(body.size()), rs, nullptr));
    EXPECT_EQ(rs->cSubCmd, 25);
    // Read before the next decode and not released here, unlike rs, whose reference the test
    // holds.
    auto* typed = dynamic_cast<tag_pt_group_get_seq_rs*>(codec.GetCurrent());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->dwInfoSeq, 7u);
    rs->UnlockRelease();
    // A message row through DecodeInto reaches the whole body too.
    Bytes msg = Wire().u8(42).u8(0).u32(9);
    rs = tag_pt_group_rs::CreateInstance();
    EXPECT_TRUE(codec.DecodeInto(msg.data(), uint32_t(msg.size()), rs, nullptr));
    rs->UnlockRelease();
}
