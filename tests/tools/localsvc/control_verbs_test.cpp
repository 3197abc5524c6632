// The control lines of the modules that answer through verb tables (cs,
// signin, msg, group), run in order against a fresh service: the answers of a
// verb's forms, of a verb with too few or too many words, of words a verb
// declines and of unknown verbs, as the tests and tools that drive the service
// read them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

// Starts the service as a process of its own, sends it control lines and compares the answers with
// the exact text expected. A ControlCase carries the lines of one module, ControlVerbs takes one
// as its parameter, and the test body runs it against a service started for that case from the
// same accounts text. Modules therefore cannot affect one another, but inside a case the state
// carries over from line to line. Moving or inserting a line that changes state can change the
// answers expected further down.
struct ControlCase {
    const char* module;
    // A vector of pairs rather than a map, because the order matters and the same line may come
    // twice with different answers, as "group show 900" does.
    std::vector<std::pair<std::string, std::string>> lines;  // line, answer
};
// GoogleTest finds this by argument lookup and prints the module name for a failing parameter
// instead of the raw bytes of the struct.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.module; }

// The group's members come from two places: the owner 10001 is also an admin, and 10003-10005 is a
// range that stands for three accounts. With 10002, whose account line names group 900, the first
// "group show 900" lists five members in rising order.
const char* const kAccounts =
    "account 10001 0123456789abcdef0123456789abcdef alice groups=900\n"
    "account 10002 0123456789abcdef0123456789abcdef bob groups=900\n"
    "group 900 55 Team owner=10001 admins=10001 members=10003-10005 join=ask\n";

class ControlVerbs : public ::testing::TestWithParam<ControlCase> {};

// The accounts file has to be written before Start, since its path is an argument of the process,
// and the directory object has to outlive the service that reads from it.
TEST_P(ControlVerbs, EveryLineGetsItsAnswer) {
    testsupport::TempDir dir;
    dir.Write("accounts.txt", kAccounts);
    testsupport::LocalSvcProcess svc({"--accounts=" + dir.File("accounts.txt")});
    ASSERT_TRUE(svc.Start());
    // EXPECT rather than ASSERT lets the rest of the lines run after a mismatch. One changed
    // answer can then bring later ones with it, so look at the first failure first.
    for (const auto& [line, answer] : GetParam().lines) EXPECT_EQ(svc.Command(line), answer) << line;
}

