// The sign-in side of the loopback service: its accounts file, its seal, and
// the service driven over real sockets by the engine's processor and sign-in
// codecs.
#include "tools/localsvc/signin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/random.h"
#include "engine/core/identity.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/signin_codecs.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/accounts.h"

namespace {

using localsvc::Bytes;
using testsupport::LocalSvcProcess;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// MD5("secret") and MD5("hunter2").
const char kSecretHash[] = "5eb65d433a752f20d1da4eb86c784c8a";
const char kHunterHash[] = "2ab96390c7dbe3439de74d0c9b0b1767";

// Ann's entry drives the list test: three buddies and one group make four entries, so a page size
// of 2 gives two pages. Buddy 10004 has no account line of its own and the file is still accepted.
// The first line ends in CR LF and the rest in LF, so the parser has to take both.
const char kAccounts[] =
    "# accounts of the sign-in tests\r\n"
    "hello 90\n"
    "pagesize 2\n"
    "listseq 7 1700000000\n"
    "account 10001 5eb65d433a752f20d1da4eb86c784c8a Ann email=ann@example.org buddies=10002,10003,10004 "
    "groups=500001\n"
    "account 10002 2ab96390c7dbe3439de74d0c9b0b1767 Bob state=frozen\n"
    "account 10003 5eb65d433a752f20d1da4eb86c784c8a Cat validate=7Kq2\n";

// The result is dereferenced unchecked, so the text must be valid hex; the hashes in this file are
// 32 digits and give 16 bytes.
Bytes Hash(const char* hex) { return *localsvc::FromHex(hex); }
// Copies the bytes out, so they outlive the reply or push they came from.
Bytes Of(const tag_st_buf& b) { return Bytes(b.pData, b.pData + b.dwLen); }
std::string U8(const tag_st_stru16& s) { return str_utf8(s).c_str(); }

// ---- accounts file ----

struct ConfigCase {
    const char* name;
    std::string text;
    bool ok;
    std::string error;  // start of the message
};
// GoogleTest finds this by argument lookup and prints the case's name on a failure instead of a
// dump of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class AccountsFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AccountsFile, LinesAndTheirErrors) {
    const ConfigCase& c = GetParam();
    localsvc::ServiceConfig cfg;
    std::string err;
    EXPECT_EQ(localsvc::ParseServiceConfig(c.text, cfg, err), c.ok) << err;
    if (!c.ok) {
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsFile,
    ::testing::Values(ConfigCase{"full", kAccounts, true, ""}, ConfigCase{"empty", "", true, ""},
                      ConfigCase{"shortHash", "account 1 5ebe22 Ann\n", false, "line 1: the hash"},
                      ConfigCase{"zeroUin", "account 0 5eb65d433a752f20d1da4eb86c784c8a Ann\n", false, "line 1"},
                      ConfigCase{"twice",
                                 "account 5 5eb65d433a752f20d1da4eb86c784c8a A\n"
                                 "account 5 5eb65d433a752f20d1da4eb86c784c8a B\n",
                                 false, "line 2: account listed twice"},
                      ConfigCase{"badState", "account 5 5eb65d433a752f20d1da4eb86c784c8a A state=gone\n", false,
                                 "line 1: unknown state"},
                      ConfigCase{"badBuddies", "account 5 5eb65d433a752f20d1da4eb86c784c8a A buddies=1,x\n", false,
                                 "line 1: bad buddy"},
                      ConfigCase{"unknownLine", "\n# fine\nport 80\n", false, "line 3: unknown line"},
                      ConfigCase{"badSecret", "secret 0011\n", false, "line 1: the secret"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountsFile, FindsByNumberAndByAddress) {
    localsvc::ServiceConfig cfg;
    std::string err;
    ASSERT_TRUE(localsvc::ParseServiceConfig(kAccounts, cfg, err)) << err;
    EXPECT_EQ(cfg.helloInterval, 90);
    EXPECT_EQ(cfg.pageSize, 2);
    // The file has the address in lower case, so this also pins down that letter case is ignored
    // when looking up by address.
    ASSERT_NE(cfg.FindByText("ANN@example.org"), nullptr);
    EXPECT_EQ(cfg.FindByText("ANN@example.org")->uin, 10001u);
    // The same lookup takes a number written as text. State "frozen" becomes code 4, the error
    // code the frozen case of LoginResults expects in the login reply.
    EXPECT_EQ(cfg.FindByText("10002")->stateCode, 4);
    EXPECT_EQ(cfg.FindByUin(10003)->validate, "7Kq2");
    EXPECT_EQ(cfg.FindByUin(10001)->buddies.size(), 3u);
    EXPECT_EQ(cfg.FindByText("nobody@example.org"), nullptr);
}

// Sealing is deterministic and bound to the account number: the same key under another number
// gives other bytes, and unsealing under another number fails. The loop is only needed for
// construction and is never run here.
TEST(ServiceSeal, SameKeySameSealAndOnlyItsAccountUnseals) {
    localsvc::SvcLoop loop;
    localsvc::CsServer cs(loop);
    localsvc::SigninServer signin(loop, cs, localsvc::ServiceConfig());
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7);
    Bytes sealed = signin.SealKey(10001, key);
    // A 16-byte key grows by 8 bytes when sealed.
    ASSERT_EQ(sealed.size(), 24u);
    EXPECT_EQ(signin.SealKey(10001, key), sealed);
    EXPECT_NE(signin.SealKey(10002, key), sealed);
    Bytes plain;
    ASSERT_TRUE(signin.UnsealKey(10001, sealed, plain));
    EXPECT_EQ(plain, key);
    EXPECT_FALSE(signin.UnsealKey(10002, sealed, plain));
    // One flipped bit, or the seal cut to its first 16 bytes, must make unsealing report failure
    // rather than return a wrong key.
    Bytes garbled = sealed;
    garbled[3] ^= 1;
    EXPECT_FALSE(signin.UnsealKey(10001, garbled, plain));
    EXPECT_FALSE(signin.UnsealKey(10001, Bytes(sealed.begin(), sealed.begin() + 16), plain));
    // A key one byte short of 16 is refused with an empty result, so callers have to check for
    // that.
    EXPECT_TRUE(signin.SealKey(10001, Bytes(15)).empty());
}

// ---- over the wire ----

// Collects the outcome of each request; the last reply is kept with a reference.
class Sink : public IZRNetSendSink {
public:
    ~Sink() override { Reset(); }
    // The previous reply is released before the new one is taken. The added reference keeps the
    // reply alive after this callback returns, and the counter goes up last, so whoever sees the
    // new count also finds the reply in place.
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq*) override {
        Reset();
        pRs->AddRefRdLock();
        last = pRs;
        ++replies;
        return 0;
    }
    int OnTimeOut(tag_pt_cs_rq*) override {
        ++timeOuts;
        return 0;
    }
    // Gives back the reference taken in OnReply. Pointers handed out earlier by Client::Send are
    // not to be used after this.
    void Reset() {
        if (last) last->UnlockRelease();
        last = nullptr;
    }
    tag_pt_cs_rs* last = nullptr;
    // Atomic because the test thread polls them while callbacks raise them.
    std::atomic<int> replies{0}, timeOuts{0};
};

// Acknowledges system messages the way the message centre does.
struct AckRq : tag_pt_cs_rq {
    static AckRq* CreateInstance() { return new AckRq; }
    Bytes head;  // the first 16 bytes of the message
};
// Only the encoding side matters here: the body of an acknowledgement is just the saved head, with
// nothing added.
class AckCodec : public CCmdCodecBase<AckRq, tag_pt_cs_svrpush> {
protected:
    bool EncodeBody() override { return m_pWriter->AddBuf(m_pRq->head.data(), uint32_t(m_pRq->head.size())); }
};

class PushRecorder : public IServerPushMsgSink {
public:
    // Records the push and hands back an acknowledgement carrying the push's own command and
    // sequence number. A body under 16 bytes has no complete head to return, so the reply pointers
    // are left untouched. The codec is a member because its address is given out and must stay
    // valid after this returns.
    void OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                         IZRCmdCodec** ppCodec) override {
        cmd = wCmd;
        body = Of(pPush->bufBody);
        if (body.size() >= 16) {
            AckRq* ack = AckRq::CreateInstance();
            ack->wCmd = wCmd;
            ack->wSeq = pPush->wSeq;
            ack->head.assign(body.begin(), body.begin() + 16);
            *ppReply = ack;
            *ppCodec = &codec;
        }
        // Raised last, so a test that waits for the count finds the command and body of that push
        // already stored.
        ++count;
    }
    AckCodec codec;
    std::atomic<int> count{0};
    uint16_t cmd = 0;
    Bytes body;
};

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    EXPECT_TRUE(RandomKeyBytes(b.data(), n));
    return b;
}

