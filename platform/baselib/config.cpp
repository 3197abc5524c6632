/*
 * Keeps configurations in memory as sections of integers and moves them to and from text files.
 * ConfigService opens a file once, keeps its ConfigData in open_ and hands out Config objects,
 * which in turn hand out Section objects; they all work on that same ConfigData. Setters only mark
 * the data dirty, and the file is written by Config::Save or EndConfigAccess. The service's lock
 * guards the open table and the chosen file system, while each ConfigData has its own lock for its
 * content.
 */
#include "platform/baselib/config.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/baselib/filesystem.h"
#include "platform/baselib/zrstring.h"
#include "platform/os/atomicfile.h"
#include "platform/os/text.h"

namespace {

using Values = std::map<std::string, int32_t>;

// One configuration's content, shared by its objects while the service lives.
struct ConfigData {
    // Guards sections and dirty; file is set before the data is shared and does not change
    // afterwards.
    std::mutex mu;
    std::string file;
    std::map<std::string, Values> sections;  // "" = the configuration's own
    // Set by SetInt and by making a section, and cleared only by a successful write, so a failed
    // Save can be tried again.
    bool dirty = false;

    // Takes no lock itself, so it must run before the data is shared. A file that cannot be read
    // leaves the sections empty, and lines that do not parse are skipped.
    void Load() {
        std::string text;
        if (!os::ReadWholeFile(file, text)) return;
        std::string section;
        for (const std::string& line : os::SplitLines(text)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[' && line.back() == ']') {
                section = line.substr(1, line.size() - 2);
                // Naming the section creates it, so a section without values survives a save and a
                // reload.
                sections[section];
                continue;
            }
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            char* stop = nullptr;
            std::string v = line.substr(eq + 1);
            long n = std::strtol(v.c_str(), &stop, 10);
            // The whole value must be a number: "70" is kept, while "70x" stops at the x and is
            // skipped.
            if (v.empty() || *stop || n < INT32_MIN || n > INT32_MAX) continue;
            sections[section][line.substr(0, eq)] = int32_t(n);
        }
    }

    // The caller holds mu. The file is rebuilt from the map alone, so comments and lines that Load
    // skipped are not carried over.
    bool Save() {
        std::string text = "# Camvale configuration\n";
        for (const auto& [name, values] : sections) {
            // The unnamed section sorts first and gets its "[]" header only when it has values; a
            // named one is written even when empty.
            if (!name.empty() || !values.empty()) text += "[" + name + "]\n";
            for (const auto& [k, v] : values) text += k + "=" + std::to_string(v) + "\n";
        }
        if (!os::WriteFileAtomic(file, text)) return false;
        dirty = false;
        return true;
    }
};

// Names are kept to one line without brackets or "=".
bool PlainName(const std::string& n, bool allowEmpty) {
    if (n.empty()) return allowEmpty;
    for (char c : n) {
        if (c == '\n' || c == '\r' || c == '=' || c == '[' || c == ']' || c == '\0') return false;
    }
    // Load would take a line that starts with "#" for a comment and lose the value.
    return n[0] != '#';
}

// Holds the section's name rather than a pointer into the map and looks it up on each call. The
// shared pointer keeps the data alive after the Config or the service is gone.
class Section final : public zr::RefCounted<IZRConfigSection> {
public:
    Section(std::shared_ptr<ConfigData> d, std::string name)
        : RefCounted(IID_IZRConfigSection), d_(std::move(d)), name_(std::move(name)) {}
    HRESULT GetInt(const char16_t* name, int32_t* out) override {
        if (!name || !out) return E_POINTER;
        std::lock_guard<std::mutex> g(d_->mu);
        // find is used because operator[] would create the section on a mere read.
        auto sec = d_->sections.find(name_);
        if (sec == d_->sections.end()) return E_FAIL;
        auto it = sec->second.find(ZRUtf16ToUtf8(name));
        if (it == sec->second.end()) return E_FAIL;
        *out = it->second;
        return S_OK;
    }
    HRESULT SetInt(const char16_t* name, int32_t value) override {
        if (!name) return E_POINTER;
        std::string n = ZRUtf16ToUtf8(name);
        if (!PlainName(n, false)) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(d_->mu);
        d_->sections[name_][n] = value;
        d_->dirty = true;
        return S_OK;
    }

private:
    std::shared_ptr<ConfigData> d_;
    std::string name_;
};

