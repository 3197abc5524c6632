#pragma once
// Settings that tests give the engine in place of real devices (see velmo.h for the form).
#include <cstdint>
#include <string>
#include <vector>

namespace velmo {

struct TestSettings {
    bool active = false;           // any setting given
    int cameras = -1;              // -1: the real cameras
    int32_t open_result = 0;       // OpenCapture's forced result, 0 for none
    bool mics_given = false;
    std::vector<std::string> mics;
    bool speakers_given = false;
    std::vector<std::string> speakers;
    std::vector<int> levels;
};

// Parses spec; unknown keys and malformed values are ignored.
TestSettings ParseTestSettings(const char* spec);
void SetTestSettings(const char* spec);
// The settings in force: those set last, else the environment's, else none.
TestSettings CurrentTestSettings();

}  // namespace velmo
