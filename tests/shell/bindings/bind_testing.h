#pragma once
// Shared set-up of the bindings tests: headless toolkit on the skin folder,
// a manual clock, and the performance records and assertions seen.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/baselib/zrlog.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "shell/bindings/UtilHV.h"
#include "tests/platform/ui/ui_testing.h"

namespace bindtest {

// The toolkit's test fixture, with the performance records and assertion
// reports of the bindings collected.
class BindTest : public uitest::UiTest {
protected:
    void SetUp() override {
        uitest::UiTest::SetUp();
        Util::Perf::SetPerfSink([this](const Util::Perf::PerfEvent& e) {
            std::lock_guard<std::mutex> g(mu_);
            perf_.push_back(e);
        });
        ZRLog_SetSink([this](uint32_t, const std::string& module, const std::string& line) {
            if (module != "ZRAssert") return;
            std::lock_guard<std::mutex> g(mu_);
            asserts_.push_back(line);
        });
    }
    void TearDown() override {
        Util::Perf::SetPerfSink(nullptr);
        ZRLog_SetSink(nullptr);
        uitest::UiTest::TearDown();
    }
    std::vector<Util::Perf::PerfEvent> Perf() {
        std::lock_guard<std::mutex> g(mu_);
        return perf_;
    }
    std::vector<std::string> Asserts() {
        std::lock_guard<std::mutex> g(mu_);
        return asserts_;
    }
    // Assertion lines so far that contain every part.
    size_t AssertsWith(const std::string& a, const std::string& b = "") {
        size_t n = 0;
        for (auto& l : Asserts())
            if (l.find(a) != std::string::npos && (b.empty() || l.find(b) != std::string::npos)) ++n;
        return n;
    }
    void ClearRecords() {
        std::lock_guard<std::mutex> g(mu_);
        perf_.clear();
        asserts_.clear();
    }

    std::mutex mu_;
    std::vector<Util::Perf::PerfEvent> perf_;
    std::vector<std::string> asserts_;
};

}  // namespace bindtest
