/*
 * Converts a message packet between its element list and four outside forms: tagged big-endian
 * records, an older GBK byte stream with escapes, a log line, and a database row made of one text
 * plus a bundle. The record writer also embeds the matching older escape in face and picture
 * records, which is why the CodeOld functions serve it, while the DecodeOld functions serve the
 * older stream's reader. Earlier pictures are referred to by their position among those of the
 * same kind, so writers keep name lists and readers count elements. The two stream readers set
 * their output only on success and release the half-built packet otherwise, and a picture name
 * they take from a message becomes a path through MakePicPath alone.
 */
#include "engine/storage/utilmsg.h"

#include <algorithm>
#include <type_traits>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/guid.h"
#include "engine/base/hmp.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"

namespace UtilMsg {

// The index is the face id and the value its code in the older form: face 15 has code 50. Each
// code below kFaceCount must occur exactly once, because MakeFaceOfCode inverts the table by plain
// assignment and a repeated code would lose a face.
const uint8_t kOldFaceCodes[kFaceCount] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,                                   // 0-14
    50, 51, 52, 53, 54, 73, 74, 75, 76, 77, 78, 55, 56, 57, 58, 79, 80, 81, 82, 83, 84, 85, 86,   // 15-37
    87, 88, 24, 25, 27, 23, 22, 20, 59, 60, 61, 62, 89, 90, 31, 38, 91, 92, 93, 29, 94, 72, 63,   // 38-60
    64, 65, 33, 34, 35, 36, 37, 66, 39, 67, 68, 69, 70, 42, 45, 46, 47, 71, 95, 15, 16, 17, 18,   // 61-83
    19, 21, 26, 28, 30, 32, 40, 41, 43, 44, 48, 49,                                               // 84-95
    96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,    // 96-114
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132,     // 115-132
    133, 134,                                                                                     // 133-134
};

// Fills the 16-character key field of the group picture escape when a picture has no key, so that
// the name after it still starts at offset 49. The seventeenth element is the terminator.
const char kOldGroupPicNoKey[17] = "0000000000000000";

namespace {

constexpr const char* kLog = "UtilMsg";

// Structured form: record tags and sub-tags.
constexpr uint8_t kRecText = 1;
constexpr uint8_t kRecFace = 2;
constexpr uint8_t kRecPic = 3;
// Written at most once per message, ahead of all other records. It holds only an older-form
// header, so the structured reader gets no element from it.
constexpr uint8_t kRecOldHead = 5;
constexpr uint8_t kRecOfflinePic = 6;
// Holds the older escape for the same element. TransferMsgToMsgPacket does not look at it and
// works from the lower sub-tags.
constexpr uint8_t kSubLegacy = 255;

// Bundle keys of the row form (at most 8 characters each).
constexpr const char* kKeyCodePage = "dwCodeP";
// These keys are part of the stored rows: GetMsgPacketFromDBData looks items up by the same names,
// so a renamed key would make existing rows lose that field.
constexpr const char* kKeyColor = "dwFontC";
constexpr const char* kKeySize = "cFontS";
constexpr const char* kKeyEffects = "cFontE";
constexpr const char* kKeyCharset = "cCharS";
constexpr const char* kKeyPitch = "cPitch";
constexpr const char* kKeyFontName = "FontN";
constexpr const char* kKeySenderNick = "SNick";
constexpr const char* kKeyReceiverNick = "RNick";
constexpr const char* kKeyElements = "Elements";
constexpr const char* kKeyType = "ctype";
constexpr const char* kKeyTextLen = "ulen";
constexpr const char* kKeyFace = "cSysFId";
constexpr const char* kKeyPath = "strPath";
constexpr const char* kKeyPicSize = "dwPicSiz";
constexpr const char* kKeyServerPath = "bufServe";

constexpr uint8_t kDbTypeText = 1;
constexpr uint8_t kDbTypeFace = 2;
constexpr uint8_t kDbTypePic = 3;
// Used for offline pictures and for files.
constexpr uint8_t kDbTypeOffline = 5;

// Turns the face table around: since face 15 has code 50, slot 50 becomes 15.
std::array<uint8_t, kFaceCount> MakeFaceOfCode() {
    std::array<uint8_t, kFaceCount> inv{};
    for (uint32_t f = 0; f < kFaceCount; ++f) inv[kOldFaceCodes[f]] = uint8_t(f);
    return inv;
}

// Built on first use and then shared; C++ makes the initialization of a local static run once even
// when threads race for it.
const std::array<uint8_t, kFaceCount>& FaceOfCodeTable() {
    static const std::array<uint8_t, kFaceCount> table = MakeFaceOfCode();
    return table;
}

// ---- byte helpers ----

void Put8(std::string& s, uint8_t v) { s.push_back(char(v)); }
// The high byte goes first, so 0x1234 becomes 12 34. Reader::U16 expects the same order.
void Put16(std::string& s, uint16_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}
void Put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

// Tag, 16-bit big-endian length, content.
bool PutTlv(std::string& s, uint8_t tag, const std::string& content) {
    // Refused before anything is appended, so a false result leaves the output as it was. Callers
    // ignore the result only where the content is short.
    if (content.size() > 0xFFFF) return false;
    Put8(s, tag);
    Put16(s, uint16_t(content.size()));
    s += content;
    return true;
}

std::string U32Bytes(uint32_t v) {
    std::string s;
    Put32(s, v);
    return s;
}

// A cursor over the bytes from p up to end. Each read checks what is left before it moves, so a
// failed read leaves p in place and nothing past end is touched.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    size_t Left() const { return size_t(end - p); }
    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = *p++;
        return true;
    }
    bool U16(uint16_t& v) {
        if (Left() < 2) return false;
        v = uint16_t(p[0] << 8 | p[1]);
        p += 2;
        return true;
    }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        p += 4;
        return true;
    }
    bool Bytes(size_t n, const uint8_t*& out) {
        if (Left() < n) return false;
        out = p;
        p += n;
        return true;
    }
};

// Checks no length: callers make sure that four bytes are there.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One sub-record inside a record.
struct SubRecord {
    uint8_t tag;
    // Points into the message bytes and owns nothing, so it is valid only as long as they are.
    const uint8_t* data;
    uint16_t len;
};

// The sub-records of a record's content; false when one runs past the content.
bool SplitSubRecords(const uint8_t* content, uint16_t len, std::vector<SubRecord>& out) {
    // Walks tag, 16-bit length and data until the content is used up; 01 00 02 61 62 gives tag 1
    // with two bytes. Empty content succeeds with no sub-records. On failure the output keeps
    // those already found, so callers must go by the result.
    Reader r{content, content + len};
    while (r.Left() > 0) {
        SubRecord s{};
        const uint8_t* data = nullptr;
        if (!r.U8(s.tag) || !r.U16(s.len) || !r.Bytes(s.len, data)) return false;
        s.data = data;
        out.push_back(s);
    }
    return true;
}

// ---- text helpers ----

std::string Utf8Of(const char16_t* text, uint32_t count) {
    // Null, empty and unconvertible text all give an empty string, so a caller cannot tell a
    // failed conversion from no text.
    if (!text || count == 0) return std::string();
    tag_st_str s;
    if (!StringUTF162UTF8(text, int(count), s)) return std::string();
    return std::string(s.c_str(), s.dwLen);
}

std::string Utf8Of(const tag_st_stru16& text) { return Utf8Of(text.pStr, text.dwLen); }
std::string Utf8Of(const std::u16string& text) { return Utf8Of(text.data(), uint32_t(text.size())); }

void SetU16(tag_st_stru16& out, const std::u16string& text) {
    // Empty text clears the target directly, so SetStStrU16 is not called with a length of 0.
    if (text.empty()) {
        out.Clear();
        return;
    }
    SetStStrU16(out, text.data(), int(text.size()));
}

// No bytes count as a valid empty text; only a failed conversion gives false.
bool SetU16FromUtf8(tag_st_stru16& out, const uint8_t* bytes, uint32_t n) {
    if (n == 0) {
        out.Clear();
        return true;
    }
    return StringUTF82UTF16(reinterpret_cast<const char*>(bytes), int(n), out);
}