// The group case shows how state builds up. "group seq 900 5 6" sets both counters, and the accept
// with an extra word is refused without adding anyone, so the next accept can still add 10010. The
// last show then has seq=5, cardseq=6 and six members. Counts such as "ok 0" for kickout, sysmsg
// or flood hold because no client ever connects. The order of checks is pinned too: "cs push 1 -
// bad" complains about the option although there is no session either. Verb names are case
// sensitive, as "cs Key 1" shows.
INSTANTIATE_TEST_SUITE_P(
    Modules, ControlVerbs,
    ::testing::Values(
        ControlCase{"cs",
                    {{"cs", "err empty"},
                     {"cs key", "err unknown"},
                     {"cs key 00112233445566778899aabbccddeeff x", "err unknown"},
                     {"cs key 0011", "err key"},
                     {"cs key none", "ok"},
                     {"cs fault silent,close 0x22", "ok"},
                     {"cs fault bogus", "err fault"},
                     {"cs header nope", "err header"},
                     {"cs push 1", "err unknown"},
                     {"cs push 1 -", "err no session"},
                     {"cs push 1 - bad", "err option"},
                     {"cs flood 1 2 -", "ok 0"},
                     {"cs limits out=x", "err limit"},
                     {"cs limits out=5 idle=3 udpidle=4 acceptpause=9", "ok"},
                     {"cs stats x", "ok overruns=0 idle=0 refused=0 acceptpauses=0"},
                     {"cs received x", "ok 0"},
                     {"cs body", "err unknown"},
                     {"cs body 0x22", "err none"},
                     {"cs drop", "ok 0"},
                     {"cs Key 1", "err unknown"}}},
        ControlCase{"signin",
                    {{"signin reset x", "err unknown"},
                     {"signin ping", "err unknown"},
                     {"signin ping redirect 127.0.0.1 70000", "err ping"},
                     {"signin ping error 5", "ok"},
                     {"signin login", "err unknown"},
                     {"signin login validate", "err login"},
                     {"signin hello interval 70000", "err hello"},
                     {"signin uinlist pagesize 0", "err uinlist"},
                     {"signin seal keylen 16", "ok"},
                     {"signin minversion x", "err unknown"},
                     {"signin kickold maybe", "err unknown"},
                     {"signin delay 1 x", "err unknown"},
                     {"signin delay 1 2", "ok"},
                     {"signin release x", "err unknown"},
                     {"signin release", "ok 0"},
                     {"signin kickout 10001 cmd=5", "err kickout"},
                     {"signin kickout 10001 kind=2 text=hi cmd=206 twice", "ok 0"},
                     {"signin online x", "err unknown"},
                     {"signin last 1", "err none"},
                     {"signin nothing", "err unknown"}}},
        ControlCase{"msg",
                    {{"msg subcmd", "err subcmd"},
                     {"msg subcmd x y", "err subcmd"},
                     {"msg groupresult 2", "ok"},
                     {"msg pushcmd 24", "err unknown"},
                     {"msg pushcmd 23 1", "err unknown"},
                     {"msg groupsub 33", "err unknown"},
                     {"msg tries 0", "err unknown"},
                     {"msg sysmsg 10001 5", "err unknown"},
                     {"msg sysmsg 10001 5 0102 cmd=5", "err sysmsg cmd=5"},
                     {"msg sysmsg 10001 5 0102 from=7 cmd=206 twice", "ok 0"},
                     {"msg oldsys 10001 1 2 x -", "err oldsys"},
                     {"msg last other", "err unknown"},
                     {"msg last relay", "err none"},
                     {"msg stats relayed", "ok 0"},
                     {"msg stats a b", "err stats"},
                     {"msg reset x", "ok"},
                     {"msg nothing", "err unknown"}}},
        ControlCase{"group",
                    {{"group", "err empty"},
                     // Lines no verb of the modes takes look for a group first.
                     {"group reset x", "err no group"},
                     {"group reset 900", "err unknown"},
                     {"group count 300", "err no group"},
                     {"group silent 2 maybe", "err no group"},
                     {"group nothing", "err no group"},
                     {"group nothing 900", "err unknown"},
                     {"group show 900 1", "err unknown"},
                     {"group show 901", "err no group"},
                     {"group show 900", "ok seq=1 cardseq=1 members=10001,10002,10003,10004,10005 masked="},
                     {"group last 2", "err none"},
                     {"group result 2 300", "err result"},
                     {"group meminfo limit x", "err limit"},
                     {"group meminfo q r", "err meminfo"},
                     {"group pagesize 10", "ok"},
                     {"group card 900 99999 X", "err unknown"},
                     {"group card 900 10002 Bobby", "ok"},
                     {"group seq 900 5 6", "ok"},
                     {"group kick 900 10009 300", "err unknown"},
                     {"group kick 900 10004 1 x", "err kick"},
                     {"group request 900 10010 hello zz", "err hex"},
                     {"group accept 900 x 10010", "err uin"},
                     {"group accept 900 10001 10010 extra", "err unknown"},
                     {"group accept 900 10001 10010", "ok"},
                     {"group reject 900 10001 10011", "err unknown"},
                     {"group push 900 10001 70000 0a", "err unknown"},
                     {"group push 900 10001 5 zz", "err hex"},
                     {"group show 900", "ok seq=5 cardseq=6 members=10001,10002,10003,10004,10005,10010 masked="}}}));

}  // namespace
