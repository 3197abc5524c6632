/*
 * Finds, creates, reads and retires the database files through their 128-byte header, which starts
 * with a version text followed by one length byte and that many bytes of key material. Creation
 * builds the whole header in memory and puts it in place by rename, while later changes to the
 * version text or the key overwrite just those bytes. Every operation resolves its path again from
 * the type, so the per-account files need a signed-in uin. A read first judges the version text,
 * and that verdict decides whether an old file is kept, moved aside or deleted before a new one is
 * made. The key derivation mixes the stored material with the program's own version text.
 */
#include "engine/storage/dbfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/base/commpack.h"
#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "platform/os/atomicfile.h"
#include "platform/os/brokenfile.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kLog = "DBVerHelper";
constexpr uint32_t kHeadSize = 128;
// Seven blocks of 16 random bytes after the 16-byte version text fill the header: 16 + 7 * 16 =
// 128. CreateWithMaterial refuses to go on if the sum differs from kHeadSize.
constexpr uint32_t kRandomBlocks = 7;

// Resolving the path of info.db or msg.db also creates the account's folder, through
// GetDbFilePath, so even a plain existence check can leave that folder behind. False also covers a
// path that converts to empty text.
bool PathUTF8(int type, std::string& out) {
    tag_st_stru16 path;
    if (!DBVerHelper::GetDbFilePath(type, path)) return false;
    tag_st_str utf8(path);
    out = utf8.c_str();
    return !out.empty();
}

std::atomic<DBVerHelper::CreateStepHook> g_stepHook{nullptr};

void Step(DBVerHelper::CreateStep step) {
    // The pointer is loaded once into a local, so a hook cleared by another thread between the
    // test and the call cannot turn into a null call.
    if (DBVerHelper::CreateStepHook hook = g_stepHook.load()) hook(step);
}

// Puts the 128 header bytes in place of the file at path: written and synced
// under a name of their own, then renamed over the path, so that a crash at
// any point leaves either the file that was there or the whole new one.
bool PlaceNewFile(int type, const std::string& path, const uint8_t* head, uint32_t n) {
    const std::string temp = path + "-new";
    // A temp file left by an interrupted run must go first, because O_EXCL makes the open below
    // fail if the name exists.
    Step(DBVerHelper::CreateStep::kOpen);
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        IMLog(1, kLog, "Create [%d]db fail!!!", type);
        return false;
    }
    Step(DBVerHelper::CreateStep::kWrite);
    bool ok = os::WriteAll(fd, head, n);
    if (!ok) IMLog(1, kLog, "write dbHeader fail");
    Step(DBVerHelper::CreateStep::kSyncFile);
    // The bytes have to reach the disk before the rename: otherwise a crash could leave the final
    // name pointing at an empty or partial header.
    if (ok && ::fsync(fd) != 0) {
        IMLog(1, kLog, "sync of the new [%d]db fail", type);
        ok = false;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // A journal of the file replaced would be played back into the new one.
    Step(DBVerHelper::CreateStep::kDropJournal);
    ::unlink((path + "-journal").c_str());
    Step(DBVerHelper::CreateStep::kRename);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        IMLog(1, kLog, "Create [%d]db fail!!!", type);
        ::unlink(temp.c_str());
        return false;
    }
    Step(DBVerHelper::CreateStep::kSyncFolder);
    // The rename is an entry in the folder, which lasts through a power loss once the folder is
    // synced. A false result here comes after the rename, so the new file is already at the path.
    if (!os::SyncFolderOf(path)) {
        IMLog(1, kLog, "sync of the folder of the new [%d]db fail", type);
        return false;
    }
    Step(DBVerHelper::CreateStep::kDone);
    return true;
}

// The version text as the 16 bytes that the header and the key derivation use.
void VersionBytes(uint8_t out[kDbVerTextLen]) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", kDbVersion);
    char text[kDbVerTextLen + 1];
    std::snprintf(text, sizeof text, "Tivrel ver%c.%c.%c ", digits[0], digits[1], digits[2]);
    std::memcpy(out, text, kDbVerTextLen);
}

}  // namespace

