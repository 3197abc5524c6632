// The block writer: blocks in and out of order, duplicates, a lost block, a
// wrong digest, the limits on block size and count, a second set-up of a
// running writer, and a final name that is already taken.
#include "engine/transfer/fileblockwriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/utils.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/platform.h"

namespace {

using transfertest::Exists;
using transfertest::Md5;
using transfertest::ReadFile;

std::string Content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('A' + (i * 7 + i / 13) % 26);
    return s;
}

const uint8_t* At(const std::string& s, size_t off) { return reinterpret_cast<const uint8_t*>(s.data()) + off; }

TEST(FileBlockWriter, BlocksAsTheyArrive) {
    constexpr uint32_t kBlock = 100;
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<int> order;  // block numbers; -1 the over data
        std::vector<bool> taken;
        bool complete;           // over taken and file whole
        bool digestOk;
        uint32_t writes;         // writes to the file
    };
    const Case cases[] = {
        {"in order", 450, {0, 1, 2, 3, -1}, {true, true, true, true, true}, true, true, 5},
        // 0 goes at once, 2 and 3 wait, 1 brings them in one write.
        {"out of order", 450, {0, 2, 3, 1, -1}, {true, true, true, true, true}, true, true, 4},
        {"reversed", 400, {3, 2, 1, 0, -1}, {true, true, true, true, true}, true, true, 2},
        {"duplicates", 450, {0, 0, 2, 2, 1, 1, 3, -1}, {true, false, true, false, true, false, true, true}, true, true,
         5},
        // Without block 2 the over is refused and nothing past block 1 is counted.
        {"lost block", 450, {0, 1, 3, -1}, {true, true, true, false}, false, true, 2},
        {"wrong digest", 450, {0, 1, 2, 3, -1}, {true, true, true, true, true}, true, false, 5},
        {"exact blocks", 300, {1, 0, 2, -1}, {true, true, true, true}, true, true, 3},
        {"not a full block", 450, {4, 9, 0}, {false, false, true}, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string data = Content(c.size);
        const std::string final = dir.File("pic.gif");
        CFileBlockWriter w;
        ASSERT_TRUE(w.Open(final + ".oltmp"));
        const uint32_t count = c.size / kBlock;
        ASSERT_TRUE(w.Setup(c.size, kBlock, count));
        EXPECT_EQ(w.GetBlocksInFile(), 0u);
        for (size_t i = 0; i < c.order.size(); ++i) {
            bool failed = true;
            const int n = c.order[i];
            bool ok;
            if (n < 0)
                ok = w.AddOverData(count, At(data, count * kBlock), c.size - count * kBlock, failed);
            else
                ok = w.AddBlock(uint32_t(n), At(data, size_t(n) * kBlock), kBlock, failed);
            EXPECT_EQ(ok, bool(c.taken[i])) << "step " << i;
            EXPECT_FALSE(failed);
        }
        EXPECT_EQ(w.WriteCalls(), c.writes);
        if (!c.complete) {
            EXPECT_LT(w.GetReceivedBytes(), c.size);
            continue;
        }
        uint8_t digest[16];
        ASSERT_TRUE(w.HeadDigest(digest));
        std::string expected = Md5(c.digestOk ? data : data + "x");
        const bool match = std::string(reinterpret_cast<char*>(digest), 16) == expected;
        EXPECT_EQ(match, c.digestOk);
        if (!match) continue;  // the receiver never names a file whose digest is wrong
        std::string result;
        ASSERT_TRUE(w.CloseAndRename(final, result));
        EXPECT_EQ(result, final);
        EXPECT_EQ(w.GetReceivedBytes(), c.size);
        EXPECT_EQ(ReadFile(final), data);
        EXPECT_FALSE(Exists(final + ".oltmp"));
    }
}

// The head digest is of the file's bytes in order, whatever order the blocks
// came in, and stops at the announcement's head; a byte already hashed that
// is changed on disk behind the writer does not change it.
TEST(FileBlockWriter, TheHeadDigestIsTakenAsTheBlocksAreWritten) {
    constexpr uint32_t kHead = 10002432;
    constexpr uint32_t kBlock = 1000;
    struct Case {
        const char* name;
        uint32_t size;
        bool swapFirstTwo;  // block 1 before block 0
    };
    const Case cases[] = {
        {"under one block", 700, false},
        {"blocks out of order", 5 * kBlock + 10, true},
        {"longer than the head", kHead + 3 * kBlock + 17, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string data = Content(c.size);
        CFileBlockWriter w;
        ASSERT_TRUE(w.Open(dir.File("pic.gif.oltmp")));
        const uint32_t count = c.size / kBlock;
        ASSERT_TRUE(w.Setup(c.size, kBlock, count));
        bool failed = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = c.swapFirstTwo && i < 2 ? 1 - i : i;
            ASSERT_TRUE(w.AddBlock(n, At(data, size_t(n) * kBlock), kBlock, failed)) << n;
        }
        ASSERT_TRUE(w.AddOverData(count, At(data, size_t(count) * kBlock), c.size - count * kBlock, failed));
        ASSERT_EQ(w.GetFileLength(), c.size);
        {
            FILE* f = std::fopen(w.TempPath().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fputc(data[0] ^ 1, f);
            std::fclose(f);
        }
        uint8_t digest[16];
        ASSERT_TRUE(w.HeadDigest(digest));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5(data.substr(0, kHead)));
    }
}

