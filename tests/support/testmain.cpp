// The main of every test program: name lookups go to the test host table from
// the start, so that no test reaches the system's resolver by accident.
#include <gtest/gtest.h>

#include "platform/os/netaddr.h"
#include "tests/support/platform.h"

int main(int argc, char** argv) {
    os::SetHostTableForTest(testsupport::TestHostTable());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
