/*
 * Writes, reads and removes desktop-session autostart entries, one file per name. An argument
 * vector passes through two layers on its way out: DesktopExecLine doubles percent signs and
 * quotes arguments, then EscapeValue makes the line fit a key file value. GetAutostart undoes them
 * in the opposite order, so a change to either layer needs the same change in its reverse. File
 * contents go through the atomic write and whole-file read helpers.
 */
#include "platform/os/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/atomicfile.h"
#include "platform/os/text.h"

namespace os {

namespace {

bool NeedsQuotes(const std::string& a) {
    // Without quotes an empty argument would vanish between two spaces.
    if (a.empty()) return true;
    for (char c : a) {
        switch (c) {
            case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
            case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
                return true;
            default: break;
        }
    }
    return false;
}

// The value escapes of the desktop-entry format ("\s", "\n", "\t", "\r", "\\").
std::string EscapeValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// An unknown escape yields the character after the backslash, and a lone backslash at the end is
// kept.
std::string UnescapeValue(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The name becomes one path component, so a slash or a dot name must not lead out of the autostart
// folder.
bool ValidName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string EntryPath(const std::string& name) { return AutostartDir() + "/" + name + ".desktop"; }

}  // namespace

std::string AutostartDir() { return UserConfigDir() + "/autostart"; }

std::string DesktopExecLine(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line.push_back(' ');
        std::string a;
        for (char c : argv[i]) {
            if (c == '%') a += "%%";
            else a.push_back(c);
        }
        if (!NeedsQuotes(a)) {
            line += a;
            continue;
        }
        line.push_back('"');
        for (char c : a) {
            // These four stay special inside double quotes. The argument a$b becomes "a\$b" here,
            // and EscapeValue later doubles that backslash in the file.
            if (c == '"' || c == '`' || c == '$' || c == '\\') line.push_back('\\');
            line.push_back(c);
        }
        line.push_back('"');
    }
    return line;
}

// Arguments are split at spaces and unquoted first, then their percent signs are reduced. On
// failure argv may already hold the arguments before the bad one.
bool ParseDesktopExecLine(const std::string& line, std::vector<std::string>& argv) {
    argv.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        if (line[i] == '"') {
            quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '\\' && i < line.size()) {
                    // Whatever follows a backslash is taken literally, so an escaped quote does
                    // not end the argument.
                    arg.push_back(line[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    arg.push_back(c);
                }
            }
            if (!closed) return false;
        } else {
            while (i < line.size() && line[i] != ' ') arg.push_back(line[i++]);
        }
        (void)quoted;
        std::string out;
        for (size_t k = 0; k < arg.size(); ++k) {
            // Only a doubled percent sign shrinks: "50%%" gives "50%", while a field code such as
            // "%u" stays as it is.
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
            out.push_back(arg[k]);
        }
        argv.push_back(out);
    }
    // A line that is empty or only spaces counts as a failure, since it names no program.
    return !argv.empty();
}

bool SetAutostart(const std::string& name, const std::vector<std::string>& argv, const std::string& icon) {
    if (!ValidName(name) || argv.empty() || argv[0].empty()) return false;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeValue(name) + "\n";
    text += "Exec=" + EscapeValue(DesktopExecLine(argv)) + "\n";
    if (!icon.empty()) text += "Icon=" + EscapeValue(icon) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    // The write also creates the autostart folder when it does not exist yet.
    return WriteFileAtomic(EntryPath(name), text);
}

// For "/opt/x/bin/app" the prefix is "/opt/x"; for "bin/app" it is ".". A program given without a
// slash has no known prefix, so the icon name is returned as it is.
std::string InstalledIcon(const std::string& program, const std::string& iconName) {
    const size_t slash = program.find_last_of('/');
    if (slash == std::string::npos || iconName.empty()) return iconName;
    const std::string bin = program.substr(0, slash);
    const size_t up = bin.find_last_of('/');
    const std::string prefix = up == std::string::npos ? std::string(".") : bin.substr(0, up);
    const std::string file = prefix + "/share/icons/hicolor/256x256/apps/" + iconName + ".png";
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? file : iconName;
}

bool RemoveAutostart(const std::string& name) {
    if (!ValidName(name)) return false;
    // An entry that was never there counts as removed.
    return ::unlink(EntryPath(name).c_str()) == 0 || errno == ENOENT;
}

bool GetAutostart(const std::string& name, std::vector<std::string>& argv) {
    argv.clear();
    if (!ValidName(name)) return false;
    std::string text;
    if (!ReadWholeFile(EntryPath(name), text)) return false;
    bool inEntry = false;
    for (const std::string& line : SplitLines(text)) {
        // Each group header switches the flag, so an Exec key in another group, such as a desktop
        // action, is passed over.
        if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
        // The first Exec key in the group decides the result, even when it does not parse.
        if (inEntry && line.rfind("Exec=", 0) == 0) return ParseDesktopExecLine(UnescapeValue(line.substr(5)), argv);
    }
    return false;
}

}  // namespace os