// Lower-case ASCII extension: the last four characters of the name.
std::string ExtOf(const std::u16string& name) {
    std::string ext;
    // The four characters include the dot: "A.JPG" gives ".jpg", while "a.jpeg" gives "jpeg",
    // which matches none of the compared types. A shorter name gives an empty string, and a
    // character outside ASCII becomes a question mark.
    if (name.size() < 4) return ext;
    for (size_t i = name.size() - 4; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        ext.push_back(c < 0x80 ? char(c) : '?');
    }
    return ext;
}

// Pads with blanks but does not cut: 92 becomes " 92", and 1000 would take four characters and
// shift the fields behind it. Totals must therefore stay at 999 or below.
std::string Pad3(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3u", v);
    return buf;
}

// A decimal field of fixed width, leading blanks allowed.
bool ParseDecimal(const uint8_t* p, int width, uint32_t& out) {
    // The caller guarantees width readable bytes. " 92" gives 92; a field of blanks only, or a
    // blank after a digit, fails. The limit is tested after every digit, so the 64-bit sum cannot
    // overflow however wide the field is.
    uint64_t v = 0;
    int i = 0;
    while (i < width && p[i] == ' ') ++i;
    if (i == width) return false;
    for (; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    out = uint32_t(v);
    return true;
}

// A hexadecimal field of fixed width (either case), leading blanks allowed.
bool ParseHex(const uint8_t* p, int width, uint32_t& out) {
    // Reads what "%8x" writes: six blanks and "ff" give 255. The same rules for blanks and
    // overflow hold as in ParseDecimal.
    uint64_t v = 0;
    int i = 0;
    while (i < width && p[i] == ' ') ++i;
    if (i == width) return false;
    for (; i < width; ++i) {
        unsigned c = p[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = int(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            d = int((c | 0x20) - 'a' + 10);
        } else {
            return false;
        }
        v = v << 4 | unsigned(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    out = uint32_t(v);
    return true;
}

// A length character: the count it stands for, or -1.
int LenChar(uint8_t c) { return c >= kOldLenBase ? int(c - kOldLenBase) : -1; }

// The inverse of LenChar. One byte has to hold base plus count, so larger counts are refused and
// nothing is appended.
bool PutLenChar(std::string& s, size_t count) {
    if (count > size_t(255 - kOldLenBase)) return false;
    s.push_back(char(count + kOldLenBase));
    return true;
}

// Index of the first use of the name, or -1.
int FirstUse(const UsedNames& used, const std::string& name) {
    // The position found is the number that goes into a repeat escape, so the list must hold one
    // name per picture, repeats included, in message order.
    auto it = std::find(used.begin(), used.end(), name);
    return it == used.end() ? -1 : int(it - used.begin());
}

// The n-th element of the kind already in the list, or null.
const tag_msg_elem* NthOfKind(const pt_ar<tag_msg_elem>& elems, uint32_t kind, int n) {
    // Counts from 0, so n = 1 gives the second element of that kind. The countdown runs only on a
    // matching kind, because the second test is skipped otherwise. The result still belongs to the
    // list; callers clone it.
    if (n < 0) return nullptr;
    for (const tag_msg_elem* e : elems) {
        if (e->dwKind == kind && n-- == 0) return e;
    }
    return nullptr;
}

// Hex name of a base-48 picture name (32 digits and the extension).
bool HexNameOf(const std::u16string& name, std::string& out) {
    tag_st_stru16 n16(name.data(), int(name.size()));
    tag_st_str hex;
    if (name.empty() || !Base48NameToHexName(n16, hex)) return false;
    // Copied with its explicit length. On failure the output stays unchanged.
    out.assign(hex.c_str(), hex.dwLen);
    return true;
}

// The part after the last slash needs at least two characters; the writer drops a picture element
// without that before it enters a name list.
bool PathWritable(const tag_st_stru16& path) { return PicFileName(path).size() >= 2; }

}  // namespace

// ---- faces ----

bool OldCodeOfFace(uint32_t face, uint32_t& code) {
    // Also serves as the range check for face ids: ids from kFaceCount up give false and leave
    // code unset.
    if (face >= kFaceCount) return false;
    code = kOldFaceCodes[face];
    return true;
}

bool FaceOfOldCode(uint32_t code, uint32_t& face) {
    // The code can come from a received byte, so it is checked before it indexes the table.
    if (code >= kFaceCount) return false;
    face = FaceOfCodeTable()[code];
    return true;
}

// ---- picture names ----

std::u16string PicFileName(const tag_st_stru16& path) {
    if (!path.pStr || path.dwLen == 0) return std::u16string();
    std::u16string p(path.pStr, path.dwLen);
    // Only a forward slash separates, which is why MakePicPath turns backslashes around in the
    // folder it starts from. A path that ends in a slash gives an empty name.
    size_t slash = p.rfind(u'/');
    return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

bool Base48NameToGuidText(const std::u16string& name, bool braced, std::string& out) {
    // Only the first kBase48Len characters are decoded, so a name may keep its extension.
    if (name.size() < size_t(kBase48Len)) return false;
    tag_st_stru16 b48(name.data(), kBase48Len);
    tag_st_buf guid;
    if (!Base48ToGuid(b48, guid) || guid.dwLen != 16) return false;
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    if (braced) s.push_back('{');
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12: 36
        // characters, or 38 with braces. The bytes are printed in stored order, and the output is
        // set only on success.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[guid.pData[i] >> 4]);
        s.push_back(hex[guid.pData[i] & 15]);
    }
    if (braced) s.push_back('}');
    out = s;
    return true;
}

bool IsSafePicName(const char* name, uint32_t n) { return IsSafeFileName(name, n); }

bool MakePicPath(const char* name, uint32_t n, tag_st_stru16& out) {
    // The name may come from a received message, so it is checked before it gets near a path. The
    // length is passed along, so that bytes behind an embedded NUL are part of the check.
    if (!IsSafePicName(name, n)) {
        IMLog(1, kLog, "MakePicPath refuses an unsafe name of %u bytes", n);
        return false;
    }
    tag_st_str raw;
    // The converted name is checked as well, since that one, not the received one, becomes the
    // last part of the path.
    tag_st_str b48;
    if (!raw.Assign(name, int(n)) || !GuidNameToBase48Name(raw, b48) || !IsSafePicName(b48.pStr, b48.dwLen))
        return false;
    tag_st_stru16 global;
    if (!GetGlobalPath(global)) {
        IMLog(1, kLog, "MakePicPath without a global path");
        return false;
    }
    // Makes all separators forward slashes, the only kind PicFileName splits on.
    for (uint32_t i = 0; i < global.dwLen; ++i)
        if (global.pStr[i] == u'\\') global.pStr[i] = u'/';
    tag_st_stru16 folder;
    tag_st_stru16 sub(u"image/pic", -1);
    tag_st_stru16 file;
    if (!StringUTF82UTF16(b48.pStr, int(b48.dwLen), file)) return false;
    // Joins in two steps, base folder with image/pic and then the file name, and stops at the
    // first step that fails.
    return JoinPathU16(global, sub, folder) && JoinPathU16(folder, file, out);
}

// ---- legacy escapes ----

bool CodeOldBuddyMsgPic(const tag_msg_elem_pic& elem, const UsedNames& used, std::string& out) {
    const std::string ext = ExtOf(PicFileName(elem.strPath));
    // The digits must agree with the '2' case of DecodeOldBuddyFace, which reads 2 as gif, 3 as
    // bmp and everything else as jpg. Other extensions have no code, so no escape is made.
    int code;
    if (ext == ".jpg") {
        code = 0;
    } else if (ext == ".gif") {
        code = 2;
    } else if (ext == ".bmp") {
        code = 3;
    } else {
        return false;
    }
    std::string s(1, char(kOldEscPic));
    s.push_back('2');
    s.push_back(char(code + kOldLenBase));
    // The number is the count of pictures before this one, so the first gets 0. The reader appends
    // it to the GUID prefix of the message to form a name.
    if (!PutLenChar(s, used.size())) return false;
    // Fills the escape up to its fixed 10 bytes: one escape byte, '2', the type, the counter and
    // these six. The reader steps over them.
    s += "999999";
    out = s;
    return true;
}

// Writes the name in full on first use and a three-byte reference afterwards. Used for pictures of
// type 2.
bool CodeOldBuddyMsgFace(const tag_msg_elem_pic& elem, const UsedNames& used, std::string& out) {
    const std::u16string name = PicFileName(elem.strPath);
    std::string hex;
    if (!HexNameOf(name, hex)) return false;
    std::string s(1, char(kOldEscPic));
    int first = FirstUse(used, Utf8Of(name));
    // The name occurred before, so '4' and its position are enough; the reader clones the picture
    // at that position.
    if (first >= 0) {
        s.push_back('4');
        if (!PutLenChar(s, size_t(first))) return false;
    } else {
        // '3' and a type digit, then the hex name. "B " fills the place where the reader expects a
        // length character and its bytes. With a 36-character name the escape takes 3 + 36 + 2 =
        // 41 bytes.
        s += "32";
        s += hex;
        s += "B ";
    }
    out = s;
    return true;
}

// Builds one escape of fixed offsets: total at 2 to 4, two length characters at 5 and 6, a flag at
// 7, the type at 8, three hex fields from 9, the key from 33, the name from 49 and a closing 'A'.
// DecodeOldGroupPic reads by these offsets, so both must change together.
bool CodeOldGroupPicMsg(const tag_msg_elem_grouppic& elem, const UsedNames& used, std::string& out) {
    const std::u16string name = PicFileName(elem.strPath);
    std::string guid;
    if (name.size() != size_t(kBase48Len) + 4 || !Base48NameToGuidText(name, true, guid)) return false;
    const std::string legacyName = guid + Utf8Of(name.substr(kBase48Len));
    std::string key;
    // The key field is exactly 16 bytes wide; a key of another length would move the name, so it
    // is refused.
    if (elem.bufKey.IsEmpty()) {
        key = kOldGroupPicNoKey;
    } else if (elem.bufKey.dwLen == 16) {
        key.assign(reinterpret_cast<const char*>(elem.bufKey.pData), 16);
    } else {
        return false;
    }
    const std::string ext = ExtOf(name);
    const char type = ext == ".jpg" ? 'C' : ext == ".gif" ? 'D' : 'A';
    const std::string text;  // the escape's second text is always empty
    // 50 counts every byte except the two texts. A braced GUID of 38 characters with a 4-character
    // extension gives 92, written as " 92".
    const uint32_t total = 50 + uint32_t(legacyName.size() + text.size());
    char hex[3][16];
    // Padded with blanks to 8 characters, so the three fields keep their offsets whatever the
    // values are.
    std::snprintf(hex[0], sizeof hex[0], "%8x", elem.dwValue);
    std::snprintf(hex[1], sizeof hex[1], "%8x", elem.dwValue2);
    std::snprintf(hex[2], sizeof hex[2], "%8x", elem.dwValue3);
    std::string s(1, char(kOldEscPic));
    s.push_back('6');
    s += Pad3(total);
    if (!PutLenChar(s, legacyName.size()) || !PutLenChar(s, text.size())) return false;
    s.push_back('1');
    s.push_back(type);
    s += hex[0];
    s += hex[1];
    s += hex[2];
    s += key;
    s += legacyName;
    s += text;
    s.push_back('A');
    // The reader jumps ahead by the written total, so an escape whose real length differs must not
    // go out.
    if (s.size() != total) return false;
    out = s;
    return true;
}

// Builds an inner text, wraps it with "10" and its length, then wraps that in the escape with a
// total and a closing 'A'. A failure at any level leaves the output untouched, and the caller then
// writes the record without an escape.
bool CodeOldOfflinePicMsg(const tag_msg_elem_offlinepic& elem, const UsedNames& used, std::string& out) {
    const std::u16string name = PicFileName(elem.strPath);
    std::string t;
    int first = FirstUse(used, Utf8Of(name));
    // A repeat needs only '2' and the position of the first use.
    if (first >= 0) {
        t.push_back('2');
        if (!PutLenChar(t, size_t(first))) return false;
    } else {
        std::string hex;
        if (!HexNameOf(name, hex)) return false;
        const std::string ext = ExtOf(name);
        // This numbering differs from that of CodeOldBuddyMsgPic: here jpg is 2, gif is 1 and
        // everything else 3.
        const int code = ext == ".jpg" ? 2 : ext == ".gif" ? 1 : 3;
        const bool withPath = !elem.bufServerPath.IsEmpty();
        char size[16];
        std::snprintf(size, sizeof size, "%10u", elem.dwValue);
        t.push_back('1');
        t.push_back(char(code + kOldLenBase));
        // The letter tells the reader whether a server path with its own length character follows
        // the name.
        t.push_back(withPath ? 'B' : 'A');
        t += size;
        if (!PutLenChar(t, hex.size())) return false;
        t += hex;
        if (withPath) {
            // A path longer than one length character can express makes the whole escape fail.
            if (!PutLenChar(t, elem.bufServerPath.dwLen)) return false;
            t.append(reinterpret_cast<const char*>(elem.bufServerPath.pData), elem.bufServerPath.dwLen);
        }
    }
    // Both lengths are written in three digits. A 36-character name without a path gives 14 + 36 =
    // 50 inside, 55 with "10" and the length, and a total of 61.
    if (t.size() > 999) return false;
    const std::string s = "10" + Pad3(uint32_t(t.size())) + t;
    if (s.size() + 6 > 999) return false;
    out = std::string(1, char(kOldEscOfflinePic)) + " " + Pad3(uint32_t(s.size() + 6)) + s + "A";
    return true;
}

// ---- structured form: writing ----

bool TransferMsgPacketToMsg(ZRMSG::tagMsgPacket* packet, CByteBuffer& out) {
    // A packet without elements is refused. One whose elements are all skipped below still gives a
    // header and succeeds.
    if (!packet || packet->arElems.empty()) return false;
    const ZRMSG::tagMsgFont& font = packet->font;

    // The header is assembled in the order in which TransferMsgToMsgPacket reads it. Its fixed
    // part takes 28 bytes, so a font name of 5 bytes makes it 33.
    std::string head;
    head += "MSG";
    Put8(head, 0);
    Put32(head, font.dwCodePage);
    Put32(head, font.dwTime);
    Put32(head, font.dwMsgNo);
    Put32(head, font.dwColor);
    Put8(head, font.cSize);
    Put8(head, font.cEffects);
    Put8(head, font.cCharset);
    Put8(head, font.cPitch);
    const std::string fontName = Utf8Of(font.strName);
    if (fontName.size() > 0xFFFF) return false;
    Put16(head, uint16_t(fontName.size()));
    head += fontName;
    // A zero length for the block that the reader skips after the font name.
    Put16(head, 0);

    std::string records;
    // Kept apart from the other records so that it can be placed before them, although its need is
    // known only once the first picture is met.
    std::string oldHead;
    // One list per picture kind, because positions in repeat escapes are counted within a kind.
    UsedNames pics;
    UsedNames groupPics;
    UsedNames offlinePics;
    for (tag_msg_elem* e : packet->arElems) {
        std::string content;
        switch (e->dwKind) {
            case MSG_ELEM_TEXT: {
                const auto* t = static_cast<const tag_msg_elem_text*>(e);
                const std::string text = Utf8Of(t->strText);
                // Empty text gives a record of length 0, which the reader passes over. Text above
                // 65535 bytes of UTF-8 fails the whole message.
                if (!text.empty() && !PutTlv(content, 1, text)) return false;
                if (!PutTlv(records, kRecText, content)) return false;
                break;
            }
            case MSG_ELEM_SYSFACE: {
                const auto* f = static_cast<const tag_msg_elem_sysface*>(e);
                uint32_t code;
                if (!OldCodeOfFace(f->dwFaceId, code)) {
                    IMLog(1, kLog, "TransferMsgPacketToMsg sysface [%u] is not a face", f->dwFaceId);
                    // Drops this element only; the other elements are still written.
                    break;
                }
                std::string esc(1, char(kOldEscFace));
                esc.push_back(char(code + kOldLenBase));
                PutTlv(content, 1, std::string(1, char(f->dwFaceId)));
                // The same face twice: its plain id under tag 1 and the older escape with the
                // mapped code here. Face 15 is stored as 15 above and as code 50 in the escape.
                PutTlv(content, kSubLegacy, esc);
                if (!PutTlv(records, kRecFace, content)) return false;
                break;
            }
            case MSG_ELEM_PIC: {
                const auto* pic = static_cast<const tag_msg_elem_pic*>(e);
                // Skipped before the name enters the list, so that positions count only pictures
                // that were written.
                if (!PathWritable(pic->strPath)) break;
                const std::u16string name = PicFileName(pic->strPath);
                std::string esc;
                // Type 2 carries its hex name in the record. Other types carry just the escape,
                // whose counter is combined with the GUID from the message head.
                if (pic->dwPicType == 2) {
                    std::string hex;
                    const bool made = HexNameOf(name, hex) && CodeOldBuddyMsgFace(*pic, pics, esc);
                    if (!made) {
                        IMLog(1, kLog, "CodeOldBuddyMsgFace fail,why???");
                        break;
                    }
                    PutTlv(content, 2, hex);
                    PutTlv(content, kSubLegacy, esc);
                } else {
                    std::string guid;
                    const bool made = CodeOldBuddyMsgPic(*pic, pics, esc);
                    // Only the first picture of the message can supply the head, and only for type
                    // 1. The pics list is still empty at that point because names are added after
                    // the record is written.
                    if (made && pics.empty() && pic->dwPicType == 1 && Base48NameToGuidText(name, true, guid) &&
                        oldHead.empty()) {
                        std::string sub = guid;
                        // Braced GUID, mark and 'L' make 40 bytes, with the mark at offset 38 and
                        // the 'L' at 39, exactly where TransferGBKMsgToMsgPacket tests for them.
                        sub.push_back(char(kOldHeadMark));
                        sub.push_back('L');
                        std::string headContent;
                        PutTlv(headContent, kSubLegacy, sub);
                        PutTlv(oldHead, kRecOldHead, headContent);
                    }
                    PutTlv(content, kSubLegacy, made ? esc : std::string());
                }
                if (!PutTlv(records, kRecPic, content)) return false;
                // Repeated names are added again, so the list size equals the number of pictures
                // so far and stays usable as the counter.
                pics.push_back(Utf8Of(name));
                break;
            }
            case MSG_ELEM_GROUPPIC: {
                // Not const, because the type letter worked out below is stored in the caller's
                // element.
                auto* gp = static_cast<tag_msg_elem_grouppic*>(e);
                if (!PathWritable(gp->strPath)) break;
                const std::u16string name = PicFileName(gp->strPath);
                std::string guid;
                // Only a base-48 name with a 4-character extension can be turned into a GUID name;
                // anything else drops the element.
                if (name.size() != size_t(kBase48Len) + 4 || !Base48NameToGuidText(name, true, guid)) {
                    IMLog(1, kLog, "CodeOldGroupPicMsg fail, name is not a picture name");
                    break;
                }
                const std::string ext = ExtOf(name);
                gp->dwPicType = uint32_t(ext == ".jpg" ? 'C' : ext == ".gif" ? 'D' : 'A');
                // Sub-tags 2 and 4 to 9 are those that the group branch of the structured reader
                // looks up. It finds them by tag, so their order does not matter.
                PutTlv(content, 2, guid + Utf8Of(name.substr(kBase48Len)));
                PutTlv(content, 4, U32Bytes(gp->dwValue));
                PutTlv(content, 5, U32Bytes(gp->dwValue2));
                PutTlv(content, 6, U32Bytes(gp->dwValue3));
                PutTlv(content, 7, std::string(1, char(gp->dwPicType)));
                // Without a key the sub-record is left out, and the reader leaves its key empty.
                if (!gp->bufKey.IsEmpty())
                    PutTlv(content, 8, std::string(reinterpret_cast<const char*>(gp->bufKey.pData), gp->bufKey.dwLen));
                PutTlv(content, 9, std::string(1, char(1)));
                std::string esc;
                // A failed escape does not drop the picture: the structured sub-tags are enough
                // for TransferMsgToMsgPacket.
                if (CodeOldGroupPicMsg(*gp, groupPics, esc)) {
                    PutTlv(content, kSubLegacy, esc);
                } else {
                    IMLog(1, kLog, "CodeOldGroupPicMsg fail");
                }
                if (!PutTlv(records, kRecPic, content)) return false;
                groupPics.push_back(Utf8Of(name));
                break;
            }
            case MSG_ELEM_OFFLINEPIC: {
                const auto* op = static_cast<const tag_msg_elem_offlinepic*>(e);
                if (!PathWritable(op->strPath)) break;
                const std::u16string name = PicFileName(op->strPath);
                PutTlv(content, 2, Utf8Of(name));
                PutTlv(content, 3, U32Bytes(op->dwValue));
                // Server path bytes can be of any length, so here an overflow of the 16-bit length
                // is checked and fails the message.
                if (!op->bufServerPath.IsEmpty() &&
                    !PutTlv(content, 4,
                            std::string(reinterpret_cast<const char*>(op->bufServerPath.pData),
                                        op->bufServerPath.dwLen)))
                    return false;
                std::string esc;
                if (CodeOldOfflinePicMsg(*op, offlinePics, esc)) {
                    PutTlv(content, kSubLegacy, esc);
                } else {
                    IMLog(1, kLog, "CodeOldOfflinePicMsg Fail why ????");
                }
                if (!PutTlv(records, kRecOfflinePic, content)) return false;
                offlinePics.push_back(Utf8Of(name));
                break;
            }
            default:  // base pictures, voice clips, shakes and files travel otherwise
                break;
        }
    }
    // The head record has to come first, because a reader needs the GUID prefix before it meets
    // the first picture.
    const std::string all = head + oldHead + records;
    return out.Assign(all.data(), uint32_t(all.size()));
}

// ---- structured form: reading ----

bool TransferMsgToMsgPacket(const void* bytes, uint32_t n, ZRMSG::tagMsgPacket*& out, bool bGroup) {
    // Null is accepted only with a length of 0, and that then fails at the header.
    if (!bytes && n) return false;
    Reader r{static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n};
    const uint8_t* skip = nullptr;
    uint32_t cp, time, rnd, color;
    uint8_t size, effects, charset, pitch;
    uint16_t nameLen, extLen;
    const uint8_t* name = nullptr;
    // The reads run strictly in this order and stop at the first failure, so the variables are
    // used only when all of them were filled. The packet is created afterwards, which leaves
    // nothing to release on this path.
    if (!r.Bytes(4, skip) || !r.U32(cp) || !r.U32(time) || !r.U32(rnd) || !r.U32(color) || !r.U8(size) ||
        !r.U8(effects) || !r.U8(charset) || !r.U8(pitch) || !r.U16(nameLen) || !r.Bytes(nameLen, name) ||
        !r.U16(extLen) || !r.Bytes(extLen, skip)) {
        IMLog(1, kLog, "TransferMsgToMsgPacket header is cut short");
        return false;
    }
    ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
    // 1 stands for a group message and 0 for a direct one; TransferMsgPacketToString tests the
    // same values.
    p->dwKind = bGroup ? 1 : 0;
    p->font.dwCodePage = cp;
    p->font.dwTime = time;
    p->font.dwMsgNo = rnd;
    p->font.dwColor = color;
    p->font.cSize = size;
    p->font.cEffects = effects;
    p->font.cCharset = charset;
    p->font.cPitch = pitch;
    if (nameLen) SetU16FromUtf8(p->font.strName, name, nameLen);

    while (r.Left() > 0) {
        uint8_t tag;
        uint16_t len;
        const uint8_t* content = nullptr;
        // A record that runs past the end makes every later boundary unknown, so the whole message
        // fails. A damaged sub-record is different: the outer length still leads to the next
        // record, so only that one is lost.
        if (!r.U8(tag) || !r.U16(len) || !r.Bytes(len, content)) {
            IMLog(1, kLog, "TransferMsgToMsgPacket record is cut short");
            p->UnlockRelease();
            return false;
        }
        if (len == 0) continue;
        std::vector<SubRecord> subs;
        if (!SplitSubRecords(content, len, subs)) continue;  // a broken record is dropped
        // When a sub-tag is repeated the first one counts. The pointer refers into subs and is
        // valid for this record only.
        auto first = [&](uint8_t sub) -> const SubRecord* {
            for (const SubRecord& s : subs)
                if (s.tag == sub) return &s;
            return nullptr;
        };
        switch (tag) {
            case kRecText: {
                const SubRecord* s = first(1);
                // Empty or oversized text is dropped and the rest of the message is still read.
                if (!s || s->len < 1 || s->len > kMaxTextRecord) break;
                // AddElem takes the element over; until then it belongs to this block and has to
                // be deleted when the conversion fails.
                auto* t = new tag_msg_elem_text();
                if (SetU16FromUtf8(t->strText, s->data, s->len)) {
                    p->AddElem(t);
                } else {
                    delete t;
                }
                break;
            }
            case kRecFace: {
                const SubRecord* s = first(1);
                uint32_t code;
                // The call serves only to check the id's range; the code it returns is not used.
                if (!s || s->len != 1 || !OldCodeOfFace(s->data[0], code)) break;
                auto* f = new tag_msg_elem_sysface();
                f->dwFaceId = s->data[0];
                p->AddElem(f);
                break;
            }
            case kRecPic:
            // The head record written by TransferMsgPacketToMsg has no sub-tag 2, so it leaves at
            // the check below and adds nothing.
            case kRecOldHead: {
                const SubRecord* nm = first(2);
                if (!nm || nm->len == 0 || nm->len > kMaxPicName) break;
                tag_st_stru16 path;
                // A refused name drops this picture, not the message.
                if (!MakePicPath(reinterpret_cast<const char*>(nm->data), nm->len, path)) break;
                if (bGroup) {
                    auto* gp = new tag_msg_elem_grouppic();
                    MoveStBuf(gp->strPath, path);
                    // Each field is optional and taken only at its exact length, because BE32
                    // reads four bytes unchecked. A field of another length leaves the element's
                    // default.
                    if (const SubRecord* s = first(4); s && s->len == 4) gp->dwValue = BE32(s->data);
                    if (const SubRecord* s = first(5); s && s->len == 4) gp->dwValue2 = BE32(s->data);
                    if (const SubRecord* s = first(6); s && s->len == 4) gp->dwValue3 = BE32(s->data);
                    if (const SubRecord* s = first(7); s && s->len == 1) gp->dwPicType = s->data[0];
                    if (const SubRecord* s = first(8); s && s->len <= kMaxGroupPicKey && s->len > 0)
                        SetStBuf(gp->bufKey, s->data, s->len);
                    if (const SubRecord* s = first(9); s && s->len == 1) gp->dwUploaded = s->data[0];
                    p->AddElem(gp);
                } else {
                    auto* pic = new tag_msg_elem_pic();
                    MoveStBuf(pic->strPath, path);
                    p->AddElem(pic);
                }
                break;
            }
            case kRecOfflinePic: {
                auto* op = new tag_msg_elem_offlinepic();
                // Stays true when the name is missing or too long, so the element is kept with an
                // empty path. Only a name that MakePicPath refuses drops it.
                bool keep = true;
                if (const SubRecord* s = first(2); s && s->len > 0 && s->len <= kMaxOfflinePicName)
                    keep = MakePicPath(reinterpret_cast<const char*>(s->data), s->len, op->strPath);
                if (const SubRecord* s = first(3); s && s->len == 4) op->dwValue = BE32(s->data);
                if (const SubRecord* s = first(4); s && s->len > 0 && s->len < kMaxServerPath)
                    SetStBuf(op->bufServerPath, s->data, s->len);
                if (keep) {
                    p->AddElem(op);
                } else {
                    delete op;
                }
                break;
            }
            // The length has already moved the cursor past the record, so unknown tags are skipped
            // without harm to those that follow.
            default:
                break;
        }
    }
    out = p;
    return true;
}

// ---- legacy form: reading ----

bool GetGBKMsgText(const uint8_t* text, uint32_t n, pt_ar<tag_msg_elem>& elems) {
    // The converted text goes into the element's UTF-16 string. On failure nothing is added, and
    // the reader gives up the message.
    auto* t = new tag_msg_elem_text();
    if (!text || n == 0 || !StringGBK2UTF8(reinterpret_cast<const char*>(text), int(n), t->strText)) {
        IMLog(1, kLog, "GetGBKMsgText StringGBK2UTF8 Fail!!");
        delete t;
        return false;
    }
    elems.push_back(t);
    return true;
}

bool DecodeOldBuddyFace(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems,
                        const std::string& guidPrefix) {
    // The work is done on a copy, and the caller's cursor moves only when the result is true.
    // False means the escape is malformed; a well-formed escape whose name is refused returns true
    // and just adds no picture.
    const uint8_t* c = cursor;
    const size_t left = size_t(end - c);
    if (left < 2 || c[0] != kOldEscPic) return false;
    switch (c[1]) {
        case '2': {  // picture of type 1, named from the message's GUID prefix
            // The form is 10 bytes long: type at offset 2, counter at 3 and six bytes that are not
            // looked at.
            if (left < 10) return false;
            const int counter = LenChar(c[3]);
            if (counter < 0) return false;
            const int code = LenChar(c[2]);
            const char* ext = code == 2 ? "gif" : code == 3 ? "bmp" : "jpg";
            // The whole prefix, so that a NUL inside it is seen by the name check.
            const std::string name = guidPrefix + std::to_string(counter) + "." + ext;
            // With the counter 0 and type 0, the name checked here is the prefix followed by
            // "0.jpg". Without a message head the prefix is empty.
            auto* pic = new tag_msg_elem_pic();
            pic->dwPicType = 1;
            if (MakePicPath(name.data(), uint32_t(name.size()), pic->strPath)) {
                elems.push_back(pic);
            } else {
                delete pic;
            }
            cursor = c + 10;
            return true;
        }
        case '3':    // a type digit, a 36-character name, a length character and its bytes
        case '5': {  // a one-byte length, the name, a length character and its bytes
            // Both forms start the name at offset 3. In '3' byte 2 is a type digit and the name
            // has 36 characters; in '5' byte 2 is the name's length.
            size_t pos;
            size_t nameLen;
            if (c[1] == '3') {
                pos = 3;
                nameLen = 36;
            } else {
                if (left < 3) return false;
                pos = 3;
                nameLen = c[2];
            }
            // The length character behind the name must lie inside the input before it is read;
            // the bytes it announces are checked after that.
            if (left < pos + nameLen + 1) return false;
            const int count = LenChar(c[pos + nameLen]);
            if (count < 0 || left < pos + nameLen + 1 + size_t(count)) return false;
            auto* pic = new tag_msg_elem_pic();
            if (MakePicPath(reinterpret_cast<const char*>(c + pos), uint32_t(nameLen), pic->strPath)) {
                elems.push_back(pic);
            } else {
                delete pic;
            }
            // Steps over the trailing bytes unread. A 36-character name with one such byte moves
            // the cursor by 3 + 36 + 1 + 1 = 41.
            cursor = c + pos + nameLen + 1 + count;
            return true;
        }
        case '4': {  // the n-th earlier picture again
            if (left < 3) return false;
            const int index = LenChar(c[2]);
            if (index < 0) return false;
            // The list needs an element of its own, hence the clone. A position that matches no
            // picture adds nothing, but the three bytes are still consumed.
            if (const tag_msg_elem* e = NthOfKind(elems, MSG_ELEM_PIC, index)) elems.push_back(e->Clone());
            cursor = c + 3;
            return true;
        }
        default:
            return false;
    }
}

bool DecodeOldGroupPic(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems) {
    const uint8_t* c = cursor;
    const size_t left = size_t(end - c);
    if (left < 2 || c[0] != kOldEscPic) return false;
    // The short form for a repeated group picture. CodeOldGroupPicMsg does not produce it; it
    // writes each picture in full.
    if (c[1] == '7') {
        if (left < 3) return false;
        const int index = LenChar(c[2]);
        if (index < 0) return false;
        if (const tag_msg_elem* e = NthOfKind(elems, MSG_ELEM_GROUPPIC, index)) elems.push_back(e->Clone());
        cursor = c + 3;
        return true;
    }
    if (c[1] != '6' || left < 7) return false;
    uint32_t total;
    if (!ParseDecimal(c + 2, 3, total)) return false;
    const int nameLen = LenChar(c[5]);
    const int textLen = LenChar(c[6]);
    // The written total must equal both lengths plus 50, fit the input and end on 'A'. A name of
    // 42 and no second text need 92. Since this makes at least 50 bytes certain, the fixed offsets
    // below need no further checks.
    if (nameLen < 0 || textLen < 0 || total != uint32_t(nameLen + textLen + 50) || total > left ||
        c[total - 1] != 'A')
        return false;
    uint32_t v1, v2, v3;
    if (!ParseHex(c + 9, 8, v1) || !ParseHex(c + 17, 8, v2) || !ParseHex(c + 25, 8, v3)) return false;
    auto* gp = new tag_msg_elem_grouppic();
    // The flag is a digit character; anything else counts as 0.
    gp->dwUploaded = c[7] >= '0' && c[7] <= '9' ? uint32_t(c[7] - '0') : 0;
    gp->dwPicType = c[8];
    gp->dwValue = v1;
    gp->dwValue2 = v2;
    gp->dwValue3 = v3;
    SetStBuf(gp->bufKey, c + 33, 16);
    // The name starts at 49, right behind the 16 key bytes. The second text after it is passed
    // over, because the cursor moves by the total.
    if (MakePicPath(reinterpret_cast<const char*>(c + 49), uint32_t(nameLen), gp->strPath)) {
        elems.push_back(gp);
    } else {
        delete gp;
    }
    cursor = c + total;
    return true;
}

bool DecodeOldOfflinePic(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems) {
    const uint8_t* c = cursor;
    const size_t left = size_t(end - c);
    if (left < 5 || c[0] != kOldEscOfflinePic) return false;
    uint32_t total;
    // 11 is the least that holds the 6 framing bytes and the 5 bytes that open the inner part, so
    // s[0] to s[4] can be read below.
    if (!ParseDecimal(c + 2, 3, total) || total < 11 || total > left || c[total - 1] != 'A') return false;
    const uint8_t* s = c + 5;  // "10", the length of T, T
    // Takes off the 5 bytes in front and the closing 'A': a total of 61 leaves 55, which fits an
    // inner length of 50 plus its own 5.
    const uint32_t sLen = total - 6;
    uint32_t tLen;
    if (s[0] != '1' || s[1] != '0' || !ParseDecimal(s + 2, 3, tLen) || tLen + 5 > sLen) return false;
    const uint8_t* t = s + 5;
    // The inner text starts with '2' for a repeat; the position counts offline pictures only.
    if (tLen >= 2 && t[0] == '2') {
        const int index = LenChar(t[1]);
        if (index < 0) return false;
        if (const tag_msg_elem* e = NthOfKind(elems, MSG_ELEM_OFFLINEPIC, index)) elems.push_back(e->Clone());
        cursor = c + total;
        return true;
    }
    // The fixed fields take 14 bytes: form, type, path letter, 10 digits of size and the name's
    // length character.
    if (tLen < 14 || t[0] != '1' || (t[2] != 'A' && t[2] != 'B')) return false;
    uint32_t size;
    if (!ParseDecimal(t + 3, 10, size)) return false;
    const int nameLen = LenChar(t[13]);
    // With a name of 36 characters the inner text must have at least 50 bytes.
    if (nameLen < 0 || 14 + uint32_t(nameLen) > tLen) return false;
    const uint8_t* name = t + 14;
    const uint8_t* path = nullptr;
    int pathLen = 0;
    if (t[2] == 'B') {
        // The path needs one more byte for its own length character, hence 15. That byte is
        // checked first and the path's bytes in the next test.
        if (15 + uint32_t(nameLen) > tLen) return false;
        pathLen = LenChar(t[14 + nameLen]);
        if (pathLen < 0 || 15 + uint32_t(nameLen + pathLen) > tLen) return false;
        path = t + 15 + nameLen;
    }
    auto* op = new tag_msg_elem_offlinepic();
    op->dwValue = size;
    // Without a path, or with one of length 0, the element keeps an empty server path.
    if (pathLen > 0) SetStBuf(op->bufServerPath, path, uint32_t(pathLen));
    if (MakePicPath(reinterpret_cast<const char*>(name), uint32_t(nameLen), op->strPath)) {
        elems.push_back(op);
    } else {
        delete op;
    }
    cursor = c + total;
    return true;
}

bool TransferGBKMsgToMsgPacket(const void* bytes, uint32_t n, ZRMSG::tagMsgPacket*& out, bool bGroup) {
    if (!bytes && n) return false;
    const auto* b = static_cast<const uint8_t*>(bytes);
    const uint8_t* end = b + n;
    std::string prefix;
    const uint8_t* cursor = b;
    // A head written for the first picture: 38 bytes of braced GUID, the mark and 'L'. The prefix
    // takes the 36 characters between the braces, and reading continues at offset 40.
    if (n > 39 && b[38] == kOldHeadMark && b[39] == 'L') {
        prefix.assign(reinterpret_cast<const char*>(b + 1), 36);
        cursor = b + 40;
    }
    ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
    p->dwKind = bGroup ? 1 : 0;
    // Every failure after this point must go through here, or the packet would leak.
    auto fail = [&]() {
        p->UnlockRelease();
        return false;
    };
    // Start of the plain text not yet turned into an element. The bytes from run up to cursor are
    // pending, and both are equal right after an escape.
    const uint8_t* run = cursor;
    auto flush = [&]() { return cursor == run || GetGBKMsgText(run, uint32_t(cursor - run), p->arElems); };
    while (cursor < end) {
        const uint8_t c = *cursor;
        // Plain bytes are only stepped over and converted as one run, so a two-byte character is
        // not split. The second byte of a GBK character is at least 0x40, so the 0 that opens the
        // font trailer cannot be half of one.
        if (c != kOldEscFace && c != kOldEscPic && c != kOldEscOfflinePic && c != 0) {
            ++cursor;
            continue;
        }
        // The pending text comes first, so that elements keep the order of the stream.
        if (!flush()) return fail();
        if (c == kOldEscFace) {
            if (end - cursor < 2) {
                IMLog(1, kLog, "TransferGBKMsgToMsgPacket face escape is cut short");
                return fail();
            }
            const int code = LenChar(cursor[1]);
            uint32_t face;
            // A code outside the table adds nothing, but its two bytes are consumed and the
            // message goes on.
            if (code >= 0 && FaceOfOldCode(uint32_t(code), face)) {
                auto* f = new tag_msg_elem_sysface();
                f->dwFaceId = face;
                p->AddElem(f);
            }
            cursor += 2;
        } else if (c == kOldEscPic) {
            // The same escape byte has different layouts in group and direct messages, so the kind
            // picks the decoder. Only the direct one needs the GUID prefix. Both move the cursor
            // themselves.
            const bool ok = bGroup ? DecodeOldGroupPic(cursor, end, p->arElems)
                                   : DecodeOldBuddyFace(cursor, end, p->arElems, prefix);
            if (!ok) return fail();
        } else if (c == kOldEscOfflinePic) {
            if (!DecodeOldOfflinePic(cursor, end, p->arElems)) return fail();
        } else {
            // The font trailer: size and effects, colour, character set, pitch, name.
            const uint8_t* t = cursor + 1;
            // Seven fixed bytes have to follow the 0: one for size and effects, four for the
            // colour, one each for character set and pitch.
            if (end - t < 7) {
                IMLog(1, kLog, "TransferGBKMsgToMsgPacket font is cut short");
                return fail();
            }
            // The upper three bits are the effects and the lower five the size: 0x4A gives effects
            // 2 and size 10.
            p->font.cEffects = uint8_t(t[0] >> 5);
            p->font.cSize = uint8_t(t[0] & 0x1F);
            // The low byte comes first here, unlike in the structured form: 01 02 00 00 gives
            // 0x201.
            p->font.dwColor = uint32_t(t[1]) | uint32_t(t[2]) << 8 | uint32_t(t[3]) << 16 | uint32_t(t[4]) << 24;
            p->font.cCharset = t[5];
            p->font.cPitch = t[6];
            // The name runs to the end of the message; zero bytes after it are cut off. When
            // nothing is left, the font name stays as it was.
            const uint8_t* nameEnd = end;
            while (nameEnd > t + 7 && nameEnd[-1] == 0) --nameEnd;
            if (nameEnd > t + 7) {
                tag_st_stru16 name;
                if (StringGBK2UTF8(reinterpret_cast<const char*>(t + 7), int(nameEnd - (t + 7)), name))
                    MoveStBuf(p->font.strName, name);
            }
            // The trailer is the last part of a message. Moving both to the end leaves no pending
            // text, so the final flush does nothing.
            run = cursor = end;
            break;
        }
        run = cursor;
    }
    // Needed for a message that ends in plain text without a font trailer.
    if (!flush()) return fail();
    out = p;
    return true;
}

// ---- log text ----

void TransferMsgPacketToString(const ZRMSG::tagMsgPacket* packet, uint64_t ownUin, tag_st_str& out) {
    if (!packet) {
        out = "";
        return;
    }
    // The direction comes from comparing the sender with the own uin. The own side is printed on
    // the left either way, with the arrow turned for incoming messages.
    const bool sending = packet->uSenderUin == ownUin;
    std::string s = "\n";
    if (packet->dwKind == 0) {
        s += sending ? "Send Msg: " : "Come Msg: ";
    } else if (packet->dwKind == 1) {
        s += sending ? "Send Group Msg: " : "Come Group Msg: ";
    } else {
        s += "[Unkown] ";
    }
    tag_st_str when;
    TimeToStr(packet->font.dwTime, when);
    char buf[160];
    std::snprintf(buf, sizeof buf, "[%s-%u][Id:%llu] ", when.c_str(), packet->font.dwMsgNo,
                  static_cast<unsigned long long>(packet->GetMsgId()));
    s += buf;
    // Gives the uin followed by the nick in parentheses; an empty nick leaves an empty pair.
    auto party = [](uint64_t uin, const tag_st_stru16& nick) {
        char u[32];
        std::snprintf(u, sizeof u, "%llu", static_cast<unsigned long long>(uin));
        return std::string(u) + "(" + Utf8Of(nick) + ")";
    };
    const std::string sender = party(packet->uSenderUin, packet->strSenderName);
    const std::string receiver = party(packet->uReceiverUin, packet->strReceiverName);
    s += sending ? "[" + sender + "-->" + receiver + "]" : "[" + receiver + "<--" + sender + "]";
    s += "\n";
    for (const tag_msg_elem* e : packet->arElems) {
        switch (e->dwKind) {
            case MSG_ELEM_TEXT: {
                // Only the start of a text, never all of it.
                const auto* t = static_cast<const tag_msg_elem_text*>(e);
                const uint32_t n = t->strText.pStr ? t->strText.dwLen : 0;
                // At most half of the text and at most kLogTextChars units are shown, followed by
                // the full length. A text of 5 units shows 2, and a text of one unit shows only
                // its length.
                const uint32_t shown = std::min(kLogTextChars, n / 2);
                tag_st_str gbk;
                if (shown && StringUTF162GBK(t->strText.pStr, int(shown), gbk)) s.append(gbk.c_str(), gbk.dwLen);
                std::snprintf(buf, sizeof buf, "...(%u)", n);
                s += buf;
                break;
            }
            case MSG_ELEM_SYSFACE:
                std::snprintf(buf, sizeof buf, " [sysface:%u ]",
                              static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId);
                s += buf;
                break;
            case MSG_ELEM_BASEPIC:
                s += " [basepic:" + Utf8Of(static_cast<const tag_msg_elem_basepic*>(e)->strPath) + " ]";
                break;
            case MSG_ELEM_PIC: {
                const auto* pic = static_cast<const tag_msg_elem_pic*>(e);
                std::snprintf(buf, sizeof buf, " pictype:%02X ]", pic->dwPicType);
                s += " [pic:" + Utf8Of(pic->strPath) + buf;
                break;
            }
            case MSG_ELEM_OFFLINEPIC:
                // Reads the path through tag_msg_elem_basepic, as the next two kinds do. This
                // holds only while those element types derive from it.
                s += " [offlinepic:" + Utf8Of(static_cast<const tag_msg_elem_basepic*>(e)->strPath) + " ]";
                break;
            case MSG_ELEM_GROUPPIC:
                s += " [grouppic:" + Utf8Of(static_cast<const tag_msg_elem_basepic*>(e)->strPath) + " ]";
                break;
            case MSG_ELEM_TALK:
                s += " [talk:" + Utf8Of(static_cast<const tag_msg_elem_basepic*>(e)->strPath) + " ]";
                break;
            case MSG_ELEM_SHAKE:
                s += "this is a shaking msg";
                break;
            default:
                s += " [unkonw elements type] ";
                break;
        }
    }
    s += "\n";
    out.Assign(s.data(), int(s.size()));
}

// ---- row form ----

namespace {

bool SetU16Buffer(hmp_bundler* b, const char* key, const tag_st_stru16& text) {
    // A null pointer counts as length 0. The item is written even then, so that GetU16Buffer can
    // tell an empty text from a missing one. The length is stored in bytes, two per unit.
    const uint32_t n = text.pStr ? text.dwLen : 0;
    return b->set_buffer(key, n ? static_cast<const void*>(text.pStr) : "", n * 2);
}

// A UTF-16 buffer item into a text; false when the item is missing.
bool GetU16Buffer(const hmp_bundler_read* b, const char* key, tag_st_stru16& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!b->get_buffer(key, p, n)) return false;
    // An odd last byte is dropped. The units are copied into a string first, because p is a byte
    // pointer that may not be aligned for char16_t.
    const uint32_t units = n / 2;
    if (units == 0) {
        out.Clear();
        return true;
    }
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), p, size_t(units) * 2);
    SetU16(out, text);
    return true;
}

// Releases an hmp object at scope end.
template <class T>
struct HmpRef {
    // Handed out directly as the slot for a create or get call. A second fill would overwrite the
    // first reference without releasing it, so each instance is filled once.
    T* p = nullptr;
    ~HmpRef() {
        if (p) p->Release();
    }
};

}  // namespace

