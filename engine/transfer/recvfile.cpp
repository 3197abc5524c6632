#include "engine/transfer/recvfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
    const std::string alt =
        (hasExt ? name.substr(0, dot) : name) + "(" + std::to_string(n) + ")" + (hasExt ? name.substr(dot) : "");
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
