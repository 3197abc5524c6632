#pragma once
// The commands two clients exchange to move one file over a long-connection
// session: a size probe, the file announcement, full blocks, the last partial
// block and their replies. Every command starts with its command byte; the
// integers after it are big-endian. CFileCodec is the current form (peers of
// transfer version 200 or more, with a file index in every command),
// CFileOldVerCodec the old one (no file index). Decoders never read past the
// bytes given and fail on the first short read. Log module "FileCodec".
#include <cstdint>

#include "engine/base/records.h"

enum : uint8_t {
    PT_SIZE_CONFIRM = 'P',
    PT_RE_SIZE_CONFIRM = 'Q',
    PT_SHAKE = 'R',
    PT_RE_SHAKE = 'S',
    PT_DATA = 'T',
    PT_RE_DATA = 'U',
    PT_OVER = 'V',
    PT_RE_OVER = 'W',
};

// Transfer versions from this one on speak the current form.
constexpr uint16_t kFileCodecCurrentVersion = 200;
constexpr uint32_t kDefaultFileBlockSize = 1000;
// The announced digest covers at most this many bytes of the file's head.
constexpr uint32_t kFileDigestSpan = 10002432;
constexpr uint32_t kShakeNameUnits = 256;
// The longest block acknowledgement (PT_RE_DATA) of either form.
constexpr uint32_t kMaxReDataLen = 17;

// A file announcement.
struct ShakeCmdInfo {
    uint32_t dwFileIndex = 0;
    uint8_t cSeq = 0;  // 1 for the first announcement of the open file, one more per repeat
    uint32_t dwFileSizeLow = 0;
    uint32_t dwFileSizeHigh = 0;
    uint32_t dwBlockCount = 0;  // full blocks: size / block size
    uint32_t dwBlockSize = 0;
    char16_t szFileName[kShakeNameUnits] = {};  // without folder, zero-filled
    uint8_t digest[16] = {};                    // MD5 of the file's head
    uint8_t digest2[16] = {};                   // always zero

    uint64_t FileSize() const { return (uint64_t(dwFileSizeHigh) << 32) | dwFileSizeLow; }
    // Copies at most 255 units and terminates.
    void SetName(const tag_st_stru16& name);
    uint32_t NameLen() const;
};

// The next index of the process-wide file counter: never 0, wraps to 1.
uint32_t NextFileIndex();

class CFileCodec {
public:
    CFileCodec() = default;
    CFileCodec(const CFileCodec&) = delete;
    CFileCodec& operator=(const CFileCodec&) = delete;
    virtual ~CFileCodec() = default;

    // The command byte and (current form) the file index.
    virtual bool DecodeHead(const uint8_t* data, uint32_t len, uint8_t& cmd, uint32_t& index);
    // With bPad the probe is followed by size zero bytes.
    virtual bool EncodeSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad);
    virtual bool DecodeSizeConfirm(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& size);
    virtual bool EncodeReSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad);
    virtual bool DecodeReSizeConfirm(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& size) {
        return DecodeSizeConfirm(data, len, index, size);
    }
    virtual bool EncodeShake(const ShakeCmdInfo& info, CByteBuffer& out);
    virtual bool DecodeShake(const uint8_t* data, uint32_t len, ShakeCmdInfo& info);
    virtual bool EncodeReShake(uint32_t index, uint32_t blockSize, uint32_t startBlock, uint8_t flag, CByteBuffer& out);
    virtual bool DecodeReShake(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize,
                               uint32_t& startBlock, uint8_t& flag);
    // Header writers of the block-carrying commands: with a destination and
    // headLen equal to the header's length the header is copied there (true);
    // otherwise headLen is set to the header's length (false).
    virtual bool EncodeDataHead(uint8_t* dest, uint32_t& headLen, uint32_t block, uint32_t index);
    // The payload points into data.
    virtual bool DecodeData(const uint8_t* data, uint32_t len, uint32_t& block, uint32_t& index,
                            const uint8_t*& payload, uint32_t& payloadLen);
    // The acknowledgement of a block: into out, or (as the header writers
    // do) into dest when len is its length (at most kMaxReDataLen bytes).
    bool EncodeReData(uint32_t index, uint32_t blockSize, uint32_t block, uint32_t mark, CByteBuffer& out);
    virtual bool EncodeReData(uint32_t index, uint32_t blockSize, uint32_t block, uint32_t mark, uint8_t* dest,
                              uint32_t& len);
    virtual bool DecodeReData(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize,
                              uint32_t& block, uint32_t& mark);
    virtual bool EncodeOverHead(uint8_t* dest, uint32_t& headLen, uint32_t index, uint32_t blockCount,
                                uint32_t tailLen);
    virtual bool DecodeOver(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockCount,
                            uint32_t& tailLen, const uint8_t*& payload, uint32_t& payloadLen);
    virtual bool EncodeReOver(uint32_t index, CByteBuffer& out);
    virtual bool DecodeReOver(const uint8_t* data, uint32_t len, uint32_t& index);

