// Feeds arbitrary bytes to the string-bundle reader as a bundle file. Every
// entry must have a key without surrounding blanks, duplicates must name
// lines of the text in order, and the bundle read from a file must give the
// parsed texts by "bundle:key".
#include <cstdint>
#include <string>

#include "platform/baselib/stringbundle.h"
#include "platform/os/text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_files.h"

namespace {

using fuzzcheck::Check;

const std::string& File() {
    static const std::string p = fuzzfiles::Folder("stringbundle") + "/fuzz.strings";
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ZRStringBundle::Parsed parsed = ZRStringBundle::Parse(text);
    const size_t lines = os::SplitLines(text).size();
    size_t last = 0;
    for (size_t line : parsed.duplicateLines) {
        Check(line > last && line <= lines);
        last = line;
    }
    for (const auto& e : parsed.entries) {
        Check(!e.first.empty());
        Check(e.first.front() != u' ' && e.first.front() != u'\t');
        Check(e.first.back() != u' ' && e.first.back() != u'\t');
    }

    if (!fuzzfiles::WriteFile(File(), data, size)) return 0;
    Check(ZRStringBundle::LoadBundleFile("fuzz", File()));
    int n = 0;
    for (const auto& e : parsed.entries) {
        if (++n > 4) break;
        if (e.first.find_first_of(std::u16string(u":\0", 2)) != std::u16string::npos ||
            e.second.find(u'\0') != std::u16string::npos)
            continue;
        Check(std::u16string(ZRStringBundle::LoadStringW(u"fuzz", e.first.c_str())) == e.second);
        Check(std::u16string(ZRStringBundle::LoadStringW((u"fuzz:" + e.first).c_str())) == e.second);
    }
    ZRStringBundle::Clear();
    return 0;
}
