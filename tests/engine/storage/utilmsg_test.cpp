/*
 * Checks that chat message packets survive conversion to a structured byte form, an older
 * escape-based form, database rows and a log line, and that damaged input is refused or skipped as
 * expected. The fixture points the global path at a temporary folder, then its Add helpers fill a
 * packet. Encode and Decode drive the structured form, while Legacy builds an old body by hand for
 * DecodeLegacy. Results are mostly compared through Summary, which flattens a packet's elements
 * into one string, or as hex where exact bytes matter. Packets travel in PacketPtr, so a failed
 * assertion still releases them.
 */
#include "engine/storage/utilmsg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/guid.h"
#include "engine/base/hmp.h"
#include "engine/base/textconv.h"
#include "engine/core/identity.h"
#include "tests/support/testsupport.h"

namespace {

using ZRMSG::tagMsgPacket;

// A packet is given up with UnlockRelease, not delete, so PacketPtr needs this deleter in place of
// the default one.
struct PacketRelease {
    void operator()(tagMsgPacket* p) const {
        if (p) p->UnlockRelease();
    }
};
using PacketPtr = std::unique_ptr<tagMsgPacket, PacketRelease>;

// The length comes from the buffer and not from a terminator, so zero bytes inside a body are
// kept.
std::string Bytes(const CByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength()); }

// A null pStr reads as an empty string. The temporary tag_st_str lives until the returned
// std::string has been built from its pointer.
std::string U8(const tag_st_stru16& s) { return s.pStr ? tag_st_str(s).c_str() : ""; }

// Two upper-case digits per byte. The unsigned loop variable matters: a signed char such as C4
// would be widened to a negative int and print as FFFFFFC4.
std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// High byte first, so 0x0102 gives 01 02. Values above 65535 lose their upper bits.
std::string Be16(size_t v) { return {char(v >> 8), char(v)}; }
// One tag byte, a two-byte big-endian length that counts the content alone, then the content.
// Records nest: Tlv(1, Tlv(1, "ab")) is 01 00 05 01 00 02 61 62, where 5 covers the inner tag, the
// inner length and two letters.
std::string Tlv(uint8_t tag, const std::string& content) { return std::string(1, char(tag)) + Be16(content.size()) + content; }
// "%3u" as the legacy escapes write their lengths.
std::string Pad3(size_t v) {
    // Pads on the left with spaces, so 13 becomes " 13". The width is a minimum: 1000 would take
    // four characters and break the fixed layout.
    char b[8];
    std::snprintf(b, sizeof b, "%3zu", v);
    return b;
}
std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A structured header with no font name.
std::string BareHeader() { return std::string("MSG\0", 4) + std::string(16, '\0') + std::string("\x0A\x00\x86\x02", 4) + Be16(0) + Be16(0); }

// The 16 bytes first, first+1, ... and their names.
struct Guid {
    // Guid(0x40) holds bytes 40 to 4F. The same value is kept in the spellings the formats use:
    // raw bytes, base-48 file name, 32 hex digits and dashed text.
    explicit Guid(uint8_t first) {
        for (int i = 0; i < 16; ++i) bytes.push_back(char(first + i));
        tag_st_buf b;
        SetStBuf(b, bytes.data(), 16);
        tag_st_str t;
        GuidToBase48(b, t);
        b48 = t.c_str();
        hex = Hex(bytes);
        // The groups are cut at 8, 4, 4, 4 and 12 digits in plain byte order, with no swapping in
        // the first three: Guid(0) gives 00010203-0405-0607-0809-0A0B0C0D0E0F.
        text = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
               hex.substr(20);
    }
    std::string bytes, b48, hex, text;
};

