/*
 * Converts between engine text records and numbers, times, hex digits, HTTP heads and file
 * digests, and checks file names and picks a local address. The functions are free-standing, and
 * most build on a few small helpers: the number parsers share ParseMagnitude, the searches share
 * strstr, and the HTTP field readers pass their text to StrToInt or StrToUInt. Three things
 * outlive a call: the random generator's state, the IPv4 override and the file digest cache. The
 * first two are atomics and the cache has its own mutex. GetFileHashName reaches that cache
 * through GetFileMD5, which looks there before it reads a file.
 */
#include "engine/base/utils.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <vector>

#include "engine/base/fileutil.h"
#include "engine/base/guid.h"
#include "engine/base/md5.h"
#include "engine/base/random.h"
#include "engine/base/textconv.h"
#include "platform/os/clock.h"
#include "platform/os/netaddr.h"

// ---- numbers and time ----

namespace {

// Clears first, so no old text remains whatever SetStStr does with the new one.
void SetText(tag_st_str& out, const char* text) {
    out.Clear();
    SetStStr(out, text, -1);
}

}  // namespace

void IntToStr(int32_t value, tag_st_str& out) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    SetText(out, buf);
}

void UIntToStr(uint32_t value, tag_st_str& out) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    SetText(out, buf);
}

void UinToStr(uint64_t value, tag_st_str& out) {
    // The largest value, 18446744073709551615, has 20 digits, so 24 bytes leave room for the
    // terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    SetText(out, buf);
}

void UInt64ToStr(uint64_t value, tag_st_str& out) { UinToStr(value, out); }

void TimeToStr(int64_t time, tag_st_str& out) {
    time_t t = static_cast<time_t>(time);
    tm local{};
    char buf[64] = "";
    // buf starts empty, so a time that localtime_r cannot represent gives an empty text instead of
    // stale characters.
    if (localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    SetText(out, buf);
}

namespace {

// Reads 1 to max_digits decimal digits.
bool ReadNumber(const char*& p, int max_digits, int& value) {
    // Stops at max_digits even when more digits follow and leaves p on the first unread character.
    // The caller's separator check then rejects longer numbers: "20245-" reads as 2024, and the
    // '5' is not the expected '-'.
    int n = 0;
    value = 0;
    while (n < max_digits && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        ++p;
        ++n;
    }
    return n > 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool StrToTime(const char* text, int64_t& out) {
    // Cleared before any check, so every failing return leaves 0. The fields are read strictly
    // left to right through the one moving pointer p.
    out = 0;
    if (!text) return false;
    const char* p = text;
    while (IsSpace(*p)) ++p;
    int year, mon, day, hour, min, sec;
    // The short-circuit matters: p steps over the separator only after digits were read. At the
    // terminator the comparison fails and the function returns before p is used again.
    if (!ReadNumber(p, 4, year) || *p++ != '-') return false;
    if (!ReadNumber(p, 2, mon) || *p++ != '-') return false;
    if (!ReadNumber(p, 2, day)) return false;
    if (!IsSpace(*p)) return false;
    while (IsSpace(*p)) ++p;
    if (!ReadNumber(p, 2, hour) || *p++ != ':') return false;
    if (!ReadNumber(p, 2, min) || *p++ != ':') return false;
    if (!ReadNumber(p, 2, sec)) return false;
    // Second 60 is let through for leap seconds; mktime carries it into the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return false;
    tm t{};
    // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    t.tm_isdst = -1;
    time_t r = std::mktime(&t);
    // mktime reports failure as -1, so the moment one second before the epoch is refused too.
    if (r == static_cast<time_t>(-1)) return false;
    out = int64_t(r);
    return true;
}

namespace {

// The -1 for any other character, the terminator included, is what ends the hex loop in
// ParseMagnitude.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses the digits after the sign into an unsigned value no larger than max.
// dec_limit is the largest value that may still take one more decimal digit.
bool ParseMagnitude(const char*& p, uint32_t max, uint32_t dec_limit, uint32_t hex_limit, uint32_t& value) {
    // The 64-bit accumulator lets a digit be added first and compared with max afterwards without
    // wrapping. For StrToInt, 214748364 may take one more digit: a 7 gives 2147483647 and passes,
    // an 8 gives 2147483648 and fails. p stops at the first character that is no digit, and the
    // caller decides whether that is allowed.
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int d; (d = HexValue(*p)) >= 0; ++p) {
            if (v > hex_limit) return false;
            v = v * 16 + uint64_t(d);
            if (v > max) return false;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (v > dec_limit) return false;
            v = v * 10 + uint64_t(*p - '0');
            if (v > max) return false;
        }
    }
    value = uint32_t(v);
    return true;
}

}  // namespace

bool StrToInt(const char* text, int32_t& out) {
    out = 0;
    if (!text || !*text) return false;
    const char* p = text;
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t v = 0;
    // The magnitude is capped at 2147483647 for both signs, so the negation below cannot overflow;
    // -2147483648 is therefore refused.
    if (!ParseMagnitude(p, 0x7FFFFFFFu, 214748364u, 0x7FFFFFFu, v)) return false;
    while (*p == ' ') ++p;
    // Only blanks may follow the digits: "12 " is 12, while "12a" fails with out still 0.
    if (*p) return false;
    out = negative ? -int32_t(v) : int32_t(v);
    return true;
}

bool StrToUInt(const char* text, uint32_t& out) {
    out = 0;
    if (!text || !*text) return false;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p == '+') ++p;
    uint32_t v = 0;
    // The limits are the 32-bit maximum without its last digit: 429496729 followed by 5 gives
    // 4294967295, and 0xFFFFFFF followed by F gives 0xFFFFFFFF.
    if (!ParseMagnitude(p, 0xFFFFFFFFu, 429496729u, 0xFFFFFFFu, v)) return false;
    while (*p == ' ') ++p;
    if (*p) return false;
    out = v;
    return true;
}

