#pragma once
// The shell's small stores of user choices: devices, close behaviour and the
// last tab in the base library's configurations (folder: product folder +
// "/Config", file systems "MicAndVideoDev:" and "Setting:"), and start with
// the desktop session (the autostart entry "Camvale" that runs the program
// with "/background"). Nothing is cached: every call opens the configuration.
#include <cstdint>
#include <string>

#include "platform/baselib/zrstring.h"
#include "platform/ui/data.h"

namespace ShellSettings {

// Defaults in force when a configuration or section cannot be read.
constexpr int32_t kDefaultMicDevId = -1;   // the system default
constexpr int32_t kDefaultVideoDevId = 0;  // the first camera
constexpr int32_t kDefaultIsRemind = 1;
constexpr int32_t kDefaultIsExit = 0;
constexpr int32_t kDefaultTabPage = 0;     // "TB_Contact"; 1 = "TB_History"

// productDir: the product's data folder as a real path (GetProductDataRealDir()).
std::string ConfigDir(const std::string& productDir);

// Readers put "MicDevId"/"VideoDevId", "IsRemind"/"IsExit" (i32) into data,
// or the page into page; a value missing inside an existing section is put
// at its default. False (data untouched) when the configuration or section
// cannot be opened.
bool ReadDeviceConfig(const std::string& productDir, ui::Data& data);
bool ReadCloseConfig(const std::string& productDir, ui::Data& data);
bool ReadTabConfig(const std::string& productDir, int32_t& page);
// Writers take the same values from data (a value data lacks is not
// written); false when nothing could be written.
bool WriteDeviceConfig(const std::string& productDir, const ui::Data& data);
bool WriteCloseConfig(const std::string& productDir, const ui::Data& data);
bool WriteTabConfig(const std::string& productDir, int32_t page);

// Start with the session: on writes the entry running
// "<program>" /background, off removes it. program defaults to this program.
bool SetAutoRun(bool on, const std::string& program = std::string());
// True when the entry exists and runs something.
bool IsAutoRunOn();

// The feedback page: the text of "YloSetting_FeedBkPlm" with "$VersionNo$"
// replaced by the escaped version text.
CZRStringW FeedbackUrl(const char16_t* versionText);
// The help page: the text of "YloSetting_UseHelp".
CZRStringW HelpUrl();
bool OpenFeedbackPage(const char16_t* versionText);
bool OpenHelpPage();

}  // namespace ShellSettings