// A large file is written by a thread of its own: the same file and head
// digest as the bytes, whether the digest is asked for once or again; a
// write the disk refuses fails the writer, and the file is never named.
TEST(FileBlockWriter, ALargeFileIsWrittenBesideTheReceivingThread) {
    constexpr uint32_t kHead = 10002432;
    constexpr uint32_t kBlock = 1000;
    const uint32_t kLarge = uint32_t(CFileBlockWriter::kBackgroundWriteBytes);
    struct Case {
        const char* name;
        uint32_t size;
        rlim_t limit;  // the process's file size limit while it is written
    };
    const Case cases[] = {
        {"at the size written beside", kLarge, RLIM_INFINITY},
        {"longer than the head", kHead + 2 * kBlock + 5, RLIM_INFINITY},
        {"refused by the disk", kLarge, rlim_t(1) << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string data = Content(c.size);
        const std::string final = dir.File("big.bin");
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = std::min(c.limit, old.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        bool named = false, refused = false;
        std::string result;
        uint8_t digest[16] = {};
        {
            CFileBlockWriter w;
            ASSERT_TRUE(w.Open(final + ".oltmp"));
            const uint32_t count = c.size / kBlock;
            ASSERT_TRUE(w.Setup(c.size, kBlock, count));
            bool failed = false;
            for (uint32_t i = 0; i < count && !refused; ++i) {
                // Every tenth pair out of order.
                const uint32_t n = i % 20 < 2 && i + 1 < count ? (i % 20 == 0 ? i + 1 : i - 1) : i;
                if (!w.AddBlock(n, At(data, size_t(n) * kBlock), kBlock, failed)) {
                    EXPECT_TRUE(failed) << n;
                    refused = true;
                }
            }
            if (!refused) {
                EXPECT_TRUE(w.AddOverData(count, At(data, size_t(count) * kBlock), c.size - count * kBlock, failed));
                for (int ask = 0; ask < 2; ++ask) {
                    if (!w.HeadDigest(digest)) refused = true;
                }
                // The disk thread has caught up: past the sync interval it has
                // synced at least once, below it not at all.
                if (c.size >= CFileBlockWriter::kDiskSyncBytes)
                    EXPECT_GE(w.GetSyncsWhileWriting(), 1u);
                else
                    EXPECT_EQ(w.GetSyncsWhileWriting(), 0u);
            }
            named = w.CloseAndRename(final, result);
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        if (c.limit != RLIM_INFINITY) {
            EXPECT_TRUE(refused);
            EXPECT_FALSE(named);
            EXPECT_FALSE(Exists(final));
            EXPECT_FALSE(Exists(final + ".oltmp"));
            continue;
        }
        EXPECT_FALSE(refused);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5(data.substr(0, kHead)));
        ASSERT_TRUE(named);
        EXPECT_EQ(ReadFile(result), data);
    }
    // A writer that goes before its digest is asked for ends its thread.
    testsupport::TempDir dir;
    const std::string data = Content(kLarge);
    CFileBlockWriter w;
    ASSERT_TRUE(w.Open(dir.File("gone.bin.oltmp")));
    ASSERT_TRUE(w.Setup(kLarge, kBlock, kLarge / kBlock));
    bool failed = false;
    for (uint32_t i = 0; i < kLarge / kBlock; ++i) ASSERT_TRUE(w.AddBlock(i, At(data, size_t(i) * kBlock), kBlock, failed));
}

TEST(FileBlockWriter, TheTemporaryFileGoesUnlessNamed) {
    testsupport::TempDir dir;
    const std::string data = Content(250);
    {
        CFileBlockWriter w;
        ASSERT_TRUE(w.Open(dir.File("a.oltmp")));
        ASSERT_TRUE(w.Setup(250, 100, 2));
        bool failed;
        ASSERT_TRUE(w.AddBlock(0, At(data, 0), 100, failed));
        EXPECT_TRUE(Exists(dir.File("a.oltmp")));
    }
    EXPECT_FALSE(Exists(dir.File("a.oltmp")));
}

TEST(FileBlockWriter, LimitsAndASecondSetUp) {
    testsupport::TempDir dir;
    CFileBlockWriter w;
    EXPECT_FALSE(w.Setup(1000, 100, 10));  // nothing open
    ASSERT_TRUE(w.Open(dir.File("x.oltmp")));
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t block, count;
        bool ok;
    };
    const Case cases[] = {
        {"block size 0", 1000, 0, 0, false},
        {"block size over 1 MiB", 3u << 20, (1u << 20) + 1, 2, false},
        {"block size 1 MiB", 3u << 20, 1u << 20, 3, true},
        {"huge bitmap", 0xFFFFFFFFull, 1, 0xFFFFFFFFu, false},
        {"blocks beyond the size", 1000, 100, 11, false},
        {"plain", 1050, 100, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w.Setup(c.size, c.block, c.count), c.ok);
    }
    EXPECT_EQ(w.CacheEntries(), 10485u);
    const std::string data = Content(1050);
    bool failed;
    ASSERT_TRUE(w.AddBlock(0, At(data, 0), 100, failed));
    ASSERT_TRUE(w.AddBlock(2, At(data, 200), 100, failed));
    // A repeated announcement does not reset a writer that has taken blocks.
    EXPECT_FALSE(w.Setup(2000, 100, 20));
    EXPECT_TRUE(w.Setup(1050, 100, 10));
    EXPECT_EQ(w.NextExpected(), 1u);
    EXPECT_FALSE(w.AddBlock(2, At(data, 200), 100, failed));
    EXPECT_FALSE(w.AddBlock(0, At(data, 0), 100, failed));
    EXPECT_FALSE(w.AddBlock(1, At(data, 100), 99, failed));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(w.AllReceived(0, 0));
    EXPECT_FALSE(w.AllReceived(0, 2));
}

TEST(FileBlockWriter, ABlockTooFarAheadForTheCacheIsRefused) {
    testsupport::TempDir dir;
    CFileBlockWriter w;
    ASSERT_TRUE(w.Open(dir.File("far.oltmp")));
    constexpr uint32_t kBlock = 1u << 19;  // two cache entries
    ASSERT_TRUE(w.Setup(4ull * kBlock, kBlock, 4));
    ASSERT_EQ(w.CacheEntries(), 2u);
    std::string block(kBlock, 'b');
    bool failed;
    EXPECT_TRUE(w.AddBlock(1, At(block, 0), kBlock, failed));
    // Block 3 would take block 1's entry before it was written.
    EXPECT_FALSE(w.AddBlock(3, At(block, 0), kBlock, failed));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(w.AddBlock(0, At(block, 0), kBlock, failed));
    EXPECT_TRUE(w.AddBlock(3, At(block, 0), kBlock, failed));
    EXPECT_TRUE(w.AddBlock(2, At(block, 0), kBlock, failed));
    EXPECT_EQ(w.NextExpected(), 4u);
    EXPECT_EQ(w.GetFileLength(), 4ull * kBlock);
}

TEST(FileBlockWriter, AFinalNameThatIsTakenIsNotReplaced) {
    testsupport::TempDir dir;
    dir.Write("face.gif", "the first peer's face");
    const std::string final = dir.File("face.gif");
    CFileBlockWriter w;
    ASSERT_TRUE(w.OpenBeside(final, ".oltmp"));
    ASSERT_TRUE(w.Setup(5, 100, 0));
    bool failed;
    ASSERT_TRUE(w.AddOverData(0, reinterpret_cast<const uint8_t*>("other"), 5, failed));
    std::string result;
    bool existed = false;
    EXPECT_TRUE(w.CloseAndRename(final, result, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(result, dir.File("face(1).gif"));
    EXPECT_EQ(ReadFile(final), "the first peer's face");
    EXPECT_EQ(ReadFile(result), "other");
    EXPECT_FALSE(transfertest::TempBeside(final));
}

TEST(BlockBitmap, SetsRangesAndTheFirstGap) {
    CBlockBitmap b;
    EXPECT_FALSE(b.Init(0));
    EXPECT_FALSE(b.Init(CBlockBitmap::kMaxBits + 1));
    ASSERT_TRUE(b.Init(20));
    EXPECT_FALSE(b.Set(20));
    EXPECT_FALSE(b.Test(20));
    EXPECT_TRUE(b.SetRange(5, 2));
    EXPECT_EQ(b.SetCount(), 4u);
    EXPECT_EQ(b.FirstMissing(), 0u);
    b.Set(0);
    b.Set(1);
    b.Set(1);
    EXPECT_EQ(b.SetCount(), 6u);
    EXPECT_EQ(b.FirstMissing(), 6u);
    EXPECT_EQ(b.Highest(), 5u);
    EXPECT_TRUE(b.SetRange(6, 19));
    EXPECT_TRUE(b.IsComplete());
    EXPECT_EQ(b.FirstMissing(), 20u);
}

}  // namespace
