#pragma once
// The client/server packet frame: building request packets around enciphered
// bodies, taking server packets apart, deciphering and inflating their bodies,
// and the sequence numbers with the ring of recently received packets.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

// Flags of a server packet (long form).
enum : uint16_t {
    CS_FLAG_ERROR = 0x01,       // the request failed on the server; the body is not decoded
    CS_FLAG_COMPRESSED = 0x04,  // the body is compressed (after deciphering)
};

// Push commands that are never checked against the ring of received packets.
enum : uint16_t { CS_CMD_SYSMSG = 23, CS_CMD_SYSMSG2 = 206 };

// Sizes of the frame.
constexpr uint32_t kCSShortHeaderLen = 11;   // 02, version, command, sequence, uin
constexpr uint32_t kCSExtHeaderLen = 26;     // ... 03 00 00, client type, session value, extended value
constexpr uint32_t kCSServerShortMin = 9;    // shortest server packet before sign-in
constexpr uint32_t kCSServerLongMin = 16;    // shortest server packet after sign-in
constexpr uint8_t kCSDefaultVerMajor = 14;
constexpr uint8_t kCSDefaultVerMinor = 11;

// Largest inflated body: far above any command's body, small enough that a
// hostile reply cannot hold the core thread or its memory.
constexpr uint32_t kCSMaxInflatedLen = 4u << 20;

// Inflates a compressed body: a gzip member or one PKZIP local entry
// (deflate or stored) of at most kCSMaxInflatedLen bytes.
class CUnzipBuffer {
public:
    // Replaces out with the inflated bytes; false (out unusable) on any fault.
    static bool Unzip(const uint8_t* pData, uint32_t dwLen, CByteBuffer& out);
};

class CZRCSCodec {
public:
    // bLenPrefix: packets carry the 2-byte length in front (TCP channels).
    explicit CZRCSCodec(bool bLenPrefix);
    CZRCSCodec(const CZRCSCodec&) = delete;
    CZRCSCodec& operator=(const CZRCSCodec&) = delete;

    // Switches to the extended header and the long server form. An empty key
    // keeps the one held; version is split as major = v / 100, minor = v % 100.
    bool SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue, const tag_st_buf& bufKey);
    bool SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue, const uint8_t* pKey,
                    uint32_t dwKeyLen);
    void SetExtHeaderValue(uint32_t dwValue) { m_dwExtValue = dwValue; }

    // Writes [plain prefix] + the codec's body, enciphered when asked, into the body buffer.
    bool EncodeBody(bool bEncrypt, tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec);
    // Frames the body buffer into the packet buffer.
    bool EncodePacket(uint16_t wCmd, uint16_t wSeq);
    // Hands the packet to out and empties the body buffer; false when none is built.
    bool GetPacket(CByteBuffer& out);

    // Takes a server packet (without the length prefix) apart; the body is kept
    // for DecodeBody. pbErrorUin is set when the packet's uin is not ours.
    bool DecodePacket(const uint8_t* pData, uint32_t dwLen, uint16_t* pwCmd, uint16_t* pwSeq, bool* pbErrorUin,
                      uint16_t* pwFlags);
    bool NeedSeqCheck(uint16_t wCmd, bool* pbNeed);
    // Deciphers (request's own key, its reply key, then the session key),
    // inflates, and decodes the kept body with the codec; without a codec the
    // response is a tag_pt_cs_svrpush holding the plain body. The response
    // given out carries one reference of the caller's.
    bool DecodeBody(bool bDecrypt, bool bCompressed, uint16_t wCmd, IZRCmdCodec* pCodec, tag_pt_cs_rq* pRq,
                    tag_pt_cs_rs** ppRs);

    bool HasSession() const { return m_bSession; }
    bool HasLenPrefix() const { return m_bLenPrefix; }
    uint32_t GetUin() const { return m_dwUin; }
    uint8_t GetVerMajor() const { return m_cVerMajor; }
    uint8_t GetVerMinor() const { return m_cVerMinor; }
    uint32_t GetClientType() const { return m_dwClientType; }
    uint32_t GetSessionValue() const { return m_dwSessionValue; }
    uint32_t GetExtHeaderValue() const { return m_dwExtValue; }
    const tag_st_buf& GetSessionKey() const { return m_bufSessionKey; }
    const CByteBuffer& GetBodyBuffer() const { return m_body; }
    const CByteBuffer& GetRecvBody() const { return m_recvBody; }

private:
    CByteBuffer m_body;
    CByteBuffer m_packet;
    CByteBuffer m_recvBody;
    tag_st_buf m_bufSessionKey;
    uint32_t m_dwUin = 0;
    uint8_t m_cVerMajor = kCSDefaultVerMajor;
    uint8_t m_cVerMinor = kCSDefaultVerMinor;
    bool m_bSession = false;
    uint32_t m_dwClientType;
    uint32_t m_dwSessionValue;
    uint32_t m_dwExtValue = 0;
    bool m_bLenPrefix;
};

// Sequence numbers of outgoing requests and the ring of the last 100 received
// (command, sequence) pairs.
class CCsSeqManager {
public:
    static constexpr int kRingSize = 100;

    CCsSeqManager();
    uint16_t GetNextSeq();
    // True when the pair was seen among the last 100; otherwise remembers it.
    bool CheckRecved(uint16_t wCmd, uint16_t wSeq);
    void Reset();
    uint16_t GetCurrentSeq() const { return m_wSeq; }

private:
    uint16_t m_wSeq = 0;
    uint32_t m_ring[kRingSize] = {};
    int m_nPos = 0;
};
