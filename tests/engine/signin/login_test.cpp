// Sign-in end to end against the loopback service over real sockets, in a
// temporary data folder: every result code, redirects, ticket sign-ins, the
// account's databases and the message-database key, one result per attempt.
#include "engine/signin/login.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/signin/msgdbkey.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/signin/signin_fixture.h"

namespace {

using namespace signin_test;

// The control lines in the tables below spell these same commands as text, such as "cs fault
// silent 0x803" or "cs fault silent 300", so changing a number here means changing those strings
// too.
constexpr uint16_t kPing = 0x802, kLogin = 0x803, kTicket = 0x804, kSeal = 300;

// Past every try of the sign-in's requests (two tries, 8 s apart).
constexpr uint32_t kPastTimeOuts = 20000;

// ---- every result code ----

struct CodeCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters and digits.
    const char* name;
    // Sent in order, and each must be accepted, before Login is called.
    std::vector<std::string> service;  // control lines before the sign-in
    std::string account;
    std::string password;
    // How the password argument is to be read: plain text, hex digest, saved credential and so on.
    uint32_t type;
    uint32_t code;
    // Null skips the check, while "" demands that the result carries an empty text.
    const char* text;  // expected text, or null for any
    // Zero means the result must come without the clock being moved. Any other value also turns on
    // the check that nothing is reported early.
    uint32_t advanceMs;  // manual time to let pass before the result
    // Read only when advanceMs is not zero. A row that lets time pass must set it, or the test
    // would wait for a request with command 0.
    uint16_t awaitCmd = 0;  // the request that must have gone out before time passes
};
// Found by GoogleTest through the namespace of CodeCase, so a failing case shows its name and not
// a dump of the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }


// An underscore in a control line's text reaches the client as a space: "Limited_today" is
// expected back as "Limited today". SealCutShort expects LOGIN_TIMEOUT with advanceMs 0, because a
// cut reply must end the attempt without any request timing out. Server codes with no meaning of
// their own, such as 99, end as LOGIN_UNSUPPORTED but may keep the server's text.
const CodeCase kCodeCases[] = {
    {"SignedIn", {}, "10001", kPassword, PWD_TEXT, LOGIN_OK, "", 0},
    {"EmptyPassword", {}, "10001", "", PWD_TEXT, LOGIN_BAD_ARGS, "参数错误！", 0},
    {"HashTextOf33", {}, "10001", std::string(33, 'a'), PWD_MD5_HEX, LOGIN_BAD_ARGS, "参数错误！", 0},
    {"HashTextNotHex", {}, "10001", std::string(32, 'g'), PWD_MD5_HEX, LOGIN_BAD_ARGS, nullptr, 0},
    {"UnknownPasswordType", {}, "10001", kPassword, 9, LOGIN_BAD_ARGS, nullptr, 0},
    {"NoSavedPassword", {}, "10001", "", PWD_SAVED, LOGIN_WRONG_PASSWORD, "密码不正确，或已失效！", 0},
    {"ClosedDuringLogin", {"cs fault close 0x803"}, "10001", kPassword, PWD_TEXT, LOGIN_SEND_FAIL, "", 0},
    {"LoginUnanswered", {"cs fault silent 0x803"}, "10001", kPassword, PWD_TEXT, LOGIN_TIMEOUT, "", kPastTimeOuts,
     kLogin},
    {"PingUnanswered", {"cs fault silent 0x802"}, "10001", kPassword, PWD_TEXT, LOGIN_TIMEOUT, "", kPastTimeOuts,
     kPing},
    {"UnknownAccount", {}, "99999", kPassword, PWD_TEXT, LOGIN_ACCOUNT_UNKNOWN, nullptr, 0},
    {"Limited", {"signin login error 2 Limited_today"}, "10001", kPassword, PWD_TEXT, LOGIN_ACCOUNT_LIMITED,
     "Limited today", 0},
    {"Inactive", {"signin login error 3"}, "10001", kPassword, PWD_TEXT, LOGIN_ACCOUNT_INACTIVE, nullptr, 0},
    {"Frozen", {}, "10003", kPassword, PWD_TEXT, LOGIN_ACCOUNT_FROZEN, nullptr, 0},
    {"WrongPassword", {}, "10001", "not-it", PWD_TEXT, LOGIN_WRONG_PASSWORD, nullptr, 0},
    {"TicketError", {"signin login error 5"}, "10001", kPassword, PWD_TEXT, LOGIN_TICKET_ERROR, nullptr, 0},
    {"OldVersion", {"signin minversion 9999"}, "10001", kPassword, PWD_TEXT, LOGIN_BAD_VERSION, nullptr, 0},
    {"Busy", {"signin login error 10"}, "10001", kPassword, PWD_TEXT, LOGIN_BUSY, nullptr, 0},
    {"Maintenance", {"signin login error 11"}, "10001", kPassword, PWD_TEXT, LOGIN_MAINTENANCE, nullptr, 0},
    {"SealRefused", {"signin seal result 3"}, "10001", kPassword, PWD_TEXT, LOGIN_MSGDB_FAIL, "登陆失败！", 0},
    {"SealedKeyEmpty", {"signin seal keylen 0"}, "10001", kPassword, PWD_TEXT, LOGIN_MSGDB_FAIL, nullptr, 0},
    {"SealedKeyTooLong", {"signin seal keylen 111"}, "10001", kPassword, PWD_TEXT, LOGIN_MSGDB_FAIL, nullptr, 0},
    {"SealUnanswered", {"cs fault silent 300"}, "10001", kPassword, PWD_TEXT, LOGIN_TIMEOUT, "", kPastTimeOuts,
     kSeal},
    {"SealCutShort", {"signin seal cut"}, "10001", kPassword, PWD_TEXT, LOGIN_TIMEOUT, "", 0},
    {"NeedValidate", {"signin login validate XYZ Type_the_code"}, "10001", kPassword, PWD_TEXT,
     LOGIN_NEED_VALIDATE, "Type the code", 0},
    {"PingRefused", {"signin ping error 3 Go_away"}, "10001", kPassword, PWD_TEXT, LOGIN_PING_FAIL, "Go away", 0},
    {"Unsupported", {"signin login error 8"}, "10001", kPassword, PWD_TEXT, LOGIN_UNSUPPORTED, nullptr, 0},
    {"UnlistedServerCode", {"signin login error 99 Odd"}, "10001", kPassword, PWD_TEXT, LOGIN_UNSUPPORTED, "Odd", 0},
    {"UnlistedResult", {"signin login result 7 Strange"}, "10001", kPassword, PWD_TEXT, LOGIN_UNSUPPORTED, nullptr,
     0},
    {"RedirectWithoutAddress", {"signin login redirect 0.0.0.0 0"}, "10001", kPassword, PWD_TEXT,
     LOGIN_UNSUPPORTED, nullptr, 0},
};