// Element summaries that the tables compare: kind, file name, values.
std::string FileOf(const tag_st_stru16& path) {
    // Gives what follows the last slash, or the whole text when there is none, as with a path that
    // is a bare file name.
    std::string p = U8(path);
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Elements are joined with "|" in packet order, so one comparison checks kinds, order and values
// together. A packet without elements gives an empty string, and a kind not handled here appears
// as "?" and its number. The pointer must not be null.
std::string Summary(const tagMsgPacket* p) {
    std::string out;
    for (const tag_msg_elem* e : p->arElems) {
        if (!out.empty()) out += "|";
        char b[64];
        switch (e->dwKind) {
            case MSG_ELEM_TEXT: out += "T:" + U8(static_cast<const tag_msg_elem_text*>(e)->strText); break;
            case MSG_ELEM_SYSFACE: out += "F:" + std::to_string(static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId); break;
            case MSG_ELEM_BASEPIC: out += "B:" + FileOf(static_cast<const tag_msg_elem_basepic*>(e)->strPath); break;
            case MSG_ELEM_PIC: {
                const auto* pic = static_cast<const tag_msg_elem_pic*>(e);
                out += "P" + std::to_string(pic->dwPicType) + ":" + FileOf(pic->strPath);
                break;
            }
            case MSG_ELEM_OFFLINEPIC: {
                const auto* op = static_cast<const tag_msg_elem_offlinepic*>(e);
                out += "O:" + FileOf(op->strPath) + ":" + std::to_string(op->dwValue) + ":" +
                       std::string(reinterpret_cast<const char*>(op->bufServerPath.pData), op->bufServerPath.dwLen);
                break;
            }
            // Here dwPicType holds a character such as 'C' and is printed as one, unlike the
            // number printed for MSG_ELEM_PIC. The longest result is 36 characters, which fits b.
            case MSG_ELEM_GROUPPIC: {
                const auto* gp = static_cast<const tag_msg_elem_grouppic*>(e);
                std::snprintf(b, sizeof b, ":%c:%u,%u,%u:", char(gp->dwPicType), gp->dwValue, gp->dwValue2, gp->dwValue3);
                out += "G:" + FileOf(gp->strPath) + b +
                       std::string(reinterpret_cast<const char*>(gp->bufKey.pData), gp->bufKey.dwLen) + ":" +
                       std::to_string(gp->dwUploaded);
                break;
            }
            default: out += "?" + std::to_string(e->dwKind);
        }
    }
    return out;
}

class UtilMsgTest : public ::testing::Test {
public:
    // The path is process-wide state, so it is set again for each test. It must be in place before
    // a decoder builds a picture path, because the expected paths start from the same dir_.
    void SetUp() override { SetGlobalPathStr(dir_.path().c_str()); }

    // The closing slash is part of the rule: without it, a sibling folder whose name merely starts
    // with "pic" would pass the prefix check in ExpectPathsInFolder.
    std::string PicFolder() const { return dir_.path() + "/image/pic/"; }
    tag_st_stru16 PicPath(const std::string& name) const { return tag_st_stru16((PicFolder() + name).c_str(), -1); }

    // Every picture path lies directly in the picture folder.
    void ExpectPathsInFolder(const tagMsgPacket* p) {
        for (const tag_msg_elem* e : p->arElems) {
            // The cast below relies on the kinds from MSG_ELEM_BASEPIC to MSG_ELEM_TALK all being
            // picture elements based on tag_msg_elem_basepic. A new kind numbered inside that
            // range must keep to this.
            if (e->dwKind < MSG_ELEM_BASEPIC || e->dwKind > MSG_ELEM_TALK) continue;
            std::string path = U8(static_cast<const tag_msg_elem_basepic*>(e)->strPath);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It asserts because the substr below would throw for a path shorter than the
            // folder.
            ASSERT_EQ(path.rfind(PicFolder(), 0), 0u) << path;
            std::string name = path.substr(PicFolder().size());
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find('/'), std::string::npos) << path;
            EXPECT_EQ(name.find(".."), std::string::npos) << path;
        }
    }

    // Time, message number and colour have bytes that differ from each other, so a swapped field
    // or a wrong byte order shows in a hex comparison. Size, effects, charset, pitch and font name
    // stay as CreateInstance left them; the exact header test pins those defaults.
    PacketPtr NewPacket() {
        PacketPtr p(tagMsgPacket::CreateInstance());
        p->font.dwCodePage = 0;
        p->font.dwTime = 0x01020304;
        p->font.dwMsgNo = 0x0A0B0C0D;
        p->font.dwColor = 0x00112233;
        return p;
    }
    // The element enters the packet by pointer, and this helper neither keeps nor deletes it
    // afterwards. The same holds for the other Add helpers.
    static void AddText(tagMsgPacket* p, const char* utf8) {
        auto* t = new tag_msg_elem_text();
        t->strText = utf8;
        p->AddElem(t);
    }
    static void AddFace(tagMsgPacket* p, uint32_t face) {
        auto* f = new tag_msg_elem_sysface();
        f->dwFaceId = face;
        p->AddElem(f);
    }
    // The type decides how the name travels: a type-2 picture carries its own name, while type 1
    // relies on the GUID head at the front of the message.
    void AddPic(tagMsgPacket* p, const std::string& name, uint32_t type) {
        auto* pic = new tag_msg_elem_pic();
        pic->strPath = PicPath(name);
        pic->dwPicType = type;
        p->AddElem(pic);
    }
    // An empty server leaves bufServerPath untouched, which Summary shows as nothing after the
    // last colon.
    void AddOffline(tagMsgPacket* p, const std::string& name, uint32_t size, const std::string& server) {
        auto* op = new tag_msg_elem_offlinepic();
        op->strPath = PicPath(name);
        op->dwValue = size;
        if (!server.empty()) SetStBuf(op->bufServerPath, server.data(), uint32_t(server.size()));
        p->AddElem(op);
    }
    // The fixed values appear in expected summaries in decimal: 0x1234 is 4660 and 0xDEADBEEF is
    // 3735928559, whose top bit would expose signed handling. The picture's type character is not
    // set here; Encode does that.
    void AddGroupPic(tagMsgPacket* p, const std::string& name, const std::string& key) {
        auto* gp = new tag_msg_elem_grouppic();
        gp->strPath = PicPath(name);
        gp->dwValue = 7;
        gp->dwValue2 = 0x1234;
        gp->dwValue3 = 0xDEADBEEF;
        if (!key.empty()) SetStBuf(gp->bufKey, key.data(), uint32_t(key.size()));
        p->AddElem(gp);
    }

    // Encoding can write to the packet, since it sets the type characters of group pictures, so
    // the packet is not const. A failed conversion is recorded but does not stop the test.
    static std::string Encode(tagMsgPacket* p) {
        CByteBuffer out;
        EXPECT_TRUE(UtilMsg::TransferMsgPacketToMsg(p, out));
        return Bytes(out);
    }
    static PacketPtr Decode(const std::string& body, bool group, bool expectOk = true) {
        tagMsgPacket* out = nullptr;
        bool ok = UtilMsg::TransferMsgToMsgPacket(body.data(), uint32_t(body.size()), out, group);
        EXPECT_EQ(ok, expectOk);
        // A refused body gives a null pointer, so a caller expecting failure must not hand the
        // result to Summary.
        return PacketPtr(ok ? out : nullptr);
    }
    // Works like Decode for the escape-based form, and prints the body in hex when the outcome is
    // not the expected one.
    static PacketPtr DecodeLegacy(const std::string& body, bool group, bool expectOk = true) {
        tagMsgPacket* out = nullptr;
        bool ok = UtilMsg::TransferGBKMsgToMsgPacket(body.data(), uint32_t(body.size()), out, group);
        EXPECT_EQ(ok, expectOk) << Hex(body);
        return PacketPtr(ok ? out : nullptr);
    }

    // A legacy message of the packet, as an older client sends it: the GUID
    // head of the first type-1 picture, the text runs and escapes, the font.
    std::string Legacy(const tagMsgPacket* p) {
        std::string body;
        // The writers look a picture up in these lists to choose between a full escape and a
        // repeat. A name is therefore added only after its own escape is written; otherwise the
        // first use would already look like a repeat. Type-1 and type-2 pictures share the list
        // pics.
        UtilMsg::UsedNames pics, groups, offline;
        for (const tag_msg_elem* e : p->arElems) {
            if (e->dwKind == MSG_ELEM_PIC && static_cast<const tag_msg_elem_pic*>(e)->dwPicType == 1) {
                std::string guid;
                EXPECT_TRUE(UtilMsg::Base48NameToGuidText(UtilMsg::PicFileName(static_cast<const tag_msg_elem_pic*>(e)->strPath), true, guid));
                // The head has to come before any text, because the escape of a type-1 picture
                // contains no name. Only the first such picture supplies it, hence the break.
                body = guid + "\x13L";
                break;
            }
        }
        for (const tag_msg_elem* e : p->arElems) {
            std::string esc;
            switch (e->dwKind) {
                case MSG_ELEM_TEXT: {
                    tag_st_str gbk;
                    const auto& t = static_cast<const tag_msg_elem_text*>(e)->strText;
                    EXPECT_TRUE(StringUTF162GBK(t.pStr, int(t.dwLen), gbk));
                    body.append(gbk.c_str(), gbk.dwLen);
                    break;
                }
                case MSG_ELEM_SYSFACE:
                    body += "\x14";
                    // The letter is the table code plus 65: face 15 has code 50 and is written as
                    // 115, the letter 's'. The table is indexed without a check, so packets given
                    // to Legacy need face numbers below kFaceCount.
                    body += char(UtilMsg::kOldFaceCodes[static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId] + 65);
                    break;
                case MSG_ELEM_PIC: {
                    const auto* pic = static_cast<const tag_msg_elem_pic*>(e);
                    EXPECT_TRUE(pic->dwPicType == 2 ? UtilMsg::CodeOldBuddyMsgFace(*pic, pics, esc)
                                                    : UtilMsg::CodeOldBuddyMsgPic(*pic, pics, esc));
                    pics.push_back(FileOf(pic->strPath));
                    body += esc;
                    break;
                }
                case MSG_ELEM_GROUPPIC: {
                    const auto* gp = static_cast<const tag_msg_elem_grouppic*>(e);
                    EXPECT_TRUE(UtilMsg::CodeOldGroupPicMsg(*gp, groups, esc));
                    groups.push_back(FileOf(gp->strPath));
                    body += esc;
                    break;
                }
                case MSG_ELEM_OFFLINEPIC: {
                    const auto* op = static_cast<const tag_msg_elem_offlinepic*>(e);
                    EXPECT_TRUE(UtilMsg::CodeOldOfflinePicMsg(*op, offline, esc));
                    offline.push_back(FileOf(op->strPath));
                    body += esc;
                    break;
                }
                default: break;
            }
        }
        // This zero byte ends the message text and opens the font trailer. Seven fixed bytes
        // follow, then the font name, which has no length of its own and runs to the end of the
        // body.
        body += std::string(1, '\0');
        // Effects take the top three bits and size the low five, so size 11 with effects 5 gives
        // 0xAB. A size above 31 would be cut off here.
        body += char((p->font.cEffects << 5) | (p->font.cSize & 0x1F));
        // Lowest byte first, the opposite of the structured header: 0x00112233 is written as 33 22
        // 11 00.
        for (int i = 0; i < 4; ++i) body += char(p->font.dwColor >> (8 * i));
        body += char(p->font.cCharset);
        body += char(p->font.cPitch);
        tag_st_str name;
        StringUTF162GBK(p->font.strName.pStr, int(p->font.strName.dwLen), name);
        body.append(name.c_str(), name.dwLen);
        return body;
    }

    testsupport::TempDir dir_;
    // The two GUIDs share no byte, 00 to 0F against 40 to 4F, so mixing up two pictures cannot go
    // unnoticed.
    Guid g1_{0x00};
    Guid g2_{0x40};
};

