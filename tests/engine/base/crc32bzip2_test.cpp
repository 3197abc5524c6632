// The CRC of relay data packets: the tables against a bit-at-a-time
// division, and the carry-less folding (alone and as Crc32Bzip2 picks it)
// against the tables at every length and start alignment that matters.
#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/crc32bzip2.h"

namespace {

using crc32bzip2_detail::Crc32Bzip2Clmul;
using crc32bzip2_detail::Crc32Bzip2Table;
using crc32bzip2_detail::HasClmul;

using CrcFn = uint32_t (*)(const uint8_t*, uint32_t);
struct Way {
    const char* name;
    CrcFn crc;
    bool needsClmul;
};
// The ways held against the tables.
const Way kWays[] = {
    {"Crc32Bzip2", &Crc32Bzip2, false},
    {"folding", &Crc32Bzip2Clmul, true},
};

// n bytes that start `align` bytes past a 16-byte boundary and end where
// their allocation ends, so a read past the input is an AddressSanitizer error.
class Bytes {
public:
    Bytes(size_t align, size_t n)
        : m_base(static_cast<uint8_t*>(::operator new(align + n, std::align_val_t{16}))), m_align(align), m_n(n) {}
    ~Bytes() { ::operator delete(m_base, std::align_val_t{16}); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    uint8_t* data() { return m_base + m_align; }
    uint32_t size() const { return uint32_t(m_n); }

private:
    uint8_t* m_base;
    size_t m_align, m_n;
};

// The definition: the message times x^32, with the start value added to its
// first 32 bits, divided by P one bit at a time; the rest complemented.
uint32_t BitAtATime(const uint8_t* p, uint32_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const bool top = ((r >> 31) ^ (p[i] >> b)) & 1;
            r = top ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
    return ~r;
}

TEST(Crc32Bzip2, CheckValue) {
    const auto* text = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(Crc32Bzip2Table(text, 9), 0xFC891918u);
    for (const Way& w : kWays) {
        if (w.needsClmul && !HasClmul()) continue;
        EXPECT_EQ(w.crc(text, 9), 0xFC891918u) << w.name;
    }
}

// Every path of the sixteen-byte step and of the bytes after it.
TEST(Crc32Bzip2, TablesDivideByThePolynomial) {
    std::mt19937 rng(7);
    for (uint32_t n = 0; n <= 80; ++n) {
        Bytes b(0, n);
        for (uint32_t i = 0; i < n; ++i) b.data()[i] = uint8_t(rng());
        ASSERT_EQ(Crc32Bzip2Table(b.data(), n), BitAtATime(b.data(), n)) << n << " bytes";
    }
}

struct FoldCase {
    const char* name;
    int byte;  // every byte this value; -1: random bytes
    uint32_t maxLen;
    int draws;  // this many random lengths up to maxLen at each alignment; 0: every length
};

const FoldCase kFoldCases[] = {
    // Below 16 bytes, the single block, four blocks abreast, every tail.
    {"EveryShortLengthRandom", -1, 300, 0},
    {"EveryShortLengthZeros", 0x00, 300, 0},
    {"EveryShortLengthOnes", 0xFF, 300, 0},
    {"LongRandom", -1, 70000, 8},
    {"LongZeros", 0x00, 70000, 4},
    {"LongOnes", 0xFF, 70000, 4},
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class Crc32Bzip2Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Crc32Bzip2Folding, MatchesTablesAtEveryAlignment) {
    if (!HasClmul()) GTEST_SKIP() << "no PCLMULQDQ on this processor";
    const FoldCase& c = GetParam();
    std::mt19937 rng(uint32_t(c.maxLen) * 31u + uint32_t(c.byte + 1));
    for (size_t align = 0; align < 16; ++align) {
        std::vector<uint32_t> lengths;
        if (c.draws == 0) {
            for (uint32_t n = 0; n <= c.maxLen; ++n) lengths.push_back(n);
        } else {
            std::uniform_int_distribution<uint32_t> len(0, c.maxLen);
            for (int i = 0; i < c.draws; ++i) lengths.push_back(len(rng));
        }
        for (uint32_t n : lengths) {
            Bytes b(align, n);
            for (uint32_t i = 0; i < n; ++i) b.data()[i] = uint8_t(c.byte < 0 ? rng() : uint32_t(c.byte));
            const uint32_t want = Crc32Bzip2Table(b.data(), n);
            for (const Way& w : kWays)
                ASSERT_EQ(w.crc(b.data(), n), want) << w.name << ", " << n << " bytes at alignment " << align;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crc32Bzip2, Crc32Bzip2Folding, ::testing::ValuesIn(kFoldCases),
                         [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

}  // namespace