// WithParamInterface adds only the parameter. The fixture already brings in testing::Test, and
// TestWithParam would bring in a second one.
class LoginCodeTest : public SignInFixture, public ::testing::WithParamInterface<CodeCase> {};

// Runs one row in three stages: start the sign-in, let time pass if the row needs a time-out, then
// check the result and let the clock run again to catch a second one.
TEST_P(LoginCodeTest, ReachesTheNotificationExactlyOnce) {
    const CodeCase& c = GetParam();
    for (const std::string& line : c.service) ASSERT_TRUE(Control(line)) << line;
    // Taken before Login, since a row refused for its arguments may report before RunOnCore
    // returns.
    const size_t before = notify.ResultCount();
    RunOnCore([&] {
        GetLogin()->Login(tag_st_stru16(c.account.c_str(), -1), tag_st_stru16(c.password.c_str(), -1), c.type,
                          ESTATUS_ONLINE, 0);
    });
    if (c.advanceMs) {
        // Nothing is reported before the time-outs have run out.
        ASSERT_TRUE(WaitReceived(c.awaitCmd, 1));
        // Gives a result that came too early the chance to show up before the count is compared.
        LetCorePass();
        EXPECT_EQ(notify.ResultCount(), before);
        Advance(c.advanceMs);
    }
    LoginResult r = NextResult(before);
    EXPECT_EQ(r.code, c.code) << r.text;
    if (c.text) {
        EXPECT_EQ(r.text, c.text);
    }
    // Whatever else is still under way or times out later adds nothing.
    Advance(kPastTimeOuts);
    // Compared after the extra time has passed, so a leftover timer that reported again would make
    // this before + 2.
    EXPECT_EQ(notify.ResultCount(), before + 1);
    EXPECT_FALSE(OnCore([] { return GetLogin()->IsResultOwed(); }));
    // Only a successful attempt stays online. Each failure must leave the object idle, ready for
    // another Login.
    EXPECT_EQ(State(), c.code == LOGIN_OK ? CLogin::kOnline : CLogin::kIdle);
}

// The generator turns a row's name into the test's suffix, giving names like
// Codes/LoginCodeTest.ReachesTheNotificationExactlyOnce/SignedIn that can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Codes, LoginCodeTest, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase>& i) { return std::string(i.param.name); });

// ---- sign-in paths ----

