#pragma once
// Start with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) in place of the Windows "Run" key.
#include <string>
#include <vector>

namespace os {

// The folder of the entries (UserConfigDir() + "/autostart").
std::string AutostartDir();
// Writes the entry for name that runs argv (argv[0] the program's full path)
// with icon (a file's full path or an icon theme's name; none when empty);
// written atomically. False for an empty name or argv, or a name with "/".
bool SetAutostart(const std::string& name, const std::vector<std::string>& argv, const std::string& icon = "");
// The icon of an installed program for its entries: the icon theme's file laid
// down with it (<prefix>/share/icons/hicolor/256x256/apps/<iconName>.png for
// <prefix>/bin/<program>) when there is one, else iconName for the theme to find.
std::string InstalledIcon(const std::string& program, const std::string& iconName);
// Removes the entry; true when it is gone afterwards.
bool RemoveAutostart(const std::string& name);
// The entry's argument vector; false when there is none or it does not parse.
bool GetAutostart(const std::string& name, std::vector<std::string>& argv);

// The Exec line of an entry for argv: each argument quoted when it needs it,
// with the quoting rules of the desktop-entry format (so "/path" /background
// ends with " /background"). "%" is doubled, since it starts a field code.
std::string DesktopExecLine(const std::vector<std::string>& argv);
// The reverse; false for an unterminated quote.
bool ParseDesktopExecLine(const std::string& line, std::vector<std::string>& argv);

}  // namespace os
