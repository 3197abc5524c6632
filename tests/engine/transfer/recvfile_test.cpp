// Where received files land: the free-name rule and temporary files of
// their own, then one table over the receivers that write final files (the
// HTTP download of offline files, voice clips and offline pictures, the
// peer-to-peer file of custom faces, the plain stream of pushed
// pictures and older peers): an earlier file of the name is never replaced, two
// receivers of one name at once end with two files, and a failed transfer
// leaves nothing behind. Also the plain stream's bound by the announced size.
#include "engine/transfer/recvfile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/core/weakref.h"
#include "engine/transfer/filereceiver.h"
#include "engine/transfer/filesender.h"
#include "engine/transfer/offlinehttp.h"
#include "tests/engine/transfer/lcnn_fake.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"

namespace {

using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::Data;
using transfertest::FakeLink;
using transfertest::FilesIn;
using transfertest::Md5;
using transfertest::ReadFile;
using transfertest::ScriptedServer;

// The sending side is initialised with kB as its partner and the receiving side with kA; both pass
// the same kSid.
constexpr uint64_t kA = 601, kB = 602;
constexpr uint32_t kSid = 91;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line can already read it. An existing file is emptied first, which is how a test fills a
// temporary file that MakeReceiveTempFile has already created.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A path without a slash comes back whole, because npos + 1 wraps to 0.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// ---- the rule itself ----

TEST(ReceivedFileNames, AFileTakesTheFirstFreeNameAndNeverReplacesOne) {
    struct Case {
        const char* name;
        std::string wanted;
        std::vector<std::string> there;  // files present before
        std::string lands;
        bool existed;
    };
    // The mark goes before the last dot, so x.tar.gz becomes x.tar(1).gz, and a dot that starts
    // the name does not count as one. In the longest case 251 + 4 bytes already fill the 255 a
    // name may have; "(1)" needs 3 more, so the stem drops to 248 and 248 + 3 + 4 is 255 again.
    const Case cases[] = {
        {"free", "a.jpg", {}, "a.jpg", false},
        {"taken", "a.jpg", {"a.jpg"}, "a(1).jpg", true},
        {"taken twice", "a.jpg", {"a.jpg", "a(1).jpg"}, "a(2).jpg", true},
        {"no extension", "notes", {"notes"}, "notes(1)", true},
        {"two dots", "x.tar.gz", {"x.tar.gz"}, "x.tar(1).gz", true},
        {"a hidden name", ".cfg", {".cfg"}, ".cfg(1)", true},
        // The longest name a folder takes gives up the end of its stem for the mark.
        {"the longest name", std::string(251, 'a') + ".jpg", {std::string(251, 'a') + ".jpg"},
         std::string(248, 'a') + "(1).jpg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // Each earlier file holds its own name, so a replaced or swapped one shows up below. None
        // of them equals "new", because a file with the same bytes would be reused instead of a
        // further name being taken.
        for (const std::string& f : c.there) Put(dir.File(f), "earlier " + f);
        const std::string temp = MakeReceiveTempFile(dir.File(c.wanted), ".oftmp");
        ASSERT_FALSE(temp.empty());
        Put(temp, "new");
        std::string result;
        // Starts as the opposite of what is expected, so the check fails if the call leaves the
        // flag untouched.
        bool existed = !c.existed;
        ASSERT_TRUE(PlaceReceivedFile(temp, dir.File(c.wanted), result, &existed));
        EXPECT_EQ(result, dir.File(c.lands));
        EXPECT_EQ(existed, c.existed);
        EXPECT_EQ(ReadFile(result), "new");
        for (const std::string& f : c.there) EXPECT_EQ(ReadFile(dir.File(f)), "earlier " + f);
        // One more file than before means the temporary file is gone too; a leftover would make it
        // two more.
        EXPECT_EQ(FilesIn(dir.path()).size(), c.there.size() + 1);
    }
}

// The name a received file is written under: valid UTF-8, at most 255 bytes
// cut at a character boundary with the extension kept, and a safe name.
TEST(ReceivedFileNames, ANameIsRepairedToUtf8AndShortenedToTheBytesAFolderTakes) {
    const std::string cjk = "\xE6\x96\x87";       // one character, 3 bytes
    const std::string emoji = "\xF0\x9F\x93\x84";  // one character, 4 bytes
    // Every byte that cannot belong to a valid sequence gets its own mark, so the surrogate ED A0
    // 80 gives three and F4 90 80 80 gives four. A sequence that starts well but is cut off, such
    // as E2 82, gives a single one. The overlong slash C0 AF becomes two marks and never a
    // separator, so that name is accepted while a real slash is refused.
    const std::string bad = "\xEF\xBF\xBD";        // U+FFFD
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // A hex escape swallows all hex digits that follow it, which is why some literals below are
    // split before a "b".
    struct Case {
        const char* label;
        std::string name, written;  // "" written: refused
    };
    // The extension is set aside first and the stem gets the rest. With ".txt" 251 bytes remain:
    // 83 characters of 3 bytes take 249, and an 84th would need 252. A four-byte character
    // starting at byte 250 would end at 254, so it goes entirely. With ".b" at byte 250 the cut
    // leaves a bare dot at the end of the stem, which is dropped as well. Repair comes before the
    // cut: 254 letters and two marks make 260 bytes, and the one byte left over cannot hold a
    // mark.
    const Case cases[] = {
        {"plain", "report.txt", "report.txt"},
        {"UTF-8 that fits", times(cjk, 80) + ".txt", times(cjk, 80) + ".txt"},
        {"86 CJK characters, 262 bytes", times(cjk, 86) + ".txt", times(cjk, 83) + ".txt"},
        {"a four-byte character across the cut", std::string(250, 'a') + emoji + ".txt",
         std::string(250, 'a') + ".txt"},
        {"no extension", std::string(300, 'n'), std::string(255, 'n')},
        {"the last extension is kept", std::string(260, 'a') + ".tar.gz", std::string(252, 'a') + ".gz"},
        {"an extension too long to keep", "a." + std::string(300, 'e'), "a." + std::string(253, 'e')},
        {"a dot at the cut", std::string(250, 'a') + ".b" + std::string(10, 'c') + ".txt",
         std::string(250, 'a') + ".txt"},
        {"a stray byte", "bad\xFFname.txt", "bad" + bad + "name.txt"},
        {"a surrogate", "x\xED\xA0\x80y.txt", "x" + bad + bad + bad + "y.txt"},
        {"a cut-off sequence", "ab\xE2\x82.txt", "ab" + bad + ".txt"},
        {"an overlong slash", "a\xC0\xAF" "b", "a" + bad + bad + "b"},
        {"an overlong NUL", "a\xC0\x80" "b", "a" + bad + bad + "b"},
        {"past U+10FFFF", "a\xF4\x90\x80\x80", "a" + bad + bad + bad + bad},
        {"repaired, then shortened", std::string(254, 'a') + "\xFF\xFF", std::string(254, 'a')},
        {"a separator", "a/b.txt", ""},
        {"up", "../x.txt", ""},
        {"dot", ".", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string written = ReceivedFileName(c.name);
        EXPECT_EQ(written, c.written);
        EXPECT_LE(written.size(), 255u);
        // A second repair must change nothing, which shows that the cut has not split a character.
        // Refused names pass this as empty strings.
        EXPECT_EQ(RepairUTF8(written), written);
    }
}

TEST(ReceivedFileNames, TheSameBytesUnderATakenNameServeWithoutACopy) {
    struct Case {
        const char* name;
        std::string first, second;  // a.gif and a(1).gif before
        std::string lands;
    };
    // The last case needs both halves of the comparison: "same!" begins with the wanted bytes but
    // is longer, and "samf" has the right length but differs in its last byte. Neither serves, so
    // the new file moves on to a(2).gif.
    const Case cases[] = {
        {"at the name", "same", "other", "a.gif"},
        {"at the first other name", "other", "same", "a(1).gif"},
        {"a longer file there", "same!", "samf", "a(2).gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Put(dir.File("a.gif"), c.first);
        Put(dir.File("a(1).gif"), c.second);
        const std::string temp = MakeReceiveTempFile(dir.File("a.gif"), ".oltmp");
        Put(temp, "same");
        std::string result;
        bool existed = false;
        ASSERT_TRUE(PlaceReceivedFile(temp, dir.File("a.gif"), result, &existed));
        EXPECT_EQ(result, dir.File(c.lands));
        // True in all cases, since a.gif is taken each time; it does not tell whether a new file
        // was made.
        EXPECT_TRUE(existed);
        EXPECT_EQ(ReadFile(result), "same");
        EXPECT_EQ(ReadFile(dir.File("a.gif")), c.first);
        EXPECT_EQ(ReadFile(dir.File("a(1).gif")), c.second);
        // The temporary file is used up even when an earlier file serves in its place.
        EXPECT_FALSE(transfertest::Exists(temp));
    }
}

TEST(ReceivedFileNames, TemporaryFilesAreEachTheirOwnAndPrivate) {
    testsupport::TempDir dir;
    const std::string final = dir.File("clip.amr");
    const std::string one = MakeReceiveTempFile(final, ".oftmp"), two = MakeReceiveTempFile(final, ".oftmp");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_NE(one, two);
    for (const std::string& t : {one, two}) {
        // rfind with position 0 tests for a prefix: the temporary name is the final name, a dot, a
        // part of its own and the suffix.
        EXPECT_EQ(t.rfind(final + ".", 0), 0u) << t;
        EXPECT_EQ(t.substr(t.size() - 6), ".oftmp");
        struct stat st {};
        ASSERT_EQ(::stat(t.c_str(), &st), 0);
        // The mask removes the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    // A missing folder is not created; the empty path is how the failure is reported.
    EXPECT_TRUE(MakeReceiveTempFile(dir.File("missing/x.bin"), ".oftmp").empty());
    // A name as long as a folder takes still gets a temporary file beside it.
    const std::string longest = dir.File(std::string(251, 'n') + ".amr");
    // The final name already has 255 bytes, so nothing can be appended to it. The temporary name
    // starts with a dot instead of the final name.
    const std::string beside = MakeReceiveTempFile(longest, ".oftmp");
    ASSERT_FALSE(beside.empty());
    EXPECT_EQ(beside.rfind(dir.path() + "/.", 0), 0u) << beside;
    // The search starts behind the slash that follows the folder, so no further slash means the
    // file lies directly in it and not in a subfolder.
    EXPECT_EQ(beside.find('/', dir.path().size() + 1), std::string::npos) << beside;
}

TEST(ReceivedFileNames, ManyFilesOfOneNameAtOnceAllLand) {
    testsupport::TempDir dir;
    const std::string final = dir.File("same.bin");
    constexpr int kCount = 8;
    // The results have their full size before the threads start, so each thread writes only its
    // own element and the vector never moves. temps is only read by then.
    std::vector<std::string> temps, results(kCount);
    for (int i = 0; i < kCount; ++i) {
        temps.push_back(MakeReceiveTempFile(final, ".tmp"));
        // The contents differ, or the rule for equal bytes would let several files share one name.
        Put(temps.back(), "file " + std::to_string(i));
    }
    std::atomic<int> ready{0}, placed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            // Each thread spins until all eight have counted themselves in, so that the calls
            // compete for the same free names instead of running one after another.
            ++ready;
            while (ready.load() < kCount) std::this_thread::yield();
            if (PlaceReceivedFile(temps[i], final, results[i])) ++placed;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(placed.load(), kCount);
    std::set<std::string> names(results.begin(), results.end());
    // The set drops duplicates, so two calls that were given the same path would make it smaller
    // than eight.
    EXPECT_EQ(names.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(ReadFile(results[i]), "file " + std::to_string(i));
    // Eight files in total: each temporary file was placed and none stayed beside them.
    EXPECT_EQ(FilesIn(dir.path()).size(), size_t(kCount));
}

// ---- the receivers ----

struct Landed {
    bool ok = false;
    std::string path;  // where the receiver says the file is
    bool existed = false;
};

// Lets each of `want` transfers on, once all have begun.
struct Gate {
    explicit Gate(int n) : want(n) {}
    // The count is never set back, so a gate serves one round and the tests build a new one for
    // each receiver. With want 1 the single caller passes at once; with 2 the first waits for the
    // second.
    void Pass() {
        ++arrived;
        WaitUntil([&] { return arrived.load() >= want; });
    }
    int want;
    std::atomic<int> arrived{0};
};

struct HttpSink : COfflineReceiverSink {
    void OnComplete(uint32_t c, const tag_st_str&) override {
        // The code is stored before the counter goes up, so whoever sees a completion also reads
        // its final code. The initial -1 cannot be mistaken for success, which is 0.
        code = int(c);
        ++completes;
    }
    void OnProgress(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    std::atomic<int> code{-1}, completes{0};
};

// The offline-transfer server's download; the jobs of offline files, voice
// clips and offline pictures hand it a temporary file of their own.
Landed ByHttp(const std::string& final, const std::string& data, bool damaged, Gate& gate) {
    ScriptedServer server([&](const std::string&, const std::string&, int) {
        // The gate stands in the server's reply: by now the download has sent its request, and no
        // byte of the body goes out until the other download has got as far.
        gate.Pass();
        // For 5500 bytes this reads "bytes 0-5499/5500" with a length of 5500, as the end of a
        // range is inclusive.
        return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-" +
               std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
               "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    });
    OfflineRecvRequestInfo info;
    info.bufRKey.Assign("\x01\x02", 2);
    // Damage is played by announcing the digest of one byte more. The body arrives complete, and
    // only the final check can reject it.
    const std::string md5 = Md5(damaged ? data + "x" : data);
    info.bufMD5.Assign(md5.data(), 16);
    info.dwServerIP = htonl(INADDR_LOOPBACK);
    info.wServerPort = server.port();
    info.strFinalPath = final.c_str();
    // Declared before the receiver and so destroyed after it, which keeps the pointer given to
    // Start valid for the receiver's whole life.
    HttpSink sink;
    Landed out;
    COfflineReceiver receiver;
    // This receiver is given a temporary file made by its caller, while the other two get only the
    // final path through Accept.
    EXPECT_TRUE(receiver.Start(info, &sink, tag_st_str(MakeReceiveTempFile(final, ".oftmp").c_str())));
    // The completion callback alone is not enough: the results are read, and the receiver
    // destroyed, only once it has also stopped running.
    EXPECT_TRUE(WaitUntil([&] { return sink.completes.load() > 0 && !receiver.IsRunning(); }));
    out.ok = sink.code.load() == 0;
    out.path = receiver.ResultPath();
    out.existed = receiver.Existed();
    return out;
}

// Sinks of a peer-to-peer file: the announced file is accepted into target.
class PeerSinks : public CFileSenderSink, public CFileReceiverSink {
public:
    void OnSendStart(uint64_t, uint32_t, IFileSender*) override {}
    void OnSendProgress(uint64_t, uint32_t, IFileSender*, uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnSendComplete(uint64_t, uint32_t, IFileSender*, uint32_t) override {}
    void OnFileRequest(uint64_t, uint32_t, IFileReceiver* recv, const tag_st_stru16&, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t) override {
        // The offered name is ignored, so the test alone decides where the file should land.
        // target must therefore be set before a request can arrive.
        recv->Accept(target);
    }
    void OnRecvProgress(uint64_t, uint32_t, IFileReceiver*, uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnRecvComplete(uint64_t, uint32_t, IFileReceiver*, uint32_t r) override {
        // Stored before done is raised, because the waiting thread reads the result as soon as it
        // sees the count.
        result = int(r);
        ++done;
    }
    std::string target;
    std::atomic<int> done{0}, result{-1};
};

// The peer-to-peer file of custom faces.
// (Its callbacks run on the core thread: the two of a pair simply run side by side.)
Landed ByPeer(const std::string& final, const std::string& data, bool damaged, Gate&) {
    // The source has a folder of its own, so the listing of the receiving folder shows only what
    // the receiver left there.
    testsupport::TempDir src;
    Put(src.File("face.gif"), data);
    PeerSinks sinks;
    sinks.target = final;
    FakeLink link(kA, kB, kSid);
    if (damaged)
        link.SetFilter([](int from, uint16_t, std::vector<uint8_t>& b) {
            // The size test guards the access to byte 20. Flipping bits with a nonzero mask always
            // changes the byte, and every matching packet is hit, so sending it again would not
            // repair the file.
            if (from == 0 && b.size() > 20 && b[0] == PT_DATA && b[8] == 2) b[20] ^= 0x55;
            return true;
        });
    link.a.Session().wPeerLongCnnVer = 200;
    link.b.Session().wPeerLongCnnVer = 200;
    std::unique_ptr<CFileSender> sender;
    std::unique_ptr<CFileReceiver> receiver;
    // Both ends are built on the thread their callbacks run on. The receiver is initialised before
    // SendFile, so it is in place when the request comes.
    RunOnCore([&] {
        sender.reset(new CWeakFinal<CFileSender>(&link.a));
        sender->Init(&sinks, 200, 2100, kB, 0, kSid);
        receiver.reset(new CWeakFinal<CFileReceiver>(&link.b));
        receiver->Init(&sinks, 200, 2100, kA, 0, kSid);
        uint32_t err = 0;
        EXPECT_TRUE(sender->SendFile(src.File("face.gif"), err));
    });
    EXPECT_TRUE(WaitUntil([&] { return sinks.done.load() > 0; }));
    Landed out;
    out.ok = sinks.result.load() == 0;
    out.path = receiver->ResultPath();
    out.existed = receiver->Existed();
    // The sinks are detached before the objects go, or the link would keep pointers to destroyed
    // ones. Doing it in one step on the core thread keeps callbacks there from running in between.
    RunOnCore([&] {
        link.a.SetSessionSink(0, 0, nullptr);
        link.b.SetSessionSink(0, 0, nullptr);
        sender.reset();
        receiver.reset();
    });
    return out;
}

// Hands the old-peer receiver what a peer sends, as the channel would.
void Deliver(FakeLink& link, const std::string& bytes) {
    // The receiver's OnRecv runs inside this lock and on the calling thread; the mutex is
    // recursive, so the same thread may take it again.
    std::lock_guard<std::recursive_mutex> g(link.lock);
    tagLongCnnRecvInfo info;
    info.wCmd = 1;
    link.b.m_sink->OnRecv(kA, kSid, info, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
}

// The long header of an old peer's plain stream: length, hash, size, name.
std::string PlainHeader(const std::string& digest, uint32_t size, const std::string& name) {
    std::string h;
    // The length counts its own two bytes: for "face.gif" it is 2 + 32 + 4 + 2 + 8 = 48, sent as
    // 00 30.
    const uint32_t len = uint32_t(2 + 32 + 4 + 2 + name.size());
    h += char(len >> 8);
    h += char(len);
    // The hash field has 32 bytes and the MD5 digest fills 16, so zeros make up the rest.
    h += digest + std::string(16, '\0');
    // Highest byte first: a size of 5500 goes out as 00 00 15 7C.
    for (int s = 24; s >= 0; s -= 8) h += char(size >> s);
    h += char(name.size() >> 8);
    h += char(name.size());
    return h + name;
}

// The plain stream of pushed pictures and older peers, sent in pieces of 7000 bytes.
struct PlainPeer {
    PlainPeer(PeerSinks& sinks) : link(kA, kB, kSid) {
        // What the receiver answers (offset, acknowledgements) goes nowhere.
        link.SetFilter([](int from, uint16_t, std::vector<uint8_t>&) { return from == 0; });
        RunOnCore([&] {
            receiver.reset(new CWeakFinal<CFileReceiverOriginalTcp>(&link.b));
            receiver->Init(&sinks, 100, 1100, kA, 0, kSid);
        });
    }
    ~PlainPeer() {
        // The same order as for the peer-to-peer file: detach from the link first, then destroy,
        // both on the core thread.
        RunOnCore([&] {
            link.b.SetSessionSink(0, 0, nullptr);
            receiver.reset();
        });
    }
    void Stream(const std::string& data) {
        // substr shortens the last piece by itself, so 30000 bytes go out as four pieces of 7000
        // and one of 2000.
        for (size_t at = 0; at < data.size(); at += 7000) Deliver(link, data.substr(at, 7000));
    }
    FakeLink link;
    std::unique_ptr<CFileReceiverOriginalTcp> receiver;
};

Landed ByPlainStream(const std::string& final, const std::string& data, bool damaged, Gate& gate) {
    PeerSinks sinks;
    sinks.target = final;
    PlainPeer peer(sinks);
    Deliver(peer.link, PlainHeader(Md5(data), uint32_t(data.size()), "face.gif"));
    // The header only announces the file. Its bytes must wait until the sink has accepted it and
    // the receiver has a path to write to.
    EXPECT_TRUE(WaitUntil([&] { return peer.receiver->State() == CFileReceiverBase::kStateAccepted; }));
    // Passing here means both receivers have accepted the same final name before either gets any
    // content.
    gate.Pass();
    std::string sent = data;
    // The header already carries the digest of the intact data, so one changed byte makes the
    // check fail. The data must be longer than 100 bytes.
    if (damaged) sent[100] ^= 0x55;
    peer.Stream(sent);
    EXPECT_TRUE(WaitUntil([&] { return sinks.done.load() > 0; }));
    Landed out;
    out.ok = sinks.result.load() == 0;
    out.path = peer.receiver->ResultPath();
    out.existed = peer.receiver->Existed();
    return out;
}

struct Receiver {
    const char* name;
    // Each function builds its own sinks, link or server, so two calls may run at once on
    // different threads; they share only the final path and the gate.
    Landed (*land)(const std::string& final, const std::string& data, bool damaged, Gate& gate);
};
// A receiver added here is covered by the three tests that follow.
const Receiver kReceivers[] = {
    {"offline file, voice clip, offline picture (HTTP download)", ByHttp},
    {"custom face (peer-to-peer file)", ByPeer},
    {"pushed picture (plain stream)", ByPlainStream},
};

TEST(Receivers, AnEarlierFileOfTheNameStaysAndTheNewOneTakesAFreeName) {
    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir dir;
        const std::string final = dir.File("pic.gif"), data = Data(5500, 7);
        Put(final, "earlier");
        Gate gate(1);
        const Landed got = r.land(final, data, false, gate);
        EXPECT_TRUE(got.ok);
        EXPECT_TRUE(got.existed);
        EXPECT_EQ(got.path, dir.File("pic(1).gif"));
        EXPECT_EQ(ReadFile(final), "earlier");
        EXPECT_EQ(ReadFile(dir.File("pic(1).gif")), data);
        // "(" sorts before ".", so pic(1).gif comes first. The exact list also rules out a
        // leftover temporary file.
        EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"pic(1).gif", "pic.gif"}));
    }
}

TEST(Receivers, TwoFilesOfOneNameAtOnceEndAsTwoFiles) {
    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir dir;
        const std::string final = dir.File("pic.gif");
        // Equal in length but different in content, so neither file can serve for the other.
        const std::string data[2] = {Data(30000, 8), Data(30000, 9)};
        Gate gate(2);
        Landed got[2];
        // Each thread writes only its own element of got, and the join comes before either is
        // read.
        std::thread other([&] { got[1] = r.land(final, data[1], false, gate); });
        got[0] = r.land(final, data[0], false, gate);
        other.join();
        std::set<std::string> paths;
        int existed = 0;
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(got[i].ok) << i;
            EXPECT_EQ(ReadFile(got[i].path), data[i]) << i;
            paths.insert(Leaf(got[i].path));
            existed += got[i].existed;
        }
        EXPECT_EQ(paths, (std::set<std::string>{"pic(1).gif", "pic.gif"}));
        // Either transfer may win the plain name, so the test asks only that exactly one of them
        // found it taken.
        EXPECT_EQ(existed, 1);
        EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"pic(1).gif", "pic.gif"}));
    }
}

TEST(Receivers, AFailedTransferLeavesNoFileBehind) {
    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir dir;
        Gate gate(1);
        const Landed got = r.land(dir.File("pic.gif"), Data(5500, 10), true, gate);
        EXPECT_FALSE(got.ok);
        EXPECT_TRUE(got.path.empty());
        // Neither the final file nor a temporary one may remain.
        EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>());
    }
}

// ---- the plain stream's bound ----

TEST(PlainStream, TheAnnouncedSizeBoundsWhatIsWritten) {
    struct Case {
        const char* name;
        std::string file;   // what the header's digest and size describe
        std::string extra;  // sent after the file
        int result;
        std::vector<std::string> files;
    };
    // The bytes after the file come in its last piece (the stream's next
    // header is read after it); those of size 0 make no header of their own.
    // Size 0 ends at once: an empty file has no digest to check (senders
    // refuse empty files), so it fails its check and nothing is written.
    const Case cases[] = {
        {"size 0: nothing to receive", "", std::string(50000, '\xFF'), FILERECV_CHECK_FAILED, {}},
        {"bytes past the size", Data(9000, 12), Data(4000, 13), FILERECV_OK, {"old.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        PeerSinks sinks;
        sinks.target = dir.File("old.bin");
        PlainPeer peer(sinks);
        Deliver(peer.link, PlainHeader(Md5(c.file), uint32_t(c.file.size()), "old.bin"));
        // An empty file is finished as soon as it is accepted, so the state may already have moved
        // on; waiting for equality could miss it.
        ASSERT_TRUE(WaitUntil([&] { return peer.receiver->State() >= CFileReceiverBase::kStateAccepted; }));
        // With 9000 + 4000 bytes the second piece holds the last 2000 of the file and all 4000
        // extra ones, so the bound has to cut within a piece.
        peer.Stream(c.file + c.extra);
        ASSERT_TRUE(WaitUntil([&] { return sinks.done.load() > 0; }));
        // Gives a second completion the time to show up before the count is checked to be exactly
        // one.
        testsupport::LetCorePass();
        EXPECT_EQ(sinks.done.load(), 1);
        EXPECT_EQ(sinks.result.load(), c.result);
        EXPECT_EQ(FilesIn(dir.path()), c.files);
        if (c.result == FILERECV_OK) {
            EXPECT_EQ(ReadFile(dir.File("old.bin")), c.file);
        }
    }
}

}  // namespace