// ---- structured form ----

TEST_F(UtilMsgTest, StructuredHeaderAndTextRecordAreExact) {
    PacketPtr p = NewPacket();
    AddText(p.get(), "ab");
    // Numbers are big-endian here. The font name is stored as UTF-8 behind its length, six bytes
    // for two characters, which makes this header 34 bytes long.
    const std::string header = std::string("MSG\0", 4) + Be32(0) + Be32(0x01020304) + Be32(0x0A0B0C0D) +
                               Be32(0x00112233) + std::string("\x0A\x00\x86\x02", 4) + Be16(6) + "\xE5\xAE\x8B\xE4\xBD\x93" + Be16(0);
    // The explicit length 8 keeps the zero bytes. The literal is split before "ab" because a hex
    // escape swallows all hex digits after it, and "\x02ab" would be read as one character.
    EXPECT_EQ(Hex(Encode(p.get())), Hex(header + std::string("\x01\x00\x05\x01\x00\x02" "ab", 8)));
}

TEST_F(UtilMsgTest, FaceRecordCarriesTheLegacyCode) {
    PacketPtr p = NewPacket();
    AddFace(p.get(), 15);
    std::string body = Encode(p.get());
    // Item 1 holds the face number, 0F. Item FF holds the legacy escape 14 73 for older readers.
    // The record length 9 is 4 bytes for the first item plus 5 for the second.
    EXPECT_EQ(Hex(body.substr(body.size() - 12)), "020009010001" "0FFF00021473");
}

TEST_F(UtilMsgTest, FaceTableIsAPermutationAndBothFormsAgree) {
    // If there are as many distinct codes as faces and the largest is one below that count, the
    // codes must be 0 to kFaceCount - 1, once each. That makes the mapping reversible.
    std::set<uint8_t> codes(std::begin(UtilMsg::kOldFaceCodes), std::end(UtilMsg::kOldFaceCodes));
    EXPECT_EQ(codes.size(), size_t(UtilMsg::kFaceCount));
    EXPECT_EQ(*codes.rbegin(), UtilMsg::kFaceCount - 1);
    for (uint32_t f = 0; f < UtilMsg::kFaceCount; ++f) {
        PacketPtr p = NewPacket();
        AddFace(p.get(), f);
        std::string body = Encode(p.get());
        ASSERT_EQ(uint8_t(body[body.size() - 2]), 0x14);
        // The legacy escape inside the record reads back as the same face, and so does the record.
        PacketPtr legacy = DecodeLegacy(body.substr(body.size() - 2), false);
        EXPECT_EQ(Summary(legacy.get()), "F:" + std::to_string(f));
        EXPECT_EQ(Summary(Decode(body, false).get()), "F:" + std::to_string(f));
    }
}

