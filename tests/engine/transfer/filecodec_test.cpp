// The file-transfer commands in both forms: byte layouts, round trips,
// short and over-long bodies, the name limits and the command ranges.
#include "engine/transfer/filecodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result stays valid after the buffer is freed or encoded into again.
Bytes Of(const CByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetLength()); }
// Builds an expected packet by hand: the command byte, then each word with its high byte first.
// Be({5, 1000}, 'P') gives 50 00 00 00 05 00 00 03 E8, nine bytes.
Bytes Be(std::initializer_list<uint32_t> words, uint8_t cmd) {
    Bytes out{cmd};
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
    return out;
}

// A filled announcement with a different value in nearly every field, so that swapped fields show
// up. The size is 2^32 + 2500; its low half is two blocks of 1000 and a tail of 500. The digest
// bytes run from 1 to 16.
ShakeCmdInfo Shake(const std::u16string& name) {
    ShakeCmdInfo s;
    s.dwFileIndex = 7;
    s.cSeq = 2;
    s.dwFileSizeLow = 2500;
    s.dwFileSizeHigh = 1;
    s.dwBlockCount = 2;
    s.dwBlockSize = 1000;
    s.SetName(tag_st_stru16(name.c_str(), int(name.size())));
    for (int i = 0; i < 16; ++i) s.digest[i] = uint8_t(i + 1);
    return s;
}

