// localsvc: the loopback stand-in for the service's servers.
//
//   localsvc [--cs-tcp=PORT] [--cs-udp=PORT] [--cs-key=HEX] [--cs-fault=LIST[:CMD]]
//            [--accounts=FILE] [--relay-udp=PORT] [--relay-tcp=PORT] [--http-tcp=PORT] [--http-root=DIR]
//            [--tcprelay-port=PORT]
//
// Listens on 127.0.0.1 only. Port 0 (the default) picks a free port. When
// ready it prints one line, "ready cs.tcp=PORT cs.udp=PORT http.tcp=PORT", on stdout.
// Control commands come one per line on stdin and are answered with one line
// ("ok ..." or "err ..."); "quit" or the end of stdin stops it. "clock manual"
// hands the service's time-outs to the test ("clock advance MS").
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/addbuddy_server.h"
#include "tools/localsvc/buddy_server.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/group_server.h"
#include "tools/localsvc/handshake_server.h"
#include "tools/localsvc/relay_server.h"
#include "tools/localsvc/http_server.h"
#include "tools/localsvc/validate_server.h"
#include "tools/localsvc/offline_server.h"
#include "tools/localsvc/headpic_server.h"
#include "tools/localsvc/talk_server.h"
#include "tools/localsvc/picslot_server.h"
#include "tools/localsvc/groupfile_server.h"
#include "tools/localsvc/msg_server.h"
#include "tools/localsvc/selfinfo_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/tcprelay_server.h"
#include "tools/localsvc/svcloop.h"

using namespace localsvc;

namespace {

// Matches "NAME=VALUE" only when the equals sign directly follows the name, so a longer option
// sharing the prefix is not taken. The value may be empty.
bool Value(const char* arg, const char* name, std::string& out) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    out = arg + n + 1;
    return true;
}

bool Port(const std::string& text, uint16_t& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // An empty text, trailing characters or a value outside 0 to 65535 is refused and leaves out
    // unchanged. strtol saturates on overflow, so a very long number fails the range check too.
    if (text.empty() || *end || v < 0 || v > 65535) return false;
    out = uint16_t(v);
    return true;
}

