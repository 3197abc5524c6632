// The sender's block reader on a file large enough to be read ahead by a
// thread of its own: blocks in order, resumed part-way, read again and
// skipped over, and a second pass after the end, all as the file holds them;
// a file cut short while it is read ahead fails the blocks it lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/transfer/filesender.h"
#include "tests/support/platform.h"

namespace {

constexpr uint32_t kBlock = 1000;
// Above the read-ahead size, with a tail of 500 bytes.
constexpr size_t kSize = CFileBlockReader::kReadAheadBytes + 500500;

std::string Content(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) c = char((x = x * 1103515245u + 12345u) >> 16);
    return s;
}

// Reads block b into got.
bool Read(CFileBlockReader& r, uint32_t b, std::string& got) {
    std::vector<uint8_t> buf(kBlock);
    uint32_t len = 0;
    if (!r.ReadBlock(b, buf.data(), len)) return false;
    got.assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
}

TEST(FileBlockReader, BlocksOfALargeFileComeAsTheFileHoldsThem) {
    const uint32_t count = uint32_t(kSize / kBlock);  // the tail's number
    auto span = [](uint32_t from, uint32_t to) {
        std::vector<uint32_t> v;
        for (uint32_t b = from; b <= to; ++b) v.push_back(b);
        return v;
    };
    auto join = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> v;
        for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> passes;  // each after a preparation, as each send makes
    };
    const Case cases[] = {
        {"in order", {span(0, count)}},
        {"resumed part-way", {span(2500, count)}},
        // An earlier block read again, then a jump past what was read ahead.
        {"back and forth", {join({span(0, 1500), {10, 999, 1000}, span(1501, 1600), span(4100, count)})}},
        {"sent again", {span(0, count), span(0, count)}},
        {"sent again before the end", {span(0, 2200), span(1000, count)}},
    };
    testsupport::TempDir dir;
    const std::string data = Content(kSize);
    const std::string path = dir.File("big.bin");
    std::ofstream(path, std::ios::binary) << data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileBlockReader r;
        ASSERT_EQ(r.Open(path, 1), 0u);
        std::string got;
        for (const auto& pass : c.passes) {
            r.Prepare(kBlock);
            ASSERT_EQ(r.dwBlockCount, count);
            for (uint32_t b : pass) {
                ASSERT_TRUE(Read(r, b, got)) << "block " << b;
                const size_t off = size_t(b) * kBlock;
                ASSERT_EQ(got, data.substr(off, b == count ? kSize - off : kBlock)) << "block " << b;
            }
        }
    }
}

TEST(FileBlockReader, AFileCutShortWhileReadAheadFailsTheBlocksItLost) {
    testsupport::TempDir dir;
    const std::string data = Content(kSize);
    const std::string path = dir.File("big.bin");
    std::ofstream(path, std::ios::binary) << data;
    CFileBlockReader r;
    ASSERT_EQ(r.Open(path, 1), 0u);
    r.Prepare(kBlock);
    std::string got;
    ASSERT_TRUE(Read(r, 0, got));
    constexpr size_t kCut = 2500000;
    ASSERT_EQ(::truncate(path.c_str(), off_t(kCut)), 0);
    // What was read ahead before the cut may still come, as the file held it;
    // a read that finds the file shorter than it was fails.
    uint32_t b = 1;
    for (; b < r.dwBlockCount; ++b) {
        if (!Read(r, b, got)) break;
        ASSERT_EQ(got, data.substr(size_t(b) * kBlock, kBlock)) << "block " << b;
    }
    // At most the three chunks of the cache's size read ahead of block 0
    // came from before the cut.
    EXPECT_LT(b, r.dwBlockCount);
    EXPECT_LE(size_t(b) * kBlock, 4 * size_t(CFileBlockReader::kCacheBytes));
    // The tail is gone too.
    EXPECT_FALSE(Read(r, r.dwBlockCount, got));
}

}  // namespace