int64_t GetCurTime() { return os::GetTime(); }

// ---- random ----

namespace {
std::atomic<uint32_t> g_rand_state{0};
std::atomic<bool> g_rand_seeded{false};
}  // namespace

uint32_t GetRandom() {
    // exchange returns the old flag, so exactly one caller sees false and stores the seed.
    if (!g_rand_seeded.exchange(true)) {
        uint32_t seed = uint32_t(os::GetTime()) * uint32_t(::getpid()) + os::GetTickCount();
        g_rand_state.store(seed);
    }
    uint32_t x = g_rand_state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // When another thread has moved the state, the exchange fails and loads the current value
        // into x, so next must be computed again inside the loop. Each successful step thus
        // belongs to one caller.
        next = x * 214013u + 2531011u;
    } while (!g_rand_state.compare_exchange_weak(x, next, std::memory_order_relaxed));
    // Takes bits 16 to 30. From state 0 the next state is 2531011, which gives 38.
    return (next >> 16) & 0x7FFF;
}

uint8_t* NewRandomKey16() {
    auto* key = static_cast<uint8_t*>(std::malloc(16));
    if (!key) return nullptr;
    if (!RandomKeyBytes(key, 16)) {
        std::free(key);
        return nullptr;
    }
    return key;
}

// ---- hex ----

bool Decode16(const char* text, CByteBuffer& out) {
    if (!text) return false;
    size_t n = std::strlen(text);
    if (n % 2) return false;
    // An empty text is a valid result of its own and empties the buffer without calling the
    // decoder.
    if (n == 0) {
        out.Free();
        return true;
    }
    // Decodes into a temporary, so a bad digit leaves out as it was.
    tag_st_buf bytes;
    if (!HexDecode(tag_st_str(text), bytes)) return false;
    return out.Assign(bytes.pData, bytes.dwLen);
}

