// Offline files between two clients in processes of their own
// (offlinefile_peer), signed in to the loopback service: a 5 MB file goes up,
// is offered to the other client, accepted and received whole; an upload cut
// short by a killed sender resumes where the server stands; a refusal
// reaches the sender; a block damaged on its way up and a download damaged
// on its way down are both caught; a file sent while its receiver was away
// is listed once the receiver signs in; files sent through the engine object
// reach a receiver that signs in later and one that is signed in; a
// download that fails on a write error leaves nothing behind and the file is
// offered again at the next sign-in; a message holding a text, a face and a
// file brings the receiver both the message and the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/platform.h"

namespace {

using transfertest::Data;
using transfertest::Md5Hex;
using transfertest::ReadFile;
using testsupport::WaitUntil;

constexpr uint32_t kA = 20001;
constexpr uint32_t kB = 20002;
constexpr const char* kPassword = "pw-file";

class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(OFFLINEFILE_PEER_PATH, folder, port) {}
};

class OfflineFileEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override { StartService(Md5Hex(kPassword), {{kA, "ann buddies=20002"}, {kB, "ben buddies=20001"}}); }

    // A signed-in client.
    Peer& Plain(uint32_t uin) {
        Peer& p = StartClient(uin);
        SignIn(p, uin, kPassword);
        EXPECT_EQ(p.Cmd("buddy " + std::to_string(uin == kA ? kB : kA)), "ok");
        return p;
    }
    // A signed-in client with its receive folder.
    Peer& Client(uint32_t uin) {
        Peer& p = Plain(uin);
        EXPECT_EQ(p.Cmd("inbox " + Inbox(uin)), "ok");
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
    EXPECT_FALSE(transfertest::TempBeside(Inbox(kB) + "/big.bin"));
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

// One message of a text, a system face and a file: the text and the face
// travel as a message, which the receiver shows and stores, and the file
// through its own upload, offered to the receiver and received whole.
TEST_F(OfflineFileEndToEnd, AMessageOfTextFaceAndFileBringsTheReceiverTheMessageAndTheFile) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string data = Data(300007, 13);
    ASSERT_EQ(a.Cmd("sendmix 20002 hello 15 " + Sent("mix.bin", data)), "ok");
    ASSERT_TRUE(b.WaitFor("msg 20001 text:hello,face:15"));
    ASSERT_TRUE(b.WaitFor("came 20001 mix.bin 300007 0"));
    EXPECT_EQ(b.Cmd("offered"), "ok 1 mix.bin:300007");
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(Md5Hex(ReadFile(Inbox(kB) + "/mix.bin")), Md5Hex(data));
    EXPECT_TRUE(a.WaitFor("came 20002 mix.bin 300007 3"));
    // Once each: the message, the offer, the file's upload.
    EXPECT_EQ(b.With("msg "), std::vector<std::string>{"msg 20001 text:hello,face:15"});
    EXPECT_EQ(b.With("came "), std::vector<std::string>{"came 20001 mix.bin 300007 0"});
    EXPECT_EQ(a.Count("complete 1"), 1u);
    // The sender hears of the message and of the file, each sent.
    EXPECT_TRUE(a.WaitFor("result 1", 2));
    EXPECT_EQ(a.With("result "), (std::vector<std::string>{"result 1", "result 1"}));
    // The receiver keeps the message and the offer in its history (a stored
    // file reads back as an element of kind 5), in whichever order they came.
    std::vector<std::string> kept = testsupport::PeerList(b.Cmd("history 20001"), ';');
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"kind:5", "text:hello,face:15"}));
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