// Splits a packet in two: all text runs joined in one string, and a bundle with the font, the
// nicks and one entry per element. "ab", a face and "cde" give the text "abcde" and the entries
// length 2, face, length 3. The entry order is what lets GetMsgPacketFromDBData cut the text
// again.
bool GetDBDataFromMsgPacket(const ZRMSG::tagMsgPacket* packet, tag_st_stru16& text, tag_st_buf& bytes) {
    if (!packet) return false;
    HmpRef<hmp_bundler> b;
    if (!hmp_bundler_impl::CreateInstance(&b.p)) return false;
    const ZRMSG::tagMsgFont& font = packet->font;
    bool ok = b.p->set_uint(kKeyCodePage, font.dwCodePage) && b.p->set_uint(kKeyColor, font.dwColor) &&
              b.p->set_uchar(kKeySize, font.cSize) && b.p->set_uchar(kKeyEffects, font.cEffects) &&
              b.p->set_uchar(kKeyCharset, font.cCharset) && b.p->set_uchar(kKeyPitch, font.cPitch) &&
              SetU16Buffer(b.p, kKeyFontName, font.strName) &&
              SetU16Buffer(b.p, kKeySenderNick, packet->strSenderName) &&
              SetU16Buffer(b.p, kKeyReceiverNick, packet->strReceiverName);
    HmpRef<hmp_array> elems;
    if (!ok || !b.p->create_array(kKeyElements, elems.p)) return false;

    std::u16string all;
    for (const tag_msg_elem* e : packet->arElems) {
        // Filtered out before an entry is created, because an entry made in the array would stay
        // there without a type.
        if (e->dwKind == MSG_ELEM_BASEPIC || e->dwKind == MSG_ELEM_SHAKE || e->dwKind > MSG_ELEM_FILE ||
            e->dwKind == 0) {
            IMLog(1, kLog, "GetDBDataFromMsgPacket Unkown Type[%d]", int(e->dwKind));
            continue;
        }
        // The id is stored in one byte, and the reader skips faces from kFaceCount up, so these
        // are left out here.
        if (e->dwKind == MSG_ELEM_SYSFACE &&
            static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId >= kFaceCount) {
            IMLog(1, kLog, "GetDBDataFromMsgPacket sysface [%u] is not a face",
                  static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId);
            continue;
        }
        HmpRef<hmp_bundler> eb;
        if (!elems.p->create_bundler(-1, eb.p)) return false;
        switch (e->dwKind) {
            case MSG_ELEM_TEXT: {
                const tag_st_stru16& t = static_cast<const tag_msg_elem_text*>(e)->strText;
                const uint32_t n = t.pStr ? t.dwLen : 0;
                // The limit applies to the joined text of all elements; going over it fails the
                // whole row.
                if (all.size() + n > kMaxDbTextChars) {
                    IMLog(1, kLog, "The Sending MsgPack is too Larg!!!");
                    return false;
                }
                if (n) all.append(t.pStr, n);
                ok = eb.p->set_uchar(kKeyType, kDbTypeText) && eb.p->set_uint(kKeyTextLen, n);
                break;
            }
            case MSG_ELEM_SYSFACE:
                ok = eb.p->set_uchar(kKeyType, kDbTypeFace) &&
                     eb.p->set_uchar(kKeyFace, uint8_t(static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId));
                break;
            // These three share one entry that keeps only the path. The other fields, such as a
            // group picture's key and values, are not stored.
            case MSG_ELEM_PIC:
            case MSG_ELEM_GROUPPIC:
            case MSG_ELEM_TALK:
                ok = eb.p->set_uchar(kKeyType, kDbTypePic) &&
                     SetU16Buffer(eb.p, kKeyPath, static_cast<const tag_msg_elem_basepic*>(e)->strPath);
                break;
            case MSG_ELEM_OFFLINEPIC: {
                const auto* op = static_cast<const tag_msg_elem_offlinepic*>(e);
                ok = eb.p->set_uchar(kKeyType, kDbTypeOffline) && SetU16Buffer(eb.p, kKeyPath, op->strPath) &&
                     eb.p->set_uint(kKeyPicSize, op->dwValue) && eb.p->set_buf(kKeyServerPath, op->bufServerPath);
                break;
            }
            // A file uses the offline picture's entry, with its name as the path and its size as
            // the picture size. It has no server path item and comes back as an offline picture.
            case MSG_ELEM_FILE: {
                const auto* f = static_cast<const tag_msg_elem_file*>(e);
                ok = eb.p->set_uchar(kKeyType, kDbTypeOffline) && SetU16Buffer(eb.p, kKeyPath, f->strFileName) &&
                     eb.p->set_uint(kKeyPicSize, f->dwFileSize);
                break;
            }
            default:
                break;
        }
        if (!ok) return false;
    }
    uint8_t* block = nullptr;
    uint32_t size = 0;
    if (!b.p->serialize(block, size)) return false;
    // The serialized block is passed on to bytes through data, so it is not released here.
    tag_st_buf data;
    data.pData = block;
    data.dwLen = size;
    MoveStBuf(bytes, data);
    // Both outputs are set only after everything else succeeded, so a false result leaves the
    // caller's values alone.
    SetU16(text, all);
    return true;
}