// ---- search ----

int StrFind(const char* text, const char* pattern) {
    if (!text || !pattern) return -1;
    const char* hit = std::strstr(text, pattern);
    return hit ? int(hit - text) : -1;
}

int StrFindInStr(const tag_st_str& text, const char* pattern) { return StrFind(text.pStr, pattern); }

int StrFindStrInStr(const tag_st_str& text, const tag_st_str& pattern) { return StrFind(text.pStr, pattern.pStr); }

int StrFindFromPos(const char* text, const char* pattern, int start) {
    if (!text || !pattern || start < 0) return -1;
    // Keeps the search from starting beyond the terminator. Searching "abcabc" for "abc" from 1
    // gives 3, counted from the start of the text.
    if (size_t(start) >= std::strlen(text)) return -1;
    const char* hit = std::strstr(text + start, pattern);
    return hit ? int(hit - text) : -1;
}

int StrFindFrom(const tag_st_str& text, const char* pattern, int start) {
    return StrFindFromPos(text.pStr, pattern, start);
}

int StrFindStrFrom(const tag_st_str& text, const tag_st_str& pattern, int start) {
    return StrFindFromPos(text.pStr, pattern.pStr, start);
}

// ---- HTTP ----

bool GetHttpHead(const tag_st_buf& buf, tag_st_str& out, uint32_t* out_len) {
    // 8 is the shortest possible match: "HTTP" plus the four bytes of the blank line.
    if (!buf.pData || buf.dwLen < 8) return false;
    const char* p = reinterpret_cast<const char*>(buf.pData);
    if (std::memcmp(p, "HTTP", 4) != 0) return false;
    static const char kEnd[] = "\r\n\r\n";
    // memmem takes a length, so the received bytes need no terminator and may contain zeros.
    const void* hit = ::memmem(p + 4, buf.dwLen - 4, kEnd, 4);
    if (!hit) return false;
    // The 4 adds the blank line itself: for "HTTP/1.1 200 OK" directly followed by it, the length
    // is 15 + 4 = 19.
    uint32_t len = uint32_t(static_cast<const char*>(hit) - p) + 4;
    if (!SetStStr(out, p, int(len))) return false;
    if (out_len) *out_len = len;
    return true;
}

bool GetHttpHeaderField(const char* head, const char* name, tag_st_str& out) {
    if (!head || !name || !*name) return false;
    int at = StrFind(head, name);
    // Rejects both -1 (absent) and 0 (at the very start). The search is case-sensitive and takes
    // the first occurrence.
    if (at < 1) return false;
    const char* value = head + at + std::strlen(name);
    const char* end = std::strstr(value, "\r\n");
    size_t n = end ? size_t(end - value) : std::strlen(value);
    if (n == 0) {
        out.Clear();
        return true;
    }
    return SetStStr(out, value, int(n));
}

bool GetHttpHeaderInt(const char* head, const char* name, int32_t& out) {
    out = 0;
    tag_st_str value;
    // An empty field is found but still fails afterwards, since the number parsers refuse empty
    // text.
    if (!GetHttpHeaderField(head, name, value)) return false;
    return StrToInt(value.pStr, out);
}

bool GetHttpHeaderUInt(const char* head, const char* name, uint32_t& out) {
    out = 0;
    tag_st_str value;
    if (!GetHttpHeaderField(head, name, value)) return false;
    return StrToUInt(value.pStr, out);
}

// ---- network ----

namespace {
std::atomic<uint32_t> g_ipv4_override{0};

bool Qualifies(uint32_t addr) {
    // The first octet is the top byte only in host order, so the address is converted before the
    // shift.
    uint32_t host = ntohl(addr);
    if (host == 0) return false;
    uint32_t first = host >> 24;
    return first != 127 && first != 169;
}
}  // namespace

void SetLocalIPv4Override(uint32_t addr) { g_ipv4_override.store(addr); }