TEST(FileCodec, FixedLayoutsOfBothForms) {
    CFileCodec cur;
    CFileOldVerCodec old;
    CByteBuffer b;
    struct Case {
        const char* name;
        bool ok;
        Bytes got, want;
    };
    // The encoder call is the argument, so it has already filled b when this body runs. Freeing b
    // gives the next case an empty buffer, and a failed encode yields no bytes, which matches no
    // expected packet.
    auto enc = [&](bool ok) {
        Bytes r = ok ? Of(b) : Bytes{};
        b.Free();
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({"size confirm", true, enc(cur.EncodeSizeConfirm(5, 1000, b, false)), Be({5, 1000}, 'P')});
    {
        // With padding asked for, as many zero bytes follow the fixed part as the probed size
        // says: 9 + 3 = 12 bytes here.
        Bytes want = Be({5, 3}, 'P');
        want.insert(want.end(), 3, 0);
        cases.push_back({"padded size confirm", true, enc(cur.EncodeSizeConfirm(5, 3, b, true)), want});
    }
    cases.push_back({"re size confirm", true, enc(cur.EncodeReSizeConfirm(5, 8000, b, false)), Be({5, 8000}, 'Q')});
    {
        // The flag is a single byte between the index and the two words, so Be cannot build the
        // packet in one go. The last two words are built under a dummy command byte, which begin()
        // + 1 then skips.
        Bytes want = Be({9}, 'S');
        want.push_back(1);
        Bytes rest = Be({1000, 4}, 0);
        want.insert(want.end(), rest.begin() + 1, rest.end());
        cases.push_back({"re shake", true, enc(cur.EncodeReShake(9, 1000, 4, 1, b)), want});
    }
    cases.push_back({"re data", true, enc(cur.EncodeReData(9, 1000, 3, 0x7FFFFFFF, b)), Be({9, 1000, 3, 0x7FFFFFFF}, 'U')});
    cases.push_back({"re over", true, enc(cur.EncodeReOver(9, b)), Be({9}, 'W')});
    // The old form carries no file index: the 5 or 9 passed in these calls appears nowhere in the
    // expected bytes.
    cases.push_back({"old size confirm", true, enc(old.EncodeSizeConfirm(5, 1000, b, false)), Be({1000}, 'P')});
    // Asking for padding adds nothing to this reply; it stays at five bytes.
    cases.push_back({"old re size confirm", true, enc(old.EncodeReSizeConfirm(5, 10, b, true)), Be({10}, 'Q')});
    // Of the four values only the start block, 4, goes out; the index, the block size and the flag
    // are dropped.
    cases.push_back({"old re shake", true, enc(old.EncodeReShake(9, 1000, 4, 1, b)), Be({4}, 'S')});
    cases.push_back({"old re data", true, enc(old.EncodeReData(9, 1000, 3, 2, b)), Be({3, 2}, 'U')});
    cases.push_back({"old re over", true, enc(old.EncodeReOver(9, b)), Bytes{'W'}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    // Header writers: asked without room they give their length.
    uint32_t n = 0;
    // n is the room on entry and the needed length on return: 1 + 4 + 4 = 9. The refused call thus
    // sets up n for the real one below.
    EXPECT_FALSE(cur.EncodeDataHead(nullptr, n, 3, 9));
    EXPECT_EQ(n, 9u);
    uint8_t head[16];
    // The arguments are block then index, but the packet has the index first, hence {9, 3}.
    EXPECT_TRUE(cur.EncodeDataHead(head, n, 3, 9));
    EXPECT_EQ(Bytes(head, head + n), Be({9, 3}, 'T'));
    n = 0;
    EXPECT_FALSE(cur.EncodeOverHead(nullptr, n, 9, 2, 500));
    EXPECT_EQ(n, 13u);
    // Arguments and packet differ in order here too: the count 2 is passed before the tail length
    // 500, and the tail length is written first.
    EXPECT_TRUE(cur.EncodeOverHead(head, n, 9, 2, 500));
    EXPECT_EQ(Bytes(head, head + n), Be({9, 500, 2}, 'V'));
    // A real buffer with too little room is refused just like a null one, and n still comes back
    // as the length needed.
    n = 1;
    EXPECT_FALSE(old.EncodeDataHead(head, n, 3, 9));
    EXPECT_EQ(n, 5u);
    EXPECT_TRUE(old.EncodeDataHead(head, n, 3, 9));
    EXPECT_EQ(Bytes(head, head + n), Be({3}, 'T'));
    n = 0;
    // Called only to set n to the nine bytes that the next call needs.
    old.EncodeOverHead(nullptr, n, 9, 2, 500);
    EXPECT_TRUE(old.EncodeOverHead(head, n, 9, 2, 500));
    EXPECT_EQ(Bytes(head, head + n), Be({500, 2}, 'V'));
    // The acknowledgement written in place, as the header writers write.
    uint8_t ack[kMaxReDataLen];
    n = 0;
    EXPECT_FALSE(cur.EncodeReData(9, 1000, 3, 0x7FFFFFFF, nullptr, n));
    EXPECT_EQ(n, kMaxReDataLen);
    EXPECT_TRUE(cur.EncodeReData(9, 1000, 3, 0x7FFFFFFF, ack, n));
    EXPECT_EQ(Bytes(ack, ack + n), Be({9, 1000, 3, 0x7FFFFFFF}, 'U'));
    // More room than needed is refused as well: 17 bytes are offered for a 9-byte packet. The
    // caller has to pass the exact length, which the failed call has just put into n.
    n = kMaxReDataLen;
    EXPECT_FALSE(old.EncodeReData(9, 1000, 3, 2, ack, n));
    EXPECT_EQ(n, 9u);
    EXPECT_TRUE(old.EncodeReData(9, 1000, 3, 2, ack, n));
    EXPECT_EQ(Bytes(ack, ack + n), Be({3, 2}, 'U'));
}

// Every command cut short by any number of bytes fails to decode, in both
// forms, and decodes again whole: no decoder reads past what it was given.
TEST(FileCodec, EveryShortReadFails) {
    CFileCodec cur;
    CFileOldVerCodec old;
    CByteBuffer b;
    struct Cmd {
        const char* name;
        // Old-form codecs are held through the base pointer too, so the loop below relies on
        // virtual calls to reach the right decoder.
        CFileCodec* codec;
        Bytes bytes;
        uint32_t shortest;  // the fewest bytes that still decode
    };
    std::vector<Cmd> cmds;
    ASSERT_TRUE(cur.EncodeShake(Shake(u"face.gif"), b));
    // The high half of the size may be missing.
    cmds.push_back({"shake", &cur, Of(b), b.GetLength() - 4});
    ASSERT_TRUE(old.EncodeShake(Shake(u"face.gif"), b));
    cmds.push_back({"old shake", &old, Of(b), b.GetLength()});
    cmds.push_back({"size confirm", &cur, Be({5, 1000}, 'P'), 9});
    // The flag byte shifts the later fields off the word grid. After the index 9 the bytes read
    // 01, 00 00 03 E8, 00 00 00 04: flag 1, size 1000, start 4. The last three zeros are surplus,
    // so 14 of the 17 bytes are enough.
    cmds.push_back({"re shake", &cur, Be({9, 0x01000003, 0xE8000000, 0x04000000}, 'S'), 14});
    // The header alone decodes, as a block with an empty payload; the four payload bytes may be
    // cut at any point.
    cmds.push_back({"data", &cur, Be({9, 3, 0x61626364}, 'T'), 9});
    cmds.push_back({"re data", &cur, Be({9, 1000, 3, 2}, 'U'), 17});
    // The tail length 4 is part of the header, so a missing payload byte can be noticed and the
    // shortest form is the whole packet.
    cmds.push_back({"over", &cur, Be({9, 4, 2, 0x61626364}, 'V'), 17});
    cmds.push_back({"re over", &cur, Be({9}, 'W'), 5});
    cmds.push_back({"old size confirm", &old, Be({1000}, 'P'), 5});
    cmds.push_back({"old re shake", &old, Be({4}, 'S'), 5});
    cmds.push_back({"old data", &old, Be({3, 0x61626364}, 'T'), 5});
    cmds.push_back({"old re data", &old, Be({3, 2}, 'U'), 9});
    cmds.push_back({"old over", &old, Be({4, 2, 0x61626364}, 'V'), 13});
    for (const Cmd& c : cmds) {
        SCOPED_TRACE(c.name);
        for (uint32_t n = 0; n <= c.bytes.size(); ++n) {
            // A copy of exactly n bytes: a read past them is a read past the buffer.
            std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
            if (n) std::memcpy(p.get(), c.bytes.data(), n);
            // A length of zero comes with a null pointer, so the decoders must check the length
            // before they touch the data.
            const uint8_t* in = n ? p.get() : nullptr;
            ShakeCmdInfo shake;
            uint32_t a = 0, d = 0, e = 0, f = 0, len = 0;
            uint8_t flag = 0;
            const uint8_t* pay = nullptr;
            bool ok = false;
            switch (c.bytes[0]) {
                case 'R': ok = c.codec->DecodeShake(in, n, shake); break;
                case 'P': ok = c.codec->DecodeSizeConfirm(in, n, a, d); break;
                case 'S': ok = c.codec->DecodeReShake(in, n, a, d, e, flag); break;
                case 'T':
                    // The block number comes out before the index, the reverse of the packet's
                    // order.
                    ok = c.codec->DecodeData(in, n, a, d, pay, len);
                    if (ok) {
                        // For data, shortest is also the header length. In the current form 11
                        // bytes give a payload of 2 that starts at in + 9; with 9 bytes the
                        // payload pointer must be null.
                        EXPECT_EQ(len, n - c.shortest);
                        EXPECT_EQ(pay, len ? in + c.shortest : nullptr);
                    }
                    break;
                case 'U': ok = c.codec->DecodeReData(in, n, a, d, e, f); break;
                case 'V': ok = c.codec->DecodeOver(in, n, a, d, e, pay, len); break;
                case 'W': ok = c.codec->DecodeReOver(in, n, a); break;
                default: FAIL();
            }
            // An over decodes only with all of its tail; the others from their fixed part on.
            const bool want = c.bytes[0] == 'V' ? n == c.bytes.size() : n >= c.shortest;
            EXPECT_EQ(ok, want) << n;
        }
    }
}

TEST(FileCodec, ShakeRoundTripsAndNameLimits) {
    CFileCodec cur;
    CByteBuffer b;
    ShakeCmdInfo in = Shake(u"face.gif"), out;
    ASSERT_TRUE(cur.EncodeShake(in, b));
    // The name field is 512 bytes, 256 units of two bytes, and starts at offset 18 = 1 + 4 + 1 + 4
    // + 4 + 4. The last four bytes are the high half of the size.
    ASSERT_EQ(b.GetLength(), 1u + 4 + 1 + 4 + 4 + 4 + 512 + 32 + 4);
    ASSERT_TRUE(cur.DecodeShake(b.GetData(), b.GetLength(), out));
    EXPECT_EQ(out.dwFileIndex, 7u);
    EXPECT_EQ(out.cSeq, 2);
    EXPECT_EQ(out.FileSize(), (1ull << 32) + 2500);
    EXPECT_EQ(out.dwBlockCount, 2u);
    EXPECT_EQ(std::u16string(out.szFileName), u"face.gif");
    EXPECT_EQ(0, memcmp(out.digest, in.digest, 16));
    // Without the high half of the size it still decodes.
    ASSERT_TRUE(cur.DecodeShake(b.GetData(), b.GetLength() - 4, out));
    // out still held 1 here from the decode before, so the decoder has to clear the field when the
    // bytes are absent.
    EXPECT_EQ(out.dwFileSizeHigh, 0u);
    EXPECT_FALSE(cur.DecodeShake(b.GetData(), b.GetLength() - 5, out));
    // 255 units survive, a 256th is cut; the decoder terminates whatever came.
    const std::u16string n255(255, u'a');
    ASSERT_TRUE(cur.EncodeShake(Shake(n255), b));
    ASSERT_TRUE(cur.DecodeShake(b.GetData(), b.GetLength(), out));
    EXPECT_EQ(std::u16string(out.szFileName), n255);
    Bytes raw = Of(b);
    // Bytes 510 and 511 of the name field are its 256th unit, the one that ended the string.
    // Overwriting it leaves the field without a terminator.
    raw[18 + 510] = 'z';
    raw[18 + 511] = 0;
    ASSERT_TRUE(cur.DecodeShake(raw.data(), uint32_t(raw.size()), out));
    EXPECT_EQ(out.NameLen(), 255u);

    CFileOldVerCodec old;
    ASSERT_TRUE(old.EncodeShake(Shake(u"\u4e2d\u6587.jpg"), b));
    // b held a longer packet of 566 bytes before. The length of 301 shows that encoding replaces
    // the contents instead of appending.
    EXPECT_EQ(b.GetLength(), 1u + 4 + 4 + 256 + 32 + 4);
    ASSERT_TRUE(old.DecodeShake(b.GetData(), b.GetLength(), out));
    EXPECT_EQ(std::u16string(out.szFileName), u"\u4e2d\u6587.jpg");
    // The old form does not carry the index, the sequence or the high size half. out held 7, 2 and
    // 1 from the decode above, so these zeros are written by the decoder.
    EXPECT_EQ(out.dwFileIndex, 0u);
    EXPECT_EQ(out.cSeq, 0);
    EXPECT_EQ(out.dwFileSizeHigh, 0u);
    EXPECT_EQ(out.dwBlockSize, 1000u);
    // 128 double-byte characters are 256 bytes: refused.
    testsupport::LogCapture log;
    // The name field has 256 bytes and needs room for a terminator. 127 such characters take 254
    // bytes and fit, as the encode below shows.
    EXPECT_FALSE(old.EncodeShake(Shake(std::u16string(128, u'\u4e2d')), b));
    EXPECT_TRUE(log.Contains("FileCodec", "faile Name Len too Long"));
    ASSERT_TRUE(old.EncodeShake(Shake(std::u16string(127, u'\u4e2d')), b));
    EXPECT_TRUE(old.DecodeShake(b.GetData(), b.GetLength(), out));
    // 128 single-byte characters decode to 128 units: refused by the decoder.
    Bytes o = Of(b);
    // The name starts at offset 9 = 1 + 4 + 4. The field is cleared first, so the 128 characters
    // are well terminated and the refusal comes from their number, not from a missing end.
    std::fill(o.begin() + 9, o.begin() + 9 + 256, 0);
    std::fill(o.begin() + 9, o.begin() + 9 + 128, 'x');
    EXPECT_FALSE(old.DecodeShake(o.data(), uint32_t(o.size()), out));
    EXPECT_TRUE(log.Contains("FileCodec", "DecodeShake filename too long, failed"));
    // Cuts the name to 127 units, the longest the old decoder takes.
    o[9 + 127] = 0;
    EXPECT_TRUE(old.DecodeShake(o.data(), uint32_t(o.size()), out));
}

TEST(FileCodec, HeadsBlocksAndTheirBounds) {
    CFileCodec cur;
    CFileOldVerCodec old;
    struct Head {
        uint8_t cmd;
        bool curOk, oldOk;
    };
    // Each accepted range is tested at both ends and one step outside: 80 ('P') to 89 for the old
    // form, 80 to 102 for the current one.
    const Head heads[] = {{79, false, false}, {80, true, true},   {89, true, true},
                          {90, true, false},  {102, true, false}, {103, false, false}};
    for (const Head& h : heads) {
        SCOPED_TRACE(int(h.cmd));
        const Bytes b = Be({42}, h.cmd);
        uint8_t cmd = 0;
        // Starts at a value neither form should return, so both the 42 of the current form and the
        // 0 of the old one prove that the index was written.
        uint32_t index = 1;
        EXPECT_EQ(cur.DecodeHead(b.data(), uint32_t(b.size()), cmd, index), h.curOk);
        if (h.curOk) {
            EXPECT_EQ(index, 42u);
        }
        index = 1;
        EXPECT_EQ(old.DecodeHead(b.data(), uint32_t(b.size()), cmd, index), h.oldOk);
        if (h.oldOk) {
            EXPECT_EQ(index, 0u);
        }
    }
    uint8_t cmd;
    uint32_t index;
    // The command byte is valid, but only two of the four index bytes follow.
    const uint8_t shortHead[] = {'T', 0, 0};
    EXPECT_FALSE(cur.DecodeHead(shortHead, 3, cmd, index));
    EXPECT_FALSE(cur.DecodeHead(nullptr, 0, cmd, index));

    struct Over {
        const char* name;
        int extra;  // payload bytes beyond the tail length
        bool curOk, oldOk;
    };
    // The current form wants the payload to match the tail length exactly. The old form accepts
    // surplus bytes and cuts them off: with "abcde" and a tail of 4 it returns "abcd". Both refuse
    // a payload that is too short.
    const Over overs[] = {{"exact", 0, true, true}, {"one more", 1, false, true}, {"one less", -1, false, false}};
    for (const Over& o : overs) {
        SCOPED_TRACE(o.name);
        Bytes c = Be({9, 4, 2}, 'V'), p = Be({4, 2}, 'V');
        for (int i = 0; i < 4 + o.extra; ++i) {
            c.push_back(uint8_t('a' + i));
            p.push_back(uint8_t('a' + i));
        }
        uint32_t count, tail, n;
        const uint8_t* pay;
        EXPECT_EQ(cur.DecodeOver(c.data(), uint32_t(c.size()), index, count, tail, pay, n), o.curOk);
        if (o.curOk) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pay), n), "abcd");
        }
        EXPECT_EQ(old.DecodeOver(p.data(), uint32_t(p.size()), index, count, tail, pay, n), o.oldOk);
        if (o.oldOk) {
            EXPECT_EQ(n, 4u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pay), n), "abcd");
            EXPECT_EQ(count, 2u);
        }
    }
    // An over of no tail carries no payload.
    const Bytes empty = Be({9, 0, 3}, 'V');
    uint32_t count, tail, n;
    const uint8_t* pay;
    ASSERT_TRUE(cur.DecodeOver(empty.data(), uint32_t(empty.size()), index, count, tail, pay, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count, 3u);
    // A data block points into the packet; a short header fails.
    Bytes d = Be({9, 5}, 'T');
    d.push_back('x');
    uint32_t block;
    ASSERT_TRUE(cur.DecodeData(d.data(), uint32_t(d.size()), block, index, pay, n));
    EXPECT_EQ(pay, d.data() + 9);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(block, 5u);
    // Eight bytes are one short of the nine-byte header.
    EXPECT_FALSE(cur.DecodeData(d.data(), 8, block, index, pay, n));
    uint32_t size, start, mark;
    uint8_t flag;
    const Bytes reshake = Be({9}, 'S');
    EXPECT_FALSE(cur.DecodeReShake(reshake.data(), uint32_t(reshake.size()), index, size, start, flag));
    const Bytes redata = Be({9, 1000, 3}, 'U');
    EXPECT_FALSE(cur.DecodeReData(redata.data(), uint32_t(redata.size()), index, size, block, mark));
    // The same bytes mean different things in the two forms. The first word, the index 9 to the
    // current form, is the block number here, and the second, 1000, is the mark.
    EXPECT_TRUE(old.DecodeReData(redata.data(), 9, index, size, block, mark));
    EXPECT_EQ(block, 9u);
    EXPECT_EQ(mark, 1000u);
}

