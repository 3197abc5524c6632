// zrupd stand-in. Command lines (as the program starts it):
//   zrupd /manual /uin UIN          a check asked for by the user
//   zrupd /auto A B /uin UIN        the automatic check (A B: 1 0 or 0 0)
//   zrupd /restore MODE             install the files downloaded before
// A check finds nothing new and leaves the state file alone, unless
// CAMVALE_UPDATER_ANSWER is "new": then it "downloads" new files and writes
// "newfile_ready" 1 and "state_flag" 71 to the state file cfg.db (section
// "ZRUpdate") of the program beside it. An install removes "newfile_ready"
// and writes "update_succeed" 1 and "state_flag" 99. Every run then appends
// its command line to zrupd.log in the state folder (last, so whoever reads
// the line finds the state already written). Exit code 0, or 2 for a command
// line it does not know.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/atomicfile.h"
#include "platform/os/inifile.h"
#include "platform/os/process.h"
#include "shell/services/IUpdateMgr.h"

namespace {

bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool ValidCommandLine(const std::vector<std::string>& a) {
    if (a.size() == 3 && a[0] == "/manual") return a[1] == "/uin" && IsNumber(a[2]);
    if (a.size() == 5 && a[0] == "/auto") return IsNumber(a[1]) && IsNumber(a[2]) && a[3] == "/uin" && IsNumber(a[4]);
    if (a.size() == 2 && a[0] == "/restore") return IsNumber(a[1]);
    return false;
}

// What a check finds: new files only when asked for.
bool FoundNewFiles() {
    const char* answer = std::getenv("CAMVALE_UPDATER_ANSWER");
    return answer && std::string(answer) == "new";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string folder = GetUpdateStateFolder(os::ExecutableDir());
    if (folder.empty() || !os::MakeDirs(folder)) return 1;
    const bool valid = ValidCommandLine(args);
    if (valid) {
        const std::string file = folder + "cfg.db";
        if (args[0] == "/restore") {
            os::IniDeleteKey(file, "ZRUpdate", "newfile_ready");
            os::IniWriteString(file, "ZRUpdate", "update_succeed", "1");
            os::IniWriteString(file, "ZRUpdate", "state_flag", "99");
        } else if (FoundNewFiles()) {
            os::IniWriteString(file, "ZRUpdate", "newfile_ready", "1");
            os::IniWriteString(file, "ZRUpdate", "state_flag", "71");
        }
    }
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::string log;
    os::ReadWholeFile(folder + "zrupd.log", log);
    os::WriteFileAtomic(folder + "zrupd.log", log + line + "\n");
    return valid ? 0 : 2;
}
