/*
 * Follows log messages from the IMLog call to the bytes in the file: they become records, gather
 * in a buffer, and reach the file on a flush or when the next record does not fit. Decode reads
 * the file back and checks the layout on the way, using ReadText to undo the scrambling.
 * LogCapture watches the same messages at the hook. The log keeps state across calls, so the
 * fixture resets it around every test, and Open must come before any message that should be
 * stored.
 */
#include "engine/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/records.h"
#include "engine/base/textconv.h"
#include "tests/support/testsupport.h"

namespace {

// Builds the value byte by byte, so it works on unaligned offsets and any host order. The casts
// come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A parsed record. size covers the whole record including header and filling, while payload counts
// only the bytes after the text.
struct Record {
    uint32_t size, level, tick, payload;
    int64_t time;
    std::u16string user, module, text;
    std::string TextUtf8() const {
        tag_st_str s;
        StringUTF162UTF8(text.data(), int(text.size()), s);
        return s.pStr ? std::string(s.pStr, s.dwLen) : std::string();
    }
};

// Reads a string of units at off up to end (exclusive of the terminator slot),
// unscrambling when asked; checks the terminator.
std::u16string ReadText(const uint8_t* rec, uint32_t off, uint32_t next, bool scrambled) {
    const uint16_t* table = IMLogScrambleTable();
    EXPECT_EQ((next - off) % 2, 0u);
    // The span up to the next offset includes one terminator unit. For "imcore" at 178 to 192 that
    // is 14 / 2 - 1 = 6 units.
    uint32_t n = (next - off) / 2 - 1;
    std::u16string s;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t u = Get16(rec + off + 2 * i);
        // The 64-entry table repeats over longer strings, and its index starts again at 0 for each
        // string.
        s += char16_t(scrambled ? u ^ table[i % 64] : u);
    }
    uint16_t term = Get16(rec + off + 2 * n);
    // The terminator is scrambled like the text, and 0 XOR an entry is the entry itself, so that
    // is what must be stored.
    EXPECT_EQ(term, scrambled ? table[n % 64] : 0) << "terminator";
    return s;
}

// Decodes every record of the file, checking each against the record layout.
std::vector<Record> Decode(const std::string& path) {
    std::vector<Record> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> all;
    uint8_t chunk[65536];
    size_t r;
    while ((r = std::fread(chunk, 1, sizeof chunk, f)) > 0) all.insert(all.end(), chunk, chunk + r);
    std::fclose(f);
    size_t pos = 0;
    while (pos < all.size()) {
        const uint8_t* rec = all.data() + pos;
        EXPECT_GE(all.size() - pos, kIMLogHeaderSize) << "short record at " << pos;
        // EXPECT only notes a failure and carries on, so this break is what keeps the reads below
        // inside the data.
        if (all.size() - pos < kIMLogHeaderSize) break;
        Record d{};
        d.size = Get32(rec);
        EXPECT_EQ(d.size % 4, 0u);
        EXPECT_LE(pos + d.size, all.size()) << "record overruns the file at " << pos;
        // Besides overruns this stops on sizes below the header. A size of 0 would leave pos
        // unchanged and loop forever.
        if (d.size < kIMLogHeaderSize || pos + d.size > all.size()) break;
        d.level = Get32(rec + 4);
        d.tick = Get32(rec + 20);
        d.payload = Get32(rec + 24);
        d.time = int64_t(uint64_t(Get32(rec + 32)) | uint64_t(Get32(rec + 36)) << 32);
        for (uint32_t off : {8u, 12u, 16u, 28u, 40u, 44u, 48u, 52u}) EXPECT_EQ(Get32(rec + off), 0u) << off;
        for (uint32_t off = 64; off < kIMLogHeaderSize; ++off) EXPECT_EQ(rec[off], 0) << off;
        uint16_t user_off = Get16(rec + 56), module_off = Get16(rec + 58), text_off = Get16(rec + 60),
                 payload_off = Get16(rec + 62);
        EXPECT_EQ(user_off, 168);
        d.user = ReadText(rec, user_off, module_off, false);
        d.module = ReadText(rec, module_off, text_off, true);
        d.text = ReadText(rec, text_off, payload_off, true);
        uint32_t units = uint32_t(d.user.size() + d.module.size() + d.text.size());
        // Three terminators take 6 bytes, and adding 3 more before dividing rounds up to a
        // multiple of 4. With 22 units and no payload, 44 + 9 = 53 becomes 52, giving 168 + 52 =
        // 220.
        EXPECT_EQ(d.size, 168 + ((2 * units + d.payload + 9) / 4 * 4));
        for (uint32_t i = payload_off + d.payload; i < d.size; ++i) EXPECT_EQ(rec[i], 0) << "filling";
        out.push_back(d);
        pos += d.size;
    }
    return out;
}