bool GetLocalIPv4(uint32_t& out) {
    out = 0;
    if (uint32_t forced = g_ipv4_override.load()) {
        out = forced;
        return true;
    }
    if (const char* env = std::getenv("CAMVALE_LOCAL_IPV4")) {
        in_addr a{};
        if (inet_pton(AF_INET, env, &a) == 1 && a.s_addr != 0) {
            out = a.s_addr;
            return true;
        }
    }
    std::vector<uint32_t> addrs;
    if (!os::GetIPv4Addresses(addrs) || addrs.empty()) return false;
    if (addrs.size() == 1) {
        out = addrs[0];
        return true;
    }
    for (uint32_t a : addrs) {
        if (Qualifies(a)) {
            out = a;
            return true;
        }
    }
    return false;
}

uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

// ---- digests ----

void MD5StringW(const tag_st_stru16& text, CByteBuffer& out) {
    uint8_t digest[16];
    // dwLen counts UTF-16 units, hence the doubling. A null text is hashed as zero bytes.
    MD5Digest(digest, text.pStr, text.pStr ? text.dwLen * 2 : 0);
    out.Assign(digest, sizeof digest);
}

namespace {

// Digests of files read lately, so that a file hashed once (a face's name, an
// offer) is not read again for the same digest when it is sent. A file is
// known by its device, inode, size and both change times; a change to the
// file moves one of them, except within the file system's timestamp
// granularity of the moment it was written, so a file changed less than
// kSettledMs ago is hashed every time and not kept.
class FileDigestCache {
public:
    struct Key {
        uint64_t dev = 0, ino = 0;
        int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Key& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
        }
    };

    static bool KeyOf(FILE* fp, Key& key, bool& settled) {
        struct stat st {};
        // Pipes and devices have no stable size or change time to be known by, so they get no key.
        if (::fstat(::fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        key.dev = uint64_t(st.st_dev);
        key.ino = uint64_t(st.st_ino);
        key.size = int64_t(st.st_size);
        key.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        key.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        // The later of the two times counts, because a change of attributes or a reset mtime still
        // moves ctime. A time in the future gives a negative age and so counts as not settled.
        const int64_t changedMs = std::max(key.mtimeNs, key.ctimeNs) / 1000000;
        settled = os::GetTimeMs() - changedMs >= kSettledMs;
        return true;
    }

    bool Find(const Key& key, uint8_t out[16], uint64_t& read) {
        std::lock_guard<std::mutex> g(m_mu);
        for (const Entry& e : m_entries) {
            if (e.used && e.key == key) {
                std::memcpy(out, e.digest, 16);
                read = e.read;
                return true;
            }
        }
        return false;
    }

    void Keep(const Key& key, const uint8_t digest[16], uint64_t read) {
        std::lock_guard<std::mutex> g(m_mu);
        // The entries form a ring: the 33rd digest kept overwrites the first.
        Entry& e = m_entries[m_next++ % kEntries];
        e.used = true;
        e.key = key;
        std::memcpy(e.digest, digest, 16);
        e.read = read;
    }

private:
    static constexpr int64_t kSettledMs = 2000;
    static constexpr size_t kEntries = 32;
    struct Entry {
        bool used = false;
        Key key;
        uint8_t digest[16] = {};
        uint64_t read = 0;
    };
    std::mutex m_mu;
    Entry m_entries[kEntries];
    size_t m_next = 0;
};

FileDigestCache& DigestCache() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static FileDigestCache* cache = new FileDigestCache;
    return *cache;
}

}  // namespace

