// The temporary-session bodies: command 226 and its replies, the C2C
// signature requests (command 2 sub-commands 115 and 60, command 224) with
// the signature block of their replies, the signature message of system
// messages 140/141 (its lengths checked against the body) and the
// information pack by service type.
#include "engine/contacts/tmpsession_codecs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/contacts/tmpsession_wire.h"
#include "tests/engine/contacts/validatecode_fixture.h"

namespace {

using namespace vctest;
using tmpwire::Block;

// Builds the expected 226 body byte by byte, then feeds the reply codec bodies that differ by
// result code. The message goes last, after both signatures and without a length prefix of its
// own.
TEST(TmpSessionCodecs, SendMsgCarriesBothSignaturesBeforeTheMessage) {
    auto* rq = tag_pt_tmpssn_rq_sendmsg::CreateInstance();
    rq->dwSelfUin = 10001;
    rq->dwPeerUin = 10099;
    rq->cVER = 1;
    rq->cCT = 1;
    rq->cSVT = 5;
    rq->bufDigit = Buf({0xD1, 0xD2});
    rq->bufC2C = Buf({0xC1, 0xC2, 0xC3});
    rq->bufMsg = Buf({0x26, 0x51});
    Bytes expect;
    Put32(expect, 10001);
    Put32(expect, 10099);
    // The length covers what lies between itself and the message: 3 bytes VER, CT and SVT, 8 zero
    // bytes, two 2-byte prefixes (together 15), plus 2 digit and 3 C2C bytes, so 20. The message
    // is not counted.
    Put16(expect, 3 + 2 + 15);
    Append(expect, {1, 1, 5});
    expect.insert(expect.end(), 8, 0);
    PutBuf16(expect, {0xD1, 0xD2});
    PutBuf16(expect, {0xC1, 0xC2, 0xC3});
    Append(expect, {0x26, 0x51});
    EXPECT_EQ(Hex(EncodeWith<CTmpSessionSendMsgCodec>(rq)), Hex(expect));

    // What follows the result byte depends on its value. Result 1 needs more fields, so two bytes
    // after it fail; result 4 takes the rest as text; result 7 has its text only after eleven more
    // bytes. A lone 9 decodes with empty text, while an empty body has no result to read and
    // fails.
    struct Case {
        Bytes body;
        bool ok;
        uint8_t result;
        std::string text;
    } cases[] = {
        {{0}, true, 0, ""},
        {{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 3}, true, 1, ""},
        {{1, 0, 0}, false, 0, ""},
        {{4, 'g', 'o', 'n', 'e'}, true, 4, "gone"},
        {{7, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 2, 'n', 'o'}, true, 7, "no"},
        {{9}, true, 9, ""},
        {{}, false, 0, ""},
    };
    for (const Case& c : cases) {
        CTmpSessionSendMsgCodec codec;
        auto* rs = DecodeWith<tag_pt_tmpssn_rs_sendmsg>(codec, c.body);
        EXPECT_EQ(rs != nullptr, c.ok) << Hex(c.body);
        // A body that must fail yields null, so there is nothing to inspect or release.
        if (!rs) continue;
        EXPECT_EQ(rs->cResult, c.result);
        EXPECT_EQ(U8(rs->strText), c.text);
        rs->UnlockRelease();
    }
}

TEST(TmpSessionCodecs, SignatureRequestsAndTheBlockOfTheirReplies) {
    auto* group = tag_pt_tmpssn_rq_sigget::CreateInstance();
    group->cSubCmd = TMPSSN_SIG_GROUP;
    group->dwGroupUin = 500001;
    group->dwPeerUin = 10099;
    // 73 is sub-command 115, 0007A121 the group 500001 and 00002773 the peer 10099, all
    // big-endian.
    EXPECT_EQ(Hex(EncodeWith<CTmpSessionSigGetCodec>(group)), "730007A12100002773");
    auto* disc = tag_pt_tmpssn_rq_sigget::CreateInstance();
    disc->cSubCmd = TMPSSN_SIG_DISCUSSION;
    disc->cSource = 4;
    disc->dwSource2 = 600001;
    disc->dwPeerUin = 10099;
    // 3C is sub-command 60 and 04 the source; four zero bytes follow, then 000927C1 for 600001 and
    // the peer.
    EXPECT_EQ(Hex(EncodeWith<CTmpSessionSigGetCodec>(disc)), "3C0400000000000927C100002773");
    auto* web = tag_pt_tmpssn_rq_sigget4web::CreateInstance();
    web->cCT = 1;
    web->cSVT = 5;
    web->cKind = TMPSSN_WEB_OUTSIDE;
    web->bufSig = Buf({0x5A, 0x52});
    EXPECT_EQ(Hex(EncodeWith<CTmpSessionSigGet4WebCodec>(web)), "010501" "0002" "5A52");

    Block b;
    b.sig = {0xC1, 0xC2};
    b.values[3] = 10099;
    b.ext = {9, 9, 9};  // skipped
    Bytes reply{TMPSSN_SIG_GROUP, 0};
    Append(reply, tmpwire::SigBlock(b));
    // A group reply goes on after the block with the group number, which must land in ext. It is
    // read correctly only if the block, with its three skipped extension bytes, was consumed to
    // its exact end.
    Put32(reply, 500001);
    Put32(reply, 77);
    CTmpSessionSigGetCodec codec;
    auto* rs = DecodeWith<tag_pt_tmpssn_rs_sigget>(codec, reply);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->bHasBlock);
    EXPECT_EQ(Hex(Of(rs->block.bufSig)), "C1C2");
    EXPECT_EQ(rs->block.EXP(), 1700003600u);
    EXPECT_EQ(rs->block.PeerUin(), 10099u);
    EXPECT_EQ(rs->block.RB(), 0x11u);
    EXPECT_EQ(rs->ext.dwGroupUin, 500001u);
    rs->UnlockRelease();
    // With a result other than 0 no block follows; the remaining bytes are the text, without a
    // length prefix.
    rs = DecodeWith<tag_pt_tmpssn_rs_sigget>(codec, {TMPSSN_SIG_GROUP, 3, 'n', 'o'});
    ASSERT_TRUE(rs);
    EXPECT_FALSE(rs->bHasBlock);
    EXPECT_EQ(U8(rs->strText), "no");
    rs->UnlockRelease();
    // The extension is longer than what is left.
    b.ext.assign(40, 1);
    Bytes cut{TMPSSN_SIG_GROUP, 0};
    Append(cut, tmpwire::SigBlock(b));
    // Takes away half of the 40 extension bytes, so the block announces more than the body holds
    // and the decoder must return null instead of a partial reply.
    cut.resize(cut.size() - 20);
    EXPECT_FALSE(DecodeWith<tag_pt_tmpssn_rs_sigget>(codec, cut));

