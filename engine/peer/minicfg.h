#pragma once
// The settings of one mini long connection (what both sides agreed on or
// announced in the handshake) and the small bit operations on 64-bit bitmaps
// and byte buffers. The getters may be called from any thread: every field
// is read and written under the configuration's lock.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/thread_model.h"

// Bit n is bit (n mod 8) of byte n / 8.
void SetBit64(uint32_t bit, uint8_t bitmap[8]);
void ClearBit64(uint32_t bit, uint8_t bitmap[8]);
bool TestBit64(uint32_t bit, const uint8_t bitmap[8]);
bool SetBitBuf(uint32_t bit, CByteBuffer& buf);
bool TestBitBuf(uint32_t bit, const CByteBuffer& buf);

// Types of the locked channel.
enum : uint32_t {
    MINI_CHN_DIRECT_UDP = 3,
    MINI_CHN_RELAY_UDP = 7,
    MINI_CHN_RELAY_TCP = 8,
};

// Kinds of a relay server.
enum : uint8_t {
    RELAY_KIND_UDP = 1,
    RELAY_KIND_TCP = 2,
};

struct tagMiniRelayServer {
    uint32_t dwIP = 0;  // used unchanged as the socket address
    uint16_t wPort = 0;
    uint8_t cKind = 0;  // RELAY_KIND_*
};

// Local UDP addresses of both sides (IPs in network order) and the delay
// before the relays start.
struct tagMiniDirectBlock {
    uint32_t dwRequesterIP = 0;
    uint16_t wRequesterPort = 0;
    uint32_t dwAccepterIP = 0;
    uint16_t wAccepterPort = 0;
    uint16_t wNextDelayTime = 0;
    uint8_t cDirect = 0;
};

class IZRMiniLongCnnConfig {
public:
    virtual ~IZRMiniLongCnnConfig() = default;
    virtual bool SetSessionType(uint16_t wType) = 0;
    virtual bool GetSessionType(uint16_t* pType) = 0;
    virtual bool GetSID(uint32_t* pSID) = 0;
    virtual bool SetOwnUin(uint64_t ullUin) = 0;
    virtual bool GetOwnUin(uint64_t* pUin) = 0;
    virtual bool SetClientTag(const tag_st_stru16& tag) = 0;
    virtual bool GetClientTag(tag_st_stru16* pTag) = 0;
    virtual bool SetPeerUin(uint64_t ullUin) = 0;
    virtual bool GetPeerUin(uint64_t* pUin) = 0;
    virtual bool SetOwnCapBlob(const CByteBuffer& blob) = 0;
    virtual bool GetOwnCapBlob(CByteBuffer* pBlob) = 0;
    virtual bool GetPeerCapBlob(CByteBuffer* pBlob) = 0;
    virtual uint8_t IsActive() = 0;
    virtual bool GetPeerMarkB(uint8_t* pMark) = 0;
    virtual bool GetChannelType(uint32_t* pType) = 0;
    virtual bool SetOwnIP(uint32_t dwIP) = 0;
    virtual bool SetNickname(const tag_st_stru16& name) = 0;
    virtual bool GetRoomKey(CByteBuffer* pKey) = 0;
    virtual bool TestPeerCap(uint32_t bit) = 0;
    virtual bool GetOwnIP(uint32_t* pIP) = 0;
};

class CZRMiniLongCnnConfig : public IZRMiniLongCnnConfig {
public:
    CZRMiniLongCnnConfig();

    bool SetSessionType(uint16_t wType) override;
    bool GetSessionType(uint16_t* pType) override;
    bool GetSID(uint32_t* pSID) override;
    bool SetOwnUin(uint64_t ullUin) override;
    bool GetOwnUin(uint64_t* pUin) override;
    bool SetClientTag(const tag_st_stru16& tag) override;
    bool GetClientTag(tag_st_stru16* pTag) override;
    bool SetPeerUin(uint64_t ullUin) override;
    bool GetPeerUin(uint64_t* pUin) override;
    bool SetOwnCapBlob(const CByteBuffer& blob) override;
    bool GetOwnCapBlob(CByteBuffer* pBlob) override;
    bool GetPeerCapBlob(CByteBuffer* pBlob) override;
    uint8_t IsActive() override;
    bool GetPeerMarkB(uint8_t* pMark) override;
    bool GetChannelType(uint32_t* pType) override;
    bool SetOwnIP(uint32_t dwIP) override;
    bool SetNickname(const tag_st_stru16& name) override;
    bool GetRoomKey(CByteBuffer* pKey) override;
    bool TestPeerCap(uint32_t bit) override;
    bool GetOwnIP(uint32_t* pIP) override;

    // ---- used by the session and the smart channel ----
    void SetSID(uint32_t dwSID);
    void SetActive(uint8_t cActive);
    void SetChannelType(uint32_t dwType);
    // 1: bits 0 to 31; anything else: bits 32 to 63.
    uint32_t GetOwnCaps(int nHalf);
    bool GetNickname(tag_st_stru16* pName);
    bool GetRequesterItem(CByteBuffer* pItem);
    // Replaces the whole table; count 0 empties it.
    bool SetRelayTable(uint8_t cCount, const uint32_t* pIPs, const uint16_t* pPorts, const uint8_t* pKinds);
    std::vector<tagMiniRelayServer> GetRelayTable();

    // Fields the session writes directly from a received handshake.
    void SetPeerMarks(uint8_t cMarkA, uint8_t cMarkB);
    uint8_t GetPeerMarkA();
    void SetPeerCaps(uint32_t dwLow, uint32_t dwHigh);
    void SetPeerIP(uint32_t dwHostOrder);
    uint32_t GetPeerIP();
    void SetPeerKind(uint8_t cKind);
    void SetPeerCapBlob(const CByteBuffer& blob);
    void SetValue512(uint16_t w);
    void SetRoomKey(const CByteBuffer& key);
    void SetRequesterItem(const CByteBuffer& item);
    void SetRelayFields(uint8_t cField, const tag_st_buf& buf16, uint8_t cStartStep);
    uint8_t GetRelayStartStep();
    void SetDirectBlock(const tagMiniDirectBlock& block);
    tagMiniDirectBlock GetDirectBlock();

private:
    CMutex m_lock;
    uint8_t m_cPeerMarkA = 0;
    uint64_t m_ullOwnUin = 0;
    uint64_t m_ullPeerUin = 0;
    uint32_t m_dwOwnCaps[2] = {0, 0};
    uint32_t m_dwPeerCaps[2] = {0, 0};
    uint32_t m_dwSID = 0;
    uint16_t m_wSessionType = 0;
    uint8_t m_cActive = 1;
    uint8_t m_cPeerMarkB = 0;
    uint32_t m_dwPeerIP = 0;
    uint32_t m_dwChannelType = 0;
    CByteBuffer m_bufPeerCapBlob;
    CByteBuffer m_bufOwnCapBlob;
    tag_st_stru16 m_strClientTag;
    uint32_t m_dwOwnIP = 0;
    tag_st_stru16 m_strNickname;
    CByteBuffer m_bufRequesterItem;
    uint16_t m_wValue512 = 0;
    CByteBuffer m_bufRoomKey;
    uint8_t m_cPeerKind = 0;
    uint8_t m_cRelayField = 0;
    tag_st_buf m_bufRelayField16;
    uint8_t m_cRelayStartStep = 0;
    std::vector<tagMiniRelayServer> m_relays;
    tagMiniDirectBlock m_direct;
};
