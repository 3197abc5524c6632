#pragma once
// The relay-server protocol over TCP and the direct-packet header carried
// inside its data packets. Integers big-endian except the direct packet's
// u32 length (little-endian, counting the whole packet). Shared by the
// channel and the loopback relay server.
//
// Relay packet: 0x04, version major, minor, u16 length (body + 22),
// u16 command, u16 sequence, u32 uin, 8 zero bytes, body, 0x03.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/base/crc32bzip2.h"
#include "engine/peer/longcnnchn.h"

enum : uint16_t {
    RELAYSVR_CMD_APPLY_ROOM = 1,
    RELAYSVR_CMD_OPEN_ROOM = 2,  // reply: CMD_RE_OPEN_DOOR
    RELAYSVR_CMD_DATA = 3,
    RELAYSVR_CMD_SERVER_PUSH = 5,
    RELAYSVR_CMD_FLOW_CONTROL = 6,
};

constexpr uint32_t kRelaySvrHeadLen = 21;
constexpr uint32_t kRelaySvrOverhead = 22;
constexpr uint32_t kRelaySvrMaxBody = 10240;
// Data bytes of one relay data packet (what the channel sends).
constexpr uint32_t kRelayMaxData = 2048;
// Longest reassembled direct packet accepted from a peer.
constexpr uint32_t kDirPacketMaxLen = 65536;
// Text after a non-zero return code is shorter than this.
constexpr uint16_t kRelayMaxErrText = 512;
constexpr uint16_t kFlowMaxInterval = 900;

struct tagRelaySvrPacket {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint32_t dwUin = 0;
    std::vector<uint8_t> body;
};

using Bytes8 = std::vector<uint8_t>;

// The next relay-packet sequence (process-wide, any thread).
uint16_t NextRelaySvrSeq();
// The next direct-packet sequence (process-wide, any thread).
uint16_t NextDirPacketSeq();

bool EncodeRelayServerPacket(uint16_t wCmd, uint16_t wSeq, uint32_t dwUin, uint8_t cVerMajor, uint8_t cVerMinor,
                             const uint8_t* pBody, uint32_t dwBodyLen, Bytes8& out);
// 0x04 first, 0x03 last, the length field equal to the size, a body of
// 1 to 10,240 bytes.
bool DecodeRelayServerPacket(const uint8_t* p, uint32_t n, tagRelaySvrPacket& out);
// A relay packet read in place: its body points into the bytes given.
struct tagRelaySvrView {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint32_t dwUin = 0;
    const uint8_t* pBody = nullptr;
    uint32_t dwBodyLen = 0;
};
// The checks of DecodeRelayServerPacket, without the copy.
bool DecodeRelayServerView(const uint8_t* p, uint32_t n, tagRelaySvrView& out);

// The check value of a data packet: the CRC (Crc32Bzip2) enciphered as one block with the 16-bit TEA.
uint32_t RelayCheckValue(const uint8_t* p, uint32_t n, const uint8_t key[16]);

// Padded TEA under a 16-byte key; false for a key of another size or bad text.
bool RelayEncipher(const tag_st_buf& key, const Bytes8& plain, Bytes8& out);
bool RelayDecipher(const tag_st_buf& key, const uint8_t* p, uint32_t n, Bytes8& out);

// ---- bodies (client side) ----

struct tagApplyRoomReply {
    uint16_t wReturnCode = 0;
    uint32_t dwRoomIP = 0;  // network order
    uint16_t wRoomPort = 0;
    uint32_t dwRoomNo = 0;
    uint32_t dwRedirectIP = 0;  // network order
    uint16_t wRedirectPort = 0;
};

struct tagFlowControl {
    uint16_t wValue = 0;
    uint32_t dwCurrentLimit = 0;
    uint16_t wNextInterval = 0;  // capped at 900
    uint16_t wReturnCode = 0;
};

bool EncodeApplyRoom(const tag_st_buf& signature, const tag_st_buf& key, uint32_t dwServiceNo, uint32_t dwPeerUin,
                     uint32_t dwPeerIP, uint16_t wPeerClientVer, Bytes8& body);
