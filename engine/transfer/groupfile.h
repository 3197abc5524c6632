#pragma once
// The group-file frame protocol spoken with the group-file servers, and
// CGroupFileCodec, which frames and unframes packets and owns the keys and
// identities of one transfer.
//
// Frame (big-endian): 0x05, version major and minor, u16 total length, u16
// command, u16 sequence, u32 own uin, the byte 1, seven zero bytes, the body,
// 0x03. The requests' secret parts are enciphered with the engine's padded
// TEA under key 1 (the uploader's type-4 ticket key) or key 2 (the own
// ticket key of a downloader).
#include <cstdint>
#include <string>

#include "engine/base/records.h"
#include "engine/net/cspacket.h"

enum : uint16_t {
    GROUPFILE_CMD_POSTFILE = 33,
    GROUPFILE_CMD_GETFILE = 34,
    GROUPFILE_CMD_DATA = 35,
    GROUPFILE_CMD_CLOSE = 36,
    GROUPFILE_CMD_NOTICE = 38,
};

constexpr uint32_t kGroupFileHeadLen = 21;
constexpr uint32_t kGroupFileMaxFrame = 10240;  // a frame is shorter than 10,241 bytes
constexpr uint32_t kGroupFileMaxBody = kGroupFileMaxFrame - kGroupFileHeadLen - 1;
constexpr uint32_t kGroupFileDataPiece = 1024;

// CRC-32/BZIP2 (0x04C11DB7, MSB first, initial 0xFFFFFFFF, inverted).
uint32_t GroupFileCrc(const void* bytes, uint32_t n);

struct GroupFileFrame {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint32_t dwUin = 0;
    const uint8_t* pBody = nullptr;
    uint32_t dwBodyLen = 0;
};

struct GroupFilePostReply {
    uint16_t wRetCode = 0;
    uint32_t dwServerIP = 0;  // host order
    uint16_t wServerPort = 0;
    uint32_t dwFileId = 0;
    uint32_t dwRedirectIP = 0;  // host order
    uint16_t wRedirectPort = 0;
};

struct GroupFileGetReply {
    uint32_t dwFileId = 0;
    uint16_t wRetCode = 0;
    uint32_t dwRedirectIP = 0;  // host order
    uint16_t wRedirectPort = 0;
    std::string strReason;
};

// The file-hash payload: 16 bytes MD5 of the file, 16 bytes MD5 of its
// name as UTF-16LE bytes, the size and the name.
struct GroupFileHash {
    uint8_t hash[32] = {};
    uint32_t dwFileSize = 0;
    std::string strName;  // UTF-8
};

class CGroupFileCodec {
public:
    static constexpr uint16_t kAppTypeDefault = 1000;
    static constexpr uint16_t kAppTypeA = 1100;

    CGroupFileCodec();
    CGroupFileCodec(const CGroupFileCodec&) = delete;
    CGroupFileCodec& operator=(const CGroupFileCodec&) = delete;

    // False unless key 1 (16 bytes) and the signature are there; key 2 may be
    // empty (16 bytes otherwise).
    bool Init(uint32_t dwUin, uint32_t dwPicType, uint32_t dwGroupValue, const tag_st_buf& key1,
              const tag_st_buf& key2, const tag_st_buf& signature);
    uint16_t AppType() const { return m_wAppType; }
    uint32_t Uin() const { return m_dwUin; }

    // A whole frame around the body (false when it would be too long).
    bool EncodeFrame(uint16_t wCmd, const void* body, uint32_t n, std::string& out);
    // The checks of a received frame (marker bytes, length field, own uin, body size).
    bool DecodeFrame(const uint8_t* p, uint32_t n, GroupFileFrame& out) const;

    bool EncodePostFile(uint32_t dwFileSize, const uint8_t md5[16], std::string& body) const;
    bool DecodePostReply(const uint8_t* p, uint32_t n, GroupFilePostReply& out) const;
    bool EncodeGetFile(uint32_t dwFileId, uint32_t dwServerIP, uint16_t wServerPort, const std::string& name,
                       std::string& body) const;
    bool DecodeGetReply(const uint8_t* p, uint32_t n, GroupFileGetReply& out) const;
    // The notice's code (38).
    bool DecodeNotice(const uint8_t* p, uint32_t n, uint16_t& wRetCode) const;

    static void EncodeData(uint32_t dwFileId, const void* payload, uint32_t n, std::string& body);
    static bool DecodeData(const uint8_t* p, uint32_t n, uint32_t& dwFileId, const uint8_t*& payload,
                           uint32_t& payloadLen);
    static void EncodeHash(const GroupFileHash& h, std::string& payload);
    static bool DecodeHash(const uint8_t* p, uint32_t n, GroupFileHash& out);

private:
    bool Seal(const tag_st_buf& key, const std::string& plain, std::string& out) const;
    bool Open(const tag_st_buf& key, const uint8_t* p, uint32_t n, std::string& out) const;

    uint32_t m_dwUin = 0;
    uint16_t m_wAppType = kAppTypeDefault;
    uint32_t m_dwGroupValue = 0;
    tag_st_buf m_key1, m_key2, m_sig;
    uint8_t m_cVerMajor = 0, m_cVerMinor = 0;
    CCsSeqManager m_seq;
};
