#pragma once
// The registry's stand-in: keys (paths such as "Software\Halvora\Camvale") with
// named 32-bit and text values, kept in one small text file under the user's
// config folder. Key paths and value names compare without regard to case.
// Every change rewrites the file atomically under an inter-process lock, so a
// crash mid-write leaves the previous content.
#include <cstdint>
#include <string>
#include <vector>

namespace os {

class SettingsStore {
public:
    // The store kept in file.
    explicit SettingsStore(std::string file) : file_(std::move(file)) {}
    // The user's store: UserConfigDir() + "/Camvale/settings.reg".
    static SettingsStore User();
    const std::string& File() const { return file_; }

    bool KeyExists(const std::string& key) const;
    // Makes the key (its parents need not exist); true when it exists afterwards.
    bool CreateKey(const std::string& key);
    // Removes the key with its values (not its sub keys); true when it is gone.
    bool DeleteKey(const std::string& key);

    // Reads fail for a missing key or value and for a value of the other type.
    bool GetDword(const std::string& key, const std::string& name, uint32_t& out) const;
    bool GetString(const std::string& key, const std::string& name, std::string& out) const;
    // Writes fail when the key does not exist and create is false.
    bool SetDword(const std::string& key, const std::string& name, uint32_t value, bool create = false);
    bool SetString(const std::string& key, const std::string& name, const std::string& value, bool create = false);
    // True when the value is gone afterwards (also when it was never there).
    bool DeleteValue(const std::string& key, const std::string& name);
    // Value names of a key, in the order they were first written.
    std::vector<std::string> ValueNames(const std::string& key) const;

    struct Value {
        std::string name;
        bool isDword = false;
        uint32_t dword = 0;
        std::string text;
    };
    struct Key {
        std::string path;
        std::vector<Value> values;
    };

private:
    template <class Fn>
    bool Change(Fn&& fn);
    bool Load(std::vector<Key>& keys) const;

    std::string file_;
};

// Keys and values the program keeps in the user's store.
namespace settings_keys {
constexpr const char* kProduct = "Software\\Halvora\\Camvale";
constexpr const char* kUpdateType = "nUpdateType";  // dword: 1 or 2; absent = 1
// The crash reporter's keys: kReporter + "Camvale" and kReporter + "PellorTest".
constexpr const char* kReporter = "SOFTWARE\\Halvora\\Pellor\\";
constexpr const char* kInstallDir = "InstallDir";
constexpr const char* kExceptionDir = "ExcDir";
constexpr const char* kExtraReportFile = "ExtRptFile";
// The start-with-the-session entry ("Run" value "Camvale") is an autostart
// entry of this name (platform/os/autostart.h).
constexpr const char* kAutostartName = "Camvale";
}  // namespace settings_keys

// The parsed form of a store file (exposed for tests). Lines that do not
// parse are skipped.
std::vector<SettingsStore::Key> ParseSettings(const std::string& text);
std::string FormatSettings(const std::vector<SettingsStore::Key>& keys);

}  // namespace os