// One connection to the service, driven through the engine's processor.
class Client {
public:
    // The processor is created, configured and started on the core thread, like every later call
    // on it. The push handler is set before Start so that no early push goes unrecorded. The
    // default kind goes with the service's TCP port; the UDP test passes 17 with the UDP port.
    Client(uint16_t port, int kind = 6) {
        RunOnCore([&] {
            p_ = new CZRCSProcessor(kind);
            p_->SetServer("127.0.0.1", port);
            p_->SetPushHandler(&pushes);
            p_->Start();
        });
    }
    // Stop and delete run on the core thread in the destructor's body, before the members are
    // destroyed, so the sink, push recorder and codecs outlive the processor that points to them.
    ~Client() {
        RunOnCore([&] {
            p_->Stop(1);
            delete p_;
        });
    }

    // Sends and waits for the outcome; the reply (or null after a time-out) stays valid until the next call.
    template <class Rs>
    Rs* Send(tag_pt_cs_rq* rq, IZRCmdCodec& codec) {
        // Replies and time-outs are summed before sending, so an answer that arrives at once still
        // counts. With 3 replies and 1 time-out so far, the wait below ends when the sum reaches
        // 5.
        int before = sink.replies + sink.timeOuts;
        bool sent = false;
        RunOnCore([&] {
            // Drops the previous reply first; otherwise a time-out would leave the old reply in
            // the sink and it would be returned as the new one.
            sink.Reset();
            sent = p_->SendData(rq, &codec, &sink);
        });
        // Gives up the caller's reference whether or not sending worked. A request passed to Send
        // belongs to it, and the caller must not touch it afterwards.
        rq->UnlockRelease();
        EXPECT_TRUE(sent);
        if (!sent) return nullptr;
        EXPECT_TRUE(WaitUntil([&] { return sink.replies + sink.timeOuts > before; }));
        Rs* rs = nullptr;
        // Null has two causes: no reply was kept because the request timed out, or a reply came
        // but is of another type than Rs.
        RunOnCore([&] { rs = dynamic_cast<Rs*>(sink.last); });
        return rs;
    }