// Nothing but the engine object's requests: the listing at sign-in offers
// the file sent while the receiver was away, the server's notice the one
// sent while it is signed in; both arrive whole in the receive folder.
TEST_F(OfflineFileEndToEnd, FilesSentThroughTheEngineReachAReceiverSigningInLaterAndOneSignedIn) {
    Peer& a = Plain(kA);
    const std::string away = Data(300000, 5), online = Data(200001, 9);
    ASSERT_EQ(a.Cmd("sendfile 20002 " + Sent("away.bin", away)), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    EXPECT_EQ(a.Count("complete 1"), 1u);

    Peer& b = Plain(kB);
    ASSERT_TRUE(b.WaitFor("came 20001 away.bin 300000 0"));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    std::string path = b.Cmd("path 0");
    ASSERT_EQ(path.rfind("ok /", 0), 0u) << path;
    EXPECT_EQ(Md5Hex(ReadFile(path.substr(3))), Md5Hex(away));
    EXPECT_TRUE(a.WaitFor("came 20002 away.bin 300000 3"));

    ASSERT_EQ(a.Cmd("sendfile 20002 " + Sent("online.bin", online)), "ok");
    ASSERT_TRUE(a.WaitFor("result 1", 2));
    ASSERT_TRUE(b.WaitFor("came 20001 online.bin 200001 0"));
    EXPECT_EQ(b.Cmd("offered"), "ok 2 away.bin:300000 online.bin:200001");
    ASSERT_EQ(b.Cmd("accept 1"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1", 2));
    path = b.Cmd("path 1");
    ASSERT_EQ(path.rfind("ok /", 0), 0u) << path;
    EXPECT_EQ(Md5Hex(ReadFile(path.substr(3))), Md5Hex(online));
    EXPECT_TRUE(a.WaitFor("came 20002 online.bin 200001 3"));
    // Each file was offered once, and no message besides the notices went out.
    EXPECT_EQ(b.With("came "), (std::vector<std::string>{"came 20001 away.bin 300000 0",
                                                         "came 20001 online.bin 200001 0"}));
    EXPECT_EQ(a.Count("result 1"), 2u);
    EXPECT_EQ(b.Count("complete 1"), 2u);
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
    EXPECT_FALSE(transfertest::TempBeside(Inbox(kB) + "/doc.bin"));
    // Accepted again, it arrives whole.
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(Md5Hex(ReadFile(Inbox(kB) + "/doc.bin")), Md5Hex(data));
}

// A download that fails because the disk is full (here: a bound on the size
// of the receiver's files, so that its writes fail) leaves nothing in the
// receive folder and does not end the offer: when the receiver signs in
// again, in the same program (straight away, or after signing out) or in a
// new one, the file is offered once more and arrives whole.
TEST_F(OfflineFileEndToEnd, AFileWhoseReceiveFailedOnAFullDiskIsOfferedAgainAtTheNextSignIn) {
    enum class Again { kSignIn, kSignOutAndIn, kNewProgram };
    struct Row {
        const char* label;
        Again again;
    };
    const Row rows[] = {{"signed in again", Again::kSignIn},
                        {"signed out and in", Again::kSignOutAndIn},
                        {"a new program", Again::kNewProgram}};
    Peer& a = Client(kA);
    uint32_t seed = 21;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(svc->Ok("offline reset"));
        const std::string name = "full" + std::to_string(seed) + ".bin";
        const std::string path = Inbox(kB) + "/" + name;
        const std::string data = Data(3u << 20, seed++);
        const std::string came = "came 20001 " + name + " 3145728 0";
        Peer* b = &Client(kB);
        ASSERT_EQ(a.Cmd("sendfile 20002 " + Sent(name, data)), "ok");
        ASSERT_TRUE(b->WaitFor(came));
        ASSERT_EQ(b->Cmd("fsize 1048576"), "ok");
        ASSERT_EQ(b->Cmd("accept 0"), "ok");
        ASSERT_TRUE(b->WaitFor("complete 0"));
        EXPECT_TRUE(WaitUntil([&] { return !transfertest::TempBeside(path); }));
        EXPECT_FALSE(transfertest::Exists(path));
        ASSERT_EQ(b->Cmd("fsize none"), "ok");
        EXPECT_EQ(svc->Command("offline files").find(":received"), std::string::npos);
        if (r.again == Again::kNewProgram) {
            b->Kill();
            b = &Client(kB);
        } else {
            if (r.again == Again::kSignOutAndIn) {
                ASSERT_EQ(b->Cmd("logout"), "ok");
            }
            ASSERT_EQ(b->Cmd("login 20002 " + std::string(kPassword)), "ok");
            ASSERT_TRUE(b->WaitFor("login 0", 2));
        }
        const size_t offers = r.again == Again::kNewProgram ? 1 : 2;
        ASSERT_TRUE(b->WaitFor(came, offers)) << b->Text();
        ASSERT_EQ(b->Cmd("accept " + std::to_string(offers - 1)), "ok");
        ASSERT_TRUE(b->WaitFor("complete 1"));
        EXPECT_EQ(Md5Hex(ReadFile(path)), Md5Hex(data));
        EXPECT_TRUE(a.WaitFor("came 20002 " + name + " 3145728 3"));
        EXPECT_EQ(b->Count(came), offers);
        b->Kill();
    }
}

}  // namespace