class LoginTest : public SignInFixture {
protected:
    // Asks the service to describe the last request it got with this command, as "name=value"
    // fields that the tests search for. The number goes out in decimal: kLogin, 0x803, is sent as
    // "signin last 2051".
    std::string Last(uint16_t cmd) { return svc->Command("signin last " + std::to_string(cmd)); }
    std::string MsgDbPath(uint32_t uin) { return dir.File(std::to_string(uin) + "/msg.db"); }

    // Adds one message to the account's history and counts the history.
    bool AddMessage(const char* text) {
        // Written on the core thread through the captured reference and read here once RunOnCore
        // has returned. It holds just what AddMsg answered.
        bool ok = false;
        RunOnCore([&] {
            ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
            p->uSenderUin = 10002;
            p->uReceiverUin = kUin;
            auto* t = new tag_msg_elem_text();
            t->strText = text;
            p->AddElem(t);
            ok = GetInfoCenter()->AddMsg(p);
            // Gives back the reference from CreateInstance, and must stay after AddMsg, which
            // still needs the packet.
            p->UnlockRelease();
        });
        return ok;
    }
    // Returns the texts of the text elements in the order the query gives them and skips other
    // kinds. A failed query also gives an empty list, so a comparison with an expected text
    // catches both a lost message and a database that cannot be read.
    std::vector<std::string> History() {
        std::vector<std::string> out;
        RunOnCore([&] {
            std::vector<ZRMSG::tagMsgPacket*> list;
            if (!GetInfoCenter()->QueryHistoryMsg("select * from @msgtable", {}, list)) return;
            for (ZRMSG::tagMsgPacket* p : list) {
                // The kind must be checked before the cast, as the elements are held by their base
                // type.
                for (const tag_msg_elem* e : p->arElems)
                    if (e->dwKind == MSG_ELEM_TEXT) out.push_back(U8(static_cast<const tag_msg_elem_text*>(e)->strText));
                // The packets from the query are released here one by one, after their texts have
                // been copied out.
                p->UnlockRelease();
            }
        });
        return out;
    }
    // Uin 0 means that no account is open. The tests that sign in twice call this after Logout, so
    // that the second sign-in has to open the account's databases again.
    void CloseAccount() {
        RunOnCore([] { GetInfoCenter()->SetLoginUin(tag_st_buf(), 0); });
    }
    // Reads the key material straight from the header of msg.db, without opening the database.
    // ReadDbFileKey takes no account, so the uin text is set first and stays set afterwards. The
    // result of the read is not checked: a length of 0 stands for a header without key material or
    // one that could not be read.
    tag_st_buf HeaderKeyMaterial(uint32_t uin) {
        tag_st_buf out;
        RunOnCore([&] {
            SetLoginUinStr(std::to_string(uin).c_str());
            DBVerHelper::ReadDbFileKey(kDbFileMsg, out);
        });
        return out;
    }
};

// Local ports of this process's TCP sockets connected to the port.
std::vector<uint16_t> LocalPortsTo(uint16_t port) {
    std::vector<uint16_t> out;
    // Tries descriptors 0 to 1023 in turn. For one that is closed, is no socket or has no peer,
    // getpeername fails and the loop moves on.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{}, self{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        // getpeername has overwritten len with the size of the address it returned, so it is set
        // again for the second call.
        len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) out.push_back(ntohs(self.sin_port));
    }
    return out;
}

// The address the server saw is logged as it came, the port in host order.
TEST_F(LoginTest, ClientAddressIsLoggedInHostOrder) {
    // Must exist before the sign-in, or the line would be logged before anything captures it.
    testsupport::LogCapture log;
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // On loopback nothing rewrites addresses, so the port the server saw is the local port of one
    // of this process's own sockets.
    const std::vector<uint16_t> ports = LocalPortsTo(svc->CsTcpPort());
    ASSERT_FALSE(ports.empty());
    std::vector<std::string> logged;
    for (const auto& l : log.Lines())
        if (l.module == "CLogin" && l.text.rfind("<<<Client: [", 0) == 0) logged.push_back(l.text);
    ASSERT_EQ(logged.size(), 1u);
    // More than one socket may be connected to the service, so a match with any of them will do. A
    // port printed in network order would fail on a little-endian machine: 4660 (0x1234) would be
    // shown as 13330 (0x3412).
    bool match = false;
    for (uint16_t p : ports) match = match || logged[0] == "<<<Client: [127.0.0.1:" + std::to_string(p) + "]>>>";
    EXPECT_TRUE(match) << logged[0];
}

