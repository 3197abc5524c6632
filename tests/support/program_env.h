#pragma once
// The environment of a program a test or benchmark starts as a user of its
// own: the inherited variables without the display, HOME, the XDG folders and
// the CAMVALE_ and SDL_ settings, then HOME and the XDG folders under home.
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::vector<std::string> ProgramUserEnv(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
            v.rfind("CAMVALE_", 0) == 0 || v.rfind("SDL_", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_CACHE_HOME=" + home + "/cache");
    return env;
}

}  // namespace testsupport
