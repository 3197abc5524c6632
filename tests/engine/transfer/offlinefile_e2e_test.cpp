// Offline files between two clients in processes of their own
// (offlinefile_peer), signed in to the loopback service: a 5 MB file goes up,
// is offered to the other client, accepted and received whole; an upload cut
// short by a killed sender resumes where the server stands; a refusal
// reaches the sender; a block damaged on its way up and a download damaged
// on its way down are both caught; a file sent while its receiver was away
// is listed once the receiver signs in.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

using transfertest::Md5Hex;
using transfertest::ReadFile;
using testsupport::WaitUntil;

constexpr uint32_t kA = 20001;
constexpr uint32_t kB = 20002;
constexpr const char* kPassword = "pw-file";

std::string Data(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

class Peer {
public:
    Peer(const std::string& folder, uint16_t port)
        : m_proc(OFFLINEFILE_PEER_PATH, {"--data=" + folder, "--port=" + std::to_string(port)}) {}
    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    void Kill() {
        ::kill(m_proc.Pid(), SIGKILL);
        m_proc.Stop();
    }
    std::vector<std::string> Events() {
        std::string a = Cmd("events");
        size_t at = a.find(' ', 3);
        if (at != std::string::npos) {
            std::stringstream list(a.substr(at + 1));
            for (std::string ev; std::getline(list, ev, '|');)
                if (!ev.empty()) m_events.push_back(ev);
        }
        return m_events;
    }
    size_t Count(const std::string& ev) {
        size_t n = 0;
        for (const std::string& e : Events()) n += e == ev;
        return n;
    }
    bool WaitFor(const std::string& ev, size_t n = 1) {
        return WaitUntil([&] { return Count(ev) >= n; });
    }

private:
    testsupport::LocalSvcProcess m_proc;
    std::vector<std::string> m_events;
};

class OfflineFileEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string accounts = "secret 0102030405060708090a0b0c0d0e0f10\n";
        const std::string hash = Md5Hex(kPassword);
        accounts += "account 20001 " + hash + " ann buddies=20002\n";
        accounts += "account 20002 " + hash + " ben buddies=20001\n";
        dir.Write("accounts.txt", accounts);
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
    }

    // A signed-in client with its receive folder that has asked for its waiting files once.
    Peer& Client(uint32_t uin) {
        const std::string folder = "c" + std::to_string(uin);
        dir.Write(folder + "/IPConfig.cfg", "127.0.0.1\n" + std::to_string(svc->CsTcpPort()) + "\n6\n");
        peers.push_back(std::make_unique<Peer>(dir.File(folder), svc->CsTcpPort()));
        Peer& p = *peers.back();
        EXPECT_TRUE(p.Start());
        EXPECT_EQ(p.Cmd("login " + std::to_string(uin) + " " + kPassword), "ok");
        EXPECT_TRUE(p.WaitFor("login 0"));
        EXPECT_EQ(p.Cmd("buddy " + std::to_string(uin == kA ? kB : kA)), "ok");
        EXPECT_EQ(p.Cmd("inbox " + Inbox(uin)), "ok");
        EXPECT_EQ(p.Cmd("list"), "ok");
        return p;
    }
    std::string Inbox(uint32_t uin) { return dir.File("inbox" + std::to_string(uin)); }
    // Bytes the service holds of its only file, -1 when it has none.
    long Held() {
        std::string f = svc->Command("offline files");
        size_t colon = f.find(':');
        return colon == std::string::npos ? -1 : std::strtol(f.c_str() + colon + 1, nullptr, 10);
    }
    std::string Sent(const std::string& name, const std::string& data) {
        std::ofstream(dir.File(name), std::ios::binary) << data;
        return dir.File(name);
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(OfflineFileEndToEnd, AFiveMegabyteFileIsOfferedAcceptedAndReceivedWhole) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string data = Data(5u << 20, 7);
    ASSERT_EQ(a.Cmd("sendfile 20002 " + Sent("big.bin", data)), "ok");
    EXPECT_TRUE(a.WaitFor("complete 1"));
    EXPECT_TRUE(a.WaitFor("result 1"));
    // The server's notice makes the receiver ask for the file: one offer.
    ASSERT_TRUE(b.WaitFor("came 20001 big.bin 5242880 0"));
    EXPECT_EQ(b.Cmd("offered"), "ok 1 big.bin:5242880");
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(b.Count("start"), 1u);
    EXPECT_EQ(b.Count("progress"), 1u);
    EXPECT_EQ(Md5Hex(ReadFile(Inbox(kB) + "/big.bin")), Md5Hex(data));
    EXPECT_FALSE(std::ifstream(Inbox(kB) + "/big.bin.oftmp").good());
    // The sender hears that the file was received.
    EXPECT_TRUE(a.WaitFor("came 20002 big.bin 5242880 3"));
    EXPECT_NE(svc->Command("offline files").find(":received"), std::string::npos);
    EXPECT_EQ(b.Count("complete 1"), 1u);
    EXPECT_EQ(a.Count("result 1"), 1u);
}

