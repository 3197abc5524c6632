#pragma once
// The main loop of a client program that end-to-end tests run as a second
// process: --data=DIR --port=PORT, the engine started against localsvc on
// that port, then one command a line on stdin answered with one line on
// stdout ("ready" first, "quit" ends). Header-only: the programs that use it
// link the engine object, the test support library does not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "tests/support/core_calls.h"

namespace testsupport {

// A command gets the line's words and the whole line.
using PeerCommand = std::function<std::string(const std::vector<std::string>& words, const std::string& line)>;

inline int RunEnginePeer(const char* name, int argc, char** argv, IIMNotify* notify, const PeerCommand& command) {
    std::string data;
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data=", 7) == 0) data = argv[i] + 7;
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = uint16_t(std::atoi(argv[i] + 7));
    }
    if (data.empty() || port == 0) {
        std::fprintf(stderr, "%s --data=DIR --port=PORT\n", name);
        return 2;
    }
    SetFallbackServer("127.0.0.1", port, port);
    if (!GetIMEngine()->Initialize(tag_st_stru16(data.c_str(), -1), notify)) {
        std::fprintf(stderr, "%s: the engine did not start\n", name);
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream ss(line);
        std::vector<std::string> w;
        for (std::string s; ss >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w[0] == "quit") {
            std::cout << "ok" << std::endl;
            break;
        }
        std::cout << command(w, line) << std::endl;
    }
    RunOnCore([] { GetLogin()->Stop(); });
    return 0;
}

}  // namespace testsupport
