// The CRC of relay data packets by carry-less folding against the same CRC
// by tables, on the input and on each of its first fifteen suffixes (so the
// folding starts at every alignment). Without PCLMULQDQ there is nothing to
// compare.
#include <cstddef>
#include <cstdint>

#include "engine/base/crc32bzip2.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crc32bzip2_detail;
    static const bool clmul = HasClmul();
    if (!clmul || size > 0x100000) return 0;
    for (size_t k = 0; k < 16 && k <= size; ++k) {
        const uint32_t n = uint32_t(size - k);
        fuzzcheck::Check(Crc32Bzip2Clmul(data + k, n) == Crc32Bzip2Table(data + k, n));
    }
    return 0;
}