namespace DBVerHelper {

bool GetDbFilePath(int type, tag_st_stru16& out) {
    const char16_t* name;
    switch (type) {
        case kDbFileGlobal: name = u"global.db"; break;
        case kDbFileInfo: name = u"info.db"; break;
        case kDbFileMsg: name = u"msg.db"; break;
        default: return false;
    }
    tag_st_stru16 base;
    if (!GetGlobalPath(base)) {
        IMLog(1, kLog, "Dont Get global path!");
        return false;
    }
    tag_st_stru16 file(name, -1);
    // global.db lies directly in the base folder and is reachable before sign-in; the other two
    // need the uin, which names their folder.
    if (type == kDbFileGlobal) return JoinPathU16(base, file, out);
    const char* uin = GetLoginUinStr();
    if (!uin || !*uin) {
        IMLog(1, kLog, "Dont Get uin,may be is not Login!");
        return false;
    }
    tag_st_stru16 folder;
    if (!JoinPathU16(base, tag_st_stru16(uin, -1), folder)) return false;
    CreateDirUTF8(tag_st_str(folder).c_str());
    return JoinPathU16(folder, file, out);
}

bool IsDbFileExist(int type) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    FILE* fp = FOpenUTF8(path.c_str(), "rb");
    if (!fp) return false;
    std::fclose(fp);
    return true;
}

bool ReadDbFileHead(int type, tag_st_buf& out) {
    std::string path;
    if (!PathUTF8(type, path) || !IsFileExist(path.c_str())) return false;
    FILE* fp = FOpenUTF8(path.c_str(), "rb");
    if (!fp) {
        IMLog(1, kLog, "Open File[%d] Fail!", type);
        return false;
    }
    uint8_t head[kDbVerTextLen];
    // A file shorter than the version text gives a shorter buffer here; ReadDbVerText turns that
    // into kMalformed by checking the length.
    size_t n = std::fread(head, 1, sizeof head, fp);
    std::fclose(fp);
    return SetStBuf(out, head, uint32_t(n));
}

void GetDbVerString(tag_st_stru16& out) {
    uint8_t text[kDbVerTextLen];
    VersionBytes(text);
    out = tag_st_stru16(reinterpret_cast<const char*>(text), int(kDbVerTextLen));
}

namespace {

// Null material means a fresh random 16-byte key for global.db and info.db. For msg.db it means
// that no key is stored and the length byte keeps its random value until WriteDbFileKey sets it.
// Material that is given, even of zero length, is written as it is.
bool CreateWithMaterial(int type, const tag_st_buf* material) {
    // With msg.db switched off this reports success without making a file, so true does not prove
    // that one exists.
    if (type == kDbFileMsg && !g_bMsgDbEnabled) return true;
    std::string path;
    if (!PathUTF8(type, path)) return false;

    uint8_t version[kDbVerTextLen];
    VersionBytes(version);
    CCommPack pack;
    pack.AddBuf(version, kDbVerTextLen);
    for (uint32_t i = 0; i < kRandomBlocks; ++i) {
        uint8_t* block = NewRandomKey16();
        if (!block) {
            IMLog(1, kLog, "no random bytes for the header");
            return false;
        }
        pack.AddBuf(block, 16);
        std::free(block);
    }
    if (pack.GetWrittenLen() != kHeadSize) return false;
    uint8_t head[kHeadSize];
    std::memcpy(head, pack.GetWrittenData(), kHeadSize);

    // The key material goes into the same write as the rest of the header.
    uint8_t* key = nullptr;
    if (!material && type != kDbFileMsg) {
        key = NewRandomKey16();
        if (!key) {
            IMLog(1, kLog, "no random bytes for the key");
            return false;
        }
    }
    const uint8_t* bytes = key ? key : material ? material->pData : nullptr;
    const uint32_t len = key ? 16 : material ? material->dwLen : 0;
    bool ok = true;
    if (key || material) {
        if (len > kDbMaxKeyMaterial || (len && !bytes)) {
            IMLog(1, kLog, "key material of %u bytes does not fit the header", len);
            ok = false;
        } else {
            // The length goes to offset 16 and the key to offset 17 onwards, over random filler. A
            // 16-byte key therefore covers offsets 17 to 32, and the rest of the header stays
            // random.
            head[kDbVerTextLen] = uint8_t(len);
            if (len) std::memcpy(head + kDbVerTextLen + 1, bytes, len);
        }
    }
    if (key) {
        std::memset(key, 0, 16);
        std::free(key);
    }
    ok = ok && PlaceNewFile(type, path, head, kHeadSize);
    std::memset(head, 0, sizeof head);
    return ok;
}

}  // namespace

