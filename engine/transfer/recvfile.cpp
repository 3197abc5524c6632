#include "engine/transfer/recvfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"

namespace {

constexpr const char* kModule = "RecvFile";
// Names tried after the wanted one.
constexpr unsigned kMaxAlternatives = 999;

enum class Take { kDone, kTaken, kFailed };

// Gives tempPath the name path unless a file of that name exists: a hard
// link where the file system has them, else a rename that refuses to
// replace, else an exclusively created placeholder that the rename then
// takes over (it is ours alone).
Take TakeName(const std::string& tempPath, const std::string& path) {
    if (::link(tempPath.c_str(), path.c_str()) == 0) {
        ::unlink(tempPath.c_str());
        return Take::kDone;
    }
    if (errno == EEXIST) return Take::kTaken;
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Take::kDone;
    if (errno == EEXIST) return Take::kTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Take::kFailed;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Take::kTaken : Take::kFailed;
    ::close(fd);
    if (::rename(tempPath.c_str(), path.c_str()) == 0) return Take::kDone;
    ::unlink(path.c_str());
    return Take::kFailed;
}

// Whether the two files hold the same bytes (sizes first, then the bytes).
bool SameContent(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return false;
    FILE* fa = FOpenUTF8(a.c_str(), "rb");
    FILE* fb = FOpenUTF8(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(65536), bb(65536);
    while (same) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa), nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na < ba.size()) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// mkostemps on pattern (XXXXXX before the suffix); empty on failure.
std::string TempFrom(const std::string& pattern, size_t suffixLen) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemps(buf.data(), int(suffixLen), O_CLOEXEC);
    if (fd < 0) return std::string();
    ::close(fd);
    return std::string(buf.data());
}

// The lead bytes of UTF-8 sequences: the sequence's length and the range
// its second byte must fall in (no overlong forms, no surrogates, nothing
// past U+10FFFF); every later byte is 80 to BF.
struct Lead {
    uint8_t first, last;
    size_t n;
    uint8_t lo, hi;
};
constexpr Lead kLeads[] = {{0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
                           {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
                           {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F}};

// The length of the valid UTF-8 sequence at s[i], or 0 with *bad set to the
// length of its invalid start (at least 1 byte).
size_t SequenceAt(const std::string& s, size_t i, size_t* bad) {
    const uint8_t c = uint8_t(s[i]);
    if (c < 0x80) return 1;
    *bad = 1;
    for (const Lead& l : kLeads) {
        if (c < l.first || c > l.last) continue;
        for (size_t k = 1; k < l.n; ++k) {
            if (i + k >= s.size()) return 0;
            const uint8_t t = uint8_t(s[i + k]);
            if (k == 1 ? t < l.lo || t > l.hi : (t & 0xC0) != 0x80) return 0;
            *bad = k + 1;
        }
        return l.n;
    }
    return 0;
}

// The valid UTF-8 text cut to at most maxBytes, at a character boundary.
std::string CutText(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string RepairUTF8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        const size_t n = SequenceAt(bytes, i, &bad);
        if (n) {
            out.append(bytes, i, n);
            i += n;
        } else {
            // The longest start of a sequence that could have been valid counts as one character.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string ShortenFileName(const std::string& name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    const size_t dot = name.find_last_of('.');
    std::string ext = dot != std::string::npos && dot != 0 ? name.substr(dot) : std::string();
    // An extension that would leave no room for a stem of a few characters is no extension.
    if (ext.size() + 8 > maxBytes) ext.clear();
    std::string stem = CutText(name.substr(0, name.size() - ext.size()), maxBytes - ext.size());
    // The stem's last dot would meet the extension's.
    while (!ext.empty() && !stem.empty() && stem.back() == '.') stem.pop_back();
    return stem + ext;
}

std::string ReceivedFileName(const std::string& name) {
    const std::string out = ShortenFileName(RepairUTF8(name), kMaxSafeFileName);
    return IsSafeFileName(out.c_str(), uint32_t(out.size())) ? out : std::string();
}

std::string MakeReceiveTempFile(const std::string& finalPath, const char* suffix) {
    if (finalPath.empty()) return std::string();
    const std::string tail = suffix ? suffix : "";
    std::string temp = TempFrom(finalPath + ".XXXXXX" + tail, tail.size());
    if (temp.empty() && errno == ENAMETOOLONG) {
        // A name near the longest a folder takes: a short hidden name beside it.
        const size_t slash = finalPath.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
        temp = TempFrom(folder + ".XXXXXX" + tail, tail.size());
    }
    if (temp.empty())
        IMLog(1, kModule, "temporary file beside [%s] cannot be made: %d", finalPath.c_str(), errno);
    return temp;
}

std::string AlternativeFileName(const std::string& path, unsigned n) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    const bool hasExt = dot != std::string::npos && dot != 0;
    const std::string mark = "(" + std::to_string(n) + ")";
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    // A name near the longest a folder takes gives up the end of its stem for the mark.
    const size_t room = kMaxSafeFileName - std::min<size_t>(kMaxSafeFileName, mark.size() + ext.size());
    const std::string stem = CutText(hasExt ? name.substr(0, dot) : name, room);
    const std::string alt = stem + mark + ext;
    if (name.empty() || !IsSafeFileName(alt.c_str(), uint32_t(alt.size()))) return std::string();
    return folder + alt;
}

bool PlaceReceivedFile(const std::string& tempPath, const std::string& finalPath, std::string& resultPath,
                       bool* pExisted) {
    if (pExisted) *pExisted = false;
    if (tempPath.empty() || finalPath.empty()) return false;
    std::string path = finalPath;
    for (unsigned n = 0; n <= kMaxAlternatives; ++n) {
        if (n) path = AlternativeFileName(finalPath, n);
        if (path.empty()) break;
        switch (TakeName(tempPath, path)) {
            case Take::kDone:
                if (pExisted) *pExisted = n != 0;
                if (n) IMLog(2, kModule, "[%s] exists: the file is [%s]", finalPath.c_str(), path.c_str());
                resultPath = path;
                return true;
            case Take::kTaken:
                // The same file again (a picture named by its content, a file
                // fetched twice): the earlier one serves, no copy is made.
                if (SameContent(tempPath, path)) {
                    ::unlink(tempPath.c_str());
                    if (pExisted) *pExisted = true;
                    IMLog(2, kModule, "[%s] is there already with the same content", path.c_str());
                    resultPath = path;
                    return true;
                }
                continue;
            case Take::kFailed:
                IMLog(1, kModule, "[%s] cannot be named [%s]: %d", tempPath.c_str(), path.c_str(), errno);
                if (pExisted) *pExisted = n != 0;
                return false;
        }
    }
    if (pExisted) *pExisted = true;
    IMLog(1, kModule, "no free name for [%s]", finalPath.c_str());
    return false;
}