TEST_F(LoginTest, WrongPasswordThenRightOne) {
    LoginResult r = SignIn("10001", "guess");
    EXPECT_EQ(r.code, LOGIN_WRONG_PASSWORD);
    EXPECT_FALSE(r.text.empty());
    // A refused password must leave no session on the server, so the next attempt brings this from
    // 0 to exactly 1.
    EXPECT_EQ(svc->Count("signin online 10001"), 0);
    r = SignIn("10001", kPassword);
    EXPECT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_EQ(svc->Count("signin online 10001"), 1);
    // Both attempts report a result, but only the good one raises the login event counted below.
    EXPECT_EQ(notify.ResultCount(), 2u);
    EXPECT_EQ(events.LoginOKCount(), 1u);
}

TEST_F(LoginTest, PasswordFormsGiveTheSameHash) {
    // The text, its digest as hex and the raw digest all sign in.
    uint8_t digest[16];
    MD5Digest(digest, kPassword, uint32_t(std::strlen(kPassword)));
    // The 16 digest bytes are carried as 8 UTF-16 units.
    std::u16string raw(reinterpret_cast<const char16_t*>(digest), 8);
    EXPECT_EQ(SignIn("10001", Md5Hex(kPassword), PWD_MD5_HEX).code, LOGIN_OK);
    // The length is passed explicitly here, where the other calls pass -1 for terminated text: a
    // digest may contain a zero unit, which must not end it early.
    RunOnCore([&] {
        GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(raw.data(), int(raw.size())), PWD_MD5_RAW,
                          ESTATUS_ONLINE, 0);
    });
    // Skips the one result that the hex sign-in has already delivered and waits for the next.
    EXPECT_EQ(NextResult(1).code, LOGIN_OK);
    EXPECT_EQ(notify.ResultCount(), 2u);
}

// The password has 20 bytes. The account is stored with the hash of "0123456789abcdef" alone, so
// the sign-in works only if the client drops "TAIL" before hashing.
TEST_F(LoginTest, LongPasswordHashesItsFirstSixteenBytes) {
    const std::string longPw = "0123456789abcdefTAIL";
    {
        // Appends to the accounts already there. The inner scope closes the stream, so the line is
        // on disk before the next service starts.
        std::ofstream f(dir.File("accounts.txt"), std::ios::app);
        f << "account 10009 " << Md5Hex(longPw.substr(0, 16)) << " frank\n";
    }
    // A service started after the account was added. Both the server list and the fallback are
    // pointed at it, so no path leads the client back to the fixture's own service.
    auto other = StartService();
    ASSERT_TRUE(other);
    WriteServerList({other->CsTcpPort()});
    SetFallbackServer("127.0.0.1", other->CsTcpPort(), other->CsTcpPort());
    EXPECT_EQ(SignIn("10009", longPw).code, LOGIN_OK);
}

// One sign-in that takes two login requests and still reports once. The client starts with only
// the mail address and takes over the uin from the first answer.
TEST_F(LoginTest, MailAccountGetsItsUinFromTheServer) {
    LoginResult r = SignIn(kMail, "mailpw");
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_EQ(OnCore([] { return GetLogin()->GetUin(); }), kMailUin);
    // The first request named the account; the second carried the uin.
    EXPECT_EQ(Received(kLogin), 2);
    EXPECT_NE(Last(kLogin).find("uin=10002"), std::string::npos);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

TEST_F(LoginTest, ValidateCodeRoundTrip) {
    LoginResult r = SignIn("10004", kPassword);
    ASSERT_EQ(r.code, LOGIN_NEED_VALIDATE);
    EXPECT_FALSE(r.text.empty());
    // With PWD_VALIDATE the account argument carries the challenge bytes in hex and the password
    // argument carries the user's answer.
    r = SignIn("0a0b0c", "WRONG", PWD_VALIDATE);
    EXPECT_EQ(r.code, LOGIN_BAD_VALIDATE);
    // "zz" is not hex, so this is refused as a bad argument. The validation stays open all the
    // same, as the right answer is accepted in the next call.
    r = SignIn("zz", kValidateAnswer, PWD_VALIDATE);
    EXPECT_EQ(r.code, LOGIN_BAD_ARGS);
    r = SignIn("0a0b0c", kValidateAnswer, PWD_VALIDATE);
    EXPECT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_NE(Last(kLogin).find("tlv2=1"), std::string::npos);
    // Each of the four calls counts as an attempt of its own and reports exactly once.
    EXPECT_EQ(notify.ResultCount(), 4u);
}

TEST_F(LoginTest, PingRedirectToSecondListener) {
    auto second = StartService();
    ASSERT_TRUE(second);
    ASSERT_TRUE(Control("signin ping redirect 127.0.0.1 " + std::to_string(second->CsTcpPort())));
    LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    // The first service must hold no session, since the client moves on before any login is
    // accepted there.
    EXPECT_EQ(svc->Count("signin online 10001"), 0);
    EXPECT_EQ(second->Count("signin online 10001"), 1);
    // The new address is pinged once as well: a ping redirect starts over with the ping and does
    // not go straight to the login.
    EXPECT_EQ(second->Count("cs received 0x802"), 1);
}

TEST_F(LoginTest, PingRedirectWithPortZeroUsesTheConnectType) {
    // Type 1 means port 443, which nothing here listens on: the ping fails.
    ASSERT_TRUE(Control("signin ping redirect 127.0.0.1 0 1"));
    const size_t before = notify.ResultCount();
    RunOnCore([] { GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(u"secret1", -1), 0, 10, 0); });
    Advance(kPastTimeOuts);
    EXPECT_EQ(NextResult(before).code, LOGIN_TIMEOUT);
    EXPECT_EQ(notify.ResultCount(), before + 1);
}

