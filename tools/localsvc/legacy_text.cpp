/*
 * Turns a structured message body into its code page 936 form. LegacyMessage reads the fixed
 * header and font name, then walks the tagged records, collecting bytes in two buffers that it
 * joins ahead of a font trailer. EachRecord does the walking at both levels, since SubRecord runs
 * it again inside a single record.
 */
#include "tools/localsvc/legacy_text.h"

#include "engine/base/textconv.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;

namespace {

constexpr uint8_t kRecText = 1;
constexpr uint8_t kRecLegacyHead = 5;
constexpr uint8_t kSubText = 1;
constexpr uint8_t kSubLegacy = 255;

// Tagged records: a tag, a 16-bit length, the bytes. Calls f(tag, bytes) for
// each; false when one runs past the end.
template <class F>
bool EachRecord(Reader& r, F&& f) {
    while (r.Left() > 0) {
        uint8_t tag = 0;
        uint16_t n = 0;
        Bytes content;
        // Records before the broken one have already gone to f, so a false return does not undo
        // them.
        if (!r.U8(tag) || !r.U16(n) || !r.Take(n, content)) return false;
        f(tag, content);
    }
    return true;
}

// The first sub-record of the sub-tag.
std::optional<Bytes> SubRecord(const Bytes& record, uint8_t want) {
    Reader r(record);
    std::optional<Bytes> found;
    EachRecord(r, [&](uint8_t sub, const Bytes& bytes) {
        // A repeated sub-tag is ignored: the first one wins.
        if (sub == want && !found) found = bytes;
    });
    return found;
}

void PutRaw(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

std::string Gbk(const std::string& utf8) {
    if (utf8.empty()) return utf8;
    tag_st_stru16 wide;
    tag_st_str gbk;
    if (!StringUTF82UTF16(utf8.data(), int(utf8.size()), wide) || !StringUTF162GBK(wide.pStr, int(wide.dwLen), gbk))
        return utf8;
    return std::string(gbk.c_str(), gbk.dwLen);
}

std::optional<Bytes> LegacyMessage(const Bytes& structured) {
    Reader r(structured);
    uint32_t codePage = 0, time = 0, random = 0, colour = 0;
    uint8_t size = 0, effects = 0, charset = 0, pitch = 0;
    uint16_t nameLen = 0, extLen = 0;
    Bytes name;
    if (!r.Skip(4) || !r.U32(codePage) || !r.U32(time) || !r.U32(random) || !r.U32(colour) || !r.U8(size) ||
        !r.U8(effects) || !r.U8(charset) || !r.U8(pitch) || !r.U16(nameLen) || !r.Take(nameLen, name) ||
        !r.U16(extLen) || !r.Skip(extLen))
        return std::nullopt;
    Bytes head, text;
    // A record cut short ends the message where it stands.
    EachRecord(r, [&](uint8_t tag, const Bytes& record) {
        if (tag == kRecText) {
            if (auto utf8 = SubRecord(record, kSubText)) PutRaw(text, Gbk(std::string(utf8->begin(), utf8->end())));
            return;
        }
        auto legacy = SubRecord(record, kSubLegacy);
        if (!legacy) return;
        // Legacy bytes are copied unconverted. Head bytes end up before all text, wherever their
        // record stood in the body.
        PutBytes(tag == kRecLegacyHead ? head : text, *legacy);
    });
    Bytes out = head;
    PutBytes(out, text);
    Put8(out, 0);
    // Effects take the top three bits and size the low five: size 10 with effects 1 gives 0x2A.
    Put8(out, uint8_t(effects << 5 | (size & 0x1F)));
    // Low byte first.
    for (int i = 0; i < 4; ++i) Put8(out, uint8_t(colour >> (8 * i)));
    Put8(out, charset);
    Put8(out, pitch);
    PutRaw(out, Gbk(std::string(name.begin(), name.end())));
    return out;
}

}  // namespace localsvc