    // First step of each sign-in: it fetches the token, server time and client address that Login
    // and TicketLogin put into their requests. They are stored only on result 0, so a refused ping
    // leaves the earlier values in place.
    stateLessPingRs* Ping(uint32_t uin) {
        const tag_client_identity& id = GetClientIdentity();
        // There is no session key before sign-in, so an empty one is set; Keep replaces it after a
        // successful login.
        RunOnCore([&] { p_->SetSession(uin, id.wVersion, id.dwPubno, tag_st_buf()); });
        st_ping* ping = st_ping::CreateInstance();
        ping->tlv24.dwUin = uin;
        Bytes k0 = RandomBytes(16);
        ping->bufPrefix.Assign(k0.data(), 16);
        ping->bufKey.Assign(k0.data(), 16);
        stateLessPingRs* rs = Send<stateLessPingRs>(ping, pingCodec);
        if (rs && rs->cResult == 0) {
            token = Of(rs->bufToken);
            serverTime = rs->dwServerTime;
            clientIp = rs->dwClientIP;
            clientPort = rs->wClientPort;
        }
        return rs;
    }

    // The defaults describe a sign-in that succeeds for account 10001, so a test sets only the
    // fields it is about.
    struct LoginArgs {
        uint32_t uin = 10001;
        Bytes hash = Hash(kSecretHash);
        std::string account;  // TLV 4, with uin 0
        std::string answer;   // TLV 2
        uint16_t status = 10;
        uint32_t version = 0;  // 0: the identity's
    };

    // Needs a successful Ping first. The random inner key travels inside the A1 block, which is
    // sealed with a key made from the password hash and the account number. The inner pack is
    // sealed with that same inner key, and the reply is to be opened with it. So the other side
    // must know the password hash to reach the inner key and, through it, the rest.
    stateLessLoginRs* Login(const LoginArgs& a) {
        stateLessLoginRq* rq = stateLessLoginRq::CreateInstance();
        Bytes inner = RandomBytes(16), k0 = RandomBytes(16);
        tag_sl_a1_block a1;
        a1.dwRandom = 77;
        a1.dwUin = a.uin;
        a1.dwServerTime = serverTime;
        a1.dwClientIP = clientIp;
        // The version goes into both the sealed block and the plain TLV 24, so the two agree. With
        // 0 both keep what they were created with.
        if (a.version) a1.dwVersion = rq->tlv24.dwVersion = a.version;
        std::memcpy(a1.pwdHash, a.hash.data(), 16);
        std::memcpy(a1.innerKey, inner.data(), 16);
        uint8_t salted[16];
        // The account number is part of the salt, so a sign-in by address, which has number 0, is
        // salted with 0.
        MakeSaltedKey(a1.pwdHash, a.uin, salted);
        EXPECT_TRUE(SealA1Block(a1, salted, rq->bufTlv6));
        tag_sl_inner_pack pack;
        // With number 0 the inner pack is marked as not knowing its account. The address test sees
        // this in the service's record: the inner list is 23,21,28, without the 31 that a known
        // number has in front.
        pack.bUinKnown = a.uin != 0;
        pack.dwServerTime = serverTime;
        pack.dwClientIP = clientIp;
        pack.wClientPort = clientPort;
        EXPECT_TRUE(SealInnerPack(pack, inner.data(), rq->bufTlv26));
        rq->tlv24.dwUin = a.uin;
        rq->bufTlv1.Assign(token.data(), int(token.size()));
        rq->wStatus = a.status;
        if (!a.account.empty()) rq->strTlv4Account = a.account.c_str();
        if (!a.answer.empty()) {
            rq->bufTlv2Answer.Assign(a.answer.data(), int(a.answer.size()));
            rq->bufTlv2Data.Assign("\x01", 1);
        }
        rq->bufPrefix.Assign(k0.data(), 16);
        rq->bufKey.Assign(k0.data(), 16);
        rq->bufReplyKey.Assign(inner.data(), 16);
        stateLessLoginRs* rs = Send<stateLessLoginRs>(rq, loginCodec);
        if (rs && rs->cResult == 0) Keep(*rs, a.uin);
        return rs;
    }