bool GetMsgPacketFromDBData(ZRMSG::tagMsgPacket* packet, const tag_st_stru16& text, const tag_st_buf& bytes) {
    if (!packet) return false;
    HmpRef<hmp_bundler> b;
    // A row without bundle bytes fails before the packet is touched. Later failures leave the
    // fields and elements set so far, so a caller must go by the result.
    if (!hmp_bundler_impl::CreateInstance(&b.p) || bytes.IsEmpty() || !b.p->deserialize(bytes.pData, bytes.dwLen))
        return false;
    ZRMSG::tagMsgFont& font = packet->font;
    b.p->get_uint(kKeyCodePage, font.dwCodePage);
    b.p->get_uint(kKeyColor, font.dwColor);
    b.p->get_uchar(kKeySize, font.cSize);
    b.p->get_uchar(kKeyEffects, font.cEffects);
    b.p->get_uchar(kKeyCharset, font.cCharset);
    b.p->get_uchar(kKeyPitch, font.cPitch);
    GetU16Buffer(b.p, kKeyFontName, font.strName);
    GetU16Buffer(b.p, kKeySenderNick, packet->strSenderName);
    GetU16Buffer(b.p, kKeyReceiverNick, packet->strReceiverName);

    HmpRef<hmp_array_read> elems;
    // A bundle without elements counts as a failure, not as an empty message.
    if (!b.p->get_array_read(kKeyElements, elems.p) || elems.p->get_count() == 0) return false;
    const uint32_t textLen = text.pStr ? text.dwLen : 0;
    // Marks how much of the joined text has been handed out. Each text entry takes its length from
    // here on, so the entries must be read in stored order.
    uint32_t pos = 0;
    for (uint32_t i = 0; i < elems.p->get_count(); ++i) {
        HmpRef<hmp_bundler_read> eb;
        if (!elems.p->get_bundler_read(int(i), eb.p)) continue;
        uint8_t type = 0;
        eb.p->get_uchar(kKeyType, type);
        switch (type) {
            case kDbTypeText: {
                uint32_t n = 0;
                eb.p->get_uint(kKeyTextLen, n);
                if (n == 0) {
                    IMLog(1, kLog, "GetMsgPacketFromDBData Fail uTextLen=0");
                    return false;
                }
                // Added in 64 bits, so a huge stored length cannot wrap around and pass the test.
                if (uint64_t(pos) + n > textLen) {
                    IMLog(1, kLog, "GetMsgPacketFromDBData uTotalTextPos+uTextLen > msgrec.strText.ulen");
                    return false;
                }
                auto* t = new tag_msg_elem_text();
                SetStStrU16(t->strText, text.pStr + pos, int(n));
                pos += n;
                packet->AddElem(t);
                break;
            }
            case kDbTypeFace: {
                uint8_t face = 0;
                if (!eb.p->get_uchar(kKeyFace, face)) {
                    IMLog(1, kLog, "GetMsgPacketFromDBData sysface Fail");
                    return false;
                }
                // An id out of range skips only this element, while a missing id above fails the
                // row.
                if (face >= kFaceCount) break;
                auto* f = new tag_msg_elem_sysface();
                f->dwFaceId = face;
                packet->AddElem(f);
                break;
            }
            case kDbTypePic: {
                // A plain base picture, since the entry does not say which picture kind it came
                // from.
                auto* pic = new tag_msg_elem_basepic();
                if (!GetU16Buffer(eb.p, kKeyPath, pic->strPath)) {
                    IMLog(1, kLog, "GetMsgPacketFromDBData pic_base Fail");
                    delete pic;
                    return false;
                }
                packet->AddElem(pic);
                break;
            }
            case kDbTypeOffline: {
                auto* op = new tag_msg_elem_offlinepic();
                if (!GetU16Buffer(eb.p, kKeyPath, op->strPath)) {
                    IMLog(1, kLog, "GetMsgPacketFromDBData offlinepic Fail");
                    delete op;
                    return false;
                }
                // Size and server path are optional; an entry that was written for a file has no
                // server path.
                eb.p->get_uint(kKeyPicSize, op->dwValue);
                const uint8_t* sp = nullptr;
                uint32_t spLen = 0;
                if (eb.p->get_buffer(kKeyServerPath, sp, spLen) && spLen) SetStBuf(op->bufServerPath, sp, spLen);
                packet->AddElem(op);
                break;
            }
            default:
                // Entries of an unknown type are logged and skipped, and the others still load.
                IMLog(1, kLog, "GetMsgPacketFromDBData Unkown cType[%d]", int(type));
                break;
        }
    }
    return true;
}

}  // namespace UtilMsg