protected:
    // Copies a prepared header out as the header writers do.
    static bool PutHead(const uint8_t* head, uint32_t n, uint8_t* dest, uint32_t& headLen);
};

class CFileOldVerCodec : public CFileCodec {
public:
    bool DecodeHead(const uint8_t* data, uint32_t len, uint8_t& cmd, uint32_t& index) override;
    bool EncodeSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad) override;
    bool DecodeSizeConfirm(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& size) override;
    bool EncodeReSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad) override;
    // The name travels as code page 936 in 256 bytes.
    bool EncodeShake(const ShakeCmdInfo& info, CByteBuffer& out) override;
    bool DecodeShake(const uint8_t* data, uint32_t len, ShakeCmdInfo& info) override;
    bool EncodeReShake(uint32_t index, uint32_t blockSize, uint32_t startBlock, uint8_t flag,
                       CByteBuffer& out) override;
    bool DecodeReShake(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize, uint32_t& startBlock,
                       uint8_t& flag) override;
    bool EncodeDataHead(uint8_t* dest, uint32_t& headLen, uint32_t block, uint32_t index) override;
    bool DecodeData(const uint8_t* data, uint32_t len, uint32_t& block, uint32_t& index, const uint8_t*& payload,
                    uint32_t& payloadLen) override;
    using CFileCodec::EncodeReData;
    bool EncodeReData(uint32_t index, uint32_t blockSize, uint32_t block, uint32_t mark, uint8_t* dest,
                      uint32_t& len) override;
    bool DecodeReData(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize, uint32_t& block,
                      uint32_t& mark) override;
    bool EncodeOverHead(uint8_t* dest, uint32_t& headLen, uint32_t index, uint32_t blockCount,
                        uint32_t tailLen) override;
    bool DecodeOver(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockCount, uint32_t& tailLen,
                    const uint8_t*& payload, uint32_t& payloadLen) override;
    bool EncodeReOver(uint32_t index, CByteBuffer& out) override;
    bool DecodeReOver(const uint8_t* data, uint32_t len, uint32_t& index) override;
};

// The codec of a peer's transfer version (owned by the caller).
CFileCodec* NewFileCodec(uint16_t wTransferVersion);

// How a command travels on the session's channel.
struct FileCmdSendForm {
    uint16_t wPacketType = 0;  // 17 old form, 43 reliable, 45 plain
    bool bReliable = false;
    uint8_t cCopies = 0;       // 0: one copy, no copies flag
    uint8_t cInterval = 0;     // seconds between resends
    uint8_t cResends = 0;
};
// False for a command that is not sent in that form (PT_RE_DATA to old peers).
bool GetFileCmdSendForm(uint8_t cmd, bool bCurrent, FileCmdSendForm& out);
// Packet types the transfers handle.
inline bool IsFileCmdPacketType(uint16_t type) { return type == 17 || type == 43 || type == 45; }