    // Signs in without a password: the ticket key from an earlier login takes the place of the
    // inner key, both for sealing the pack and for opening the reply. The computer id comes from
    // this Client, so on a new connection the test must set it before calling.
    stateLessLoginRs* TicketLogin(uint32_t uin, const Bytes& st, const Bytes& tgt, const Bytes& ticketKey) {
        stateLessLoginRq* rq = stateLessLoginRq::CreateInstance();
        rq->wCmd = CMD_CS_AUTOLOGIN;
        tag_sl_inner_pack pack;
        pack.bWithTGT = true;
        pack.bufTGT.Assign(tgt.data(), int(tgt.size()));
        pack.bUinKnown = true;
        pack.bufComputerId.Assign(computerId.data(), int(computerId.size()));
        pack.dwServerTime = serverTime;
        pack.dwClientIP = clientIp;
        pack.wClientPort = clientPort;
        EXPECT_TRUE(SealInnerPack(pack, ticketKey.data(), rq->bufTlv27));
        rq->bufTlv11.Assign(st.data(), int(st.size()));
        rq->tlv24.dwUin = uin;
        rq->bufTlv1.Assign(token.data(), int(token.size()));
        Bytes k0 = RandomBytes(16);
        rq->bufPrefix.Assign(k0.data(), 16);
        rq->bufKey.Assign(k0.data(), 16);
        rq->bufReplyKey.Assign(ticketKey.data(), 16);
        stateLessLoginRs* rs = Send<stateLessLoginRs>(rq, loginCodec);
        if (rs && rs->cResult == 0) Keep(*rs, uin);
        return rs;
    }

    // Logging out uses the same request and reply types as the keep-alive, with only the command
    // changed.
    tag_pt_hello_rs* Hello(uint16_t cmd = CMD_CS_HELLO) {
        tag_pt_hello_rq* rq = tag_pt_hello_rq::CreateInstance();
        rq->wCmd = cmd;
        return Send<tag_pt_hello_rs>(rq, helloCodec);
    }

    // When the ping fails the login pointer is not written, so callers set it to null beforehand
    // and check it afterwards.
    stateLessPingRs* PingAndLogin(stateLessLoginRs** login, uint32_t uin = 10001) {
        stateLessPingRs* ping = Ping(uin);
        if (!ping || ping->cResult != 0) return ping;
        Client::LoginArgs a;
        a.uin = uin;
        *login = Login(a);
        return ping;
    }

    Sink sink;
    PushRecorder pushes;
    CSLPingCodec pingCodec;
    CSLLoginCodec loginCodec;
    CHelloCodec helloCodec;
    Bytes token, computerId, sessionKey, st, tgt, ticketKey;
    uint32_t serverTime = 0, clientIp = 0;
    uint16_t clientPort = 0;

private:
    // Tickets, ticket key and computer id are replaced only when the reply carries them, so a
    // reply without them does not wipe those of an earlier login. The session key is always
    // replaced.
    void Keep(const stateLessLoginRs& rs, uint32_t uin) {
        sessionKey = Of(rs.bufSessionKey);
        if (!rs.bufComputerId.IsEmpty()) computerId = Of(rs.bufComputerId);
        if (!rs.bufST.IsEmpty()) st = Of(rs.bufST);
        if (!rs.bufTGT.IsEmpty()) tgt = Of(rs.bufTGT);
        if (!rs.bufTicketKey.IsEmpty()) ticketKey = Of(rs.bufTicketKey);
        tag_st_buf key;
        key.Assign(sessionKey.data(), int(sessionKey.size()));
        const tag_client_identity& id = GetClientIdentity();
        RunOnCore([&] {
            // For a sign-in made with number 0, the session takes the number from the reply;
            // otherwise it keeps the one asked for.
            p_->SetSession(uin ? uin : rs.dwUin, id.wVersion, id.dwPubno, key);
            if (rs.dwInstanceId) p_->SetExtHeaderValue(rs.dwInstanceId);
        });
    }
    CZRCSProcessor* p_ = nullptr;
};

class SignInService : public ::testing::Test {
protected:
    void SetUp() override {
        // The core thread has to exist before a Client is made, because its constructor already
        // runs work there.
        testsupport::EnsureCoreThread();
        // The stream is a temporary and closes at the end of this statement, so the whole file is
        // on disk before the service starts. Binary mode writes the mixed line endings unchanged.
        std::ofstream(dir_.File("accounts.cfg"), std::ios::binary) << kAccounts;
        svc_ = std::make_unique<LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir_.File("accounts.cfg")});
        ASSERT_TRUE(svc_->Start());
    }
    std::string Last(uint16_t cmd) { return svc_->Command("signin last " + std::to_string(cmd)); }

    testsupport::ScopedManualClock clock_;
    testsupport::TempDir dir_;
    // Declared last and so destroyed first, ahead of the directory object that holds its accounts
    // file.
    std::unique_ptr<LocalSvcProcess> svc_;
};