// Returns -1 for a missing file, which lets tests tell it from an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

class EngineLog : public ::testing::Test {
protected:
    // Only prepares the path. Tests call Open themselves, so they can create the file beforehand
    // or log without a path.
    void SetUp() override {
        IMLogResetForTest();
        path_ = dir_.File("log.wlx");
    }
    void TearDown() override { IMLogResetForTest(); }
    void Open() { IMLogSetPath(path_.c_str()); }

    testsupport::TempDir dir_;
    std::string path_;
};

TEST_F(EngineLog, RecordLayoutIsByteExact) {
    // The tick has its top bit set, so a detour through a signed type would show when it is
    // widened.
    testsupport::ScopedManualClock clock(0x89ABCDEF, 1700000123);
    Open();
    IMLog(3, "imcore", "%s", "0123456789");
    ASSERT_TRUE(IMLogFlush());
    // The exact size is asserted first because the fixed offsets below rely on it.
    ASSERT_EQ(FileSize(path_), 220);

    std::vector<uint8_t> raw(220);
    FILE* f = std::fopen(path_.c_str(), "rb");
    ASSERT_EQ(std::fread(raw.data(), 1, 220, f), 220u);
    std::fclose(f);
    EXPECT_EQ(Get32(&raw[0]), 220u);
    EXPECT_EQ(Get32(&raw[4]), 3u);
    EXPECT_EQ(Get32(&raw[20]), 0x89ABCDEFu);
    EXPECT_EQ(Get32(&raw[24]), 0u);
    EXPECT_EQ(Get32(&raw[32]), 1700000123u);
    EXPECT_EQ(Get32(&raw[36]), 0u);
    EXPECT_EQ(Get16(&raw[56]), 168);
    EXPECT_EQ(Get16(&raw[58]), 178);  // after "Null" and its terminator
    EXPECT_EQ(Get16(&raw[60]), 192);  // after "imcore" and its terminator
    EXPECT_EQ(Get16(&raw[62]), 218);  // after 12 units of text and the terminator
    const uint8_t null16[] = {'N', 0, 'u', 0, 'l', 0, 'l', 0, 0, 0};
    EXPECT_EQ(std::memcmp(&raw[168], null16, sizeof null16), 0);
    // Module and text are not stored in the clear.
    EXPECT_NE(Get16(&raw[178]), uint16_t('i'));

    auto recs = Decode(path_);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].user, u"Null");
    EXPECT_EQ(recs[0].module, u"imcore");
    EXPECT_EQ(recs[0].text, u"0123456789\r\n");
}

