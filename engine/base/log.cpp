/*
 * Turns printf-style messages into binary records and appends them to one log file through a
 * shared memory buffer. A message is formatted and cut, shown to the hook, converted to UTF-16,
 * packed by IMLogWriteRecord and queued by IMLogAppend; a full buffer or a flush moves the bytes
 * to the file. Buffer, path and file are shared by all threads under one critical section, while
 * the two atomics are read without it. Records are kept only after a path is set, and the first
 * path stays until a test reset.
 */
#include "engine/base/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/fileutil.h"
#include "engine/base/records.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"

namespace {

// Indexed with the unit's position modulo 64, starting at entry 0 for each text; a reader needs
// the same values to undo the XOR.
constexpr uint16_t kScramble[64] = {
    0xF561, 0x950F, 0x9E6C, 0x2C62, 0x042E, 0x1F01, 0xA9EB, 0x6DBD,
    0x30D0, 0x4C11, 0xC4FE, 0xF270, 0x786B, 0x6815, 0x6C81, 0xA26C,
    0xBC06, 0x5477, 0xA5A5, 0xD4C1, 0xEED9, 0x2962, 0xFE53, 0xC34C,
    0xE9FC, 0x6C51, 0xA2AB, 0x6F29, 0xEBAD, 0x4E39, 0xADBB, 0x1950,
    0x5890, 0xC676, 0x1D4C, 0x57DF, 0x2734, 0xD999, 0x3F90, 0x6DF3,
    0xCB58, 0x11DD, 0x2203, 0x8861, 0xAA6F, 0x3318, 0xC5B9, 0x6076,
    0x8D2A, 0x7A30, 0x6FC3, 0xDA11, 0x2FCC, 0x2DE3, 0xEF05, 0xB98A,
    0xD356, 0xDD4C, 0x4A2F, 0xC5B8, 0xFA02, 0x07FE, 0x1199, 0x81EF,
};

constexpr int kMaxText = 512;

// Buffer, fill count, file and path, all under one critical section. Never
// destroyed, so that logging from static destructors stays safe.
struct LogState {
    os::CriticalSection cs;
    std::string path;
    FILE* fp = nullptr;
    uint32_t fill = 0;
    uint8_t buf[kIMLogBufferSize];
};

LogState& State() {
    static LogState* s = new LogState;
    return *s;
}

std::atomic<IMLogHook> g_hook{nullptr};
// Set once a path is: until then no message is kept, so none is formatted.
std::atomic<bool> g_hasPath{false};

class Guard {
public:
    explicit Guard(os::CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~Guard() { cs_.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    os::CriticalSection& cs_;
};

// Fixed fields of one record.
struct LogDesc {
    const char16_t* user;
    uint32_t user_len;
    uint32_t level;
    uint32_t tick;
    int64_t time;
};

// Leaves the position at the end of the file. A failed seek counts as within the limit, and so
// does a size of exactly 5242880.
bool PastLimit(FILE* fp) {
    if (::fseeko(fp, 0, SEEK_END) != 0) return false;
    return ::ftello(fp) > kIMLogMaxFileSize;
}

// Caller holds the critical section.
FILE* OpenLocked(LogState& s) {
    if (s.fp) return s.fp;
    if (s.path.empty()) return nullptr;
    s.fp = FOpenUTF8(s.path.c_str(), "a+b");
    if (!s.fp) return nullptr;
    if (PastLimit(s.fp)) {
        std::fclose(s.fp);
        // Mode w+b empties the file. If this open fails, fp is null and the next call tries again.
        s.fp = FOpenUTF8(s.path.c_str(), "w+b");
    }
    return s.fp;
}

// Writes the buffer out, emptying a file past the limit first. Caller holds
// the critical section and an open file.
bool WriteBufferLocked(LogState& s) {
    // The size is checked before the write, so a file just within the limit can still grow past it
    // by up to one buffer.
    if (PastLimit(s.fp)) {
        std::fclose(s.fp);
        s.fp = FOpenUTF8(s.path.c_str(), "w+b");
        if (!s.fp) {
            // The buffer is empty on both return paths, so IMLogAppend has room afterwards without
            // looking at the result.
            s.fill = 0;
            return false;
        }
    }
    if (s.fill) std::fwrite(s.buf, 1, s.fill, s.fp);
    std::fflush(s.fp);
    s.fill = 0;
    return true;
}

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Writes n units and a terminator, each XORed with the table when scrambled.
uint8_t* PutText(uint8_t* p, const char16_t* text, uint32_t n, bool scramble) {
    // The loop runs to n inclusive: the last pass writes the terminator, which is XORed too when
    // scrambled. 3 units take 8 bytes.
    for (uint32_t i = 0; i <= n; ++i) {
        uint16_t u = i < n ? uint16_t(text[i]) : 0;
        if (scramble) u ^= kScramble[i % 64];
        Put16(p, u);
        p += 2;
    }
    return p;
}

void IMLogWriteRecord(const LogDesc& d, const tag_st_stru16& module, const tag_st_stru16& text) {
    if (!d.user || !text.pStr) return;
    const uint32_t u = d.user_len, m = module.dwLen, t = text.dwLen, payload = 0;
    // The three texts with their terminators take 2 * (u + m + t) + 6 bytes; adding 9 and masking
    // rounds that up to a multiple of 4. With u = 4, m = 3, t = 5 the 30 bytes become 32, so size
    // is 200 and the offsets are 178, 186 and 198.
    const uint64_t size = kIMLogHeaderSize + ((2ull * (u + m + t) + payload + 9) & ~uint64_t(3));
    const uint32_t module_off = kIMLogHeaderSize + 2 * u + 2;
    const uint64_t text_off = module_off + 2ull * m + 2;
    const uint64_t payload_off = text_off + 2ull * t + 2;
    if (size > kIMLogBufferSize || payload_off > 0xFFFF) return;  // offsets are 16-bit
    // Zeroed memory leaves the header fields not set below, and the padding at the end, as 0.
    auto* rec = static_cast<uint8_t*>(std::calloc(1, size));
    if (!rec) return;
    Put32(rec + 0, uint32_t(size));
    Put32(rec + 4, d.level);
    Put32(rec + 20, d.tick);
    Put32(rec + 24, payload);
    Put64(rec + 32, uint64_t(d.time));
    Put16(rec + 56, uint16_t(kIMLogHeaderSize));
    Put16(rec + 58, uint16_t(module_off));
    Put16(rec + 60, uint16_t(text_off));
    Put16(rec + 62, uint16_t(payload_off));
    PutText(rec + kIMLogHeaderSize, d.user, u, false);
    // An empty module may have a null pointer: with m = 0 PutText does not read it.
    PutText(rec + module_off, module.pStr, m, true);
    PutText(rec + text_off, text.pStr, t, true);
    IMLogAppend(rec);
    std::free(rec);
}

// Length of a cut that drops a multibyte character the cut would split.
size_t CutLength(const char* area) {
    auto byte = [area](size_t i) { return uint8_t(area[i]); };
    // In a text of 3-byte characters, bytes 510 and 509 have the high bit set, so len goes from
    // 511 to 509. The head at 507 needs 3 bytes and 507 + 3 > 509, so the cut falls at 507, after
    // 169 whole characters.
    size_t len = kMaxText - 1;
    if (byte(len - 1) & 0x80) {
        len = kMaxText - 2;
        if (byte(len - 1) & 0x80) len = kMaxText - 3;
    }
    // The rule above can still leave the head of a longer sequence; drop it too.
    size_t lead = len;
    while (lead > 0 && len - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
    if (lead > 0 && byte(lead - 1) >= 0xC0) {
        uint8_t b = byte(lead - 1);
        size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (lead - 1 + need > len) len = lead - 1;
    }
    return len;
}

void IMLogFormatV(const LogDesc& d, const char* module, const char* format, va_list args) {
    if (!format) return;
    char area[520];
    int n = std::vsnprintf(area, sizeof area, format, args);
    if (n < 0) return;
    std::string text;
    // n is the length the whole message needs, which may be more than area holds; up to 512 bytes
    // it is complete there.
    if (n <= kMaxText) {
        text.assign(area, size_t(n));
    } else {
        text.assign(area, CutLength(area));
        text += "...";
    }
    // The hook runs before the critical section is entered, and also for messages with a null
    // module, which get no record.
    if (IMLogHook hook = g_hook.load()) hook(int(d.level), module, text.c_str());
    if (!module) return;
    text += "\r\n";
    str_utf16 module16(module);
    str_utf16 text16;
    text16.SetUTF8(text.data(), int(text.size()));
    IMLogWriteRecord(d, module16, text16);
}

}  // namespace

void IMLogV(const char16_t* user, int level, const char* module, const char* format, va_list args) {
    if (!g_hasPath.load(std::memory_order_acquire) && !g_hook.load()) return;
    LogDesc d{};
    d.user = user;
    // A null user gives length 0; the hook still gets the message, but no record is written.
    d.user_len = WStrLen(user);
    d.level = uint32_t(level);
    d.tick = os::GetTickCount();
    d.time = os::GetTime();
    IMLogFormatV(d, module, format, args);
}

void IMLogVA(int level, const char* module, const char* format, va_list args) {
    IMLogV(u"Null", level, module, format, args);
}

void IMLog(int level, const char* module, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    IMLogVA(level, module, format, ap);
    va_end(ap);
}

void IMLogSetPath(const char* utf8_path) {
    if (!utf8_path || !*utf8_path) return;
    LogState& s = State();
    bool first = false;
    {
        Guard g(s.cs);
        if (s.path.empty()) {
            s.path = utf8_path;
            first = true;
            g_hasPath.store(true, std::memory_order_release);
        }
    }
    // What is still buffered when the process ends (the lines of the logout
    // and of the engine's last passes) reaches the file.
    static std::atomic<bool> registered{false};
    // The flag outlives IMLogResetForTest, so a path set again does not register a second handler.
    if (first && !registered.exchange(true)) std::atexit([] { IMLogFlush(); });
}

// The log keeps ownership: a later write that finds the file past the limit closes this pointer
// and opens another.
FILE* IMLogOpenFile() {
    LogState& s = State();
    Guard g(s.cs);
    return OpenLocked(s);
}

bool IMLogAppend(const uint8_t* record) {
    if (!record) return false;
    const uint32_t size = uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 |
                          uint32_t(record[3]) << 24;
    if (size == 0 || size > kIMLogBufferSize) return false;
    LogState& s = State();
    Guard g(s.cs);
    if (!OpenLocked(s)) return false;
    // At fill 204700 a 200-byte record would end at 204900, so the buffer goes out first and the
    // record starts at 0. One that ends exactly at 204800 still fits.
    if (s.fill + size > kIMLogBufferSize) WriteBufferLocked(s);
    std::memcpy(s.buf + s.fill, record, size);
    s.fill += size;
    return true;
}

// Opens the file even when nothing is buffered, so a flush alone can create it or empty one past
// the limit.
bool IMLogFlush() {
    LogState& s = State();
    Guard g(s.cs);
    if (!OpenLocked(s)) return false;
    return WriteBufferLocked(s);
}

bool IMLogFlushNow() { return IMLogFlush(); }

void IMLogSetHook(IMLogHook hook) { g_hook.store(hook); }

const uint16_t* IMLogScrambleTable() { return kScramble; }

// Buffered records are discarded, not written, and the hook stays set.
void IMLogResetForTest() {
    LogState& s = State();
    Guard g(s.cs);
    if (s.fp) std::fclose(s.fp);
    s.fp = nullptr;
    s.fill = 0;
    s.path.clear();
    g_hasPath.store(false, std::memory_order_release);
}