TEST_F(LoginTest, LoginRedirectToSecondListener) {
    auto second = StartService();
    ASSERT_TRUE(second);
    ASSERT_TRUE(Control("signin login redirect 127.0.0.1 " + std::to_string(second->CsTcpPort())));
    LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_EQ(second->Count("signin online 10001"), 1);
    // The login is repeated at the new address exactly once, and the user sees a single result for
    // both.
    EXPECT_EQ(second->Count("cs received 0x803"), 1);
}

// Following redirects has to stop at some point. The attempt then ends as LOGIN_UNSUPPORTED, the
// same code as for a redirect without an address.
TEST_F(LoginTest, EndlessRedirectEndsWithOneResult) {
    // The service sends every login back to itself.
    ASSERT_TRUE(Control("signin login redirect 127.0.0.1 " + std::to_string(svc->CsTcpPort())));
    LoginResult r = SignIn("10001", kPassword);
    EXPECT_EQ(r.code, LOGIN_UNSUPPORTED);
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// Of the three servers one never answers the ping, one answers it with an error and only the last
// accepts. An error from one server must not end the attempt while others are still open, unlike
// PingRefused above, where the only server refuses.
TEST_F(LoginTest, FastestOfSeveralServersWins) {
    auto silent = StartService();
    auto erring = StartService();
    ASSERT_TRUE(silent && erring);
    ASSERT_TRUE(silent->Ok("cs fault silent 0x802"));
    ASSERT_TRUE(erring->Ok("signin ping error 2"));
    WriteServerList({silent->CsTcpPort(), erring->CsTcpPort(), svc->CsTcpPort()});
    LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_EQ(svc->Count("signin online 10001"), 1);
    // Lets the silent server's ping run out its tries, which must not add a late failure to the
    // success already reported.
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// ---- ticket sign-ins ----

TEST_F(LoginTest, TicketLoginAfterTheChannelBroke) {
    testsupport::LogCapture log;
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    ASSERT_TRUE(Control("cs drop"));
    // The client learns of the drop only when its socket reports it, so the test waits for the
    // notice and then checks that there was just one.
    ASSERT_TRUE(WaitUntil([&] { return notify.NetBroken() >= 1; }));
    ASSERT_EQ(notify.NetBroken(), 1);
    EXPECT_EQ(State(), CLogin::kIdle);
    const size_t before = notify.ResultCount();
    RunOnCore([] { GetLogin()->ReLogin(); });
    LoginResult r = NextResult(before);
    EXPECT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_EQ(Received(kTicket), 1);
    EXPECT_EQ(Received(kLogin), 1);  // the first sign-in only
    // The new session takes the place of the broken one, so the account is online once and not
    // twice.
    EXPECT_EQ(svc->Count("signin online 10001"), 1);
    EXPECT_TRUE(log.Contains("CLogin", "OnRecvReply_AutoLogin cRet[0]"));
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), before + 1);
}

struct TicketCase {
    const char* name;
    std::vector<std::string> service;
    // Not zero for rows whose ticket request stays unanswered, so that its tries must run out
    // first.
    uint32_t advanceMs;
    uint32_t code;
    // Added to the one login of the first sign-in: a fallback makes Received(kLogin) 2, while 0
    // here leaves it at 1.
    int passwordLogins;  // after the ticket attempt
};
void PrintTo(const TicketCase& c, std::ostream* os) { *os << c.name; }