TEST_F(OfflineFileEndToEnd, AnUploadCutShortByAKilledSenderResumes) {
    Peer& b = Client(kB);
    const std::string data = Data(3u << 20, 11);
    const std::string path = Sent("resume.bin", data);
    ASSERT_TRUE(svc->Ok("offline delay 50"));
    {
        Peer& a = Client(kA);
        ASSERT_EQ(a.Cmd("sendfile 20002 " + path), "ok");
        ASSERT_TRUE(WaitUntil([&] { return Held() >= 200000; }));
        a.Kill();
    }
    long held = Held();
    ASSERT_GT(held, 0);
    ASSERT_LT(held, long(data.size()));
    ASSERT_TRUE(svc->Ok("offline delay 0"));
    Peer& again = Client(kA);
    ASSERT_EQ(again.Cmd("sendfile 20002 " + path), "ok");
    ASSERT_TRUE(again.WaitFor("result 1"));
    // One slot on the server, now whole.
    std::string files = svc->Command("offline files");
    EXPECT_EQ(files.rfind("ok 1 ", 0), 0u) << files;
    EXPECT_NE(files.find(":" + std::to_string(data.size()) + "/" + std::to_string(data.size())), std::string::npos);
    ASSERT_TRUE(b.WaitFor("came 20001 resume.bin 3145728 0"));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(Md5Hex(ReadFile(Inbox(kB) + "/resume.bin")), Md5Hex(data));
}

TEST_F(OfflineFileEndToEnd, AFileSentWhileTheReceiverWasAwayIsListedAndARefusalReachesTheSender) {
    Peer& a = Client(kA);
    ASSERT_EQ(a.Cmd("sendfile 20002 " + Sent("note.txt", "not for you")), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    // Signed in later, the receiver finds the file in its list.
    Peer& b = Client(kB);
    ASSERT_TRUE(b.WaitFor("came 20001 note.txt 11 0"));
    EXPECT_EQ(b.Cmd("offered"), "ok 1 note.txt:11");
    ASSERT_EQ(b.Cmd("refuse 0"), "ok");
    EXPECT_TRUE(a.WaitFor("came 20002 note.txt 11 4"));
    EXPECT_FALSE(std::ifstream(Inbox(kB) + "/note.txt").good());
    EXPECT_TRUE(WaitUntil([&] { return svc->Command("offline files").find(":received") != std::string::npos; }));
    EXPECT_EQ(b.Count("start"), 0u);
}

TEST_F(OfflineFileEndToEnd, DamagedBlocksAndDownloadsAreCaught) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string data = Data(400000, 3);
    const std::string path = Sent("doc.bin", data);
    // A block changed on its way up is not taken: the upload fails and nothing is offered.
    ASSERT_TRUE(svc->Ok("offline blocksize 65536"));
    ASSERT_TRUE(svc->Ok("offline corrupt upload 3"));
    ASSERT_EQ(a.Cmd("sendfile 20002 " + path), "ok");
    ASSERT_TRUE(a.WaitFor("result 0"));
    EXPECT_EQ(a.Count("complete 0"), 1u);
    EXPECT_EQ(b.Count("came 20001 doc.bin 400000 0"), 0u);
    // Sent again, it completes from where the server stands.
    ASSERT_EQ(a.Cmd("sendfile 20002 " + path), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    ASSERT_TRUE(b.WaitFor("came 20001 doc.bin 400000 0"));
    // A download changed on its way down fails its check and leaves nothing.
    ASSERT_TRUE(svc->Ok("offline corrupt download"));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 0"));
    EXPECT_FALSE(std::ifstream(Inbox(kB) + "/doc.bin").good());
    EXPECT_FALSE(std::ifstream(Inbox(kB) + "/doc.bin.oftmp").good());
    // Accepted again, it arrives whole.
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(Md5Hex(ReadFile(Inbox(kB) + "/doc.bin")), Md5Hex(data));
}

}  // namespace
