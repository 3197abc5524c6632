// The main of every test program: name lookups go to the test host table from
// the start, so that no test reaches the system's resolver by accident; what
// the programs keep in the user's state folder (the trace log) goes to
// "test-state" beside the test program, not to the user's own, unless a
// test sets a folder of its own. A window test whose X server goes away
// under it says so in one line (below).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/os/netaddr.h"
#include "platform/os/process.h"
#include "tests/support/platform.h"
#include "tests/support/xserver.h"

namespace {

// Xlib's own handler of a lost connection prints its errno and exits 1, as
// any fault of the program would. This one names the cause and ends the test
// with its own status: the case fails, as what it was to show was not shown,
// but the log says the display went, not the program.
int LostDisplay(void*) {
    const char* display = ::getenv("DISPLAY");
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string line = "lost the X display ";
    line += display ? display : "(none)";
    line += " (its server ended or closed the connection)";
    if (test) line += std::string(": ") + test->test_suite_name() + "." + test->name() + " could not finish";
    line += "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(testsupport::kLostDisplayStatus);
}

// Xlib is loaded here when the machine has it, so that the handler is in
// place before the toolkit opens a display (SDL loads the same library).
void ReportLostDisplay() {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!x11) return;
    using Handler = int (*)(void*);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(x11, "XSetIOErrorHandler"))) set(LostDisplay);
}

}  // namespace

int main(int argc, char** argv) {
    os::SetHostTableForTest(testsupport::TestHostTable());
    ::setenv("XDG_STATE_HOME", (os::ExecutableDir() + "/test-state").c_str(), 1);
    ReportLostDisplay();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