TEST_F(UtilMsgTest, FaceNumbersOutsideTheTableAreNeverWrittenOrRead) {
    PacketPtr p = NewPacket();
    // 135 is the first number past the table. Both faces vanish during encoding, while the text
    // after them is still written.
    AddFace(p.get(), 135);
    AddFace(p.get(), 300);
    AddText(p.get(), "x");
    EXPECT_EQ(Summary(Decode(Encode(p.get()), false).get()), "T:x");

    // A code outside the table costs just its two-byte escape and leaves the message valid, but an
    // escape byte with no code after it refuses the whole message. Codes start at 65, so 0x20 lies
    // below the table and 65 + 134 is the last valid one.
    struct Case {
        const char* name;
        std::string legacy;
        bool ok;
        std::string summary;
    } cases[] = {
        {"escape at the end", "hi\x14", false, ""},
        {"code below the table", "hi\x14\x20", true, "T:hi"},
        {"code above the table", std::string("hi\x14") + char(65 + 135), true, "T:hi"},
        {"last code of the table", std::string("hi\x14") + char(65 + 134), true, "T:hi|F:134"},
        {"text then face 0", "hi\x14" "A", true, "T:hi|F:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr d = DecodeLegacy(c.legacy, false, c.ok);
        if (c.ok) { EXPECT_EQ(Summary(d.get()), c.summary); }
    }
    // In the structured form a number past the table also drops the face alone: the body still
    // decodes, to a packet without elements.
    for (uint8_t v : {uint8_t(135), uint8_t(200), uint8_t(255)}) {
        std::string body = BareHeader() + Tlv(2, Tlv(1, std::string(1, char(v))));
        EXPECT_EQ(Summary(Decode(body, false).get()), "") << int(v);
    }
}

TEST_F(UtilMsgTest, StructuredRoundTripsKeepEveryWrittenElement) {
    PacketPtr p = NewPacket();
    AddText(p.get(), "hello \xE4\xBD\xA0\xE5\xA5\xBD");
    AddFace(p.get(), 3);
    AddPic(p.get(), g1_.b48 + ".jpg", 2);
    AddOffline(p.get(), g2_.b48 + ".gif", 4096, "/srv/path/1");
    // Each picture is added a second time because repeats take a different escape, yet must come
    // back as full elements with the same name, size and server path.
    AddPic(p.get(), g1_.b48 + ".jpg", 2);
    AddOffline(p.get(), g2_.b48 + ".gif", 4096, "/srv/path/1");
    p->font.cSize = 12;
    p->font.cEffects = 3;
    p->font.dwCodePage = 936;
    p->font.strName = "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91";

    const std::string body = Encode(p.get());
    PacketPtr back = Decode(body, false);
    ExpectPathsInFolder(back.get());
    const std::string pic = "P2:" + g1_.b48 + ".jpg";
    const std::string off = "O:" + g2_.b48 + ".gif:4096:/srv/path/1";
    EXPECT_EQ(Summary(back.get()), "T:hello \xE4\xBD\xA0\xE5\xA5\xBD|F:3|" + pic + "|" + off + "|" + pic + "|" + off);
    EXPECT_EQ(back->GetMsgId(), p->GetMsgId());
    EXPECT_EQ(back->font.cSize, 12);
    EXPECT_EQ(back->font.cEffects, 3);
    EXPECT_EQ(back->font.dwCodePage, 936u);
    EXPECT_EQ(back->font.dwColor, 0x00112233u);
    // The font name is UTF-8 on the wire and reads back as the same name.
    EXPECT_NE(body.find("\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91"), std::string::npos);
    EXPECT_EQ(U8(back->font.strName), U8(p->font.strName));
    // Encoding the decoded packet again must give the same bytes, which also covers header fields
    // that Summary leaves out.
    EXPECT_EQ(Hex(Encode(back.get())), Hex(body));
}

TEST_F(UtilMsgTest, GroupPicturesRoundTripWithTheirValues) {
    PacketPtr p = NewPacket();
    AddGroupPic(p.get(), g1_.b48 + ".jpg", "KEYKEYKEYKEYKEY1");
    AddGroupPic(p.get(), g2_.b48 + ".gif", "");
    const std::string body = Encode(p.get());
    PacketPtr back = Decode(body, true);
    ExpectPathsInFolder(back.get());
    EXPECT_EQ(back->dwKind, 1u);
    // The empty key of the second picture stays empty in this form, shown by the two colons
    // together. The legacy form cannot express that.
    EXPECT_EQ(Summary(back.get()), "G:" + g1_.b48 + ".jpg:C:7,4660,3735928559:KEYKEYKEYKEYKEY1:1|G:" + g2_.b48 +
                                       ".gif:D:7,4660,3735928559::1");
    EXPECT_EQ(Hex(Encode(back.get())), Hex(body));
}

TEST_F(UtilMsgTest, TypeOnePictureWritesTheLegacyHeadFirst) {
    PacketPtr p = NewPacket();
    AddText(p.get(), "a");
    AddPic(p.get(), g1_.b48 + ".gif", 1);
    const std::string body = Encode(p.get());
    // The head is a record of its own, tag 5, and comes before the text record even though the
    // text was added first. The picture record holds only item 255 with the old escape and no item
    // 2 with a name, so decoding yields just the text.
    const std::string head = Tlv(5, Tlv(255, "{" + g1_.text + "}\x13L"));
    const std::string recs = Tlv(1, Tlv(1, "a")) + Tlv(3, Tlv(255, "\x15" "2CA999999"));
    EXPECT_EQ(Hex(body.substr(body.size() - head.size() - recs.size())), Hex(head + recs));
    // New readers have no name for it; the legacy head and escape serve old ones.
    EXPECT_EQ(Summary(Decode(body, false).get()), "T:a");
}

TEST_F(UtilMsgTest, RepeatedOfflinePictureUsesTheShortEscape) {
    PacketPtr p = NewPacket();
    AddOffline(p.get(), g2_.b48 + ".jpg", 10, "");
    AddOffline(p.get(), g2_.b48 + ".jpg", 10, "");
    const std::string body = Encode(p.get());
    // The 13 counts the whole escape: 5 bytes up to and including the number, 7 bytes of "10  22A"
    // and the closing "A". Inside, "  2" is the length of "2A", where 2 marks a repeat and A is
    // the first offline picture.
    const std::string repeat = std::string("\x16  13" "10  22A" "A");
    EXPECT_EQ(body.substr(body.size() - repeat.size()), repeat);
    // The first use needs 61 bytes: 5 in front, 5 for "10 50", 50 for the inner part and the
    // closing "A". The letter 'e' is 65 + 36, the length of 32 hex digits plus ".jpg".
    const std::string first = "\x16  61" "10 50" "1CA" "        10" "e" + g2_.hex + ".jpg" "A";
    EXPECT_NE(body.find(first), std::string::npos) << Hex(body);
}

TEST_F(UtilMsgTest, TextRecordsOfOneTo800BytesAreKept) {
    // The two extra records, one with no item and one with an empty text, must add no element, so
    // the count depends on the first record alone. A text of 801 bytes is dropped while the body
    // still decodes.
    struct Case {
        size_t len;
        bool kept;
    } cases[] = {{1, true}, {800, true}, {801, false}};
    for (const Case& c : cases) {
        std::string body = BareHeader() + Tlv(1, Tlv(1, std::string(c.len, 'x'))) + Tlv(1, "") + Tlv(1, Tlv(1, ""));
        PacketPtr d = Decode(body, false);
        EXPECT_EQ(d->arElems.size(), c.kept ? 1u : 0u) << c.len;
    }
}

TEST_F(UtilMsgTest, EveryTruncationOfAStructuredBodyIsRefusedOrAWholeRecordPrefix) {
    PacketPtr p = NewPacket();
    AddText(p.get(), "hello");
    AddFace(p.get(), 20);
    AddPic(p.get(), g1_.b48 + ".jpg", 2);
    AddOffline(p.get(), g2_.b48 + ".jpg", 99, "srv");
    const std::string body = Encode(p.get());
    const std::string full = Summary(Decode(body, false).get());
    // Offsets where a record ends: walk the records after the header.
    std::set<size_t> ends;
    // 24 is the offset of the font name length: 4 bytes of mark, 16 of numbers and 4 of font
    // settings. The name and two more bytes follow it.
    size_t pos = 4 + 16 + 4;
    pos += 2 + ((uint8_t(body[pos]) << 8) | uint8_t(body[pos + 1]));
    pos += 2;
    const size_t headerEnd = pos;
    ends.insert(pos);
    while (pos < body.size()) {
        // Three bytes of tag and length, then the content. The uint8_t casts keep a length byte of
        // 0x80 or more from turning negative.
        pos += 3 + ((uint8_t(body[pos + 1]) << 8) | uint8_t(body[pos + 2]));
        ends.insert(pos);
    }
    // The end of the header plus the ends of four records. A type-2 picture adds no head record.
    ASSERT_EQ(ends.size(), 5u);
    for (size_t cut = 0; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string part = body.substr(0, cut);
        tagMsgPacket* out = nullptr;
        bool ok = UtilMsg::TransferMsgToMsgPacket(part.data(), uint32_t(part.size()), out, false);
        // A cut is accepted exactly when it falls on a boundary. A cut right after the header
        // counts as valid and gives an empty packet, while a cut inside the header or a record is
        // refused.
        EXPECT_EQ(ok, ends.count(cut) == 1);
        if (ok) {
            // Whatever decodes must be a leading part of the full message, with no element altered
            // by the missing rest.
            EXPECT_EQ(full.rfind(Summary(out), 0), 0u);
            EXPECT_TRUE(cut > headerEnd || out->arElems.empty());
            out->UnlockRelease();
        }
    }
}

// ---- legacy form ----

TEST_F(UtilMsgTest, LegacyFixturesOfEveryEscape) {
    const std::string g1Pic = g1_.b48 + ".jpg";
    // Fixtures spell the name as braced GUID text or as 32 hex digits, yet the expected summaries
    // use base 48: the decoder turns both spellings into the same file name.
    const std::string guidName = "{" + g2_.text + "}.gif";
    // Lengths inside are letters counted from 'A': 'e' is 36 for the name and 'D' is 3 for "abc".
    // The size 1234 is padded to ten characters.
    const std::string offT = "1CB      1234e" + g2_.hex + ".jpgD" + "abc";
    const std::string offS = "10" + Pad3(offT.size()) + offT;
    // The 6 added covers the 5 bytes before offS and the closing "A", so the number is the length
    // of the whole escape: 59 + 6 = 65 here.
    const std::string offline = "\x16 " + Pad3(offS.size() + 6) + offS + "A";
    // 92 is also the length of the whole escape, from the 0x15 byte to the closing "A". The letter
    // 'k' is 65 + 42, the length of the braced name with its extension.
    const std::string group = std::string("\x15" "6 92kA1D       1       2       3KEYKEYKEYKEYKEY1") + guidName + "A";
    struct Case {
        const char* name;
        std::string body;
        bool group;
        std::string summary;
    } cases[] = {
        {"text and face", "hi\x14s", false, "T:hi|F:15"},
        {"type-1 picture from the GUID head", "{" + g1_.text + "}\x13L" "x\x15" "2AA999999", false, "T:x|P1:" + g1Pic},
        {"type-2 picture, repeated", "\x15" "32" + g1_.hex + ".jpgB " "\x15" "4A", false, "P2:" + g1Pic + "|P2:" + g1Pic},
        {"type-2 picture with a length byte", "\x15" "5" + std::string(1, char(27)) + g1Pic + "A", false, "P2:" + g1Pic},
        {"group picture, repeated", group + "\x15" "7A", true,
         "G:" + g2_.b48 + ".gif:D:1,2,3:KEYKEYKEYKEYKEY1:1|G:" + g2_.b48 + ".gif:D:1,2,3:KEYKEYKEYKEYKEY1:1"},
        {"offline picture, repeated", offline + "\x16  13" "10  22A" "A", false,
         "O:" + g2_.b48 + ".jpg:1234:abc|O:" + g2_.b48 + ".jpg:1234:abc"},
        {"repeat of nothing is skipped", "a\x15" "4C" "b", false, "T:a|T:b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr d = DecodeLegacy(c.body, c.group);
        // Summary reads through the pointer, so a refused body has to stop the test here.
        ASSERT_TRUE(d);
        EXPECT_EQ(Summary(d.get()), c.summary);
        ExpectPathsInFolder(d.get());
    }
}

TEST_F(UtilMsgTest, LegacyFontTrailerAndCodePageText) {
    // "ni hao" in code page 936, the trailer: size 9 with effects 1, colour, charset, pitch, SimSun.
    const std::string body = std::string("\xC4\xE3\xBA\xC3\0", 5) + char(1 << 5 | 9) + std::string("\x33\x22\x11\x00", 4) + "\x86\x31" +
                             "\xCB\xCE\xCC\xE5";
    PacketPtr d = DecodeLegacy(body, false);
    EXPECT_EQ(Summary(d.get()), "T:\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(d->font.cSize, 9);
    EXPECT_EQ(d->font.cEffects, 1);
    EXPECT_EQ(d->font.dwColor, 0x00112233u);
    EXPECT_EQ(d->font.cCharset, 0x86);
    EXPECT_EQ(d->font.cPitch, 0x31);
    EXPECT_EQ(U8(d->font.strName), "\xE5\xAE\x8B\xE4\xBD\x93");
}

TEST_F(UtilMsgTest, LegacyRoundTripsThroughTheEscapeWriters) {
    struct Case {
        const char* name;
        bool group;
        // These are plain function pointers, so the lambdas below cannot capture and get the
        // fixture as an argument. This is why its helpers and GUIDs have to be public.
        void (*fill)(UtilMsgTest*, tagMsgPacket*);
    } cases[] = {
        {"buddy", false,
         [](UtilMsgTest* t, tagMsgPacket* p) {
             AddText(p, "\xE4\xBD\xA0\xE5\xA5\xBD hi");
             t->AddPic(p, t->g1_.b48 + ".bmp", 1);
             AddFace(p, 95);
             t->AddPic(p, t->g2_.b48 + ".jpg", 2);
             t->AddPic(p, t->g2_.b48 + ".jpg", 2);
             t->AddOffline(p, t->g2_.b48 + ".gif", 77, "server/x");
             t->AddOffline(p, t->g1_.b48 + ".jpg", 5, "");
             t->AddOffline(p, t->g2_.b48 + ".gif", 77, "server/x");
             AddText(p, "end");
         }},
        {"group", true,
         [](UtilMsgTest* t, tagMsgPacket* p) {
             AddText(p, "g");
             t->AddGroupPic(p, t->g1_.b48 + ".jpg", "0123456789abcdef");
             AddFace(p, 0);
             t->AddGroupPic(p, t->g2_.b48 + ".png", "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr p = NewPacket();
        c.fill(this, p.get());
        if (c.group) Encode(p.get());  // sets the group pictures' type characters
        // Both values fit the shared trailer byte, five bits for the size and three for the
        // effects, so they must come back unchanged.
        p->font.cSize = 11;
        p->font.cEffects = 5;
        PacketPtr back = DecodeLegacy(Legacy(p.get()), c.group);
        ASSERT_TRUE(back);
        std::string expect = Summary(p.get());
        if (c.group) {
            // The escape has no place for an empty key: it carries the fixed text.
            size_t at = expect.rfind("::");
            // The last "::" belongs to the second picture, which has the empty key. Inserting one
            // place further puts the fixed text between the two colons.
            expect.insert(at + 1, UtilMsg::kOldGroupPicNoKey);
        }
        EXPECT_EQ(Summary(back.get()), expect);
        EXPECT_EQ(back->font.cSize, 11);
        EXPECT_EQ(back->font.cEffects, 5);
        EXPECT_EQ(U8(back->font.strName), U8(p->font.strName));
        // Writing the decoded packet once more must give the same old body, so the substituted key
        // text remains stable on later trips.
        EXPECT_EQ(Legacy(back.get()), Legacy(p.get()));
    }
}

TEST_F(UtilMsgTest, TruncatedLegacyEscapesAndTrailersAreRefused) {
    PacketPtr p = NewPacket();
    AddText(p.get(), "ab");
    AddPic(p.get(), g1_.b48 + ".jpg", 2);
    AddText(p.get(), "cd");
    AddOffline(p.get(), g2_.b48 + ".jpg", 1, "sp");
    AddFace(p.get(), 1);
    const std::string body = Legacy(p.get());
    const size_t pic = body.find('\x15'), off = body.find('\x16'), face = body.find('\x14'), end = body.find('\0');
    // The conditions below depend on this order. It also shows that the first zero byte found is
    // the one that opens the trailer.
    ASSERT_TRUE(pic < off && off < face && face < end);
    for (size_t cut = 0; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The picture escape is 41 bytes long. The offline escape runs right up to the face, and
        // the face escape is two bytes, so only the cut between them is bad. A cut just before an
        // escape is fine, because nothing of it remains.
        const bool inEscape = (cut > pic && cut < pic + 41) || (cut > off && cut < face) || cut == face + 1;
        // At exactly end the body has no trailer, and at end + 8 it has the zero byte and seven
        // fixed bytes with an empty font name. Both are accepted, as is an empty body.
        const bool inTrailer = cut > end && cut < end + 8;  // fewer than the 7 fixed bytes
        tagMsgPacket* out = nullptr;
        bool ok = UtilMsg::TransferGBKMsgToMsgPacket(body.data(), uint32_t(cut), out, false);
        EXPECT_EQ(ok, !inEscape && !inTrailer);
        // The packet is released whenever one was handed out, whatever the return value was.
        if (out) out->UnlockRelease();
    }
}

// ---- names from peers ----

TEST_F(UtilMsgTest, HostileNamesNeverLeaveThePictureFolder) {
    // The names cover parent steps, both kinds of slash, control characters, dots alone, and the
    // two-byte sequence C0 80, which is not valid UTF-8. The explicit length 7 keeps the part
    // after the embedded zero.
    const std::string names[] = {
        "../../../../../../etc/passwd", "..", "a/b.jpg", "a\\b.jpg", std::string("a\0b.jpg", 7), "x\x01y.jpg",
        "x\x7fy.jpg", "sub/../../x", "/abs.jpg", std::string(36, '.'), "a\xC0\x80" "b.jpg",
    };
    // Some escapes have a fixed name width, so short names are filled up with 'z'. The characters
    // under test stay at the front.
    auto pad = [](std::string s, size_t n) {
        s.resize(n, 'z');
        return s;
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(Hex(name));
        EXPECT_FALSE(UtilMsg::IsSafePicName(name.data(), uint32_t(name.size())));
        const std::string n36 = pad(name, 36);
        // Carriers: structured picture (buddy and group) and offline picture,
        // legacy pictures of type 2, the GUID prefix, group and offline escapes.
        const std::string offT = "1CA" + std::string(9, ' ') + "1" + std::string(1, char(65 + n36.size())) + n36;
        const std::string offS = "10" + Pad3(offT.size()) + offT;
        // This width must match the letter 'k' and the length 92 in the group carrier below;
        // otherwise the escape would fail for its layout and not for the name.
        const std::string gname = pad(name, 42);
        struct Carrier {
            std::string body;
            bool legacy, group;
        } carriers[] = {
            {BareHeader() + Tlv(3, Tlv(2, name)), false, false},
            {BareHeader() + Tlv(3, Tlv(2, name)), false, true},
            {BareHeader() + Tlv(6, Tlv(2, name) + Tlv(3, Be32(5))), false, false},
            {"\x15" "32" + n36 + "A", true, false},
            {"\x15" "5" + std::string(1, char(name.size())) + name + "A", true, false},
            {"{" + n36 + "}\x13L" "\x15" "2AA999999", true, false},
            {"\x15" "6 92kA1C       1       2       3KEYKEYKEYKEYKEY1" + gname + "A", true, true},
            {"\x16 " + Pad3(offS.size() + 6) + offS + "A", true, false},
        };
        for (const Carrier& c : carriers) {
            SCOPED_TRACE(Hex(c.body));
            PacketPtr d = c.legacy ? DecodeLegacy(c.body, c.group) : Decode(c.body, c.group);
            ASSERT_TRUE(d);
            // The picture is dropped but the message is not refused, so text around a bad name
            // would still be delivered.
            EXPECT_EQ(Summary(d.get()), "");
        }
    }
    // A plain name that is not in GUID form stays as it is, inside the folder.
    tag_st_stru16 path;
    ASSERT_TRUE(UtilMsg::MakePicPath("face.gif", 8, path));
    EXPECT_EQ(U8(path), PicFolder() + "face.gif");
}

// ---- log text ----

TEST_F(UtilMsgTest, LogLineShowsOnlyTheStartOfEachText) {
    // The number in brackets is the full length. The four cases show half of the text, rounded
    // down, and at most four characters: 0 of 1, 1 of 2, 3 of 6 and 4 of 22.
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"a", "...(1)"},
        {"ab", "a...(2)"},
        {"secret", "sec...(6)"},
        {"my password is hunter2", "my p...(22)"},
    };
    for (const Case& c : cases) {
        PacketPtr p = NewPacket();
        p->uSenderUin = 100;
        p->uReceiverUin = 200;
        AddText(p.get(), c.text);
        tag_st_str line;
        // The second argument is the reader's own number. Here it is the receiver, which gives
        // "Come Msg"; in the group part below it equals the sender, which gives "Send Group Msg".
        UtilMsg::TransferMsgPacketToString(p.get(), 200, line);
        std::string s = line.c_str();
        EXPECT_NE(s.find(c.shown), std::string::npos) << s;
        if (std::string(c.text).size() > 2) { EXPECT_EQ(s.find(c.text), std::string::npos) << s; }
        EXPECT_NE(s.find("Come Msg: "), std::string::npos);
        EXPECT_NE(s.find("[Id:" + std::to_string(p->GetMsgId()) + "] "), std::string::npos);
        EXPECT_NE(s.find("[200()<--100()]"), std::string::npos) << s;
    }
    PacketPtr g = NewPacket();
    g->dwKind = 1;
    g->uSenderUin = 5;
    AddFace(g.get(), 7);
    auto* shake = new tag_msg_elem_shake();
    g->AddElem(shake);
    tag_st_str line;
    UtilMsg::TransferMsgPacketToString(g.get(), 5, line);
    EXPECT_NE(std::string(line.c_str()).find("Send Group Msg: "), std::string::npos);
    EXPECT_NE(std::string(line.c_str()).find(" [sysface:7 ]this is a shaking msg\n"), std::string::npos);
}

// ---- row form ----

TEST_F(UtilMsgTest, RowFormSplitsTextsAndKeepsPictureSizeAndServerPath) {
    PacketPtr p = NewPacket();
    p->strSenderName = "me";
    AddText(p.get(), "abc");
    AddFace(p.get(), 9);
    AddText(p.get(), "defg");
    AddOffline(p.get(), g1_.b48 + ".jpg", 123456, "/server/x");
    auto* shake = new tag_msg_elem_shake();
    p->AddElem(shake);
    auto* file = new tag_msg_elem_file();
    file->strFileName = "doc.txt";
    file->dwFileSize = 42;
    p->AddElem(file);

    tag_st_stru16 text;
    tag_st_buf bytes;
    ASSERT_TRUE(UtilMsg::GetDBDataFromMsgPacket(p.get(), text, bytes));
    // All texts share one column without separators. The lengths stored with the elements are the
    // only way to split it again.
    EXPECT_EQ(U8(text), "abcdefg");

    hmp_bundler* b = nullptr;
    hmp_bundler_impl::CreateInstance(&b);
    ASSERT_TRUE(b->deserialize(bytes.pData, bytes.dwLen));
    hmp_array* elems = nullptr;
    ASSERT_TRUE(b->get_array("Elements", elems));
    // The packet has six elements but the row five, since the shake is not stored.
    ASSERT_EQ(elems->get_count(), 5u);
    // Starts at zero because the results of get_uint are not checked: a missing length then fails
    // the comparisons below.
    uint32_t ulen[2] = {};
    hmp_bundler* e = nullptr;
    ASSERT_TRUE(elems->get_bundler(0, e));
    e->get_uint("ulen", ulen[0]);
    // Each element fetched is released before e is reused for the next one; otherwise its
    // reference would be lost.
    e->Release();
    ASSERT_TRUE(elems->get_bundler(2, e));
    e->get_uint("ulen", ulen[1]);
    e->Release();
    EXPECT_EQ(ulen[0], 3u);
    EXPECT_EQ(ulen[1], 4u);
    ASSERT_TRUE(elems->get_bundler(3, e));
    uint32_t size = 0;
    const uint8_t* sp = nullptr;
    uint32_t spLen = 0;
    EXPECT_TRUE(e->get_uint("dwPicSiz", size));
    EXPECT_TRUE(e->get_buffer("bufServe", sp, spLen));
    EXPECT_EQ(size, 123456u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sp), spLen), "/server/x");
    e->Release();
    elems->Release();
    b->Release();

    PacketPtr back(tagMsgPacket::CreateInstance());
    ASSERT_TRUE(UtilMsg::GetMsgPacketFromDBData(back.get(), text, bytes));
    // The file element comes back as an offline picture, with its name as the path, its size as
    // the value and no server path.
    EXPECT_EQ(Summary(back.get()), "T:abc|F:9|T:defg|O:" + g1_.b48 + ".jpg:123456:/server/x|O:doc.txt:42:");
    EXPECT_EQ(U8(back->strSenderName), "me");
    EXPECT_EQ(back->font.dwColor, 0x00112233u);
}

TEST_F(UtilMsgTest, RowsThatDoNotReadBackAreRefused) {
    // Bundles built by hand, as an older file may hold them.
    auto row = [](void (*fill)(hmp_bundler*), tag_st_buf& out) {
        hmp_bundler* b = nullptr;
        hmp_bundler_impl::CreateInstance(&b);
        fill(b);
        uint8_t* block = nullptr;
        uint32_t n = 0;
        b->serialize(block, n);
        // The bytes go into out before the block is freed. serialize allocates the block, and the
        // caller must give it back with std::free.
        SetStBuf(out, block, n);
        std::free(block);
        b->Release();
    };
    auto element = [](hmp_bundler* b, uint8_t type, const char* key, uint32_t v) {
        hmp_array* a = nullptr;
        // The first call creates the array and later ones extend it, so a case can add several
        // elements. Either way a holds a reference that is released at the end.
        if (!b->get_array("Elements", a)) b->create_array("Elements", a);
        hmp_bundler* e = nullptr;
        a->create_bundler(-1, e);
        e->set_uchar("ctype", type);
        // The key decides the stored type. "strPath" gets the fixed one-letter UTF-16 path "p" and
        // ignores v, and a null key leaves an element with nothing but its type.
        if (key && std::string(key) == "cSysFId") e->set_uchar(key, uint8_t(v));
        else if (key && std::string(key) == "strPath") e->set_buffer(key, u"p", 2);
        else if (key) e->set_uint(key, v);
        e->Release();
        a->Release();
    };
    struct Case {
        const char* name;
        void (*fill)(hmp_bundler*);
        bool ok;
        std::string summary;
    };
    // Static, so that the lambdas in the table can use it without a capture and still convert to
    // plain function pointers.
    static auto el = element;
    // The text column is "abc", so a length of 3 fits and 4 runs past it. A missing face number or
    // picture path refuses the row, whereas an offline picture without size or server path reads
    // as 0 and empty, and an unknown type is passed over.
    Case cases[] = {
        {"no elements", [](hmp_bundler* b) { b->set_uint("dwFontC", 1); }, false, ""},
        {"empty elements", [](hmp_bundler* b) { hmp_array* a; b->create_array("Elements", a); a->Release(); }, false, ""},
        {"text of length 0", [](hmp_bundler* b) { el(b, 1, "ulen", 0); }, false, ""},
        {"text past the column", [](hmp_bundler* b) { el(b, 1, "ulen", 4); }, false, ""},
        {"face without number", [](hmp_bundler* b) { el(b, 2, nullptr, 0); }, false, ""},
        {"picture without path", [](hmp_bundler* b) { el(b, 3, nullptr, 0); }, false, ""},
        {"offline without size and server path", [](hmp_bundler* b) { el(b, 5, "strPath", 0); }, true, "O:p:0:"},
        {"unknown type skipped", [](hmp_bundler* b) { el(b, 9, nullptr, 0); el(b, 1, "ulen", 3); }, true, "T:abc"},
    };
    const tag_st_stru16 text("abc", -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tag_st_buf bytes;
        row(c.fill, bytes);
        PacketPtr p(tagMsgPacket::CreateInstance());
        EXPECT_EQ(UtilMsg::GetMsgPacketFromDBData(p.get(), text, bytes), c.ok);
        // What a refused packet contains is not checked, so callers should not count on it.
        if (c.ok) { EXPECT_EQ(Summary(p.get()), c.summary); }
    }

    // The limit applies to the texts of a packet taken together: 400 + 400 = 800 characters are
    // stored, and one more makes the whole call fail.
    PacketPtr big = NewPacket();
    AddText(big.get(), std::string(400, 'a').c_str());
    AddText(big.get(), std::string(400, 'b').c_str());
    tag_st_stru16 t;
    tag_st_buf bytes;
    EXPECT_TRUE(UtilMsg::GetDBDataFromMsgPacket(big.get(), t, bytes));
    AddText(big.get(), "c");
    EXPECT_FALSE(UtilMsg::GetDBDataFromMsgPacket(big.get(), t, bytes));
}

}  // namespace