class Config final : public zr::RefCounted<IZRConfig> {
public:
    // own_ is built from the member d_, which is declared before it; the parameter d has been
    // moved from by then.
    explicit Config(std::shared_ptr<ConfigData> d) : RefCounted(IID_IZRConfig), d_(std::move(d)), own_(d_, "") {}
    HRESULT OpenSection(const char16_t* name, IZRConfigSection** out) override { return Open(name, out, false); }
    HRESULT CreateSection(const char16_t* name, IZRConfigSection** out) override { return Open(name, out, true); }
    HRESULT GetInt(const char16_t* name, int32_t* out) override { return own_.GetInt(name, out); }
    HRESULT SetInt(const char16_t* name, int32_t value) override { return own_.SetInt(name, value); }
    HRESULT Save() override {
        std::lock_guard<std::mutex> g(d_->mu);
        if (!d_->dirty) return S_FALSE;
        return d_->Save() ? S_OK : E_FAIL;
    }

private:
    HRESULT Open(const char16_t* name, IZRConfigSection** out, bool create) {
        if (!name || !out) return E_POINTER;
        *out = nullptr;
        std::string n = ZRUtf16ToUtf8(name);
        if (!PlainName(n, false)) return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> g(d_->mu);
            if (!d_->sections.count(n)) {
                if (!create) return E_FAIL;
                d_->sections[n];
                // An empty new section counts as a change, so the next save records it.
                d_->dirty = true;
            }
        }
        *out = new Section(d_, n);
        return S_OK;
    }

    // Section is reference-counted, so it lives on the heap and this holder gives up its one
    // reference when the Config goes.
    struct Own {
        Own(std::shared_ptr<ConfigData> d, std::string n) : s(new Section(std::move(d), std::move(n))) {}
        ~Own() { s->Release(); }
        HRESULT GetInt(const char16_t* n, int32_t* o) { return s->GetInt(n, o); }
        HRESULT SetInt(const char16_t* n, int32_t v) { return s->SetInt(n, v); }
        Section* s;
    };
    std::shared_ptr<ConfigData> d_;
    Own own_;
};

class ConfigService final : public zr::RefCounted<IZRConfigService> {
public:
    ConfigService() : RefCounted(IID_IZRConfigService) {}
    HRESULT OpenConfig(const char16_t* name, int32_t, int32_t, IZRConfig** out) override {
        if (!name || !out) return E_POINTER;
        *out = nullptr;
        std::string n = ZRUtf16ToUtf8(name);
        if (n.empty() || n.find_first_of("/\\:") != std::string::npos || n == "." || n == "..") return E_INVALIDARG;
        std::string fs;
        {
            std::lock_guard<std::mutex> g(mu_);
            fs = fs_;
        }
        std::string file;
        // The name "shell" in the default file system is resolved as "Setting:shell.cfg".
        if (FS::MountedFolder(fs).empty() || !FS::Resolve(fs + ":" + n + ".cfg", file)) return E_FAIL;
        std::shared_ptr<ConfigData> d;
        {
            // Lookup, load and insert happen under one lock, so two threads opening the same file
            // share one ConfigData. The key is the resolved path, which keeps equal names in
            // different file systems apart.
            std::lock_guard<std::mutex> g(mu_);
            auto it = open_.find(file);
            if (it != open_.end()) {
                d = it->second;
            } else {
                d = std::make_shared<ConfigData>();
                d->file = file;
                d->Load();
                open_[file] = d;
            }
        }
        *out = new Config(d);
        return S_OK;
    }
    HRESULT EndConfigAccess() override {
        std::map<std::string, std::shared_ptr<ConfigData>> open;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Emptying the table makes the next OpenConfig read the file again. Objects still held
            // keep the old data, and their later changes are written only by Config::Save.
            open.swap(open_);
        }
        bool ok = true;
        for (auto& [file, d] : open) {
            std::lock_guard<std::mutex> g(d->mu);
            // Save stands before "&& ok" so that one failed file does not keep the others from
            // being written.
            if (d->dirty) ok = d->Save() && ok;
        }
        return ok ? S_OK : E_FAIL;
    }
    HRESULT Select(const std::string& fs) {
        if (FS::MountedFolder(fs).empty()) return E_FAIL;
        std::lock_guard<std::mutex> g(mu_);
        fs_ = fs;
        // OpenConfig adds the colon itself, so "Setting:" is stored as "Setting". Configurations
        // already open stay with their old file.
        if (!fs_.empty() && fs_.back() == ':') fs_.pop_back();
        return S_OK;
    }

private:
    std::mutex mu_;
    std::string fs_ = "Setting";
    std::map<std::string, std::shared_ptr<ConfigData>> open_;
};

class FileSystemService final : public zr::RefCounted<IZRFileSystemService> {
public:
    explicit FileSystemService(IZRConfigService* config) : RefCounted(IID_IZRFileSystemService), config_(config) {
        if (config_) config_->AddRef();
    }
    ~FileSystemService() override {
        if (config_) config_->Release();
    }
    HRESULT SelectFileSystem(const char16_t* configFileSystem, const char16_t*) override {
        if (!configFileSystem || !config_) return E_POINTER;
        // The cast relies on config_ having been made by CreateConfigService.
        return static_cast<ConfigService*>(config_)->Select(ZRUtf16ToUtf8(configFileSystem));
    }

private:
    IZRConfigService* config_;
};

}  // namespace

IZRConfigService* CreateConfigService() { return new ConfigService; }

// The new service takes its own reference to config; the caller still has to release the one it
// holds.
IZRFileSystemService* CreateFileSystemService(IZRConfigService* config) { return new FileSystemService(config); }
