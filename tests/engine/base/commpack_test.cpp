/*
 * Checks CCommPack with GoogleTest in its two modes, packing values into a growing output and
 * unpacking them from an input buffer. The packing tests compare the output with literal byte
 * lists, so byte order and length prefixes are pinned exactly. The unpacking tests go through
 * Reader, which keeps the input bytes alive beside the pack that reads them. They check the value
 * and usually also the read position or the bytes left, because a failed or peeking read must not
 * move. A pack takes its mode from its first use and keeps it until Reset, which is why most tests
 * build a fresh pack for each case.
 */
#include "engine/base/commpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the output into a vector, so the result stays valid when later writes move or release the
// pack's block. A null pointer with length 0 gives an empty vector, so this also works on a pack
// with nothing written.
Bytes Written(const CCommPack& p) { return Bytes(p.GetWrittenData(), p.GetWrittenData() + p.GetWrittenLen()); }

CByteBuffer Buffer(const Bytes& b) {
    CByteBuffer bb;
    bb.Assign(b.data(), uint32_t(b.size()));
    return bb;
}

// A reader over borrowed bytes.
struct Reader {
    // With borrow set the pack reads straight from the vector's storage, so bytes must not be
    // resized or reassigned while the pack is in use. The check is EXPECT because gtest's ASSERT
    // macros return from the function, which a constructor does not allow.
    explicit Reader(Bytes b, bool borrow = true) : bytes(std::move(b)) {
        EXPECT_TRUE(pack.SetBufferIn(bytes.data(), uint32_t(bytes.size()), borrow));
    }
    // Declared before pack so that it is constructed first and destroyed last; the borrowed input
    // outlives the pack that points into it.
    Bytes bytes;
    CCommPack pack;
};

// ---- modes ----

TEST(CommPack, FirstUseFixesTheMode) {
    Reader r({1, 2, 3});
    uint8_t b;
    ASSERT_TRUE(r.pack.GetByte(b));
    // The refused write must leave the output empty as well as return false.
    EXPECT_FALSE(r.pack.AddByte(9));
    EXPECT_EQ(r.pack.GetWrittenLen(), 0u);

    CCommPack w;
    ASSERT_TRUE(w.AddByte(1));
    EXPECT_FALSE(w.GetByte(b));
    // A pack that has started writing also refuses an input buffer, and reports no bytes left to
    // read rather than its written length.
    EXPECT_FALSE(w.SetBufferIn("x", 1, false));
    EXPECT_EQ(w.GetBufferByteLeft(), 0u);

    w.Reset();  // unfixed again
    EXPECT_TRUE(w.SetBufferIn("xy", 2, false));
    EXPECT_EQ(w.GetBufferByteLeft(), 2u);
}

// ---- writing ----