// An error or silence for the ticket leads to one password login, and that login's outcome is what
// gets reported. In the fourth row it is answered with error 2, hence LOGIN_ACCOUNT_LIMITED. A
// result that is not supported ends the attempt at once, with no fallback.
const TicketCase kTicketCases[] = {
    // The stale tickets are dropped and the password signs in once.
    {"RefusedFallsBackToPassword", {"signin ticket error 5"}, 0, LOGIN_OK, 1},
    // A stopped processor cannot resend: the password signs in anew.
    {"UnansweredFallsBackToPassword", {"cs fault silent 0x804"}, kPastTimeOuts, LOGIN_OK, 1},
    // Both fail: one result, no loop.
    {"RefusedAndPasswordRefused", {"signin ticket error 5", "signin login error 6"}, 0, LOGIN_WRONG_PASSWORD, 1},
    {"UnansweredAndPasswordUnanswered", {"cs fault silent 0x804", "signin login error 2"}, kPastTimeOuts,
     LOGIN_ACCOUNT_LIMITED, 1},
    {"Unsupported", {"signin ticket result 255"}, 0, LOGIN_UNSUPPORTED, 0},
};

// Derives from LoginTest for its helpers and adds the row as parameter.
class TicketLoginTest : public LoginTest, public ::testing::WithParamInterface<TicketCase> {};

TEST_P(TicketLoginTest, EndsWithOneResult) {
    const TicketCase& c = GetParam();
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // Ends the first session but keeps what it was given, so ReLogin can start with a ticket.
    RunOnCore([] { GetLogin()->Stop(); });
    // Sent only now, since some of these lines would make the first sign-in fail as well.
    for (const std::string& line : c.service) ASSERT_TRUE(Control(line)) << line;
    const size_t before = notify.ResultCount();
    RunOnCore([] { GetLogin()->ReLogin(); });
    if (c.advanceMs) {
        // The clock may move only once the ticket request is out. Moved earlier, the time would
        // pass before the request's time-out had started.
        ASSERT_TRUE(WaitReceived(kTicket, 1));
        Advance(c.advanceMs);
    }
    LoginResult r = NextResult(before);
    EXPECT_EQ(r.code, c.code) << r.text;
    Advance(kPastTimeOuts);
    // A second round, for time-outs of requests that were sent only while the first one was
    // passing.
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), before + 1);
    EXPECT_EQ(Received(kLogin), 1 + c.passwordLogins);
    EXPECT_GE(Received(kTicket), 1);
    // A request is tried twice at most, so a third one would mean that the fallback had gone back
    // to the ticket.
    EXPECT_LE(Received(kTicket), 2);  // its own tries only
}

INSTANTIATE_TEST_SUITE_P(Tickets, TicketLoginTest, ::testing::ValuesIn(kTicketCases),
                         [](const ::testing::TestParamInfo<TicketCase>& i) { return std::string(i.param.name); });

// Stop during a sign-in counts as its end: the result still owed is delivered as LOGIN_SEND_FAIL,
// and the login request's time-out must not report again later.
TEST_F(LoginTest, StopWhileSigningInReportsOnce) {
    ASSERT_TRUE(Control("cs fault silent 0x803"));
    RunOnCore([] { GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(u"secret1", -1), 0, 10, 0); });
    ASSERT_TRUE(WaitReceived(kLogin, 1));
    RunOnCore([] { GetLogin()->Stop(); });
    EXPECT_EQ(NextResult(0).code, LOGIN_SEND_FAIL);
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// ---- the account's databases and the message-database key ----

TEST_F(LoginTest, SecondSignInReusesTheSealedKey) {
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // The first sign-in has no key in the header yet, so it sends a new 16-byte key to be sealed,
    // with type=1. Later sign-ins send the stored sealed key with type=2 to get the plain one
    // back.
    EXPECT_NE(Last(kSeal).find("type=1 flag=1 keyver=0 keylen=16"), std::string::npos) << Last(kSeal);
    ASSERT_TRUE(AddMessage("hello from the first sign-in"));
    tag_st_buf sealed = HeaderKeyMaterial(kUin);
    // The material is one byte of key version followed by the sealed key, so anything shorter than
    // 2 bytes could not hold a key.
    ASSERT_GE(sealed.dwLen, 2u);
    EXPECT_LE(sealed.dwLen, kDbMaxKeyMaterial);
    RunOnCore([] { GetLogin()->Logout(); });
    CloseAccount();

    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // For example, material of 33 bytes whose first byte is 1 must be sent as "keyver=1
    // keylen=32".
    const std::string expected = "type=2 flag=1 keyver=" + std::to_string(sealed.pData[0]) +
                                 " keylen=" + std::to_string(sealed.dwLen - 1);
    EXPECT_NE(Last(kSeal).find(expected), std::string::npos) << Last(kSeal);
    // The old message can be read only if the unsealed key is the one the file was written with.
    EXPECT_EQ(History(), std::vector<std::string>{"hello from the first sign-in"});
    // The header still holds the same sealed key: nothing was sealed anew.
    EXPECT_TRUE(HeaderKeyMaterial(kUin) == sealed);
}

