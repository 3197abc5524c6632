#pragma once
// The shell's field packer: a writer or a reader of unsigned fields, raw bytes
// and length-prefixed blobs, fixed as one or the other by its first use.
// Multi-byte fields are big-endian when the packer is in network order, else
// little-endian. Every read is bounds-checked; a failed read marks the packer
// broken and every later read fails too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CZRCommPack {
public:
    explicit CZRCommPack(bool networkOrder = true) : net_(networkOrder) {}

    // ---- writer ----
    bool AddByte(uint8_t v);
    bool AddWord(uint16_t v);
    bool AddDWord(uint32_t v);
    bool AddQWord(uint64_t v);
    bool AddBuf(const void* data, size_t len);
    // Blobs after an 8-, 16- or 32-bit length; false when len does not fit.
    bool AddByteLenBuf(const void* data, size_t len);
    bool AddWordLenBuf(const void* data, size_t len);
    bool AddDWordLenBuf(const void* data, size_t len);
    // UTF-16 text after a 16-bit byte length, units in the packer's order.
    bool AddStringW(const std::u16string& text);
    // The bytes written so far.
    const uint8_t* GetBufferOut() const { return out_.data(); }
    size_t GetBufferOutLen() const { return out_.size(); }
    const std::vector<uint8_t>& Bytes() const { return out_; }

    // ---- reader ----
    // Reads from a copy of the bytes.
    bool SetBufferIn(const void* data, size_t len);
    bool GetByte(uint8_t& v);
    bool GetWord(uint16_t& v);
    bool GetDWord(uint32_t& v);
    bool GetQWord(uint64_t& v);
    bool GetBuf(void* out, size_t len);
    // A pointer into the input, valid while the packer lives.
    bool GetBufPtr(const uint8_t*& p, size_t len);
    bool GetByteLenBufPtr(const uint8_t*& p, size_t& len);
    bool GetWordLenBufPtr(const uint8_t*& p, size_t& len);
    bool GetDWordLenBufPtr(const uint8_t*& p, size_t& len);
    bool GetStringW(std::u16string& text);
    size_t GetBufferByteLeft() const { return in_.size() - pos_; }

    // False once a read failed or a writer was used as a reader (or back).
    bool IsOK() const { return ok_; }

private:
    enum class Mode { None, Writer, Reader };
    bool Write();
    bool Read(size_t n);
    bool PutN(uint64_t v, int bytes);
    bool TakeN(uint64_t& v, int bytes);

    bool net_;
    Mode mode_ = Mode::None;
    bool ok_ = true;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    size_t pos_ = 0;
};