TEST_F(EngineLog, LongMessagesAreCutTo512Bytes) {
    const std::string e_acute = "\xC3\xA9", zhong = "\xE4\xB8\xAD";
    auto repeat = [](const std::string& s, size_t n) {
        std::string r;
        for (size_t i = 0; i < n; ++i) r += s;
        return r;
    };
    // Up to 512 bytes are stored whole; longer messages keep at most 511 and gain three dots. Near
    // the cut a complete multi-byte character can go too: 508 + 3 = 511 would fit, yet only the
    // 508 are expected.
    struct Case {
        const char* what;
        std::string message;
        std::string stored;  // without the line end
    } cases[] = {
        {"512 bytes kept whole", std::string(512, 'a'), std::string(512, 'a')},
        {"513 bytes", std::string(513, 'a'), std::string(511, 'a') + "..."},
        {"600 ASCII", std::string(600, 'b'), std::string(511, 'b') + "..."},
        {"far past the format area", std::string(5000, 'c'), std::string(511, 'c') + "..."},
        // A two-byte character in bytes 510 and 511 is dropped: 509 kept.
        {"2-byte char at 509", std::string(509, 'd') + repeat(e_acute, 50), std::string(509, 'd') + "..."},
        // The 511th byte starts a two-byte character: 510 kept.
        {"2-byte char at 510", std::string(510, 'e') + repeat(e_acute, 50), std::string(510, 'e') + "..."},
        // Three-byte characters: no partial character remains.
        {"3-byte chars from 508", std::string(508, 'f') + repeat(zhong, 40), std::string(508, 'f') + "..."},
        {"3-byte chars from 507", std::string(507, 'g') + repeat(zhong, 40), std::string(507, 'g') + "..."},
        {"3-byte chars from 506", std::string(506, 'h') + repeat(zhong, 40),
         std::string(506, 'h') + zhong + "..."},
    };
    testsupport::LogCapture capture;
    Open();
    for (const auto& c : cases) IMLog(2, "MsgCenter", "%s", c.message.c_str());
    ASSERT_TRUE(IMLogFlush());
    auto recs = Decode(path_);
    auto lines = capture.Lines();
    ASSERT_EQ(recs.size(), std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The line end is added to the file record only; the hook gets the text without it.
        EXPECT_EQ(recs[i].TextUtf8(), cases[i].stored + "\r\n") << cases[i].what;
        // U+FFFD would mean that the conversion to UTF-16 met a broken sequence, that is, a
        // character split by the cut.
        EXPECT_EQ(recs[i].text.find(u'\uFFFD'), std::u16string::npos) << cases[i].what;
        EXPECT_EQ(lines[i].text, cases[i].stored) << cases[i].what;
        EXPECT_EQ(lines[i].module, "MsgCenter");
    }
}

TEST_F(EngineLog, FilePastFiveMegabytesIsEmptied) {
    struct Case {
        int64_t initial;
        // The limit is 5 * 1024 * 1024 = 5242880 and only a larger file is emptied, so the two
        // sizes differ by one byte.
        bool emptied;
    } cases[] = {{5242881, true}, {5242880, false}};
    for (const auto& c : cases) {
        IMLogResetForTest();
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // ftruncate extends the new file with zeros to the wanted size without writing them out.
        ASSERT_EQ(ftruncate(fileno(f), c.initial), 0);
        std::fclose(f);
        Open();
        IMLog(2, "imcore", "%s", "0123456789");
        ASSERT_TRUE(IMLogFlush());
        EXPECT_EQ(FileSize(path_), (c.emptied ? 0 : c.initial) + 220) << c.initial;
    }
}

TEST_F(EngineLog, FileThatGrowsPastTheLimitIsEmptiedAtTheNextWrite) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_EQ(ftruncate(fileno(f), 5242880), 0);
    std::fclose(f);
    Open();
    // At exactly the limit this record is still appended. The file is then 220 bytes over, which
    // the second write notices, so the size has to be checked per write and not just on opening.
    IMLog(2, "imcore", "%s", "0123456789");
    ASSERT_TRUE(IMLogFlush());
    ASSERT_EQ(FileSize(path_), 5242880 + 220);
    IMLog(2, "imcore", "%s", "abcdefghij");
    ASSERT_TRUE(IMLogFlush());
    auto recs = Decode(path_);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, u"abcdefghij\r\n");
}

// Records of any size for the buffer rule: size in the first word, the rest a pattern.
std::vector<uint8_t> FakeRecord(uint32_t size, uint8_t tag) {
    // IMLogAppend gets no length argument, so the size must be readable from the first four bytes,
    // low byte first. size must be at least 4.
    std::vector<uint8_t> r(size, tag);
    r[0] = uint8_t(size);
    r[1] = uint8_t(size >> 8);
    r[2] = uint8_t(size >> 16);
    r[3] = uint8_t(size >> 24);
    return r;
}

