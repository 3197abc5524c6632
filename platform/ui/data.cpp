/*
 * Reads named, typed values back in whatever type the caller asks for, converting on the way. The
 * numeric getters all go through Number, which yields a 64-bit integer and, for fractional values,
 * a double beside it; each getter then narrows or picks from these. Text getters format numbers
 * instead, and GetPair parses the text that GetUtf8 makes. A missing name or an unconvertible
 * value gives false or null, so callers must check before using the result.
 */
#include "platform/ui/data.h"

#include <cerrno>
#include <cstdlib>

#include "platform/gfx/text.h"

namespace ui {

void Data::SetText(const std::string& n, const std::string& utf8) { SetText(n, gfx::Utf8ToUtf16(utf8)); }

VT Data::TypeOf(const std::string& n) const {
    auto it = values_.find(n);
    return it == values_.end() ? VT::None : it->second.type;
}

// The names are copied, so the caller's list stays valid when entries change later.
std::vector<std::string> Data::Names() const {
    std::vector<std::string> out;
    for (auto& [k, v] : values_) out.push_back(k);
    return out;
}

bool Data::Number(const std::string& n, int64_t& out, bool& isDouble, double& d) const {
    auto it = values_.find(n);
    if (it == values_.end()) return false;
    const Value& v = it->second;
    isDouble = false;
    switch (v.type) {
    case VT::I32:
    case VT::I64:
    case VT::Bool:
    case VT::U32:
    case VT::U64:
        out = v.i;
        return true;
    case VT::Double:
        isDouble = true;
        d = v.d;
        out = static_cast<int64_t>(v.d);
        return true;
    case VT::Text: {
        std::string s = gfx::Utf16ToUtf8(v.text);
        // Empty text is no number, rather than 0.
        if (s.empty()) return false;
        if (s == "true") return out = 1, true;
        if (s == "false") return out = 0, true;
        const char* b = s.c_str();
        char* e = nullptr;
        // strtoull and its kin set errno on overflow but do not clear it, so an older error would
        // fail the check below.
        errno = 0;
        // Hex is tested before the fraction test: the E in 0x1E would otherwise send it to strtod.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            out = static_cast<int64_t>(std::strtoull(b, &e, 16));
        } else if (s.find_first_of(".eE") != std::string::npos) {
            d = std::strtod(b, &e);
            isDouble = true;
            out = static_cast<int64_t>(d);
        } else if (s[0] == '-') {
            out = std::strtoll(b, &e, 10);
        } else {
            // Parsed unsigned so the upper half of the 64-bit range fits: 18446744073709551615 is
            // held as -1, and GetU64 casts it back.
            out = static_cast<int64_t>(std::strtoull(b, &e, 10));
        }
        // The whole text must be used up: 12px stops at p and fails.
        return e && *e == 0 && errno == 0;
    }
    default:
        return false;
    }
}

bool Data::GetI32(const std::string& n, int32_t& out) const {
    int64_t v;
    bool dbl;
    double d;
    if (!Number(n, v, dbl, d)) return false;
    // Keeps the low 32 bits: 4294967295 comes out as -1.
    out = static_cast<int32_t>(v);
    return true;
}
bool Data::GetU32(const std::string& n, uint32_t& out) const {
    int64_t v;
    bool dbl;
    double d;
    if (!Number(n, v, dbl, d)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}
bool Data::GetI64(const std::string& n, int64_t& out) const {
    bool dbl;
    double d;
    return Number(n, out, dbl, d);
}
bool Data::GetU64(const std::string& n, uint64_t& out) const {
    int64_t v;
    bool dbl;
    double d;
    if (!Number(n, v, dbl, d)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}
bool Data::GetBool(const std::string& n, bool& out) const {
    int64_t v;
    bool dbl;
    double d;
    if (!Number(n, v, dbl, d)) return false;
    out = v != 0;
    return true;
}
bool Data::GetDouble(const std::string& n, double& out) const {
    int64_t v;
    bool dbl;
    double d = 0;
    if (!Number(n, v, dbl, d)) return false;
    // Takes d for fractional values, since v has lost the fraction: 2.5 leaves 2 there.
    out = dbl ? d : static_cast<double>(v);
    return true;
}
bool Data::GetText(const std::string& n, std::u16string& out) const {
    auto it = values_.find(n);
    if (it == values_.end()) return false;
    const Value& v = it->second;
    switch (v.type) {
    case VT::Text:
        out = v.text;
        return true;
    case VT::I32:
    case VT::I64:
    case VT::Bool:
        out = gfx::Utf8ToUtf16(std::to_string(v.i));
        return true;
    case VT::U32:
    case VT::U64:
        // The cast undoes the signed storage, so large values print without a minus sign.
        out = gfx::Utf8ToUtf16(std::to_string(static_cast<uint64_t>(v.i)));
        return true;
    case VT::Double:
        out = gfx::Utf8ToUtf16(std::to_string(v.d));
        return true;
    default:
        return false;
    }
}
bool Data::GetUtf8(const std::string& n, std::string& out) const {
    std::u16string t;
    if (!GetText(n, t)) return false;
    out = gfx::Utf16ToUtf8(t);
    return true;
}
bool Data::GetPair(const std::string& n, int& a, int& b) const {
    std::string s;
    if (!GetUtf8(n, s)) return false;
    char* e = nullptr;
    long x = std::strtol(s.c_str(), &e, 10);
    if (!e || (*e != ',' && *e != ' ')) return false;
    // Skips one separator; strtol itself passes over further blanks, so "10, 20" gives 10 and 20.
    long y = std::strtol(e + 1, &e, 10);
    a = static_cast<int>(x);
    b = static_cast<int>(y);
    return true;
}
// The pointer is borrowed: no reference is added here for the caller.
RefCounted* Data::GetObject(const std::string& n) const {
    auto it = values_.find(n);
    return it == values_.end() || it->second.type != VT::Object ? nullptr : it->second.obj.get();
}

}  // namespace ui
