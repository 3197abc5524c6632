// The layer check (scripts/check_layers.sh) on a copy of the source tree:
// the tree as it is passes; a planted include, a link dropped from a
// CMakeLists.txt, a planted call of a component getter outside engine/api or
// a converted call still listed as left fails it with a line that names the
// file and the rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The top CMakeLists.txt, the script, and the CMake lists and sources of
// the layer folders, in a temporary folder of their own.
class LayerTree : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/camvale-layers-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        const fs::path src = CAMVALE_SOURCE_DIR;
        fs::create_directories(m_root / "scripts");
        fs::copy_file(src / "CMakeLists.txt", m_root / "CMakeLists.txt");
        fs::copy_file(src / "scripts/check_layers.sh", m_root / "scripts/check_layers.sh");
        fs::copy_file(src / "scripts/getter_calls_left.txt", m_root / "scripts/getter_calls_left.txt");
        for (const char* top : {"platform", "engine", "shell", "tools"}) {
            for (const auto& e : fs::recursive_directory_iterator(src / top)) {
                if (!e.is_regular_file()) continue;
                const fs::path& p = e.path();
                const std::string ext = p.extension().string();
                if (p.filename() != "CMakeLists.txt" && ext != ".h" && ext != ".cpp" && ext != ".c") continue;
                const fs::path to = m_root / fs::relative(p, src);
                fs::create_directories(to.parent_path());
                fs::copy_file(p, to);
            }
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }

    // The script's exit status; its output in out.
    int Run(std::string& out) {
        out.clear();
        const std::string cmd = "bash '" + (m_root / "scripts/check_layers.sh").string() + "' 2>&1";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return -1;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        const int st = ::pclose(f);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    fs::path m_root;
};

TEST_F(LayerTree, TheTreePasses) {
    std::string out;
    EXPECT_EQ(Run(out), 0) << out;
    EXPECT_NE(out.find("layer check: includes run one way"), std::string::npos) << out;
}

// Each case changes one file of the copy (a new file gets the text; a
// CMakeLists.txt loses a word), runs the check and puts the file back.
TEST_F(LayerTree, PlantedChanges) {
    struct Case {
        const char* file;
        const char* text;      // appended (a new file is made)
        const char* dropWord;  // or: this word is taken out of the file
        bool passes;
        const char* line;      // a line the check prints
    };
    const Case cases[] = {
        {"shell/app/planted.cpp", "#include \"engine/peer/mlcproxy.h\"\n", nullptr, false,
         "shell/app/planted.cpp:1: includes engine/peer/mlcproxy.h (an engine layer the shell does not reach"},
        {"shell/services/planted.h", "#pragma once\n#include \"engine/core/imnotify.h\"\n", nullptr, false,
         "shell/services/planted.h:2: includes engine/core/imnotify.h (an engine layer the shell does not reach"},
        {"shell/app/planted.cpp", "#include \"engine/api/frontobj.h\"\n#include \"engine/base/md5.h\"\n", nullptr, true,
         "layer check: includes run one way"},
        // Reached through the PUBLIC links of what engine/api links.
        {"engine/api/planted.cpp", "#include \"engine/storage/infocenter.h\"\n", nullptr, true,
         "layer check: includes run one way"},
        {"engine/core/planted.cpp", "#include \"engine/api/frontobj.h\"\n", nullptr, false,
         "engine/core/planted.cpp:1: includes engine/api/frontobj.h (a layer above)"},
        {"engine/net/planted.cpp", "#include \"platform/ui/app.h\"\n", nullptr, false,
         "engine/net/planted.cpp:1: includes platform/ui/app.h (a shell platform layer)"},
        {"shell/bindings/planted.cpp", "#include \"engine/base/md5.h\"\n", nullptr, false,
         "shell/bindings/planted.cpp:1: includes engine/base, which shell/bindings/CMakeLists.txt does not link"},
        {"shell/services/CMakeLists.txt", nullptr, "camvale_api", false,
         "shell/services/UsageReportSend.cpp:3: includes engine/api, which shell/services/CMakeLists.txt does "
         "not link"},
        // Component getters: only the engine object in engine/api reaches a
        // component through one.
        {"engine/transfer/planted.cpp", "void F() { GetMsgCenter()->Stop(); }\n", nullptr, false,
         "engine/transfer/planted.cpp: calls GetMsgCenter, a component getter"},
        {"shell/services/planted.cpp", "void F() { if (GetIMNotify()) return; }\n", nullptr, false,
         "shell/services/planted.cpp: calls GetIMNotify, a component getter"},
        {"engine/contacts/planted.cpp", "void F() { CMsgSealCrypto::GetInstance()->Reset(); }\n", nullptr, false,
         "engine/contacts/planted.cpp: calls CMsgSealCrypto::GetInstance, a component getter"},
        {"engine/api/planted.cpp", "void F() { GetMsgCenter()->Stop(); }\n", nullptr, true,
         "layer check: includes run one way"},
        {"engine/peer/planted.cpp", "// GetMsgCenter() hands out the centre.\nint GetMsgCenterCount();\n", nullptr, true,
         "layer check: includes run one way"},
        {"shell/app/planted.cpp", "void F() { CZRMiniLongCnnProxy::GetInstance()->Uninit(); }\n", nullptr, true,
         "layer check: includes run one way"},
        // A call converted while its line is still listed.
        {"engine/peer/mlcmgr.cpp", nullptr, "*GetMiniCSBridge(),", false,
         "scripts/getter_calls_left.txt: engine/peer/mlcmgr.cpp no longer calls GetMiniCSBridge (drop the line)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.dropWord ? std::string(" without ") + c.dropWord : ""));
        const fs::path p = m_root / c.file;
        const bool existed = fs::exists(p);
        const std::string before = existed ? ReadFile(p) : std::string();
        std::string changed = before;
        if (c.dropWord) {
            const size_t at = changed.find(std::string(" ") + c.dropWord);
            ASSERT_NE(at, std::string::npos);
            changed.erase(at, std::strlen(c.dropWord) + 1);
        } else {
            changed += c.text;
        }
        WriteFile(p, changed);
        std::string out;
        const int rc = Run(out);
        if (existed) {
            WriteFile(p, before);
        } else {
            fs::remove(p);
        }
        EXPECT_EQ(rc, c.passes ? 0 : 1) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (!c.passes) {
            EXPECT_NE(out.find("layer check failed"), std::string::npos) << out;
        }
    }
}

}  // namespace