// Walks one session from ping to logout. Reply pointers are checked before the next Send on the
// same client, since that call releases them.
TEST_F(SignInService, PasswordSignInAndTheSession) {
    Client c(svc_->CsTcpPort());
    stateLessPingRs* ping = c.Ping(10001);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->cResult, 0);
    EXPECT_FALSE(ping->bufToken.IsEmpty());
    EXPECT_TRUE(ping->HasTlv(23));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // Compares the bytes as they lie in memory, so the address must be in network order and the
    // check does not depend on the machine's byte order.
    EXPECT_EQ(std::memcmp(&ping->dwClientIP, loopback, 4), 0);

    Client::LoginArgs a;
    a.status = 40;
    stateLessLoginRs* rs = c.Login(a);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, 0);
    EXPECT_EQ(rs->bufSessionKey.dwLen, 16u);
    EXPECT_EQ(rs->bufTicketKey.dwLen, 16u);
    EXPECT_EQ(rs->bufComputerId.dwLen, 32u);
    EXPECT_FALSE(rs->bufTGT.IsEmpty());
    EXPECT_FALSE(rs->bufST.IsEmpty());
    EXPECT_EQ(rs->wHelloInterval, 90);
    EXPECT_EQ(rs->dwUin, 10001u);
    EXPECT_NE(rs->dwInstanceId, 0u);
    EXPECT_EQ(Of(rs->bufLoginInfo), (Bytes{'A', 'n', 'n'}));
    EXPECT_EQ(svc_->Command("signin online 10001"), "ok 1");
    // What went out: the uin, no account text, status 40, the computer id as zeros in the inner pack.
    std::string last = Last(CMD_CS_LOGIN);
    EXPECT_NE(last.find("uin=10001 account=- status=40"), std::string::npos) << last;
    EXPECT_NE(last.find("tlvs=6,26,11,24,1,25,27,16,31"), std::string::npos) << last;
    EXPECT_NE(last.find("tlv28=1 cid=zero inner=31,23,21,28"), std::string::npos) << last;

    tag_pt_hello_rs* hello = c.Hello();
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->cResult, 0);
    EXPECT_EQ(hello->wHelloInterval, 90);
    ASSERT_TRUE(svc_->Ok("signin hello interval 30"));
    // The interval was 90 from the accounts file; the control line changes it for a session
    // already open.
    EXPECT_EQ(c.Hello()->wHelloInterval, 30);

    CChangeStatusCodec statusCodec;
    tag_pt_changestatus_rq* st = tag_pt_changestatus_rq::CreateInstance();
    st->cStatus = 10;
    st->dwFlags = 1;
    st->strStatusText = "here";
    tag_pt_changestatus_rs* sr = c.Send<tag_pt_changestatus_rs>(st, statusCodec);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->cResult, kChangeStatusAccepted);
    EXPECT_EQ(Last(CMD_CS_CHANGESTATUS), "ok status=10 flags=1 text=here");

    tag_pt_hello_rs* bye = c.Hello(CMD_CS_LOGOUT);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->cResult, 0);
    EXPECT_EQ(svc_->Command("signin online 10001"), "ok 0");
}

// With four entries and a page size of 2 there are two pages, numbered from 1. Buddies come first
// with kind 1, then the group with kind 4.
TEST_F(SignInService, UinListInPagesAndUnchangedVersion) {
    Client c(svc_->CsTcpPort());
    stateLessLoginRs* login = nullptr;
    c.PingAndLogin(&login);
    ASSERT_TRUE(login && login->cResult == 0);
    CGetUinListCodec codec;
    std::vector<std::pair<uint32_t, uint8_t>> all;
    uint16_t pages = 0;
    for (uint16_t page = 1; page <= 2; ++page) {
        tag_pt_getuinlist_rq* rq = tag_pt_getuinlist_rq::CreateInstance();
        rq->wPageNum = page;
        tag_pt_getuinlist_rs* rs = c.Send<tag_pt_getuinlist_rs>(rq, codec);
        ASSERT_NE(rs, nullptr);
        ASSERT_EQ(rs->cResult, 0);
        EXPECT_EQ(rs->dwTotalCount, 4u);
        EXPECT_EQ(rs->dwListSeq, 7u);
        EXPECT_EQ(rs->wPageNum, page);
        pages = rs->wTotalPages;
        // Copied out at once, because the next page's request releases this reply and its entries.
        for (tag_pt_uin_info* u : rs->vecUins) all.emplace_back(u->dwUin, u->cKind);
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(all, (std::vector<std::pair<uint32_t, uint8_t>>{{10002, 1}, {10003, 1}, {10004, 1}, {500001, 4}}));

    tag_pt_getuinlist_rq* same = tag_pt_getuinlist_rq::CreateInstance();
    // These are the two values of the file's listseq line. When the client already holds that
    // version, the answer is result 1 instead of a list.
    same->dwListSeq = 7;
    same->dwListTime = 1700000000;
    tag_pt_getuinlist_rs* rs = c.Send<tag_pt_getuinlist_rs>(same, codec);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, 1);
}

