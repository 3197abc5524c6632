#include "engine/storage/dbfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/commpack.h"
#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"

namespace {

constexpr const char* kLog = "DBVerHelper";
constexpr uint32_t kHeadSize = 128;
constexpr uint32_t kRandomBlocks = 7;

bool PathUTF8(int type, std::string& out) {
    tag_st_stru16 path;
    if (!DBVerHelper::GetDbFilePath(type, path)) return false;
    tag_st_str utf8(path);
    out = utf8.c_str();
    return !out.empty();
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
    size_t n = std::fread(head, 1, sizeof head, fp);
    std::fclose(fp);
    return SetStBuf(out, head, uint32_t(n));
}

void GetDbVerString(tag_st_stru16& out) {
    uint8_t text[kDbVerTextLen];
    VersionBytes(text);
    out = tag_st_stru16(reinterpret_cast<const char*>(text), int(kDbVerTextLen));
}

bool CreateDbFile(int type) {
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

    FILE* fp = FOpenUTF8(path.c_str(), "w+b");
    if (!fp) {
        IMLog(1, kLog, "Create [%d]db fail!!!", type);
        return false;
    }
    if (std::fwrite(pack.GetWrittenData(), 1, kHeadSize, fp) != kHeadSize) {
        IMLog(1, kLog, "write dbHeader fail");
        std::fclose(fp);
        return false;
    }
    std::fflush(fp);
    std::fclose(fp);
    if (type == kDbFileMsg) return true;

    uint8_t* key = NewRandomKey16();
    if (!key) {
        IMLog(1, kLog, "no random bytes for the key");
        return false;
    }
    tag_st_buf material;
    bool ok = SetStBuf(material, key, 16);
    std::free(key);
    return ok && WriteDbFileKey(type, material);
}

bool WriteDbFileKey(int type, const tag_st_buf& material) {
    std::string path;
    if (!PathUTF8(type, path)) return false;
    if (!IsFileExist(path.c_str())) {
        IMLog(3, kLog, "db is exist! may not use!");
        return false;
    }
    if (material.dwLen > kDbMaxKeyMaterial) {
        IMLog(1, kLog, "key material of %u bytes does not fit the header", material.dwLen);
        return false;
    }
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
    std::fflush(fp);
    std::fclose(fp);
    return true;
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

bool GetDbFileVersion(int type, uint32_t& version) {
    tag_st_buf head;
    if (!ReadDbFileHead(type, head)) return false;
    uint32_t value = 0;
    for (uint32_t i = 10; i < head.dwLen && i < kDbVerTextLen; ++i) {
        uint8_t c = head.pData[i];
        if (c >= '0' && c <= '9') value = value * 10 + uint32_t(c - '0');
    }
    if (value > kDbHighestVersion) {
        version = 0;
        return false;
    }
    version = value;
    return true;
}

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
    if (DeleteFileUTF8(path.c_str()) != 0) {
        IMLog(1, kLog, "Delete File[%d] Fail!!!!!!!!", type);
        return false;
    }
    // A journal left by the old file would be rolled back into the new one.
    DeleteFileUTF8((path + "-journal").c_str());
    return true;
}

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

bool MakeReadyDbFile(int type) {
    if (!IsDbFileExist(type)) return CreateDbFile(type);
    uint32_t version = 0;
    if (GetDbFileVersion(type, version) && DeleteOutdatedDbFile(type, kDbOutdatedVersion)) return CreateDbFile(type);
    return true;
}

}  // namespace DBVerHelper
