// The CS processor owns its channel and the channel owns its sockets: an
// event still pending for one of the sockets (a posted connect failure, the
// peer's close) when the processor is deleted reaches nothing, neither the
// freed channel nor the freed processor (the address sanitizer would see
// it). With the processor kept, the same event reaches it exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/net/csprocessor.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

std::atomic<int> g_broken{0};
void CountBroken() { g_broken.fetch_add(1); }

int Count(testsupport::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.Lines())
        if (line.module == "CS" && line.text.find(text) != std::string::npos) ++n;
    return n;
}

// The channel's connect fails before it starts: the failure is posted to the
// connect socket and heard on the next pass.
int PostedConnectFailure(bool bDeleteOwner) {
    testsupport::LogCapture log;
    const std::string heard = "OnConnect with bSuccess[0]";
    int before = 0;
    std::unique_ptr<CZRCSProcessor> proc;
    RunOnCore([&] {
        proc = std::make_unique<CZRCSProcessor>(IPPROTO_TCP);
        proc->GetChannel().Connect("127.0.0.1", 0);
        before = Count(log, heard);
        if (bDeleteOwner) proc.reset();
    });
    LetCorePass();
    const int after = Count(log, heard) - before;
    RunOnCore([&] { proc.reset(); });
    return after;
}

// A connected processor whose server closes the connection.
int PeerClose(bool bDeleteOwner) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    SetCSNetBrokenHandler(CountBroken);
    std::unique_ptr<CZRCSProcessor> proc;
    RunOnCore([&] {
        proc = std::make_unique<CZRCSProcessor>(IPPROTO_TCP);
        proc->SetServer("127.0.0.1", ntohs(a.sin_port));
        EXPECT_TRUE(proc->Start());
    });
    const int peer = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(WaitUntil([&] {
        bool up = false;
        RunOnCore([&] { up = proc->GetChannel().IsConnected(); });
        return up;
    }));
    int before = 0;
    RunOnCore([&] {
        before = g_broken.load();
        if (bDeleteOwner) proc.reset();
    });
    ::close(peer);
    if (!bDeleteOwner) {
        EXPECT_TRUE(WaitUntil([&] { return g_broken.load() > before; }));
    }
    LetCorePass();
    LetCorePass();
    const int after = g_broken.load() - before;
    RunOnCore([&] { proc.reset(); });
    SetCSNetBrokenHandler(nullptr);
    ::close(listener);
    return after;
}

TEST(GoneOwner, AnEventPendingForTheChannelReachesNoDeletedProcessor) {
    testsupport::EnsureCoreThread();
    struct Case {
        const char* name;
        int (*run)(bool bDeleteOwner);
    };
    const Case cases[] = {
        {"connect failure posted", PostedConnectFailure},
        {"server closes the connection", PeerClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(false), 1) << "processor kept";
        EXPECT_EQ(c.run(true), 0) << "processor deleted";
    }
}

}  // namespace