TEST(FileCodec, SendFormsAndIndexCounter) {
    FileCmdSendForm f;
    // The flag picks between two sets of send forms. With true the shake goes out reliably with
    // resends; with false a reply is sent as three copies under another packet type.
    ASSERT_TRUE(GetFileCmdSendForm(PT_SHAKE, true, f));
    EXPECT_EQ(f.wPacketType, 43);
    EXPECT_TRUE(f.bReliable);
    EXPECT_EQ(f.cResends, 8);
    ASSERT_TRUE(GetFileCmdSendForm(PT_OVER, true, f));
    EXPECT_EQ(f.cResends, 20);
    ASSERT_TRUE(GetFileCmdSendForm(PT_DATA, true, f));
    EXPECT_EQ(f.wPacketType, 45);
    EXPECT_FALSE(f.bReliable);
    ASSERT_TRUE(GetFileCmdSendForm(PT_RE_SHAKE, false, f));
    EXPECT_EQ(f.wPacketType, 17);
    EXPECT_EQ(f.cCopies, 3);
    // Not every command has a form on both sides, so callers have to check the result before using
    // f.
    EXPECT_FALSE(GetFileCmdSendForm(PT_RE_DATA, false, f));
    EXPECT_FALSE(GetFileCmdSendForm(PT_SIZE_CONFIRM, true, f));
    // The declarators run in order, so a is drawn first. The step of one holds only while nothing
    // else draws an index in between.
    const uint32_t a = NextFileIndex(), b = NextFileIndex();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    std::unique_ptr<CFileCodec> c(NewFileCodec(199));
    // The caller owns the returned codec. Versions below 200 get the old form: 199 is the last of
    // them.
    EXPECT_NE(dynamic_cast<CFileOldVerCodec*>(c.get()), nullptr);
    c.reset(NewFileCodec(200));
    // The old codec derives from the current one, so a cast to the base would succeed for both.
    // Only the failed cast to the derived type tells them apart.
    EXPECT_EQ(dynamic_cast<CFileOldVerCodec*>(c.get()), nullptr);
}

}  // namespace
