/*
 * Sets, clears and tests single bits in bitmaps and byte buffers, and keeps the settings of one
 * connection as plain fields behind a single lock. The session fills them from its own side and
 * from received handshakes, then reads them back to build its replies. Getters copy the value out,
 * so no caller keeps a reference into locked data. For several of them false means "still zero or
 * empty", while others report false for a null pointer alone. The lock covers one call, so values
 * read by two calls may come from different updates.
 */
#include "engine/peer/minicfg.h"

#include "engine/base/log.h"

namespace {

constexpr const char* kBitModule = "MiniLongCnn:BitManip";

}  // namespace

// ---- bits ----

void SetBit64(uint32_t bit, uint8_t bitmap[8]) {
    if (bit >= 64) {
        IMLog(1, kBitModule, "INT64位图仅接受0~63号位，超出将不予受理");
        return;
    }
    // Bit 10, for example, is in byte 10 / 8 = 1 with mask 1 << 2 = 0x04. The other bits of the
    // byte stay as they are.
    bitmap[bit / 8] |= uint8_t(1u << (bit % 8));
}

void ClearBit64(uint32_t bit, uint8_t bitmap[8]) {
    if (bit >= 64) {
        IMLog(1, kBitModule, "INT64位图仅接受0~63号位，超出将不予受理");
        return;
    }
    // The complement is computed as int, so the cast cuts it back to one byte: for bit 10 the mask
    // is 0xFB, which drops bit 2 of byte 1 and keeps the rest.
    bitmap[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

bool TestBit64(uint32_t bit, const uint8_t bitmap[8]) {
    if (bit >= 64) {
        IMLog(1, kBitModule, "INT64位图仅接受0~63号位，超出将返回false");
        return false;
    }
    return (bitmap[bit / 8] >> (bit % 8)) & 1u;
}

bool SetBitBuf(uint32_t bit, CByteBuffer& buf) {
    // Widened to 64 bits before multiplying, since a 32-bit product would wrap for buffers of 512
    // MB and more. An empty buffer has 0 bits and so refuses every index.
    if (uint64_t(bit) >= uint64_t(buf.GetLength()) * 8) {
        IMLog(1, kBitModule, "请求设置的位超出缓冲区大小，不予受理");
        return false;
    }
    buf.GetData()[bit / 8] |= uint8_t(1u << (bit % 8));
    return true;
}

bool TestBitBuf(uint32_t bit, const CByteBuffer& buf) {
    if (uint64_t(bit) >= uint64_t(buf.GetLength()) * 8) {
        IMLog(1, kBitModule, "请求检查的位超出缓冲区大小，直接返回false");
        return false;
    }
    return (buf.GetData()[bit / 8] >> (bit % 8)) & 1u;
}

// ---- configuration ----

namespace {

// Built byte by byte, so the result does not depend on the machine's byte order. The casts come
// before the shifts: p[3] << 24 as a plain int could run into the sign bit.
uint32_t LoadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void StoreLE32(uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

CZRMiniLongCnnConfig::CZRMiniLongCnnConfig() {
    CByteBuffer caps;
    caps.Alloc(8);
    // Cleared by hand because SetBitBuf only ORs bits in and would keep whatever the fresh buffer
    // held.
    for (int i = 0; i < 8; ++i) caps.GetData()[i] = 0;
    SetBitBuf(0, caps);
    SetBitBuf(1, caps);
    // With bits 0 and 1 set, byte 0 is 3, so the low half becomes 3 and the high half 0. No lock
    // is needed here, as no other thread can know the object yet.
    m_dwOwnCaps[0] = LoadLE32(caps.GetData());
    m_dwOwnCaps[1] = LoadLE32(caps.GetData() + 4);
}

bool CZRMiniLongCnnConfig::SetSessionType(uint16_t wType) {
    CAutoLock lock(&m_lock);
    m_wSessionType = wType;
    return true;
}

bool CZRMiniLongCnnConfig::GetSessionType(uint16_t* pType) {
    if (!pType) return false;
    CAutoLock lock(&m_lock);
    *pType = m_wSessionType;
    return true;
}

bool CZRMiniLongCnnConfig::GetSID(uint32_t* pSID) {
    if (!pSID) return false;
    CAutoLock lock(&m_lock);
    *pSID = m_dwSID;
    // Zero stands for "not set": the output is written in either case, but the result is false.
    // The getters for the uins, the channel type and the own IP follow the same rule.
    return m_dwSID != 0;
}

bool CZRMiniLongCnnConfig::SetOwnUin(uint64_t ullUin) {
    CAutoLock lock(&m_lock);
    m_ullOwnUin = ullUin;
    return true;
}

bool CZRMiniLongCnnConfig::GetOwnUin(uint64_t* pUin) {
    if (!pUin) return false;
    CAutoLock lock(&m_lock);
    *pUin = m_ullOwnUin;
    return m_ullOwnUin != 0;
}

bool CZRMiniLongCnnConfig::SetClientTag(const tag_st_stru16& tag) {
    CAutoLock lock(&m_lock);
    m_strClientTag = tag;
    return true;
}

bool CZRMiniLongCnnConfig::GetClientTag(tag_st_stru16* pTag) {
    if (!pTag) return false;
    CAutoLock lock(&m_lock);
    *pTag = m_strClientTag;
    return true;
}

bool CZRMiniLongCnnConfig::SetPeerUin(uint64_t ullUin) {
    CAutoLock lock(&m_lock);
    m_ullPeerUin = ullUin;
    return true;
}

bool CZRMiniLongCnnConfig::GetPeerUin(uint64_t* pUin) {
    if (!pUin) return false;
    CAutoLock lock(&m_lock);
    *pUin = m_ullPeerUin;
    return m_ullPeerUin != 0;
}

bool CZRMiniLongCnnConfig::SetOwnCapBlob(const CByteBuffer& blob) {
    CAutoLock lock(&m_lock);
    m_bufOwnCapBlob = blob;
    return true;
}

bool CZRMiniLongCnnConfig::GetOwnCapBlob(CByteBuffer* pBlob) {
    if (!pBlob) return false;
    CAutoLock lock(&m_lock);
    *pBlob = m_bufOwnCapBlob;
    // An empty blob is still copied out, so the caller's buffer is replaced even when the result
    // is false.
    return m_bufOwnCapBlob.GetLength() != 0;
}

bool CZRMiniLongCnnConfig::GetPeerCapBlob(CByteBuffer* pBlob) {
    if (!pBlob) return false;
    CAutoLock lock(&m_lock);
    *pBlob = m_bufPeerCapBlob;
    return m_bufPeerCapBlob.GetLength() != 0;
}

uint8_t CZRMiniLongCnnConfig::IsActive() {
    CAutoLock lock(&m_lock);
    return m_cActive;
}

bool CZRMiniLongCnnConfig::GetPeerMarkB(uint8_t* pMark) {
    if (!pMark) return false;
    CAutoLock lock(&m_lock);
    *pMark = m_cPeerMarkB;
    // True even for mark 0, because 0 is not treated as missing here.
    return true;
}

bool CZRMiniLongCnnConfig::GetChannelType(uint32_t* pType) {
    if (!pType) return false;
    CAutoLock lock(&m_lock);
    *pType = m_dwChannelType;
    return m_dwChannelType != 0;
}

bool CZRMiniLongCnnConfig::SetOwnIP(uint32_t dwIP) {
    CAutoLock lock(&m_lock);
    m_dwOwnIP = dwIP;
    return true;
}

bool CZRMiniLongCnnConfig::SetNickname(const tag_st_stru16& name) {
    CAutoLock lock(&m_lock);
    m_strNickname = name;
    return true;
}

bool CZRMiniLongCnnConfig::GetRoomKey(CByteBuffer* pKey) {
    if (!pKey) return false;
    CAutoLock lock(&m_lock);
    *pKey = m_bufRoomKey;
    // True with an empty key too; a caller that needs a key has to check the length itself.
    return true;
}

bool CZRMiniLongCnnConfig::TestPeerCap(uint32_t bit) {
    // Checked before TestBitBuf, so an index out of range gives false without a log line.
    if (bit >= 64) return false;
    CByteBuffer bits;
    {
        CAutoLock lock(&m_lock);
        bits.Alloc(8);
        // Lays the two halves out as the 8-byte bitmap TestBitBuf expects. Bit 33 is bit 1 of the
        // high half and lands in byte 4 with mask 0x02. Before SetPeerCaps has run both halves are
        // 0 and every test fails.
        StoreLE32(m_dwPeerCaps[0], bits.GetData());
        StoreLE32(m_dwPeerCaps[1], bits.GetData() + 4);
    }
    return TestBitBuf(bit, bits);
}

bool CZRMiniLongCnnConfig::GetOwnIP(uint32_t* pIP) {
    if (!pIP) return false;
    CAutoLock lock(&m_lock);
    *pIP = m_dwOwnIP;
    return m_dwOwnIP != 0;
}

void CZRMiniLongCnnConfig::SetSID(uint32_t dwSID) {
    CAutoLock lock(&m_lock);
    m_dwSID = dwSID;
}

void CZRMiniLongCnnConfig::SetActive(uint8_t cActive) {
    CAutoLock lock(&m_lock);
    m_cActive = cActive;
}

void CZRMiniLongCnnConfig::SetChannelType(uint32_t dwType) {
    CAutoLock lock(&m_lock);
    m_dwChannelType = dwType;
}

uint32_t CZRMiniLongCnnConfig::GetOwnCaps(int nHalf) {
    CAutoLock lock(&m_lock);
    return nHalf == 1 ? m_dwOwnCaps[0] : m_dwOwnCaps[1];
}

bool CZRMiniLongCnnConfig::GetNickname(tag_st_stru16* pName) {
    if (!pName) return false;
    CAutoLock lock(&m_lock);
    *pName = m_strNickname;
    return true;
}

bool CZRMiniLongCnnConfig::GetRequesterItem(CByteBuffer* pItem) {
    if (!pItem) return false;
    CAutoLock lock(&m_lock);
    *pItem = m_bufRequesterItem;
    return m_bufRequesterItem.GetLength() != 0;
}

bool CZRMiniLongCnnConfig::SetRelayTable(uint8_t cCount, const uint32_t* pIPs, const uint16_t* pPorts,
                                         const uint8_t* pKinds) {
    // Null arrays are accepted only with count 0, which empties the table. Otherwise each array
    // must hold at least cCount entries.
    if (cCount && (!pIPs || !pPorts || !pKinds)) return false;
    std::vector<tagMiniRelayServer> table(cCount);
    for (uint32_t i = 0; i < cCount; ++i) table[i] = {pIPs[i], pPorts[i], pKinds[i]};
    CAutoLock lock(&m_lock);
    // The new table is built before the lock is taken, and the swap itself copies nothing. The old
    // entries end up in the local vector, which is destroyed after the lock is released.
    m_relays.swap(table);
    return true;
}

std::vector<tagMiniRelayServer> CZRMiniLongCnnConfig::GetRelayTable() {
    CAutoLock lock(&m_lock);
    // Hands out a copy, so the caller can walk the table while another thread replaces it.
    return m_relays;
}

void CZRMiniLongCnnConfig::SetPeerMarks(uint8_t cMarkA, uint8_t cMarkB) {
    CAutoLock lock(&m_lock);
    m_cPeerMarkA = cMarkA;
    m_cPeerMarkB = cMarkB;
}

uint8_t CZRMiniLongCnnConfig::GetPeerMarkA() {
    CAutoLock lock(&m_lock);
    return m_cPeerMarkA;
}

void CZRMiniLongCnnConfig::SetPeerCaps(uint32_t dwLow, uint32_t dwHigh) {
    CAutoLock lock(&m_lock);
    // Both halves change under one lock, so TestPeerCap cannot see a new low half beside an old
    // high one.
    m_dwPeerCaps[0] = dwLow;
    m_dwPeerCaps[1] = dwHigh;
}

void CZRMiniLongCnnConfig::SetPeerIP(uint32_t dwHostOrder) {
    CAutoLock lock(&m_lock);
    m_dwPeerIP = dwHostOrder;
}

uint32_t CZRMiniLongCnnConfig::GetPeerIP() {
    CAutoLock lock(&m_lock);
    return m_dwPeerIP;
}

void CZRMiniLongCnnConfig::SetPeerKind(uint8_t cKind) {
    CAutoLock lock(&m_lock);
    m_cPeerKind = cKind;
}

void CZRMiniLongCnnConfig::SetPeerCapBlob(const CByteBuffer& blob) {
    CAutoLock lock(&m_lock);
    m_bufPeerCapBlob = blob;
}

void CZRMiniLongCnnConfig::SetValue512(uint16_t w) {
    CAutoLock lock(&m_lock);
    m_wValue512 = w;
}

void CZRMiniLongCnnConfig::SetRoomKey(const CByteBuffer& key) {
    CAutoLock lock(&m_lock);
    m_bufRoomKey = key;
}

void CZRMiniLongCnnConfig::SetRequesterItem(const CByteBuffer& item) {
    CAutoLock lock(&m_lock);
    m_bufRequesterItem = item;
}

void CZRMiniLongCnnConfig::SetRelayFields(uint8_t cField, const tag_st_buf& buf16, uint8_t cStartStep) {
    CAutoLock lock(&m_lock);
    m_cRelayField = cField;
    m_bufRelayField16 = buf16;
    m_cRelayStartStep = cStartStep;
}

uint8_t CZRMiniLongCnnConfig::GetRelayStartStep() {
    CAutoLock lock(&m_lock);
    return m_cRelayStartStep;
}

void CZRMiniLongCnnConfig::SetDirectBlock(const tagMiniDirectBlock& block) {
    // The block is replaced as a whole. To change one field, a caller takes a copy with
    // GetDirectBlock, edits it and sets it back, and the lock is not held between those steps.
    CAutoLock lock(&m_lock);
    m_direct = block;
}

tagMiniDirectBlock CZRMiniLongCnnConfig::GetDirectBlock() {
    CAutoLock lock(&m_lock);
    return m_direct;
}