TEST_F(SignInService, SealThenUnsealTheMessageDatabaseKey) {
    Client c(svc_->CsTcpPort());
    stateLessLoginRs* login = nullptr;
    c.PingAndLogin(&login);
    ASSERT_TRUE(login && login->cResult == 0);
    MsgSealCryptoCodec codec;
    Bytes key = RandomBytes(16);
    // Type 1 seals and type 2 unseals. The key's length is not checked here, so the test can also
    // send lengths the service must refuse.
    auto seal = [&](uint8_t type, uint8_t ver, const Bytes& k) {
        tag_pt_msgcrptyo_rq* rq = tag_pt_msgcrptyo_rq::CreateInstance();
        rq->cType = type;
        rq->cKeyVer = ver;
        rq->bufKey.Assign(k.data(), int(k.size()));
        return c.Send<tag_pt_msgcrptyo_rs>(rq, codec);
    };
    tag_pt_msgcrptyo_rs* sealed = seal(1, 0, key);
    ASSERT_NE(sealed, nullptr);
    ASSERT_EQ(sealed->cResult, 0);
    EXPECT_EQ(sealed->cType, 1);
    EXPECT_EQ(sealed->cKeyVer, 1);
    // Copied before the next request, which releases the reply; the later steps reuse this sealed
    // key.
    Bytes material = Of(sealed->bufKey);
    EXPECT_EQ(material.size(), 24u);
    // The service records the request as received, with key version 0, while its reply names
    // version 1, the one used for unsealing below.
    EXPECT_EQ(Last(CMD_CS_SERVERSEALCRYPT), "ok type=1 flag=1 keyver=0 keylen=16");

    tag_pt_msgcrptyo_rs* plain = seal(2, 1, material);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(plain->cResult, 0);
    EXPECT_EQ(Of(plain->bufKey), key);

    // Bytes it never sealed are refused with a result, not answered with a key.
    Bytes garbage = material;
    garbage[0] ^= 0xFF;
    tag_pt_msgcrptyo_rs* refused = seal(2, 1, garbage);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->cResult, 0);
    EXPECT_TRUE(refused->bufKey.IsEmpty());
    // A key of 5 bytes gets a reply with a failure result, not silence, so the client does not
    // have to wait for a time-out.
    EXPECT_NE(seal(1, 0, Bytes(5, 1))->cResult, 0);

    // The faults a client must survive: a forced result, a key of any length, a cut body.
    ASSERT_TRUE(svc_->Ok("signin seal result 4"));
    EXPECT_EQ(seal(2, 1, material)->cResult, 4);
    ASSERT_TRUE(svc_->Ok("signin seal keylen 120"));
    EXPECT_EQ(seal(2, 1, material)->bufKey.dwLen, 120u);
    ASSERT_TRUE(svc_->Ok("signin seal cut"));
    // The cut body cannot be decoded, so there is no reply object to return.
    EXPECT_EQ(seal(2, 1, material), nullptr);
    EXPECT_EQ(c.sink.timeOuts.load(), 1);  // the broken body reaches the sink as a time-out
}

// Signing in by address takes two logins: the first only tells the client its number, the second
// uses that number with the password. One ping with number 0 is enough for both, because the token
// it returned is reused.
TEST_F(SignInService, EmailAccountIsGivenItsUinThenSignsIn) {
    Client c(svc_->CsTcpPort());
    ASSERT_EQ(c.Ping(0)->cResult, 0);
    Client::LoginArgs a;
    a.uin = 0;
    a.account = "Ann@Example.org";
    stateLessLoginRs* rs = c.Login(a);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, SL_RESULT_UIN_GIVEN);
    EXPECT_EQ(rs->dwUin, 10001u);
    EXPECT_NE(Last(CMD_CS_LOGIN).find("account=Ann@Example.org"), std::string::npos);
    EXPECT_NE(Last(CMD_CS_LOGIN).find("cid=none inner=23,21,28"), std::string::npos);
    a.uin = 10001;
    a.account.clear();
    EXPECT_EQ(c.Login(a)->cResult, 0);
}

// Account 10003 has a validate code, so even the right password first gets a question. A wrong
// answer is an ordinary error with its own code, and the same connection can then try again with
// the right one.
TEST_F(SignInService, ValidateCodeAskedThenChecked) {
    Client c(svc_->CsTcpPort());
    ASSERT_EQ(c.Ping(10003)->cResult, 0);
    Client::LoginArgs a;
    a.uin = 10003;
    stateLessLoginRs* ask = c.Login(a);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->cResult, SL_RESULT_VALIDATE);
    EXPECT_EQ(U8(ask->strValidateText), "Enter the validate code");
    EXPECT_TRUE(ask->HasTlv(18));
    a.answer = "0000";
    stateLessLoginRs* wrong = c.Login(a);
    EXPECT_EQ(wrong->cResult, SL_RESULT_ERROR);
    EXPECT_EQ(wrong->wErrCode, SL_ERR_VALIDATE_CODE);
    a.answer = "7Kq2";
    EXPECT_EQ(c.Login(a)->cResult, 0);
    EXPECT_NE(Last(CMD_CS_LOGIN).find("tlv2=1"), std::string::npos);
}

