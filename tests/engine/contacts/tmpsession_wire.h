#pragma once
// Bodies the server sends for temporary sessions, built by hand: the
// signature block of the signature replies and the signature message in
// front of an incoming session message (system messages 140 and 141).
#include <cstdint>
#include <string>

#include "tests/engine/contacts/validatecode_fixture.h"

namespace tmpwire {

using vctest::Bytes;

struct Block {
    Bytes sig;
    uint8_t ct = 1, svt = 5, sit = 3, value = 0;
    uint32_t values[6] = {1700000000, 3600, 0, 0, 0x10, 0};  // EXP = #1 + #2; #4 the peer; RB = #5 | 1
    Bytes ext;  // extension past the 28 fixed bytes
};

// Fields 3 to 15: section length, extension length, four bytes, six values, extension.
inline Bytes Section(const Block& b, size_t infoLen = 0) {
    using namespace vctest;
    Bytes out;
    const uint16_t e = uint16_t(28 + b.ext.size());
    const uint16_t s = b.ext.empty() ? uint16_t(30 + infoLen) : uint16_t(e + 2 + infoLen);
    Put16(out, s);
    Put16(out, e);
    Append(out, {b.ct, b.svt, b.sit, b.value});
    for (uint32_t v : b.values) Put32(out, v);
    Append(out, b.ext);
    return out;
}

inline Bytes SigBlock(const Block& b) {
    Bytes out;
    vctest::PutBuf16(out, b.sig);
    vctest::Append(out, Section(b));
    return out;
}

// The payload of system message 140 or 141: head, tail with URLs, then the CC message.
inline Bytes SigMsg(uint8_t ver, const Block& b, const Bytes& info, const Bytes& cc, uint8_t urls = 0,
                    size_t headFiller = 0, size_t tailFiller = 0) {
    using namespace vctest;
    Bytes head{ver, 0, 0};
    head.insert(head.end(), 8, 0);
    PutBuf16(head, b.sig);
    Append(head, Section(b, info.size()));
    Append(head, info);
    head.insert(head.end(), headFiller, 0xEE);
    Bytes tail(8, 0);
    Put32(tail, 7);
    Put8(tail, urls);
    for (uint8_t i = 0; i < urls; ++i) {
        Put16(tail, i);
        Put32(tail, i);
    }
    tail.insert(tail.end(), tailFiller, 0xDD);
    Bytes out;
    PutBuf16(out, head);
    PutBuf16(out, tail);
    Append(out, cc);
    return out;
}

}  // namespace tmpwire
