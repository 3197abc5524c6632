#pragma once
// What the targets that read files share: one folder of the run for the
// files they write, memory-backed where the machine has /dev/shm (the stores
// flush every write to disk), removed with its files when the run ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzfiles {

inline void RemoveTree(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            if (e->d_type == DT_DIR) RemoveTree(path);
            else std::remove(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// The folder, made on first use ("<base>/fuzz-<name>-XXXXXX").
inline const std::string& Folder(const char* name) {
    static const std::string dir = [name] {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string tmpl = std::string(base) + "/fuzz-" + name + "-XXXXXX";
            if (::mkdtemp(&tmpl[0])) return tmpl;
        }
        std::abort();
    }();
    static const bool removed = [] {
        std::atexit([] { RemoveTree(dir); });
        return true;
    }();
    (void)removed;
    return dir;
}

// A file of the folder holding the bytes; false when it cannot be written.
inline bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzzfiles
