// The main of every test program: name lookups go to the test host table from
// the start, so that no test reaches the system's resolver by accident; what
// the programs keep in the user's state folder (the trace log) goes to
// "test-state" beside the test program, not to the user's own, unless a
// test sets a folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/os/netaddr.h"
#include "platform/os/process.h"
#include "tests/support/platform.h"

int main(int argc, char** argv) {
    os::SetHostTableForTest(testsupport::TestHostTable());
    ::setenv("XDG_STATE_HOME", (os::ExecutableDir() + "/test-state").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