TEST(CommPack, IntegerByteOrders) {
    struct Case {
        std::function<bool(CCommPack&)> write;
        Bytes bytes;
    };
    const Case cases[] = {
        {[](CCommPack& p) { return p.AddWord(0x1234, true); }, {0x12, 0x34}},
        {[](CCommPack& p) { return p.AddWord(0x1234, false); }, {0x34, 0x12}},
        {[](CCommPack& p) { return p.AddDWord(0x11223344, true); }, {0x11, 0x22, 0x33, 0x44}},
        {[](CCommPack& p) { return p.AddDWord(0x11223344, false); }, {0x44, 0x33, 0x22, 0x11}},
        {[](CCommPack& p) { return p.AddQWord(0x0102030405060708ull, true); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {[](CCommPack& p) { return p.AddQWord(0x0102030405060708ull, false); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {[](CCommPack& p) { return p.AddByte(0xAB); }, {0xAB}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        CCommPack w;
        ASSERT_TRUE(cases[i].write(w)) << i;
        EXPECT_EQ(Written(w), cases[i].bytes) << i;

        // And read back in the same order.
        Reader r(cases[i].bytes);
        uint64_t v64 = 0;
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        // The read-back picks its type from the byte count and its order from the row index: rows
        // 0, 2 and 4 are the network-order ones. Reordering or inserting rows therefore breaks
        // these comparisons. The one-byte row has no case here and is checked for writing only.
        switch (cases[i].bytes.size()) {
            case 2:
                ASSERT_TRUE(r.pack.GetWord(v16, i == 0));
                EXPECT_EQ(v16, 0x1234);
                break;
            case 4:
                ASSERT_TRUE(r.pack.GetDWord(v32, i == 2));
                EXPECT_EQ(v32, 0x11223344u);
                break;
            case 8:
                ASSERT_TRUE(r.pack.GetQWord(v64, i == 4));
                EXPECT_EQ(v64, 0x0102030405060708ull);
                break;
        }
    }
}

TEST(CommPack, BlobsAndStrings) {
    CCommPack w;
    // Null is accepted only together with length 0; the refused call after it must add nothing, or
    // the byte list at the end would shift.
    EXPECT_TRUE(w.AddBuf(nullptr, 0));
    EXPECT_FALSE(w.AddBuf(nullptr, 1));
    // The string goes out as its two characters alone, with no length prefix and no terminator.
    EXPECT_TRUE(w.AddString("ab"));
    EXPECT_TRUE(w.AddByteLenBuf(Buffer({7, 8})));
    EXPECT_TRUE(w.AddWordLenBuf(Buffer({9}), true));
    EXPECT_TRUE(w.AddDWordLenBuf(Buffer({5}), false));
    tag_st_stru16 text(u"h\u00e9", 2);
    // The 16-bit length counts bytes, not characters: two UTF-16 units give 0, 4 in network order.
    // The units themselves follow low byte first, so 0x00E9 appears as E9, 00.
    EXPECT_TRUE(w.AddWString(text, true));
    EXPECT_EQ(Written(w), (Bytes{'a', 'b', 2, 7, 8, 0, 1, 9, 1, 0, 0, 0, 5, 0, 4, 'h', 0, 0xE9, 0}));
}

TEST(CommPack, TaggedBlobsByWidthCode) {
    struct Case {
        // A code, not a byte count: codes 1 and 2 happen to match the size of the length field,
        // but code 3 means a four-byte length.
        int width;
        bool ok;
        Bytes bytes;
    };
    const Case cases[] = {
        {1, true, {0x21, 2, 0xA, 0xB}},
        {2, true, {0x21, 0, 2, 0xA, 0xB}},
        {3, true, {0x21, 0, 0, 0, 2, 0xA, 0xB}},
        {0, false, {}},  // unknown width: nothing written, not even the tag
        {4, false, {}},
    };
    for (const Case& c : cases) {
        CCommPack w;
        EXPECT_EQ(w.AddTagLenBuf(0x21, Buffer({0xA, 0xB}), c.width), c.ok) << c.width;
        EXPECT_EQ(Written(w), c.bytes) << c.width;
    }
}

TEST(CommPack, GrowthAndPatching) {
    CCommPack w;
    std::vector<uint8_t> big(600, 1);
    ASSERT_TRUE(w.AddBuf(big.data(), 600));
    EXPECT_EQ(w.GetCapacity(), 1024u);  // 512 x (600 / 512 + 1)
    // 600 + 500 = 1100 bytes no longer fit in 1024, which forces the second growth.
    ASSERT_TRUE(w.AddBuf(big.data(), 500));
    EXPECT_EQ(w.GetCapacity(), 2048u);  // doubled

    CCommPack small;
    ASSERT_TRUE(small.AddByte(1));
    EXPECT_EQ(small.GetCapacity(), 512u);

    CCommPack s;
    // Four bytes are written, so a word at offset 2 covers bytes 2 and 3, the last place it fits.
    // Offset 3 would need a byte 4 that has not been written, although the capacity would allow
    // it. Patching is bounded by the written length.
    ASSERT_TRUE(s.AddDWord(0));
    EXPECT_TRUE(s.SetWordAt(0xBEEF, 2, true));  // written length - 2
    EXPECT_FALSE(s.SetWordAt(0xBEEF, 3, true)); // written length - 1
    EXPECT_EQ(Written(s), (Bytes{0, 0, 0xBE, 0xEF}));
    CCommPack one;
    one.AddByte(1);
    // One byte cannot hold a word even at offset 0. A bound computed as an unsigned length minus 2
    // would wrap around here and let the write through.
    EXPECT_FALSE(one.SetWordAt(0, 0, false));
}

TEST(CommPack, AppendingItsOwnBytes) {
    CCommPack w;
    Bytes b(400, 0x5A);
    ASSERT_TRUE(w.AddBuf(b.data(), 400));
    // 400 + 400 bytes exceed the first 512-byte block, so the source moves during the append. The
    // old block has to stay readable until its bytes are copied, and the source length has to be
    // the one from before the append.
    ASSERT_TRUE(w.AddPack(w));  // grows past the first block while copying from it
    EXPECT_EQ(Written(w), Bytes(800, 0x5A));
}

TEST(CommPack, HandingOutTheOutput) {
    CCommPack w;
    CByteBuffer out;
    EXPECT_FALSE(w.CopyBufferOut(out));  // mode not fixed yet
    EXPECT_FALSE(w.GetBufferOut(out));   // nothing written yet (fixes packing mode)
    w.AddString("abc");
    // Copying leaves the output in place, so the length is still 3 afterwards and the same bytes
    // can be taken below.
    ASSERT_TRUE(w.CopyBufferOut(out));
    EXPECT_EQ(out.Compare("abc", 3), 0);
    EXPECT_EQ(w.GetWrittenLen(), 3u);

    CByteBuffer taken;
    // Taking the output empties the pack, leaving a null pointer and length 0, but keeps packing
    // mode. The next AddByte starts a new output, which is why the detached record holds one byte
    // and not four.
    ASSERT_TRUE(w.GetBufferOut(taken));
    EXPECT_EQ(taken.Compare("abc", 3), 0);
    EXPECT_EQ(w.GetWrittenLen(), 0u);
    EXPECT_EQ(w.GetWrittenData(), nullptr);
    EXPECT_TRUE(w.AddByte(1));  // still packing

    tag_st_buf rec;
    ASSERT_TRUE(w.DetachBufferOut(rec));
    EXPECT_EQ(rec.dwLen, 1u);
    EXPECT_EQ(rec.pData[0], 1);
}

// ---- reading ----

TEST(CommPack, ShortReadFailsWithoutMovingOrWriting) {
    Reader r({0xA1, 0xA2, 0xA3});
    uint32_t d = 0xCAFEF00D;
    EXPECT_FALSE(r.pack.GetDWord(d, true));
    EXPECT_EQ(d, 0xCAFEF00Du);
    uint16_t w = 0;
    // Reading A1 A2 from the start proves that the failed four-byte read consumed none of the
    // three bytes.
    ASSERT_TRUE(r.pack.GetWord(w, true));
    EXPECT_EQ(w, 0xA1A2);
}

// Every read on an input that is one byte too short: false, position and destination unchanged
// (the word reads hand their variable over whatever they return, so a partial write shows).
TEST(CommPack, EveryReadIsBoundsChecked) {
    struct Case {
        const char* name;
        // Includes any tag and length field: LenBuf32 needs 4 + 3 = 7, and TagLenBuf16 needs 1 + 2
        // + 3 = 6.
        size_t need;  // bytes the read needs after the position
        std::function<bool(CCommPack&, uint8_t* dest)> read;
    };
    const Case cases[] = {
        {"ReadByte", 1, [](CCommPack& p, uint8_t* d) { return p.ReadByte(*d); }},
        {"GetWord", 2, [](CCommPack& p, uint8_t* d) { uint16_t v = 0x7777; bool ok = p.GetWord(v, true); std::memcpy(d, &v, 2); return ok; }},
        {"GetDWord", 4, [](CCommPack& p, uint8_t* d) { uint32_t v = 0x77777777; bool ok = p.GetDWord(v); std::memcpy(d, &v, 4); return ok; }},
        {"GetQWord", 8, [](CCommPack& p, uint8_t* d) { uint64_t v = 0x7777777777777777ull; bool ok = p.GetQWord(v, true); std::memcpy(d, &v, 8); return ok; }},
        {"GetBuf", 5, [](CCommPack& p, uint8_t* d) { return p.GetBuf(d, 5); }},
        {"GetBufPtr", 5, [](CCommPack& p, uint8_t*) { const uint8_t* q; return p.GetBufPtr(q, 5); }},
        {"CopyBufFromPtr", 5, [](CCommPack& p, uint8_t* d) { return p.CopyBufFromPtr(d, 5); }},
        {"Skip", 5, [](CCommPack& p, uint8_t*) { return p.Skip(5); }},
        {"SkipWord", 2, [](CCommPack& p, uint8_t*) { return p.SkipWord(); }},
        {"LenBuf8", 4, [](CCommPack& p, uint8_t*) { const uint8_t* q; uint32_t n; return p.GetLenBufPtr(q, n, 1); }},
        {"LenBuf16", 5, [](CCommPack& p, uint8_t*) { const uint8_t* q; uint32_t n; return p.GetLenBufPtr(q, n, 2); }},
        {"LenBuf32", 7, [](CCommPack& p, uint8_t*) { const uint8_t* q; uint32_t n; return p.GetLenBufPtr(q, n, 3); }},
        {"TagLenBuf16", 6, [](CCommPack& p, uint8_t*) { uint8_t t; const uint8_t* q; uint32_t n; return p.GetTagLenBufPtr(t, q, n, 2); }},
        {"WordLenBuf", 5, [](CCommPack& p, uint8_t*) { tag_st_buf b; return p.GetWordLenBuf(b); }},
        {"WString", 5, [](CCommPack& p, uint8_t*) { tag_st_stru16 s; return p.GetWString(s); }},
    };
    // Length fields in the input ask for 3 bytes after an 8-, 16- or 32-bit length.
    const std::vector<Bytes> lengthInputs = {{3, 'a', 'b', 'c'}, {0, 3, 'a', 'b', 'c'}, {0, 0, 0, 3, 'a', 'b', 'c'}};
    for (const Case& c : cases) {
        Bytes input = {0xEE};  // one byte read first, so the position is not 0
        const std::string name = c.name;
        // The row's name selects its input, so a new row that reads a length field must be added
        // to this chain. Left to the 0x11 filler, LenBuf8 would read a length of 17 with only 3
        // bytes behind it, and the full input would fail too.
        if (name == "LenBuf8") input.insert(input.end(), lengthInputs[0].begin(), lengthInputs[0].end());
        else if (name == "LenBuf16" || name == "WordLenBuf" || name == "WString") input.insert(input.end(), lengthInputs[1].begin(), lengthInputs[1].end());
        else if (name == "LenBuf32") input.insert(input.end(), lengthInputs[2].begin(), lengthInputs[2].end());
        else if (name == "TagLenBuf16") { input.push_back(0x42); input.insert(input.end(), lengthInputs[1].begin(), lengthInputs[1].end()); }
        else input.resize(1 + c.need, 0x11);
        // Catches a row whose need disagrees with the input built for it; otherwise removing one
        // byte would not be the exact boundary.
        ASSERT_EQ(input.size(), 1 + c.need) << c.name;

        // The full input succeeds...
        {
            Reader r(input);
            uint8_t skip, dest[16] = {};
            ASSERT_TRUE(r.pack.GetByte(skip));
            EXPECT_TRUE(c.read(r.pack, dest)) << c.name;
        }
        // ...one byte less fails and moves nothing.
        input.pop_back();
        Reader r(input);
        uint8_t skip, dest[16];
        // The same pattern as the initial values in the word reads, so an untouched variable
        // copied out also shows 0x77. The filler input is 0x11, so a partial copy would be
        // visible.
        std::memset(dest, 0x77, sizeof dest);
        ASSERT_TRUE(r.pack.GetByte(skip));
        EXPECT_FALSE(c.read(r.pack, dest)) << c.name;
        EXPECT_EQ(r.pack.GetReadPos(), 1u) << c.name;
        EXPECT_EQ(dest[0], 0x77) << c.name;
    }
}

TEST(CommPack, PeekDoesNotMove) {
    Reader r({0x12, 0x34, 0x56});
    uint16_t v;
    ASSERT_TRUE(r.pack.GetWord(v, true, false));
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(r.pack.GetReadPos(), 0u);
    uint8_t buf[3];
    ASSERT_TRUE(r.pack.GetBuf(buf, 3, false));
    EXPECT_EQ(r.pack.GetBufferByteLeft(), 3u);
    // A null destination and negative counts are refused without moving; the Skip(3) below
    // succeeds only because all three bytes are still ahead.
    EXPECT_FALSE(r.pack.GetBuf(nullptr, 1));
    EXPECT_FALSE(r.pack.GetBuf(buf, -1));
    EXPECT_FALSE(r.pack.Skip(-1));
    EXPECT_TRUE(r.pack.Skip(3));
    EXPECT_EQ(r.pack.GetBufferByteLeft(), 0u);
}

TEST(CommPack, PointersOnlyIntoBorrowedInput) {
    Reader copied({1, 2, 3, 4}, false);
    const uint8_t* p = nullptr;
    // A pointer would refer to the pack's own copy of the input, so it is refused in this mode;
    // GetBuf copies the bytes out and is unaffected.
    EXPECT_FALSE(copied.pack.GetBufPtr(p, 2));
    uint8_t buf[2];
    EXPECT_TRUE(copied.pack.GetBuf(buf, 2));  // copying still works

    Reader borrowed({1, 2, 3, 4});
    ASSERT_TRUE(borrowed.pack.GetBufPtr(p, 2));
    // The same address, not just equal bytes: the result points into the caller's storage and is
    // valid only as long as that is.
    EXPECT_EQ(p, borrowed.bytes.data());
    EXPECT_FALSE(borrowed.pack.GetBufPtr(p, -1));
}

TEST(CommPack, FindByte) {
    Reader r({5, 6, 7});
    EXPECT_EQ(r.pack.FindByte(7), 2);
    // A miss in a non-empty input is not negative. Callers have to compare the result with the
    // bytes left; -1 is returned only when nothing remains.
    EXPECT_EQ(r.pack.FindByte(9), 3);  // absent: the bytes left
    EXPECT_EQ(r.pack.GetReadPos(), 0u);
    r.pack.Skip(3);
    EXPECT_EQ(r.pack.FindByte(7), -1);  // exhausted
}

// Width codes 1, 2 and 3 with each flag: the network-order flag only sets the
// byte order of 16- and 32-bit lengths, the advance flag only whether the field is consumed.
TEST(CommPack, LenBufPtrFlagsMeanOneThingEach) {
    struct Case {
        int width;
        bool netOrder;
        bool advance;
        Bytes input;  // a length of 2, then 'x' 'y', then 'z'
    };
    const Case cases[] = {
        {1, true, true, {2, 'x', 'y', 'z'}},
        {1, false, true, {2, 'x', 'y', 'z'}},
        {1, true, false, {2, 'x', 'y', 'z'}},
        {1, false, false, {2, 'x', 'y', 'z'}},
        {2, true, true, {0, 2, 'x', 'y', 'z'}},
        {2, false, true, {2, 0, 'x', 'y', 'z'}},
        {2, true, false, {0, 2, 'x', 'y', 'z'}},
        {2, false, false, {2, 0, 'x', 'y', 'z'}},
        {3, true, true, {0, 0, 0, 2, 'x', 'y', 'z'}},
        {3, false, true, {2, 0, 0, 0, 'x', 'y', 'z'}},
        {3, true, false, {0, 0, 0, 2, 'x', 'y', 'z'}},
        {3, false, false, {2, 0, 0, 0, 'x', 'y', 'z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " net " << c.netOrder << " advance " << c.advance);
        Reader r(c.input);
        const uint8_t* p = nullptr;
        uint32_t len = 0;
        // Taking the wrong byte order cannot pass unnoticed: 2, 0 read in network order is 512,
        // far more than the input holds.
        ASSERT_TRUE(r.pack.GetLenBufPtr(p, len, c.width, c.netOrder, c.advance));
        ASSERT_EQ(len, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 2), "xy");  // never the length field
        // Advancing consumes the length and both payload bytes, leaving only 'z'. Peeking leaves
        // the whole input, 4, 5 or 7 bytes by width, yet the pointer still lies past the length
        // field.
        EXPECT_EQ(r.pack.GetBufferByteLeft(), c.advance ? 1u : uint32_t(c.input.size()));
    }
}

TEST(CommPack, LenBufPtrOtherCodesAndZeroLength) {
    Reader r({'a', 'b', 'c', 0});
    const uint8_t* p = nullptr;
    uint32_t len = 2;  // no length field: the caller's length is used
    ASSERT_TRUE(r.pack.GetLenBufPtr(p, len, 0));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(*p, 'a');
    // With code 0 a caller's length of 0 also succeeds and leaves the position at 2, just after
    // 'b'. The Skip below then passes 'c' to reach the zero length byte.
    len = 0;
    ASSERT_TRUE(r.pack.GetLenBufPtr(p, len, 0));
    EXPECT_EQ(r.pack.GetReadPos(), 2u);
    ASSERT_TRUE(r.pack.Skip(1));
    ASSERT_TRUE(r.pack.GetLenBufPtr(p, len, 1));  // a zero length succeeds with no bytes
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(r.pack.GetBufferByteLeft(), 0u);
}

TEST(CommPack, TagLenBufPtr) {
    Reader r({0x07, 0, 3, 'a', 'b', 'c', 0x08});
    uint8_t tag = 0;
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(r.pack.GetTagLenBufPtr(tag, p, len, 2, true, false));  // peek
    EXPECT_EQ(r.pack.GetReadPos(), 0u);
    ASSERT_TRUE(r.pack.GetTagLenBufPtr(tag, p, len, 2));
    EXPECT_EQ(tag, 0x07);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), "abc");
    // The first record took 1 + 2 + 3 = 6 bytes, so only the tag 0x08 remains. The failure must
    // give that tag back, keeping the position at 6.
    EXPECT_FALSE(r.pack.GetTagLenBufPtr(tag, p, len, 2));  // tag 8 with no length
    EXPECT_EQ(r.pack.GetReadPos(), 6u);
}

TEST(CommPack, WordLenBufNeverHandsOutUnfilledBytes) {
    tag_st_buf rec;
    // Old contents make a failed read visible: the record must keep them whole, not be resized to
    // the claimed length or partly filled.
    rec.Assign("old", 3);
    {
        Reader r({0, 4, 'a', 'b', 'c'});  // claims 4, holds 3
        EXPECT_FALSE(r.pack.GetWordLenBuf(rec));
        EXPECT_EQ(r.pack.GetReadPos(), 0u);
        ASSERT_EQ(rec.dwLen, 3u);
        EXPECT_EQ(std::memcmp(rec.pData, "old", 3), 0);
    }
    {
        Reader r({0, 3, 'a', 'b', 'c', 0, 0});
        ASSERT_TRUE(r.pack.GetWordLenBuf(rec));
        ASSERT_EQ(rec.dwLen, 3u);
        EXPECT_EQ(std::memcmp(rec.pData, "abc", 3), 0);
        // A zero length is a success that replaces the previous "abc" with an empty record and a
        // null pointer.
        ASSERT_TRUE(r.pack.GetWordLenBuf(rec));  // zero length
        EXPECT_EQ(rec.dwLen, 0u);
        EXPECT_EQ(rec.pData, nullptr);
    }
}

TEST(CommPack, WStringReadsUtf8) {
    Reader r({0, 3, 'h', 0xC3, 0xA9, 0, 0});
    tag_st_stru16 s;
    ASSERT_TRUE(r.pack.GetWString(s));
    // The prefix counts 3 UTF-8 bytes while dwLen counts UTF-16 units: C3 A9 decodes to the single
    // unit 00E9, giving 2.
    EXPECT_EQ(std::u16string(s.pStr, s.dwLen), u"h\u00e9");
    ASSERT_TRUE(r.pack.GetWString(s));
    EXPECT_EQ(s.dwLen, 0u);
    EXPECT_EQ(r.pack.GetBufferByteLeft(), 0u);

    // The input is otherwise well formed, so the copied mode alone causes the failure, and the
    // length field stays unread.
    Reader copied({0, 1, 'x'}, false);  // needs a borrowed input
    EXPECT_FALSE(copied.pack.GetWString(s));
    EXPECT_EQ(copied.pack.GetReadPos(), 0u);
}

TEST(CommPack, EmptyInputs) {
    CCommPack p;
    // A null input is accepted, but its stated length of 5 is ignored and the pack behaves as
    // empty.
    ASSERT_TRUE(p.SetBufferIn(nullptr, 5, true));
    EXPECT_EQ(p.GetBufferByteLeft(), 0u);
    uint8_t b;
    EXPECT_FALSE(p.GetByte(b));
    EXPECT_EQ(p.FindByte(0), -1);
    const uint8_t* q;
    // Asking for zero bytes succeeds even with nothing left, unlike GetByte above; the pointer
    // itself is not examined.
    EXPECT_TRUE(p.GetBufPtr(q, 0));
}

}  // namespace
