/*
 * The typed Add methods go through PutN or AddBuf into out_, and the typed Get methods go through
 * TakeN or GetBufPtr out of in_, with pos_ as the read cursor. Write and Read are the gates that
 * check the mode before a byte moves. A reader has to start with SetBufferIn, since nothing else
 * here sets the reader mode.
 */
#include "platform/baselib/commpack.h"

#include <cstring>

bool CZRCommPack::Write() {
    if (mode_ == Mode::None) mode_ = Mode::Writer;
    // A write on a reader breaks it, but an ok_ of false does not stop a writer from adding more.
    if (mode_ != Mode::Writer) ok_ = false;
    return mode_ == Mode::Writer;
}

bool CZRCommPack::Read(size_t n) {
    // Subtracting keeps a huge n from wrapping, as pos_ + n could; pos_ never passes in_.size(),
    // so the difference cannot underflow.
    if (mode_ != Mode::Reader || !ok_ || in_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

bool CZRCommPack::PutN(uint64_t v, int bytes) {
    if (!Write()) return false;
    for (int i = 0; i < bytes; ++i) {
        // For 0x1234 in two bytes, network order shifts by 8 and then 0, giving 12 34; the other
        // order gives 34 12.
        int shift = net_ ? 8 * (bytes - 1 - i) : 8 * i;
        out_.push_back(uint8_t(v >> shift));
    }
    return true;
}

bool CZRCommPack::TakeN(uint64_t& v, int bytes) {
    if (!Read(size_t(bytes))) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) {
        int shift = net_ ? 8 * (bytes - 1 - i) : 8 * i;
        v |= uint64_t(in_[pos_ + size_t(i)]) << shift;
    }
    pos_ += size_t(bytes);
    return true;
}

bool CZRCommPack::AddByte(uint8_t v) { return PutN(v, 1); }
bool CZRCommPack::AddWord(uint16_t v) { return PutN(v, 2); }
bool CZRCommPack::AddDWord(uint32_t v) { return PutN(v, 4); }
bool CZRCommPack::AddQWord(uint64_t v) { return PutN(v, 8); }

bool CZRCommPack::AddBuf(const void* data, size_t len) {
    if (!Write()) return false;
    if (len && !data) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + len);
    return true;
}

bool CZRCommPack::AddByteLenBuf(const void* data, size_t len) {
    // The checks come before the length is written, so a refused blob leaves no stray length in
    // out_.
    return len <= 0xFF && (len == 0 || data) && AddByte(uint8_t(len)) && AddBuf(data, len);
}

bool CZRCommPack::AddWordLenBuf(const void* data, size_t len) {
    return len <= 0xFFFF && (len == 0 || data) && AddWord(uint16_t(len)) && AddBuf(data, len);
}

bool CZRCommPack::AddDWordLenBuf(const void* data, size_t len) {
    return len <= 0xFFFFFFFFu && (len == 0 || data) && AddDWord(uint32_t(len)) && AddBuf(data, len);
}

bool CZRCommPack::AddStringW(const std::u16string& text) {
    // The length counts bytes, so 32767 units (65534 bytes) is the longest text; 32768 units would
    // need 65536.
    if (text.size() * 2 > 0xFFFF || !AddWord(uint16_t(text.size() * 2))) return false;
    for (char16_t c : text) PutN(c, 2);
    return true;
}

bool CZRCommPack::SetBufferIn(const void* data, size_t len) {
    if (mode_ == Mode::Writer || (len && !data)) {
        ok_ = false;
        return false;
    }
    mode_ = Mode::Reader;
    const auto* p = static_cast<const uint8_t*>(data);
    in_.assign(p, p + len);
    pos_ = 0;
    // A new input also clears an earlier failed read.
    ok_ = true;
    return true;
}

bool CZRCommPack::GetByte(uint8_t& v) {
    uint64_t x;
    if (!TakeN(x, 1)) return false;
    v = uint8_t(x);
    return true;
}

bool CZRCommPack::GetWord(uint16_t& v) {
    uint64_t x;
    if (!TakeN(x, 2)) return false;
    v = uint16_t(x);
    return true;
}

bool CZRCommPack::GetDWord(uint32_t& v) {
    uint64_t x;
    if (!TakeN(x, 4)) return false;
    v = uint32_t(x);
    return true;
}

bool CZRCommPack::GetQWord(uint64_t& v) { return TakeN(v, 8); }

bool CZRCommPack::GetBuf(void* out, size_t len) {
    const uint8_t* p;
    if (!GetBufPtr(p, len)) return false;
    if (len) std::memcpy(out, p, len);
    return true;
}

bool CZRCommPack::GetBufPtr(const uint8_t*& p, size_t len) {
    if (!Read(len)) return false;
    p = in_.data() + pos_;
    pos_ += len;
    return true;
}

bool CZRCommPack::GetByteLenBufPtr(const uint8_t*& p, size_t& len) {
    uint8_t n;
    // If the blob is shorter than its length says, the packer is broken and p and len stay as they
    // were.
    if (!GetByte(n) || !GetBufPtr(p, n)) return false;
    len = n;
    return true;
}

bool CZRCommPack::GetWordLenBufPtr(const uint8_t*& p, size_t& len) {
    uint16_t n;
    if (!GetWord(n) || !GetBufPtr(p, n)) return false;
    len = n;
    return true;
}

bool CZRCommPack::GetDWordLenBufPtr(const uint8_t*& p, size_t& len) {
    uint32_t n;
    if (!GetDWord(n) || !GetBufPtr(p, n)) return false;
    len = n;
    return true;
}

bool CZRCommPack::GetStringW(std::u16string& text) {
    uint16_t bytes;
    if (!GetWord(bytes)) return false;
    // One check for the whole text lets the loop ignore TakeN's result, and text is changed only
    // once it has passed.
    if (bytes % 2 || !Read(bytes)) {
        ok_ = false;
        return false;
    }
    text.clear();
    for (uint16_t i = 0; i < bytes / 2; ++i) {
        uint64_t c;
        TakeN(c, 2);
        text.push_back(char16_t(c));
    }
    return true;
}
