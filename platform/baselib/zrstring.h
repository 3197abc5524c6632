#pragma once
// The shell's wide strings: UTF-16 text (char16_t) with the operations the
// windows use, a printf-style formatter for wide formats, conversions to and
// from UTF-8, and BSTRs (length-prefixed UTF-16 blocks) with their wrapper.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Conversions. Invalid input becomes U+FFFD; a NUL unit is kept as is.
std::u16string ZRUtf8ToUtf16(const std::string& utf8);
std::string ZRUtf16ToUtf8(const std::u16string& utf16);
std::string ZRUtf16ToUtf8(const char16_t* utf16);

// Wide printf. Conversions: d i u x X o c s S p % with flags "-+ #0", width
// and precision (also "*"), sizes h hh l ll I64 I32 z j t; and e f g E G for
// doubles. %s takes a const char16_t* (the wide convention), %S a UTF-8
// const char*, %c a char16_t; a null text prints "(null)". An unknown
// conversion is copied as it stands.
std::u16string ZRFormatV(const char16_t* format, va_list args);
std::u16string ZRFormat(const char16_t* format, ...);

class CZRStringW {
public:
    CZRStringW() = default;
    CZRStringW(const char16_t* text) : s_(text ? text : u"") {}
    CZRStringW(const char16_t* text, size_t count) : s_(text ? std::u16string(text, count) : std::u16string()) {}
    CZRStringW(const std::u16string& text) : s_(text) {}
    CZRStringW(std::u16string&& text) : s_(std::move(text)) {}
    // The decimal text of the number.
    explicit CZRStringW(int32_t number);
    static CZRStringW FromUtf8(const std::string& utf8) { return CZRStringW(ZRUtf8ToUtf16(utf8)); }

    size_t GetLength() const { return s_.size(); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    const char16_t* GetString() const { return s_.c_str(); }
    const char16_t* c_str() const { return s_.c_str(); }
    operator const char16_t*() const { return s_.c_str(); }
    const std::u16string& Str() const { return s_; }
    std::string ToUtf8() const { return ZRUtf16ToUtf8(s_); }
    char16_t GetAt(size_t i) const { return i < s_.size() ? s_[i] : u'\0'; }

    CZRStringW& operator=(const char16_t* text) {
        s_ = text ? text : u"";
        return *this;
    }
    CZRStringW& operator+=(const CZRStringW& o) {
        s_ += o.s_;
        return *this;
    }
    CZRStringW& operator+=(const char16_t* o) {
        if (o) s_ += o;
        return *this;
    }
    CZRStringW& operator+=(char16_t c) {
        s_ += c;
        return *this;
    }
    friend CZRStringW operator+(CZRStringW a, const CZRStringW& b) { return a += b; }
    friend CZRStringW operator+(CZRStringW a, const char16_t* b) { return a += b; }
    friend CZRStringW operator+(const char16_t* a, const CZRStringW& b) { return CZRStringW(a) += b; }
    friend CZRStringW operator+(CZRStringW a, char16_t b) { return a += b; }
    bool operator==(const CZRStringW& o) const { return s_ == o.s_; }
    bool operator==(const char16_t* o) const { return s_ == (o ? o : u""); }
    bool operator!=(const CZRStringW& o) const { return s_ != o.s_; }
    bool operator!=(const char16_t* o) const { return !(*this == o); }
    bool operator<(const CZRStringW& o) const { return s_ < o.s_; }

    // <0, 0, >0 like wcscmp; the NoCase form folds ASCII and Latin-1 letters.
    int Compare(const char16_t* o) const;
    int CompareNoCase(const char16_t* o) const;

    CZRStringW& MakeLower();
    CZRStringW& MakeUpper();
    // Trims white space (space, tab, CR, LF, VT, FF, U+3000 and U+00A0).
    CZRStringW& Trim();
    CZRStringW& TrimLeft();
    CZRStringW& TrimRight();
    CZRStringW& TrimLeft(char16_t c);
    CZRStringW& TrimRight(char16_t c);

    CZRStringW Left(size_t n) const { return CZRStringW(s_.substr(0, n)); }
    CZRStringW Right(size_t n) const { return CZRStringW(n >= s_.size() ? s_ : s_.substr(s_.size() - n)); }
    CZRStringW Mid(size_t start, size_t n = std::u16string::npos) const {
        return start >= s_.size() ? CZRStringW() : CZRStringW(s_.substr(start, n));
    }
    // Index of the first match at or after start; -1 when there is none.
    int Find(char16_t c, size_t start = 0) const;
    int Find(const char16_t* text, size_t start = 0) const;
    int ReverseFind(char16_t c) const;
    // Replaces every occurrence; returns how many there were.
    int Replace(const char16_t* from, const char16_t* to);
    int Replace(char16_t from, char16_t to);

    void Format(const char16_t* format, ...);
    void AppendFormat(const char16_t* format, ...);
    void FormatV(const char16_t* format, va_list args) { s_ = ZRFormatV(format, args); }

private:
    std::u16string s_;
};

// ---- BSTR: a UTF-16 text with its byte length stored before the first unit ----
using BSTR = char16_t*;
// Null for a null text.
BSTR ZRSysAllocString(const char16_t* text);
BSTR ZRSysAllocStringLen(const char16_t* text, uint32_t count);
void ZRSysFreeString(BSTR b);
// Units in the BSTR (0 for null).
uint32_t ZRSysStringLen(BSTR b);

// Owns one BSTR.
class CZRBSTR {
public:
    CZRBSTR() = default;
    CZRBSTR(const char16_t* text) : b_(ZRSysAllocString(text)) {}
    CZRBSTR(const CZRBSTR& o) : b_(o.Copy()) {}
    CZRBSTR(CZRBSTR&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    ~CZRBSTR() { ZRSysFreeString(b_); }
    CZRBSTR& operator=(const CZRBSTR& o) {
        if (this != &o) {
            ZRSysFreeString(b_);
            b_ = o.Copy();
        }
        return *this;
    }
    CZRBSTR& operator=(const char16_t* text) {
        ZRSysFreeString(b_);
        b_ = ZRSysAllocString(text);
        return *this;
    }
    operator BSTR() const { return b_; }
    // For out parameters: frees what is held and hands out the slot.
    BSTR* operator&() {
        Empty();
        return &b_;
    }
    BSTR Copy() const { return b_ ? ZRSysAllocStringLen(b_, ZRSysStringLen(b_)) : nullptr; }
    void Attach(BSTR b) {
        ZRSysFreeString(b_);
        b_ = b;
    }
    BSTR Detach() {
        BSTR b = b_;
        b_ = nullptr;
        return b;
    }
    void Empty() {
        ZRSysFreeString(b_);
        b_ = nullptr;
    }
    uint32_t Length() const { return ZRSysStringLen(b_); }
    CZRStringW ToString() const { return b_ ? CZRStringW(b_, Length()) : CZRStringW(); }

private:
    BSTR b_ = nullptr;
};