// One expected login outcome: the control lines sent first, what the client signs in with, and the
// result, error code and text that must come back.
struct ResultCase {
    const char* name;
    std::vector<std::string> controls;
    uint32_t uin;
    const char* hash;
    uint32_t version;
    uint8_t result;
    uint16_t code;
    std::string text;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

// Joins the service fixture with a parameter, so TEST_P gets a fresh service for each case and the
// control lines of one case cannot reach another.
class LoginResults : public SignInService, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(LoginResults, EveryResultOnTheWire) {
    const ResultCase& c = GetParam();
    for (const std::string& ctl : c.controls) ASSERT_TRUE(svc_->Ok(ctl)) << ctl;
    Client client(svc_->CsTcpPort());
    // The ping succeeds for every case, even for the unknown 99999: accounts are judged at login,
    // not before.
    ASSERT_EQ(client.Ping(c.uin)->cResult, 0);
    Client::LoginArgs a;
    a.uin = c.uin;
    a.hash = Hash(c.hash);
    a.version = c.version;
    stateLessLoginRs* rs = client.Login(a);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, c.result);
    EXPECT_EQ(rs->wErrCode, c.code);
    EXPECT_EQ(U8(rs->strErrText), c.text);
    EXPECT_EQ(svc_->Command("signin online " + std::to_string(c.uin)), c.result == 0 ? "ok 1" : "ok 0");
}

// The frozen case sends Bob's right password, so the refusal can come only from his state. In
// oldVersion the client claims 3881 against a minimum of 4000. Control lines are split at spaces,
// so texts use underscores: Try_later arrives as "Try later". The compressed reply must decode to
// the same success as a plain one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginResults,
    ::testing::Values(
        ResultCase{"ok", {}, 10001, kSecretHash, 0, 0, 0, ""},
        ResultCase{"wrongPassword", {}, 10001, kHunterHash, 0, 2, 6, "Password error"},
        ResultCase{"unknownAccount", {}, 99999, kSecretHash, 0, 2, 1, "Account unknown"},
        ResultCase{"frozen", {}, 10002, kHunterHash, 0, 2, 4, "Account is frozen"},
        ResultCase{"oldVersion", {"signin minversion 4000"}, 10001, kSecretHash, 3881, 2, 9, "Version not allowed"},
        ResultCase{"busy", {"signin login error 10 Try_later"}, 10001, kSecretHash, 0, 2, 10, "Try later"},
        ResultCase{"unsupported", {"signin login result 255 nope"}, 10001, kSecretHash, 0, 255, 0, "nope"},
        ResultCase{"compressedReply", {"cs fault gzip 0x803"}, 10001, kSecretHash, 0, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the fields of the redirect are checked; nothing connects to port 8443, so no listener is
// needed there.
TEST_F(SignInService, LoginRedirectNamesTheOtherListener) {
    ASSERT_TRUE(svc_->Ok("signin login redirect 127.0.0.1 8443 1"));
    Client c(svc_->CsTcpPort());
    ASSERT_EQ(c.Ping(10001)->cResult, 0);
    stateLessLoginRs* rs = c.Login(Client::LoginArgs());
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, SL_RESULT_REDIRECT);
    EXPECT_EQ(rs->wConnectType, 1);
    EXPECT_EQ(rs->wRedirectPort, 8443);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&rs->dwRedirectIP, loopback, 4), 0);
}

TEST_F(SignInService, TicketLoginOnANewConnection) {
    Bytes st, tgt, ticketKey, cid;
    {
        Client first(svc_->CsTcpPort());
        stateLessLoginRs* login = nullptr;
        first.PingAndLogin(&login);
        ASSERT_TRUE(login && login->cResult == 0);
        // The tickets are copied before the first client goes out of scope, which closes its
        // connection. It never logs out, so the ticket is used after a dropped connection.
        st = first.st;
        tgt = first.tgt;
        ticketKey = first.ticketKey;
        cid = first.computerId;
    }
    Client c(svc_->CsTcpPort());
    ASSERT_EQ(c.Ping(10001)->cResult, 0);
    c.computerId = cid;
    stateLessLoginRs* rs = c.TicketLogin(10001, st, tgt, ticketKey);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->cResult, 0);
    EXPECT_EQ(rs->bufSessionKey.dwLen, 16u);
    EXPECT_EQ(rs->wHelloInterval, 90);
    // Compared with a password sign-in, the inner list has 7 in front: the pack now also carries
    // the ticket-granting ticket.
    EXPECT_NE(Last(CMD_CS_AUTOLOGIN).find("inner=7,31,23,21,28"), std::string::npos);
    EXPECT_EQ(c.Hello()->cResult, 0);  // the new session key holds

    // A ticket of another account, a garbled one, and a forced answer.
    EXPECT_EQ(c.TicketLogin(10003, st, tgt, ticketKey)->wErrCode, SL_ERR_TICKET);
    Bytes bad = st;
    // One flipped bit in the middle of the ticket is enough for it to be refused, with the same
    // error code as a ticket of another account.
    bad[bad.size() / 2] ^= 0x40;
    stateLessLoginRs* garbled = c.TicketLogin(10001, bad, tgt, ticketKey);
    EXPECT_EQ(garbled->cResult, SL_RESULT_ERROR);
    EXPECT_EQ(garbled->wErrCode, SL_ERR_TICKET);
    ASSERT_TRUE(svc_->Ok("signin ticket result 255"));
    EXPECT_EQ(c.TicketLogin(10001, st, tgt, ticketKey)->cResult, 255);
}