bool CreateDbFile(int type) { return CreateWithMaterial(type, nullptr); }

bool CreateDbFileWithKey(int type, const tag_st_buf& material) { return CreateWithMaterial(type, &material); }

// True with movedTo left empty means there was nothing to move; a name in movedTo means the old
// file now lies there. The path is free for a new file in both cases.
bool MoveAsideDbFile(int type, const char* why, std::string* movedTo) {
    if (movedTo) movedTo->clear();
    std::string path;
    if (!PathUTF8(type, path)) return false;
    std::string aside;
    if (!os::MoveFileAside(path, os::GetTime(), &aside)) {
        IMLog(1, kLog, "db[%d] [%s] cannot be read (%s) and cannot be moved aside", type, path.c_str(), why);
        return false;
    }
    if (aside.empty()) return true;
    IMLog(1, kLog, "db[%d] [%s] cannot be read (%s): moved aside as [%s], a new one is made", type, path.c_str(), why,
          aside.c_str());
    if (movedTo) *movedTo = aside;
    return true;
}

void SetCreateStepHook(CreateStepHook hook) { g_stepHook.store(hook); }

bool WriteDbFileKey(int type, const tag_st_buf& material) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    if (!IsFileExist(path.c_str())) {
        IMLog(3, kLog, "db is exist! may not use!");
        return false;
    }
    // The check comes before the narrowing to one byte, since a length of 256 would otherwise be
    // stored as 0.
    if (material.dwLen > kDbMaxKeyMaterial) {
        IMLog(1, kLog, "key material of %u bytes does not fit the header", material.dwLen);
        return false;
    }
    // Mode "r+b" changes the bytes in place; a "wb" open would cut off the pages that follow the
    // header. Shorter material leaves the tail of the former key behind, which readers ignore
    // because they go by the length byte.
    FILE* fp = FOpenUTF8(path.c_str(), "r+b");
    if (!fp) {
        IMLog(1, kLog, "Open File Fail!");
        return false;
    }
    const uint8_t len = uint8_t(material.dwLen);
    bool ok = std::fseek(fp, long(kDbVerTextLen), SEEK_SET) == 0 && std::fwrite(&len, 1, 1, fp) == 1 &&
              (len == 0 || std::fwrite(material.pData, 1, len, fp) == len);
    if (!ok) {
        IMLog(1, kLog, "write file len is error!");
        std::fclose(fp);
        return false;
    }
    // A sealed key that is lost leaves the messages unreadable: on disk before success.
    ok = std::fflush(fp) == 0 && ::fsync(fileno(fp)) == 0;
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) IMLog(1, kLog, "write file len is error!");
    return ok;
}

bool ReadDbFileKey(int type, tag_st_buf& out) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    if (!IsFileExist(path.c_str())) {
        IMLog(3, kLog, "db is exist! may not use!");
        return false;
    }
    FILE* fp = FOpenUTF8(path.c_str(), "rb");
    if (!fp) {
        IMLog(1, kLog, "Open File Fail!");
        return false;
    }
    uint8_t len = 0;
    // A single length byte reaches 255 at most, so the buffer holds whatever length the file
    // claims. A file that ends before that many bytes fails the read.
    uint8_t bytes[255];
    bool ok = std::fseek(fp, long(kDbVerTextLen), SEEK_SET) == 0 && std::fread(&len, 1, 1, fp) == 1 &&
              std::fread(bytes, 1, len, fp) == len;
    std::fclose(fp);
    if (!ok) {
        IMLog(1, kLog, "read file len error!");
        return false;
    }
    return SetStBuf(out, bytes, len);
}