bool GetFileMD5(FILE* fp, uint8_t out[16]) {
    constexpr size_t kChunk = 512000;
    constexpr size_t kSoftLimit = 10000000;
    constexpr size_t kHardLimit = 10002432;
    std::memset(out, 0, 16);
    if (!fp) return false;
    // Pushes out buffered writes first, so that both fstat and the reads see them.
    std::fflush(fp);
    FileDigestCache::Key key;
    bool settled = false;
    const bool known = FileDigestCache::KeyOf(fp, key, settled);
    uint64_t cachedRead = 0;
    if (known && settled && DigestCache().Find(key, out, cachedRead)) {
        // Left where reading the digest would have left it.
        if (::fseeko(fp, off_t(cachedRead), SEEK_SET) == 0) return cachedRead > 0;
        std::memset(out, 0, 16);
    }
    if (std::fseek(fp, 0, SEEK_SET) != 0) return false;
    std::vector<uint8_t> buf(kChunk);
    MD5Context ctx;
    MD5Init(&ctx);
    size_t total = 0;
    while (total <= kSoftLimit) {
        size_t want = kChunk;
        // The last read is cut to end at the hard limit. After 19 full chunks total is 9728000,
        // another chunk would pass the soft limit, and 10002432 - 9728000 = 274432 bytes are asked
        // for. The loop then ends because total exceeds the soft limit.
        if (total + kChunk > kSoftLimit) want = kHardLimit - total;
        size_t got = std::fread(buf.data(), 1, want, fp);
        if (got == 0) break;
        MD5_Update(&ctx, buf.data(), uint32_t(got));
        total += got;
    }
    MD5Final(out, &ctx);
    // Kept only when the whole head was read and the file did not change meanwhile.
    FileDigestCache::Key after;
    bool settledAfter = false;
    // The second key is taken after reading; if it differs from the first, the digest may mix old
    // and new content and is not kept.
    if (known && settled && !std::ferror(fp) && FileDigestCache::KeyOf(fp, after, settledAfter) && after == key &&
        (total == kHardLimit || int64_t(total) == key.size))
        DigestCache().Keep(key, out, total);
    return total > 0;
}

bool GetFileHashName(const char* utf8_path, tag_st_stru16& out) {
    if (!utf8_path || !*utf8_path) return false;
    FILE* fp = FOpenUTF8(utf8_path, "rb");
    if (!fp) return false;
    uint8_t digest[16];
    bool ok = GetFileMD5(fp, digest);
    // Closed before the result is checked, so both outcomes release the file.
    std::fclose(fp);
    if (!ok) return false;
    tag_st_buf guid;
    tag_st_str name;
    // The 16 digest bytes are treated as a GUID to reuse its base-48 text form.
    if (!guid.Assign(digest, sizeof digest) || !GuidToBase48(guid, name)) return false;
    return SetStStrU16FromUTF8(out, name.pStr, int(name.dwLen));
}

std::string IPv4ToDotted(uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return "0.0.0.0";
    return text;
}

// ---- names from outside ----

namespace {

template <class C>
bool SafeUnits(const C* name, uint32_t n) {
    if (!name || n == 0 || n > kMaxSafeFileName) return false;
    for (uint32_t i = 0; i < n; ++i) {
        // The unsigned cast keeps bytes of 0x80 and above in the range 0x80 to 0xFF where char is
        // signed.
        const auto c = uint32_t(std::make_unsigned_t<C>(name[i]));
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
        // Refuses two dots in a row anywhere, so "a..b" fails while "a.b" and "a." pass.
        if (c == '.' && i + 1 < n && name[i + 1] == C('.')) return false;
    }
    return !(n == 1 && name[0] == C('.'));
}

}  // namespace

bool IsSafeFileName(const char* utf8, uint32_t n) {
    // Runs first because it also bounds n to 255, which makes the int conversion below exact. The
    // bytes C0 80 pass here, become U+0000 in the UTF-16 text and are refused by the second check.
    if (!SafeUnits(utf8, n)) return false;
    tag_st_stru16 u16;
    return StringUTF82UTF16(utf8, int(n), u16) && SafeUnits(u16.pStr, u16.dwLen);
}

bool IsSafeFileNameU16(const char16_t* text, uint32_t n) { return SafeUnits(text, n); }