TEST_F(LoginTest, WrongUnsealedKeyLengthFailsWithoutOpeningTheFile) {
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    ASSERT_TRUE(AddMessage("kept"));
    RunOnCore([] { GetLogin()->Logout(); });
    CloseAccount();
    // One below and one above the 16 bytes a key must have, and no key at all.
    for (const char* len : {"15", "17", "0"}) {
        ASSERT_TRUE(Control(std::string("signin seal keylen ") + len));
        EXPECT_EQ(SignIn("10001", kPassword).code, LOGIN_MSGDB_FAIL) << len;
        // Starts at 1, so the check below passes only if the core really answered 0.
        uint64_t open = 1;
        RunOnCore([&] { open = GetInfoCenter()->GetLoginUin(); });
        EXPECT_EQ(open, 0u);
    }
    ASSERT_TRUE(Control("signin seal auto"));
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // The message written before the three failures is still readable, so none of them changed the
    // file or its key.
    EXPECT_EQ(History(), std::vector<std::string>{"kept"});
}

struct NeverSealedCase {
    const char* name;
    std::vector<std::string> firstService;  // the first seal goes wrong this way
    uint32_t advanceMs;
};
void PrintTo(const NeverSealedCase& c, std::ostream* os) { *os << c.name; }


// In each row the login itself succeeds and only the first seal goes wrong: no answer, a cut
// answer or a refusal.
const NeverSealedCase kNeverSealedCases[] = {
    {"SealUnanswered", {"cs fault silent 300"}, kPastTimeOuts},
    {"SealCutShort", {"signin seal cut"}, 0},
    {"SealRefused", {"signin seal result 1"}, 0},
};

class NeverSealedTest : public LoginTest, public ::testing::WithParamInterface<NeverSealedCase> {};

TEST_P(NeverSealedTest, NextSignInSealsAnew) {
    const NeverSealedCase& c = GetParam();
    for (const std::string& line : c.firstService) ASSERT_TRUE(Control(line)) << line;
    RunOnCore([] { GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(u"secret1", -1), 0, 10, 0); });
    if (c.advanceMs) {
        ASSERT_TRUE(WaitReceived(kSeal, 1));
        Advance(c.advanceMs);
    }
    ASSERT_NE(NextResult(0).code, LOGIN_OK);
    // A key that was never sealed must not be left in the header. Otherwise the next sign-in would
    // take it for a sealed one and ask the server to unseal it.
    EXPECT_EQ(HeaderKeyMaterial(kUin).dwLen, 0u);

    // Sent for each row, whichever kind of fault it set: this one clears the sign-in settings and
    // the next the connection faults.
    ASSERT_TRUE(Control("signin reset"));
    ASSERT_TRUE(Control("cs fault none"));
    LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_NE(Last(kSeal).find("type=1"), std::string::npos) << Last(kSeal);
    ASSERT_TRUE(AddMessage("after recovery"));
    RunOnCore([] { GetLogin()->Logout(); });
    CloseAccount();
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    // Once the recovery has stored a sealed key, the account is back on the normal path: type=1
    // once, then type=2.
    EXPECT_NE(Last(kSeal).find("type=2"), std::string::npos) << Last(kSeal);
    EXPECT_EQ(History(), std::vector<std::string>{"after recovery"});
}

INSTANTIATE_TEST_SUITE_P(FirstSeal, NeverSealedTest, ::testing::ValuesIn(kNeverSealedCases),
                         [](const ::testing::TestParamInfo<NeverSealedCase>& i) { return std::string(i.param.name); });

TEST_F(LoginTest, HeaderOfAnOlderBuildThatNeverSealedRecovers) {
    // A bare header with random key material, as a first seal cut short by a
    // crash left it.
    RunOnCore([] {
        // The uin text has to be set first, since CreateDbFile is told only which database to make
        // and not for which account.
        SetLoginUinStr("10001");
        DBVerHelper::CreateDbFile(kDbFileMsg);
    });
    tag_st_buf junk = HeaderKeyMaterial(kUin);
    struct stat st {};
    ASSERT_EQ(::stat(MsgDbPath(kUin).c_str(), &st), 0);
    // Exactly the header and no database content, so there are no messages that a new key would
    // make unreadable.
    ASSERT_EQ(st.st_size, 128);
    LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK) << r.text;
    EXPECT_NE(Last(kSeal).find("type=1"), std::string::npos) << Last(kSeal);
    // The random material has been replaced by the newly sealed key and was not sent to the server
    // as if it were one.
    EXPECT_FALSE(HeaderKeyMaterial(kUin) == junk);
}