TEST_F(EngineLog, BufferHolds204800BytesAndWritesOutBeforeOverflowing) {
    struct Case {
        uint32_t next;
        int64_t file_after_append;
        int64_t file_after_flush;
    } cases[] = {
        {100, 0, 204800},       // fits exactly: stays buffered
        {200, 204700, 204900},  // does not fit: the 204,700 go out first
    };
    for (const auto& c : cases) {
        IMLogResetForTest();
        // The previous pass left data here, and the sizes below are counted from an empty file.
        std::remove(path_.c_str());
        Open();
        auto filler = FakeRecord(100, 0x11);
        // 2047 records of 100 bytes make 204,700. Another 100 reaches 204,800 exactly, while 200
        // would make 204,900.
        for (int i = 0; i < 2047; ++i) ASSERT_TRUE(IMLogAppend(filler.data()));
        // A size of 0 rather than -1 shows that the file already exists while all the records are
        // still in the buffer.
        ASSERT_EQ(FileSize(path_), 0);
        auto next = FakeRecord(c.next, 0x22);
        ASSERT_TRUE(IMLogAppend(next.data()));
        // In the overflow case the new record is not part of this size: it waits in the emptied
        // buffer until the flush.
        EXPECT_EQ(FileSize(path_), c.file_after_append) << c.next;
        ASSERT_TRUE(IMLogFlush());
        EXPECT_EQ(FileSize(path_), c.file_after_flush) << c.next;
    }
}

TEST_F(EngineLog, WithoutAPathMessagesAreDroppedButStillSeenByTheHook) {
    testsupport::LogCapture capture;
    IMLog(1, "CLogin", "lost %d", 1);
    EXPECT_FALSE(IMLogFlush());
    auto rec = FakeRecord(200, 1);
    EXPECT_FALSE(IMLogAppend(rec.data()));
    EXPECT_EQ(IMLogOpenFile(), nullptr);
    EXPECT_TRUE(capture.Contains("CLogin", "lost 1"));

    Open();
    IMLogSetPath(dir_.File("other.wlx").c_str());  // the first path stays
    IMLog(1, "CLogin", "kept %d", 2);
    ASSERT_TRUE(IMLogFlushNow());
    auto recs = Decode(path_);
    // A single record also shows that the message logged before the path was set was dropped, not
    // saved for later.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, u"kept 2\r\n");
    EXPECT_EQ(recs[0].level, 1u);
    // The second path was ignored, so its file was not even created.
    EXPECT_EQ(FileSize(dir_.File("other.wlx")), -1);
}

TEST_F(EngineLog, ConcurrentWritersProduceWholeRecords) {
    Open();
    // Records here take 356 to 392 bytes, about 1.5 MB in all. That overflows the buffer
    // repeatedly but stays below the size at which the file is emptied; a much larger count would
    // lose records and break the total.
    constexpr int kPerThread = 2000;  // several buffer overflows
    auto writer = [](int id) {
        for (int i = 0; i < kPerThread; ++i)
            IMLog(4, id ? "MiniLongCnn:SocketMgr" : "imcore", "writer %d line %d %s", id, i,
                  "padding padding padding padding padding padding padding padding");
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    ASSERT_TRUE(IMLogFlush());
    auto recs = Decode(path_);
    ASSERT_EQ(recs.size(), size_t(2 * kPerThread));
    // The threads may interleave freely, but the lines of one writer must keep their order, so the
    // next expected line is tracked per writer.
    int next[2] = {0, 0};
    for (const auto& r : recs) {
        int id = -1, line = -1;
        ASSERT_EQ(std::sscanf(r.TextUtf8().c_str(), "writer %d line %d", &id, &line), 2);
        ASSERT_TRUE(id == 0 || id == 1);
        EXPECT_EQ(r.module, id ? u"MiniLongCnn:SocketMgr" : u"imcore");
        EXPECT_EQ(line, next[id]) << "writer " << id;
        // Continues from the line actually seen, so one gap is reported once instead of at every
        // later record.
        next[id] = line + 1;
    }
}

}  // namespace