    // 224: kinds 1, 12 and 14 carry the block, other kinds end after the result.
    b.ext.clear();
    // Kind 2 gets the same block bytes appended as the others, so the flag has to follow from the
    // kind and not from whether bytes are left.
    for (uint8_t kind : {1, 2, 12, 14}) {
        Bytes r{0, 0, kind, 0};
        Append(r, tmpwire::SigBlock(b));
        CTmpSessionSigGet4WebCodec web4;
        auto* ws = DecodeWith<tag_pt_tmpssn_rs_sigget4web>(web4, r);
        ASSERT_TRUE(ws) << int(kind);
        EXPECT_EQ(ws->bHasBlock, kind != 2) << int(kind);
        ws->UnlockRelease();
    }
}

// The body has a head and a tail, each led by a 16-bit big-endian length. Well-formed bodies must
// give back signature, peer and CC message; then one length at a time is spoiled and decoding must
// fail.
TEST(TmpSessionCodecs, SignatureMessageLengthsAreCheckedAgainstTheBody) {
    Block b;
    b.sig = {0xC1, 0xC2, 0xC3};
    b.values[3] = 10099;
    const Bytes info{0, 0x07, 0xA1, 0x21};
    const Bytes cc{0x26, 0x51, 1, 2, 3};
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
    } cases[] = {
        {"plain", tmpwire::SigMsg(2, b, info, cc), true},
        {"with urls and fillers", tmpwire::SigMsg(2, b, info, cc, 2, 3, 4), true},
        {"no info", tmpwire::SigMsg(2, b, {}, cc), true},
    };
    for (const Case& c : cases) {
        CTmpSessionSigMsgCodec codec;
        auto* rs = DecodeWith<tag_pt_tmpssn_rs_sigmsg>(codec, c.body);
        ASSERT_TRUE(rs) << c.name;
        EXPECT_EQ(rs->cVER, 2) << c.name;
        EXPECT_EQ(Hex(Of(rs->block.bufSig)), "C1C2C3") << c.name;
        EXPECT_EQ(rs->block.PeerUin(), 10099u) << c.name;
        EXPECT_EQ(Hex(Of(rs->bufMsg)), Hex(cc)) << c.name;
        rs->UnlockRelease();
    }
    CTmpSessionSigMsgCodec codec;
    auto* rs = DecodeWith<tag_pt_tmpssn_rs_sigmsg>(codec, tmpwire::SigMsg(2, b, info, cc));
    ASSERT_TRUE(rs);
    EXPECT_EQ(Hex(Of(rs->bufInfo)), Hex(info));
    rs->UnlockRelease();

    Bytes good = tmpwire::SigMsg(2, b, info, cc);
    Bytes headPastBody = good;
    // Raises the high byte of the head length, which makes it at least 65280 and far more than the
    // body has.
    headPastBody[0] = 0xFF;
    Bytes headShort = good;
    headShort[1] = uint8_t(headShort[1] - 2);  // shorter than the fields it covers
    Bytes tailPastBody = good;
    // The tail length sits right behind the head: 2 bytes for the head's own length field plus the
    // head length read from them.
    const size_t tailAt = 2 + size_t(good[0] << 8 | good[1]);
    tailPastBody[tailAt] = 0x7F;
    Bytes cut(good.begin(), good.begin() + 20);
    for (const Bytes& bad : {headPastBody, headShort, tailPastBody, cut}) {
        CTmpSessionSigMsgCodec c;
        EXPECT_FALSE(DecodeWith<tag_pt_tmpssn_rs_sigmsg>(c, bad)) << Hex(bad);
    }
}