TEST_F(LoginTest, InfoDbThatCannotBeMadeReportsAFailure) {
    // The account's folder cannot be made: a file is in its way.
    std::ofstream(dir.File("10001")) << "not a folder";
    LoginResult r = SignIn("10001", kPassword);
    EXPECT_EQ(r.code, LOGIN_MSGDB_FAIL);
    // The server's session is ended.
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("signin online 10001") == 0; }));
    Advance(kPastTimeOuts);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// The first sign-in of an account on this computer makes its info.db and
// msg.db with every table they hold: one commit of each file before the
// result, not one for every table or index.
TEST_F(LoginTest, FirstSignInCommitsEachNewDatabaseOnce) {
    // The counter covers the whole process and keeps growing, so only differences between two
    // readings mean anything.
    const uint64_t before = DbVfsSyncCount();
    const LoginResult r = SignIn("10001", kPassword);
    ASSERT_EQ(r.code, LOGIN_OK);
    // dbSyncs belongs to the result, so commits made after it do not count. The 2 stands for one
    // commit of info.db and one of msg.db.
    EXPECT_EQ(r.dbSyncs - before, 2u);
    // What the account's stores need is all there.
    std::string info, msg;
    RunOnCore([&] {
        CDbAgent* agent = GetInfoCenter()->GetDbAgent();
        // Lists the tables and indexes of both files into the two strings. If a query cannot be
        // prepared, its string stays empty and the comparison below fails.
        for (auto [db, out] : {std::pair{kDbFileInfo, &info}, std::pair{kDbFileMsg, &msg}}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(agent->GetConnection(db), "select name from sqlite_master order by name", -1, &st,
                                   nullptr) != SQLITE_OK)
                continue;
            while (sqlite3_step(st) == SQLITE_ROW)
                *out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
            sqlite3_finalize(st);
        }
    });
    // The names come sorted, each followed by a space, so a missing or an extra table changes the
    // string.
    EXPECT_EQ(info, "gappdata group groupmem tsessions ulist user ");
    EXPECT_EQ(msg, "msg msg_suin_ruin ");
    // The next sign-in of the account has nothing to make.
    RunOnCore([] { GetLogin()->Logout(); });
    CloseAccount();
    const uint64_t second = DbVfsSyncCount();
    const LoginResult again = SignIn("10001", kPassword);
    ASSERT_EQ(again.code, LOGIN_OK);
    // A commit here would mean that existing tables are made or altered again at each sign-in.
    EXPECT_EQ(again.dbSyncs - second, 0u);
}

// ---- remembered sign-ins ----

TEST_F(LoginTest, SavedPasswordSignsIn) {
    // The entries saved below name an account but carry no password, so the credential has to come
    // from this session.
    ASSERT_EQ(SignIn("10001", kPassword).code, LOGIN_OK);
    tag_st_login_info me;
    me.strAccount = "10001";
    me.bWithPsw = true;
    tag_st_login_info other;
    // bWithPsw is left at its default, so this account is remembered without a credential.
    other.strAccount = "20002";
    bool saved = false;
    RunOnCore([&] { saved = GetLogin()->SaveLoginInfo({me, other}); });
    ASSERT_TRUE(saved);
    tag_st_buf credential;
    RunOnCore([&] { GetInfoCenter()->GetEnDataByAccount(me.strAccount, credential); });
    ASSERT_FALSE(credential.IsEmpty());
    // Never the digest in the clear.
    uint8_t digest[16];
    MD5Digest(digest, kPassword, uint32_t(std::strlen(kPassword)));
    // std::search returns the end of the range when nothing is found, so equality means that the
    // 16 digest bytes appear nowhere in the stored credential.
    EXPECT_EQ(std::search(credential.pData, credential.pData + credential.dwLen, digest, digest + 16),
              credential.pData + credential.dwLen);

    RunOnCore([] { GetLogin()->Logout(); });
    CloseAccount();
    // An empty password is accepted with PWD_SAVED, while the same with PWD_TEXT is refused as a
    // bad argument.
    LoginResult r = SignIn("10001", "", PWD_SAVED);
    EXPECT_EQ(r.code, LOGIN_OK) << r.text;
    // Another account has no credential to use.
    r = SignIn("20002", "", PWD_SAVED);
    // An account remembered without a password gets the same code and text as one that was never
    // saved, as in the NoSavedPassword row.
    EXPECT_EQ(r.code, LOGIN_WRONG_PASSWORD);
    EXPECT_EQ(r.text, "密码不正确，或已失效！");
}

}  // namespace