// The version is reported for kReadable and kNewer, and stays 0 for kMissing and kMalformed. The
// number is compared with kDbHighestVersion to tell a file of a later program from one this
// program can use.
DbVerText ReadDbVerText(int type, uint32_t* version) {
    if (version) *version = 0;
    tag_st_buf head;
    if (!ReadDbFileHead(type, head)) return DbVerText::kMissing;
    uint8_t current[kDbVerTextLen];
    VersionBytes(current);
    // The text is written as the marker, three digits with dots between them
    // and a blank; bytes of any other shape were not written by this program.
    constexpr uint32_t kMarkerLen = 10;
    const uint8_t* p = head.pData;
    // The length is tested first, so the fixed offsets are looked at only when all 16 bytes are
    // present.
    bool formed = head.dwLen == kDbVerTextLen && std::memcmp(p, current, kMarkerLen) == 0 && p[11] == '.' &&
                  p[13] == '.' && p[15] == ' ';
    uint32_t value = 0;
    // Digits at offsets 10, 12 and 14 build the number from the left: "1.1.0" gives 1, then 11,
    // then 110.
    for (uint32_t i : {10u, 12u, 14u}) {
        if (!formed) break;
        formed = p[i] >= '0' && p[i] <= '9';
        value = value * 10 + uint32_t(p[i] - '0');
    }
    if (!formed) return DbVerText::kMalformed;
    if (version) *version = value;
    return value > kDbHighestVersion ? DbVerText::kNewer : DbVerText::kReadable;
}

// Stricter than ReadDbVerText: a newer file also gives false, and its number is reset to 0, so
// callers cannot act on it.
bool GetDbFileVersion(int type, uint32_t& version) {
    if (ReadDbVerText(type, &version) == DbVerText::kReadable) return true;
    version = 0;
    return false;
}

bool WriteDbVerText(int type) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    uint8_t text[kDbVerTextLen];
    VersionBytes(text);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Rewrites the first 16 bytes alone, leaving the key material and pages as they are. The open
    // has no O_CREAT, so a missing file is a failure and not a new one.
    bool ok = ::pwrite(fd, text, sizeof text, 0) == ssize_t(sizeof text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) IMLog(1, kLog, "db[%d] version text cannot be written", type);
    return ok;
}

// True means the path is free for a new file, including when there was none. False means the file
// stays: its version is above highest, its text does not read, or it could not be removed.
bool DeleteOutdatedDbFile(int type, uint32_t highest) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    if (!IsFileExist(path.c_str())) return true;
    uint32_t version = 0;
    if (!GetDbFileVersion(type, version)) {
        IMLog(1, kLog, "DB isExist, but Get ver fail,may be is not Tivrel DB!");
        return false;
    }
    if (version > highest) return false;
    // One flipped bit turns "1.1.1" into "1.0.1", "0.1.1" or "1.1.0": a file
    // that holds pages is kept aside, not deleted; a bare header holds nothing.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > off_t(kHeadSize)) {
        const std::string why = "outdated version " + std::to_string(version);
        return MoveAsideDbFile(type, why.c_str());
    }
    if (DeleteFileUTF8(path.c_str()) != 0) {
        IMLog(1, kLog, "Delete File[%d] Fail!!!!!!!!", type);
        return false;
    }
    // A journal left by the old file would be rolled back into the new one.
    DeleteFileUTF8((path + "-journal").c_str());
    return true;
}

// The first half of the key is MD5 of the material's first 16 bytes followed by the version text;
// the second half is MD5 of the version text followed by the first half. Material beyond 16 bytes
// has no effect. The text comes from kDbVersion and not from the file, so changing that constant
// changes the key of every existing file derived this way.
bool MakeDbKey(const tag_st_buf& material, uint8_t out[kDbKeyLen]) {
    if (material.dwLen < 16 || !material.pData) return false;
    uint8_t version[kDbVerTextLen];
    VersionBytes(version);
    uint8_t block[32];
    std::memcpy(block, material.pData, 16);
    std::memcpy(block + 16, version, 16);
    MD5Digest(out, block, sizeof block);
    std::memcpy(block, version, 16);
    std::memcpy(block + 16, out, 16);
    MD5Digest(out + 16, block, sizeof block);
    return true;
}

// Creates the file when it is absent or was just retired as outdated. A file that is newer,
// malformed or could not be retired is left in place and still gives true, so false comes only
// from a failed creation.
bool MakeReadyDbFile(int type) {
    if (!IsDbFileExist(type)) return CreateDbFile(type);
    uint32_t version = 0;
    if (GetDbFileVersion(type, version) && DeleteOutdatedDbFile(type, kDbOutdatedVersion)) return CreateDbFile(type);
    return true;
}

}  // namespace DBVerHelper