TEST(TmpSessionCodecs, InformationPackBySvt) {
    // Service type 57 reads source 2, then two triples of 4, 2 and 4 bytes: (1, 5, 2) and (10099,
    // 6, 3). The second names the peer, so source2 becomes 3. An unlisted type such as 9 is
    // accepted with all fields zero, but type 0 needs four bytes and fails with two.
    struct Case {
        uint8_t svt;
        Bytes pack;
        bool ok;
        uint32_t group, source2;
        uint8_t source;
    } cases[] = {
        {0, {0, 0x07, 0xA1, 0x21}, true, 500001, 0, 0},
        {1, {4, 0, 0, 0, 9, 0, 0x09, 0x27, 0xC1}, true, 0, 600001, 4},
        // The triple that names the peer (10099) is taken, whichever place it has it in.
        {57, {2, 0, 0, 0, 1, 0, 5, 0, 0, 0, 2, 0, 0, 0x27, 0x73, 0, 6, 0, 0, 0, 3}, true, 0, 3, 2},
        {58, {2, 0, 0, 0x27, 0x73, 0, 5, 0, 0, 0, 8, 0, 0, 0, 1, 0, 6, 0, 0, 0, 3}, true, 0, 8, 2},
        {200, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, true, 1, 2, 0},
        {9, {1, 2, 3}, true, 0, 0, 0},
        {0, {1, 2}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CTmpSessionInfoPackCodec codec;
        // The pack does not say its own type, and the triples can't be told apart without the
        // peer, so both must be set before decoding.
        codec.SetSelector(c.svt, 10099);
        auto* rs = DecodeWith<tag_pt_tmpssn_rs_infopack>(codec, c.pack);
        EXPECT_EQ(rs != nullptr, c.ok) << int(c.svt);
        if (!rs) continue;
        EXPECT_EQ(rs->ext.dwGroupUin, c.group) << int(c.svt);
        EXPECT_EQ(rs->ext.dwSource2, c.source2) << int(c.svt);
        EXPECT_EQ(rs->ext.cSource, c.source) << int(c.svt);
        rs->UnlockRelease();
    }
}

}  // namespace
