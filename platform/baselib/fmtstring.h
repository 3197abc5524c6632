#pragma once
// Texts with named placeholders: "$NAME$" is replaced by the property NAME.
// Names are letters, digits and "_"; a placeholder without a property, and
// any other "$", stays as written. Substituted values
// are not scanned again.
#include <map>
#include <string>

#include "platform/baselib/zrstring.h"

class CFmtString {
public:
    CFmtString() = default;
    explicit CFmtString(const char16_t* pattern) : pattern_(pattern ? pattern : u"") {}
    void SetPattern(const char16_t* pattern) { pattern_ = pattern ? pattern : u""; }
    CFmtString& SetProperty(const char16_t* name, const char16_t* value);
    CFmtString& SetProperty(const char16_t* name, int64_t value);
    CZRStringW GetString() const;
    operator CZRStringW() const { return GetString(); }

private:
    std::u16string pattern_;
    std::map<std::u16string, std::u16string> props_;
};