void Reply(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is block buffered; without the flush the reader would wait for a line that is
    // still sitting here.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    uint16_t tcpPort = 0, udpPort = 0, httpPort = 0, relayUdpPort = 0, relayTcpPort = 0, tcpRelayPort = 0;
    std::string httpRoot;
    // Declared first and so destroyed last, after the servers that are built on it.
    SvcLoop loop;
    CsServer cs(loop);
    ServiceConfig accounts;
    for (int i = 1; i < argc; ++i) {
        std::string v;
        // A matching name with a bad value does not continue; it falls through the remaining tests
        // to the "bad argument" exit.
        if (Value(argv[i], "--cs-tcp", v) && Port(v, tcpPort)) continue;
        if (Value(argv[i], "--http-tcp", v) && Port(v, httpPort)) continue;
        if (Value(argv[i], "--http-root", v)) {
            httpRoot = v;
            continue;
        }
        if (Value(argv[i], "--cs-udp", v) && Port(v, udpPort)) continue;
        if (Value(argv[i], "--relay-udp", v) && Port(v, relayUdpPort)) continue;
        if (Value(argv[i], "--relay-tcp", v) && Port(v, relayTcpPort)) continue;
        if (Value(argv[i], "--tcprelay-port", v) && Port(v, tcpRelayPort)) continue;
        // Applied to the CS server at once, before Start, through the same Control call that
        // serves the stdin lines.
        if (Value(argv[i], "--cs-key", v) && cs.Control({"key", v}) == "ok") continue;
        if (Value(argv[i], "--accounts", v)) {
            std::string err;
            if (LoadServiceConfig(v, accounts, err)) continue;
            std::fprintf(stderr, "localsvc: %s\n", err.c_str());
            return 2;
        }
        if (Value(argv[i], "--cs-fault", v)) {
            std::vector<std::string> words = {"fault"};
            // Splits at the first colon: "a:b" becomes the words fault, a, b, and "a" alone
            // becomes fault, a.
            size_t colon = v.find(':');
            words.push_back(v.substr(0, colon));
            if (colon != std::string::npos) words.push_back(v.substr(colon + 1));
            if (cs.Control(words) == "ok") continue;
        }
        std::fprintf(stderr, "localsvc: bad argument %s\n", argv[i]);
        return 2;
    }
    // Exit status 1 means a port could not be bound; 2 means the command line or the accounts file
    // was refused.
    if (!cs.Start(tcpPort, udpPort)) {
        std::fprintf(stderr, "localsvc: cannot bind the CS ports\n");
        return 1;
    }

    SigninServer signin(loop, cs, accounts);
    // One registry shared by the relay and the handshake server, so both work on the same rooms.
    RoomRegistry rooms;
    RelayServer relay(loop, &rooms);
    if (!relay.Start(relayUdpPort, relayTcpPort)) {
        std::fprintf(stderr, "localsvc: cannot bind the relay ports\n");
        return 1;
    }
    HandshakeServer::Lookups lookups;
    // These lookups capture signin by reference, so it has to outlive the servers that hold them.
    lookups.key = [&signin](int s, Key16& k) { return signin.SessionKey(s, k); };
    lookups.uin = [&signin](int s, uint32_t& uin) { return signin.SessionUin(s, uin); };
    lookups.sessions = [&signin](uint32_t uin) { return signin.SessionsOf(uin); };
    HandshakeServer handshake(loop, cs, &signin, lookups, &rooms);
    // Must follow relay.Start: with port 0 the real numbers are known only after binding.
    handshake.SetRelays(relay.UdpPort(), relay.TcpPort());
    HttpServer http(loop);
    http.SetRoot(httpRoot);
    if (!http.Start(httpPort)) {
        std::fprintf(stderr, "localsvc: cannot bind the HTTP port\n");
        return 1;
    }
    MsgServer msg(loop, cs, signin, accounts);
    // MsgServer declines group sub-commands other than its own, which leaves them for modules such
    // as the group server added further down.
    cs.AddModule(&msg);
    SelfInfoServer selfinfo(cs, [&signin](int s, Key16& k) { return signin.SessionKey(s, k); });
    cs.AddModule(&selfinfo);
    TcpRelayServer tcprelay(loop);
    if (!tcprelay.Start(tcpRelayPort)) {
        std::fprintf(stderr, "localsvc: cannot bind the TCP relay port\n");
        return 1;
    }
    GroupFileServer groupfile(loop);
    // This port has no command-line option; it is always a free one, and the ready line is where a
    // client learns it.
    if (!groupfile.Start(0)) {
        std::fprintf(stderr, "localsvc: cannot bind the group-file port\n");
        return 1;
    }
    // A signature issued once is registered with both servers, so the same key and signature can
    // be presented to either.
    selfinfo.SetType4Hook([&tcprelay, &groupfile](uint32_t uin, const Bytes& key, const Bytes& sig) {
        tcprelay.IssueSignature(uin, key, sig);
        groupfile.IssueSignature(uin, key, sig);
    });
    BuddyServer buddy(cs, signin, accounts);
    cs.AddModule(&buddy);
    signin.SetStatusHook([&buddy](uint32_t uin) { buddy.OnAccountStatus(uin); });
    OfflineServer offline(
        cs, http,
        [&signin](int s, uint32_t& uin, Key16& k) { return signin.SessionUin(s, uin) && signin.SessionKey(s, k); },
        [&msg](uint32_t to, uint32_t from, const Bytes& cc) {
            // Goes through the "sysmsg" control verb rather than a separate method, so these
            // messages get the same queueing, acknowledgement and resending as the ones asked for
            // on stdin.
            msg.Control({"sysmsg", std::to_string(to), std::to_string(kSubBuddyUtf), ToHex(cc),
                         "from=" + std::to_string(from)});
        });
    cs.AddModule(&offline);
    auto sessionOf = [&signin](int s, uint32_t& uin, Key16& k) {
        return signin.SessionUin(s, uin) && signin.SessionKey(s, k);
    };
    HeadPicServer headpic(cs, http, sessionOf);
    cs.AddModule(&headpic);
    // Takes the HTTP port by value, so the HTTP server must already be started here. The picture
    // slot server below depends on the same order.
    TalkServer talk(cs, offline, http.Port(), sessionOf,
                    [&msg](uint32_t to, uint32_t from, uint16_t sub, const Bytes& payload) {
                        msg.Control({"sysmsg", std::to_string(to), std::to_string(sub), ToHex(payload),
                                     "from=" + std::to_string(from)});
                    });
    cs.AddModule(&talk);
    PicSlotServer picslot(cs, offline, http.Port(), sessionOf);
    cs.AddModule(&picslot);
    // Before the group module: it answers the signature sub-commands of command 2.
    AddBuddyServer addbuddy(
        cs, signin, accounts,
        [&msg](uint32_t to, uint32_t from, uint16_t sub, const Bytes& payload) {
            // "-" is how the verb spells an empty payload.
            msg.Control({"sysmsg", std::to_string(to), std::to_string(sub), payload.empty() ? "-" : ToHex(payload),
                         "from=" + std::to_string(from)});
        },
        [&msg](uint32_t to, uint16_t sub, uint32_t from, const Bytes& rest) {
            msg.Control({"oldsys", std::to_string(to), std::to_string(sub), std::to_string(from), "0",
                         rest.empty() ? "-" : ToHex(rest)});
        });
    cs.AddModule(&addbuddy);
    GroupServer group(cs, signin, accounts, [&msg](uint32_t to, uint32_t from, uint16_t sub, const Bytes& payload) {
        msg.Control({"sysmsg", std::to_string(to), std::to_string(sub), payload.empty() ? "-" : ToHex(payload),
                     "from=" + std::to_string(from)});
    });
    cs.AddModule(&group);
    ValidateServer validate(http);

    // Control lines "NAME WORDS..." go to the module registered under NAME.
    using Control = std::function<std::string(const std::vector<std::string>&)>;
    // The handlers hold references to locals of main, which stay valid because they are called
    // only while loop.Run is running.
    std::map<std::string, Control> controls;
    controls["cs"] = [&cs](const std::vector<std::string>& w) { return cs.Control(w); };
    controls["http"] = [&http](const std::vector<std::string>& w) { return http.Control(w); };
    controls["signin"] = [&signin](const std::vector<std::string>& w) { return signin.Control(w); };
    controls["handshake"] = [&handshake](const std::vector<std::string>& w) { return handshake.Control(w); };
    controls["relay"] = [&relay](const std::vector<std::string>& w) { return relay.Control(w); };
    controls["msg"] = [&msg](const std::vector<std::string>& w) { return msg.Control(w); };
    controls["selfinfo"] = [&selfinfo](const std::vector<std::string>& w) { return selfinfo.Control(w); };
    controls["buddy"] = [&buddy](const std::vector<std::string>& w) { return buddy.Control(w); };
    controls["offline"] = [&offline](const std::vector<std::string>& w) { return offline.Control(w); };
    controls["headpic"] = [&headpic](const std::vector<std::string>& w) { return headpic.Control(w); };
    controls["talk"] = [&talk](const std::vector<std::string>& w) { return talk.Control(w); };
    controls["picslot"] = [&picslot](const std::vector<std::string>& w) { return picslot.Control(w); };
    controls["groupfile"] = [&groupfile](const std::vector<std::string>& w) { return groupfile.Control(w); };
    controls["group"] = [&group](const std::vector<std::string>& w) { return group.Control(w); };
    controls["addbuddy"] = [&addbuddy](const std::vector<std::string>& w) { return addbuddy.Control(w); };
    controls["validate"] = [&validate](const std::vector<std::string>& w) { return validate.Control(w); };
    controls["tcprelay"] = [&tcprelay](const std::vector<std::string>& w) { return tcprelay.Control(w); };
    controls["clock"] = [&loop](const std::vector<std::string>& w) { return loop.Control(w); };

    // Holds input up to the next newline. A command split over two reads, such as "msg st" and
    // "ats\n", is put together here before it runs.
    std::string pending;
    loop.Watch(STDIN_FILENO, POLLIN, [&](short) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input and a read error both stop the service; an unfinished last line is dropped.
        if (n <= 0) {
            loop.Quit();
            return;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Splitting on whitespace also removes a trailing carriage return. No word can be
            // empty or contain a space.
            std::istringstream ss(line);
            std::vector<std::string> words;
            for (std::string w; ss >> w;) words.push_back(w);
            // A blank line gets no answer, so a client that counts replies must not expect one.
            if (words.empty()) continue;
            if (words[0] == "quit") {
                // Answered before the loop stops. Lines already buffered after "quit" are not run.
                Reply("ok");
                loop.Quit();
                return;
            }
            if (words[0] == "ping") {
                Reply("ok");
                continue;
            }
            auto module = controls.find(words[0]);
            if (module == controls.end()) {
                Reply("err unknown module");
                continue;
            }
            // The module sees only its own words: "msg result 2" arrives as result, 2.
            words.erase(words.begin());
            Reply(module->second(words));
        }
    });

    // Printed only after every bind has succeeded, with the actual ports in place of any 0. Input
    // sent before this point waits in the pipe until the loop runs.
    Reply("ready cs.tcp=" + std::to_string(cs.TcpPort()) + " cs.udp=" + std::to_string(cs.UdpPort()) +
          " http.tcp=" + std::to_string(http.Port()) + " relay.udp=" + std::to_string(relay.UdpPort()) +
          " relay.tcp=" + std::to_string(relay.TcpPort()) + " tcprelay.tcp=" + std::to_string(tcprelay.Port()) +
          " groupfile.tcp=" + std::to_string(groupfile.Port()));
    loop.Run();
    // Stopped explicitly while all modules still exist. On return the locals are destroyed in
    // reverse order, so the modules go before the CS server and the loop they refer to.
    relay.Stop();
    tcprelay.Stop();
    cs.Stop();
    return 0;
}
