// Runs a script of CCommPack reads over arbitrary input. The first bytes pick
// the operations, the rest is the input (borrowed or copied). A failed read
// must leave the position where it was, and no read may pass the end.
#include <cstring>

#include "engine/base/commpack.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t scriptLen = data[0] % 32;
    // Keeps the subtraction for inSize from wrapping. With data[0] = 35 the script has 3 bytes, so
    // a size of 10 leaves 6 bytes of input.
    if (size < 1 + scriptLen) return 0;
    const uint8_t* script = data + 1;
    const uint8_t* input = script + scriptLen;
    const uint32_t inSize = uint32_t(size - 1 - scriptLen);
    // The top bit of the first script byte settles this for the whole run, and the same byte is
    // still executed as the first operation.
    const bool borrow = scriptLen == 0 || (script[0] & 0x80) == 0;

    CCommPack p;
    Check(p.SetBufferIn(input, inSize, borrow));
    uint8_t dest[70000];
    for (size_t i = 0; i < scriptLen; ++i) {
        const uint8_t op = script[i];
        // These bits overlap the counts taken with op >> 4: 0x35 runs case 5 with a count of 3,
        // and both net and adv set.
        const bool net = op & 0x10, adv = op & 0x20;
        const uint32_t before = p.GetReadPos();
        bool ok = false;
        uint8_t b;
        uint16_t w;
        uint32_t d;
        uint64_t q;
        const uint8_t* ptr = nullptr;
        // Case 10 passes a zero width with len already holding 0 to 3; cases 8 and 9 derive a
        // width of 1 to 3 from the same bits.
        uint32_t len = op >> 6;
        tag_st_buf buf;
        tag_st_stru16 str;
        switch (op & 0x0F) {
            case 0: ok = p.GetByte(b, adv); break;
            case 1: ok = p.GetWord(w, net, adv); break;
            case 2: ok = p.GetDWord(d, net, adv); break;
            case 3: ok = p.GetQWord(q, net, adv); break;
            case 4: ok = p.GetBuf(dest, int(op >> 4), adv); break;
            case 5: ok = p.GetBufPtr(ptr, int(op >> 4), adv); break;
            case 6: ok = p.Skip(int(op >> 5)); break;
            // ok stays false here, so the check after the switch also requires that the search
            // leaves the position alone. A result of -1 is accepted only when no bytes are left.
            case 7: {
                int at = p.FindByte(op);
                Check(at == -1 ? p.GetBufferByteLeft() == 0 : uint32_t(at) <= p.GetBufferByteLeft());
                break;
            }
            case 8: ok = p.GetLenBufPtr(ptr, len, 1 + (op >> 6) % 3, net, adv); break;
            case 9: ok = p.GetTagLenBufPtr(b, ptr, len, 1 + (op >> 6) % 3, net, adv); break;
            case 10: ok = p.GetLenBufPtr(ptr, len, 0, net, adv); break;
            case 11: ok = p.GetWordLenBuf(buf, adv); break;
            case 12: ok = p.GetWString(str, adv); break;
            case 13: ok = p.CopyBufFromPtr(dest, int(op >> 4), adv); break;
            case 14: ok = p.SkipWord(); break;
            default: ok = p.ReadQWordRaw(q, adv); break;
        }
        Check(p.GetReadPos() <= inSize);
        // Applies whatever adv is: a read that fails halfway, such as a length without its data,
        // must put back what it consumed.
        if (!ok) Check(p.GetReadPos() == before);
        // Pointers handed out lie inside the input.
        if (ok && ptr && len) Check(ptr >= input && ptr + len <= input + inSize);
        if (ok && (op & 0x0F) == 11 && buf.dwLen) Check(buf.pData != nullptr);
    }
    return 0;
}
