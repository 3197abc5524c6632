#pragma once
// CCommPack: the engine's field packer. One object either writes (packing) or
// reads (unpacking); the first call that needs a mode fixes it until Reset.
// Integers are little-endian unless the call's network-order flag asks for
// big-endian. Every read is checked against the end of the input and fails
// without moving and without touching its destination.
#include <cstdint>

#include "engine/base/records.h"

uint64_t Swap64(uint64_t v);
bool IsHostLittleEndian();

class CCommPack {
public:
    enum Mode : int32_t { kModeNone = 0, kModePack = 1, kModeUnpack = 2 };
    // Length-prefix widths of the *LenBuf calls.
    enum WidthCode : int { kLen8 = 1, kLen16 = 2, kLen32 = 3 };

    CCommPack() = default;
    CCommPack(const CCommPack&) = delete;
    CCommPack& operator=(const CCommPack&) = delete;
    virtual ~CCommPack();

    // ---- mode and buffers ----
    bool SetMode(int32_t mode);
    int32_t GetMode() const { return m_nMode; }
    void Reset();
    void SetGrowStep(uint32_t step) { m_dwGrowStep = step ? step : 1; }

    // Hands the written block to the buffer; the packer's output is then empty.
    bool GetBufferOut(CByteBuffer& out);
    bool DetachBufferOut(tag_st_buf& out);
    // Copies the written bytes (packing mode only; does not fix the mode).
    bool CopyBufferOut(CByteBuffer& out) const;
    // Overwrites two written bytes at offset (patching a length field).
    bool SetWordAt(uint16_t value, uint32_t offset, bool bNetOrder);
    bool Reserve(uint32_t size);

    // Starts reading bytes; borrowed input is read in place and must outlive the reads.
    bool SetBufferIn(const void* bytes, uint32_t size, bool bBorrow);
    bool SetBufferInFromBuffer(const CByteBuffer& buf, bool bBorrow);
    uint32_t GetBufferByteLeft() const;

    const uint8_t* GetWrittenData() const { return m_pOut; }
    uint32_t GetWrittenLen() const { return m_dwWritten; }
    uint32_t GetCapacity() const { return m_dwCapacity; }
    uint32_t GetReadPos() const { return m_dwReadPos; }

    // ---- writing ----
    bool WriteByte(uint8_t v);
    bool WriteWordRaw(uint16_t v);
    bool WriteDWordRaw(uint32_t v);
    bool WriteQWordRaw(uint64_t v);
    bool AddByte(uint8_t v);
    bool AddWord(uint16_t v, bool bNetOrder = false);
    bool AddDWord(uint32_t v, bool bNetOrder = false);
    bool AddQWord(uint64_t v, bool bNetOrder = false);
    // n = 0 succeeds and writes nothing; null bytes with n > 0 fail.
    bool AddBuf(const void* bytes, uint32_t n);
    bool AddBuffer(const CByteBuffer& buf);
    bool AddString(const char* text);
    bool AddPack(const CCommPack& other);
    // Length prefix and bytes; a length wider than the prefix is cut to its low bits.
    bool AddByteLenBuf(const CByteBuffer& buf);
    bool AddWordLenBuf(const CByteBuffer& buf, bool bNetOrder = false);
    bool AddDWordLenBuf(const CByteBuffer& buf, bool bNetOrder = false);
    // Width code 1: 8-bit, 2: 16-bit big-endian, 3: 32-bit big-endian length.
    bool AddLenBuf(const CByteBuffer& buf, int widthCode);
    bool AddTagLenBuf(uint8_t tag, const CByteBuffer& buf, int widthCode);
    // 16-bit byte length (characters x 2), then the UTF-16LE units.
    bool AddWString(const tag_st_stru16& text, bool bNetOrder = false);

    // ---- reading (bAdvance false: read and stay) ----
    bool ReadByte(uint8_t& v, bool bAdvance = true);
    bool ReadWordRaw(uint16_t& v, bool bAdvance = true);
    bool ReadDWordRaw(uint32_t& v, bool bAdvance = true);
    bool ReadQWordRaw(uint64_t& v, bool bAdvance = true);
    bool GetByte(uint8_t& v, bool bAdvance = true);
    bool GetWord(uint16_t& v, bool bNetOrder = false, bool bAdvance = true);
    bool GetDWord(uint32_t& v, bool bNetOrder = false, bool bAdvance = true);
    bool GetQWord(uint64_t& v, bool bNetOrder = false, bool bAdvance = true);
    bool GetBuf(void* dest, int n, bool bAdvance = true);
    // Pointer to n bytes inside a borrowed input (fails for copied input).
    bool GetBufPtr(const uint8_t*& p, int n, bool bAdvance = true);
    bool CopyBufFromPtr(void* dest, int n, bool bAdvance = true);
    bool Skip(int n);
    bool SkipByte();
    bool SkipWord();
    // Offset of the byte from the read position; the bytes left when absent; -1 when none are left.
    int FindByte(uint8_t b);
    // A length of the width code (1: 8-bit, 2: 16-bit, 3: 32-bit; the network-order
    // flag applies to 2 and 3), then that many bytes of a borrowed input. Another
    // width code reads no length and takes len as the caller set it. bAdvance
    // false reads both and moves nothing.
    bool GetLenBufPtr(const uint8_t*& p, uint32_t& len, int widthCode, bool bNetOrder = true, bool bAdvance = true);
    bool GetTagLenBufPtr(uint8_t& tag, const uint8_t*& p, uint32_t& len, int widthCode, bool bNetOrder = true,
                         bool bAdvance = true);
    // Big-endian 16-bit length and that many bytes into a new block of the record.
    bool GetWordLenBuf(tag_st_buf& out, bool bAdvance = true);
    // Big-endian 16-bit byte length and that many UTF-8 bytes (borrowed input), as UTF-16.
    bool GetWString(tag_st_stru16& out, bool bAdvance = true);

private:
    bool Grow(uint32_t n);
    bool Append(const void* bytes, uint32_t n);
    bool AppendLen(uint32_t len, int width, bool bNetOrder);
    bool AppendPrefixed(const CByteBuffer& buf, int width, bool bNetOrder);
    // True when n bytes are left to read (fixes unpacking mode).
    bool CanRead(uint64_t n);
    bool ReadRaw(void* dest, uint32_t n, bool bAdvance);
    void FreeInput();

    uint32_t m_dwWritten = 0;
    uint32_t m_dwCapacity = 0;
    uint8_t* m_pOut = nullptr;
    const uint8_t* m_pIn = nullptr;
    uint32_t m_dwReadPos = 0;
    uint32_t m_dwInSize = 0;
    uint32_t m_dwGrowStep = 512;
    bool m_bBorrowed = false;
    int32_t m_nMode = kModeNone;
};
