#pragma once
// A temporary folder for a benchmark's files, removed when the program ends,
// even when the object that uses it is kept for the whole run and never
// destroyed.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace benchtmp {

inline std::vector<std::string>& Folders() {
    static std::vector<std::string>* f = new std::vector<std::string>;
    return *f;
}

inline void RemoveAll() {
    for (const std::string& d : Folders()) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
    Folders().clear();
}

// "/tmp/<prefix>-XXXXXX" made anew; empty when it cannot be made.
inline std::string MakeDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "";
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RemoveAll); });
    Folders().push_back(tmpl);
    return tmpl;
}

}  // namespace benchtmp