// Reads 18 bytes of fields (and an optional error text after a non-zero code).
bool DecodeApplyRoomReply(const tag_st_buf& key, const uint8_t* p, uint32_t n, tagApplyRoomReply& out);
bool EncodeOpenRoom(uint32_t dwRoomNo, const tag_st_buf& signature, const tag_st_buf& key, Bytes8& body);
bool DecodeOpenRoomReply(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                         uint16_t& wReturnCode);
bool DecodeServerPush(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                      uint16_t& wReturnCode);
bool EncodePushAck(uint32_t dwRoomNo, const tag_st_buf& key, Bytes8& body);
bool DecodeFlowControl(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                       tagFlowControl& out);
// u32 room, u32 check, u16 n, n bytes (1 to 2,048).
bool EncodeRelayData(uint32_t dwRoomNo, const tag_st_buf& key, const uint8_t* pData, uint32_t dwLen, Bytes8& body);
// The bytes of the relay data packet (relay header, data body, end byte)
// that carries n payload bytes.
constexpr uint32_t RelayDataPacketLen(uint32_t n) { return kRelaySvrOverhead + 10 + n; }
// The relay data packet EncodeRelayData and EncodeRelayServerPacket (command
// RELAYSVR_CMD_DATA) make of the payload head + data, the two pieces taken
// as one, written at out (RelayDataPacketLen(headLen + dataLen) bytes) with
// one copy of the data and the check value taken over the bytes in place.
// False, writing nothing, for what EncodeRelayData refuses.
// With pCrc, the check value is left for RelayCheckValuesAt: its field is
// zero and *pCrc the payload's CRC.
bool BuildRelayDataPacket(uint16_t wSeq, uint32_t dwUin, uint8_t cVerMajor, uint8_t cVerMinor, uint32_t dwRoomNo,
                          const tag_st_buf& key, const uint8_t* pHead, uint32_t dwHeadLen, const uint8_t* pData,
                          uint32_t dwDataLen, uint8_t* out, uint32_t* pCrc = nullptr);
// Where a relay data packet's check value lies, from the packet's start.
constexpr uint32_t kRelayDataCheckAt = kRelaySvrHeadLen + 4;
// A check value BuildRelayDataPacket left: the packet's offset in a buffer
// and its payload's CRC.
struct tagRelayCheckLater {
    size_t packetAt = 0;
    uint32_t crc = 0;
};
// Writes the check values of the packets at base + packetAt, enciphering
// their CRCs together (RelayCheckValue's values, several at a time).
void RelayCheckValuesAt(uint8_t* base, const tagRelayCheckLater* items, size_t n, const uint8_t key[16]);
// The payload: every byte after the length field.
bool DecodeRelayData(const uint8_t* p, uint32_t n, uint32_t& dwRoomNo, const uint8_t*& pPayload,
                     uint32_t& dwPayloadLen);

// ---- direct packets ----

inline bool IsShortDirCmd(uint16_t wCmd) { return wCmd >= 43 && wCmd <= 46; }
// The reply command of a request command, 0 when it has none.
uint16_t GetReplyCmd(uint16_t wCmd);
bool IsReplyCmd(uint16_t wCmd);

// Frames data by the send parameters; takes the next sequence into param
// unless one is given. False for a short-header command without data.
bool EncodeDirPacket(tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen, Bytes8& out);
// The longest direct header.
constexpr uint32_t kDirHeadMaxLen = 11;
// What EncodeDirPacket puts before the data, written into head (headLen
// set to 9 or 11), with its checks and its sequence rule; no data (dwLen 0)
// becomes the one zero byte sent in its place, so pData and dwLen are what
// follows the header on the wire.
bool EncodeDirHead(tagLongCnnSendParam& param, const uint8_t*& pData, uint32_t& dwLen, uint8_t head[kDirHeadMaxLen],
                   uint32_t& headLen);
struct tagDirPacket {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint8_t cSubCmd = 0;
    uint8_t cReliable = 0;
    const uint8_t* pData = nullptr;
    uint32_t dwLen = 0;
};
// bLongOnly: the peer's long-connection version is below 200.
bool DecodeDirPacket(const uint8_t* p, uint32_t n, bool bLongOnly, tagDirPacket& out);