TEST_F(SignInService, KickoutThroughBothPushesThenTickOut) {
    // Both push commands must deliver the same message. Each pass uses a new client, because the
    // kickout ends the session of the one before.
    for (uint16_t cmd : {23, 206}) {
        Client c(svc_->CsTcpPort());
        stateLessLoginRs* login = nullptr;
        c.PingAndLogin(&login);
        ASSERT_TRUE(login && login->cResult == 0);
        ASSERT_EQ(svc_->Command("signin kickout 10001 kind=2 text=Signed_in_elsewhere cmd=" + std::to_string(cmd)),
                  "ok 1");
        ASSERT_TRUE(WaitUntil([&] { return c.pushes.count.load() >= 1; }));
        // The wait above accepts one or more, so this makes sure that exactly one arrived.
        ASSERT_EQ(c.pushes.count.load(), 1);
        Bytes body;
        // Read on the core thread, where the push handler is set, rather than directly from the
        // test thread.
        RunOnCore([&] { body = c.pushes.body; });
        EXPECT_EQ(c.pushes.cmd, cmd);
        ASSERT_GE(body.size(), 24u);
        // System message: from, to, sequence, server value, value, sub-command, format, extension length.
        EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 8), (Bytes{0, 0, 0x27, 0x11}));
        // Bytes 18 and 19 are the sub-command, 48. The zeros after it include an extension length
        // of 0, so the kickout's own body starts at byte 24, where decoding begins. The receiver
        // checked above is 10001, which is 0x2711.
        EXPECT_EQ(Bytes(body.begin() + 18, body.begin() + 24), (Bytes{0, 48, 0, 0, 0, 0}));
        CServerKickoutCodec codec;
        tag_pt_obj* out = nullptr;
        EXPECT_TRUE(codec.Decode(body.data() + 24, uint32_t(body.size() - 24), &out, nullptr));
        auto* kick = dynamic_cast<tag_pt_serverkickout_rs*>(out);
        ASSERT_NE(kick, nullptr);
        EXPECT_EQ(kick->cKind, 2);
        EXPECT_EQ(U8(kick->strText), "Signed in elsewhere");
        // The decoded object was handed to this test, so its reference is released here.
        kick->UnlockRelease();
        // The acknowledgement reaches the service after the push was recorded here, so it has to
        // be waited for; the next line then checks that there was only one.
        EXPECT_TRUE(WaitUntil([&] { return svc_->Count("cs acks " + std::to_string(cmd)) >= 1; }));
        EXPECT_EQ(svc_->Count("cs acks " + std::to_string(cmd)), 1);
        EXPECT_EQ(c.Hello()->cResult, 1);  // tick out
        EXPECT_EQ(svc_->Command("signin online 10001"), "ok 0");
    }
}

// Faults set by command number act on sign-in traffic as well: an error fault on 0x805 ends the
// hello as a time-out, while a compressed reply is still decoded. A forced tick out comes back as
// a normal reply with result 1.
TEST_F(SignInService, StackFaultsApplyToSignInCommands) {
    Client c(svc_->CsTcpPort());
    stateLessLoginRs* login = nullptr;
    c.PingAndLogin(&login);
    ASSERT_TRUE(login && login->cResult == 0);
    ASSERT_TRUE(svc_->Ok("cs fault error 0x805"));
    EXPECT_EQ(c.Hello(), nullptr);
    EXPECT_EQ(c.sink.timeOuts.load(), 1);
    ASSERT_TRUE(svc_->Ok("cs fault pkzip 0x805"));
    ASSERT_NE(c.Hello(), nullptr);
    ASSERT_TRUE(svc_->Ok("signin hello tickout"));
    EXPECT_EQ(c.Hello()->cResult, 1);
}

// Ping and login also work over UDP. The ping's modes are then changed on the same client, showing
// that an error or a redirect arrives as a readable reply, not as a time-out.
TEST_F(SignInService, PingAnswersOverUdpAndItsModes) {
    Client udp(svc_->CsUdpPort(), 17);
    stateLessPingRs* ok = udp.Ping(10001);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->cResult, 0);
    stateLessLoginRs* login = udp.Login(Client::LoginArgs());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->cResult, 0);

    ASSERT_TRUE(svc_->Ok("signin ping error 12 maintenance"));
    stateLessPingRs* err = udp.Ping(10001);
    EXPECT_EQ(err->cResult, 2);
    EXPECT_EQ(err->wErrCode, 12);
    EXPECT_EQ(U8(err->strErrText), "maintenance");
    ASSERT_TRUE(svc_->Ok("signin ping redirect 127.0.0.9 0 1"));
    stateLessPingRs* moved = udp.Ping(10001);
    EXPECT_EQ(moved->cResult, 1);
    EXPECT_EQ(moved->wRedirectPort, 0);
    EXPECT_EQ(moved->wConnectType, 1);
    // A prefix check again, so the rest of the record may change freely. Here the command is given
    // in hex, while Last sends it in decimal; the service takes both.
    EXPECT_EQ(svc_->Command("signin last 0x802").rfind("ok uin=10001 version=3881", 0), 0u);
}

}  // namespace
