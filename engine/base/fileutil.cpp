/*
 * Wraps POSIX file calls in null-checked helpers that report failure through their return value.
 * Streams are opened by one function that sets the creation mode and close-on-exec, and the
 * existence test builds on it. A move tries a rename first and falls back to a synced copy
 * followed by deleting the source. The two name extractors share one template over narrow and
 * UTF-16 strings.
 */
#include "engine/base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os/atomicfile.h"

FILE* FOpenUTF8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    int flags;
    switch (mode[0]) {
        case 'r': flags = 0; break;
        case 'w': flags = O_CREAT | O_TRUNC; break;
        case 'a': flags = O_CREAT | O_APPEND; break;
        default: return nullptr;
    }
    bool plus = std::strchr(mode, '+') != nullptr;
    // Must agree with the mode later given to fdopen. "r+b" gives O_RDWR without O_CREAT, so a
    // missing file fails; "w+b" gives O_RDWR | O_CREAT | O_TRUNC.
    flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    // Files the engine creates hold account data: readable by the user only.
    int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* fp = ::fdopen(fd, mode);
    if (!fp) ::close(fd);
    return fp;
}

namespace {

// Copies a regular file to a new or replaced target, synced to disk.
bool CopyFileSynced(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    // Checked before the target is opened, so a folder or device as source leaves an existing
    // target untouched.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!os::WriteAll(out, buf, size_t(r))) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    // A delayed write error may surface only at close, so its result counts too.
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) ::unlink(to);
    return ok;
}

template <class S, class C>
bool FileNameOf(const S& path, S& out) {
    if (!path.pStr || path.dwLen == 0) return false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < path.dwLen; ++i)
        if (path.pStr[i] == C('/') || path.pStr[i] == C('\\')) start = i + 1;
    // For "a/b\c.txt" start ends at 4 and the length 9 leaves n = 5, "c.txt".
    uint32_t n = path.dwLen - start;
    auto* p = static_cast<C*>(std::malloc((size_t(n) + 1) * sizeof(C)));
    if (!p) return false;
    if (n) std::memcpy(p, path.pStr + start, size_t(n) * sizeof(C));
    p[n] = 0;
    // The name has been copied by now, so path and out may be the same object.
    out.Clear();
    if (n == 0) {
        std::free(p);
        return true;
    }
    out.pStr = p;
    out.dwLen = n;
    return true;
}

}  // namespace

int CreateDirUTF8(const char* path) {
    if (!path || !*path) return 1;
    return ::mkdir(path, 0700) == 0 ? 0 : 1;
}

int DeleteFileUTF8(const char* path) {
    if (!path || !*path) return -1;
    return ::unlink(path) == 0 ? 0 : -1;
}

int MoveFileUTF8(const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return -1;
    if (::rename(from, to) == 0) {
        os::SyncFolderOf(to);
        return 0;
    }
    if (errno != EXDEV) return -1;
    if (!CopyFileSynced(from, to)) return -1;
    os::SyncFolderOf(to);
    // Deleted last, once the copy is on disk; if this fails the result is -1 although the target
    // is complete.
    return ::unlink(from) == 0 ? 0 : -1;
}

bool TruncateFile(FILE* fp, int64_t offset) {
    if (!fp || offset < 0) return false;
    // Unflushed output would otherwise be written after the cut and could lengthen the file again.
    if (std::fflush(fp) != 0) return false;
    if (::fseeko(fp, off_t(offset), SEEK_SET) != 0) return false;
    return ::ftruncate(::fileno(fp), off_t(offset)) == 0;
}

bool ReadAtFully(int fd, uint64_t offset, void* out, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<uint8_t*>(out) + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        // got keeps the count of bytes read before the failure.
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    return true;
}

int64_t GetFileSize(FILE* fp) {
    if (!fp) return 0;
    off_t pos = ::ftello(fp);
    if (pos < 0) return 0;
    if (::fseeko(fp, 0, SEEK_END) != 0) return 0;
    off_t end = ::ftello(fp);
    ::fseeko(fp, pos, SEEK_SET);
    return end < 0 ? 0 : int64_t(end);
}

bool IsFileExist(const char* path) {
    FILE* fp = FOpenUTF8(path, "rb");
    if (!fp) return false;
    struct stat st {};
    // Opening a folder for reading can succeed on POSIX systems, hence the check of its type.
    bool is_file = ::fstat(::fileno(fp), &st) == 0 && !S_ISDIR(st.st_mode);
    std::fclose(fp);
    return is_file;
}

bool GetFileNameFromPath(const tag_st_str& path, tag_st_str& out) {
    return FileNameOf<tag_st_str, char>(path, out);
}

bool GetFileNameFromPathW(const tag_st_stru16& path, tag_st_stru16& out) {
    return FileNameOf<tag_st_stru16, char16_t>(path, out);
}
