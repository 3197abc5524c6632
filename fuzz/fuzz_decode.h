#pragma once
// What the codec fuzz targets share: a check that stops the run, and one
// decode whose record must come out of the type the codec makes.
#include <cstddef>
#include <cstdint>

#include "engine/net/cscodec.h"

namespace fuzzdecode {

inline void Check(bool cond) {
    if (!cond) __builtin_trap();
}

// The entry of a target whose first byte picks the decoder: fn(pick, body,
// size) for an input of one byte and a body of at most 64 KiB.
template <class Fn>
int Fuzz(const uint8_t* data, size_t size, Fn&& fn) {
    if (size < 1 || size > 0x10000) return 0;
    fn(data[0], data + 1, uint32_t(size - 1));
    return 0;
}

// Decodes; the caller releases the record.
template <class Rs>
Rs* Run(IZRCmdCodec& codec, const uint8_t* p, uint32_t n, bool& ok, tag_pt_obj* rq = nullptr) {
    tag_pt_obj* out = nullptr;
    ok = codec.Decode(p, n, &out, rq);
    Check(out != nullptr);
    Rs* rs = dynamic_cast<Rs*>(out);
    Check(rs != nullptr);
    return rs;
}

}  // namespace fuzzdecode
