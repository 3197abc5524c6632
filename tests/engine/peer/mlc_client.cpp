// mlc_client: one signed-in client with the call facade, driven over its
// standard input by a test or a benchmark.
//
//   mlc_client --cs-port=PORT --uin=UIN --password=TEXT --data=DIR
//
// The main thread is the UI thread (the engine's notifications arrive
// there); commands are read and answered on a thread of their own, one line
// each ("ok ..." or "err ..."). "ready" is printed once the engine stands.
//
//   login                      sign in and wait for the result
//   call UIN | accept | hangup | destroy
//   busy on|off | auto on|off  refuse calls as busy | answer them at once
//   wait EVENT [MS]            until the session event came
//   state | events | channel | refused
//   media COUNT SIZE           sequence-numbered payloads on channel 21
//   stats                      "ok count=N lost=N repeated=N last=N" of the media received
//   waitmedia COUNT [MS]
//   note TEXT                  reliable message data (channel command 13)
//   notes CMD                  "ok N TEXT,..." received with that command (13 data, 14 echo)
//   waitnotes CMD COUNT [MS]
//   clock advance MS           moves the engine's clock ahead of real time
//   timing                     "ok US": from the last accept to the connected event
//   quit
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/base/utils.h"
#include "engine/peer/mlcproxy.h"
#include "engine/peer/mlcqueue.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/signin/session.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "tests/engine/peer/call_facade.h"

namespace {

// Real time, moved ahead on request: time-outs of minutes pass at once.
class OffsetClock final : public os::Clock {
public:
    uint32_t TickCount() override { return m_real.TickCount() + uint32_t(m_offsetMs.load()); }
    int64_t Time() override { return m_real.Time() + m_offsetMs.load() / 1000; }
    void Sleep(uint32_t ms) override { os::RealSleep(ms); }
    void Advance(int64_t ms) { m_offsetMs.fetch_add(ms); }

private:
    os::SystemClock m_real;
    std::atomic<int64_t> m_offsetMs{0};
};

std::mutex g_out;

void Answer(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool Arg(const char* arg, const char* name, std::string& out) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    out = arg + n + 1;
    return true;
}

const char* StateName(CCallFacade::State s) {
    switch (s) {
        case CCallFacade::State::kIdle: return "idle";
        case CCallFacade::State::kCalling: return "calling";
        case CCallFacade::State::kOffered: return "offered";
        case CCallFacade::State::kRinging: return "ringing";
        case CCallFacade::State::kAnswering: return "answering";
        case CCallFacade::State::kConnected: return "connected";
        case CCallFacade::State::kEnded: return "ended";
    }
    return "?";
}

uint32_t Num(const std::vector<std::string>& w, size_t i, uint32_t def) {
    return w.size() > i ? uint32_t(std::strtoul(w[i].c_str(), nullptr, 0)) : def;
}

struct Client {
    std::string uin, password;
    CCallFacade* facade = nullptr;
    OffsetClock* clock = nullptr;

    std::string Run(const std::vector<std::string>& w) {
        const std::string& op = w[0];
        CCallFacade& f = *facade;
        auto ok = [](bool b) { return std::string(b ? "ok" : "err"); };
        if (op == "login") {
            if (!GetZRIMEngine()->Login(tag_st_stru16(uin.c_str(), -1), tag_st_stru16(password.c_str(), -1), PWD_TEXT,
                                        ESTATUS_ONLINE, 0))
                return "err login";
            f.WaitFor([&] { return f.LoginCode() != 0xFFFFFFFFu; }, 15000);
            return f.LoggedIn() ? "ok" : "err " + std::to_string(f.LoginCode());
        }
        if (op == "call" && w.size() == 2) return ok(f.Call(std::strtoull(w[1].c_str(), nullptr, 10)));
        if (op == "accept") return ok(f.Accept());
        if (op == "hangup") return ok(f.HangUp());
        if (op == "destroy") {
            f.Destroy();
            return "ok";
        }
        if ((op == "busy" || op == "auto") && w.size() == 2) {
            bool on = w[1] == "on";
            if (op == "busy")
                f.SetBusy(on);
            else
                f.SetAutoAnswer(on);
            return "ok";
        }
        if (op == "wait" && w.size() >= 2) return ok(f.WaitEvent(Num(w, 1, 0), int(Num(w, 2, 15000))));
        if (op == "state") return std::string("ok ") + StateName(f.GetState());
        if (op == "events") {
            std::string s = "ok";
            for (const auto& e : f.Events()) s += " " + std::to_string(e.event) + ":" + std::to_string(e.arg);
            return s;
        }
        if (op == "channel") return "ok " + std::to_string(f.ChannelType());
        if (op == "refused") return "ok " + std::to_string(f.Refused());
        if (op == "media" && w.size() == 3) return ok(f.SendMedia(Num(w, 1, 0), Num(w, 2, 4)));
        if (op == "stats") {
            CCallFacade::MediaStats m = f.Media();
            return "ok count=" + std::to_string(m.count) + " lost=" + std::to_string(m.lost) +
                   " repeated=" + std::to_string(m.repeated) + " last=" + std::to_string(m.last);
        }
        if (op == "waitmedia" && w.size() >= 2) {
            uint32_t n = Num(w, 1, 0);
            return ok(f.WaitFor([&] { return f.Media().count >= n; }, int(Num(w, 2, 15000))));
        }
        if (op == "note" && w.size() == 2) return ok(f.SendNote(w[1]));
        if (op == "notes" && w.size() == 2) {
            auto notes = f.Notes(uint8_t(Num(w, 1, 13)));
            std::string s = "ok " + std::to_string(notes.size());
            for (size_t i = 0; i < notes.size(); ++i) s += (i ? "," : " ") + notes[i];
            return s;
        }
        if (op == "waitnotes" && w.size() >= 3) {
            uint8_t cmd = uint8_t(Num(w, 1, 13));
            size_t n = Num(w, 2, 1);
            return ok(f.WaitFor([&] { return f.Notes(cmd).size() >= n; }, int(Num(w, 3, 15000))));
        }
        if (op == "clock" && w.size() == 3 && w[1] == "advance") {
            clock->Advance(int64_t(Num(w, 2, 0)));
            // The loops that sleep until their next deadline learn of the jump
            // as of any clock put in place (the core thread plans its sleep
            // again); the long connection's thread waits for its next timer by
            // the real clock: it looks again now.
            os::SetClock(clock);
            CMiniLongCnnMsgQueue::Instance()->Wake();
            return "ok";
        }
        if (op == "timing") {
            uint64_t a = f.AcceptedAt(), c = f.ConnectedAt();
            if (!a || c < a) return "err none";
            return "ok " + std::to_string(c - a);
        }
        return "err unknown";
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string port, uin, password, data;
    for (int i = 1; i < argc; ++i) {
        if (Arg(argv[i], "--cs-port", port) || Arg(argv[i], "--uin", uin) || Arg(argv[i], "--password", password) ||
            Arg(argv[i], "--data", data))
            continue;
        std::fprintf(stderr, "mlc_client: bad argument %s\n", argv[i]);
        return 2;
    }
    if (port.empty() || uin.empty() || data.empty()) {
        std::fprintf(stderr, "mlc_client: --cs-port, --uin and --data are needed\n");
        return 2;
    }
    static OffsetClock clock;
    os::SetClock(&clock);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    SetLocalIPv4Override(loopback);
    {
        std::ofstream f(data + "/IPConfig.cfg");
        f << "127.0.0.1\n" << port << "\n6\n";
    }
    SetFallbackServer("127.0.0.1", uint16_t(std::atoi(port.c_str())), uint16_t(std::atoi(port.c_str())));

    static CCallFacade facade(GetZRMiniLongCnnProxy(), std::strtoull(uin.c_str(), nullptr, 10),
                              loopback);
    if (!GetZRIMEngine()->Initialize(tag_st_stru16(data.c_str(), -1), &facade)) {
        std::fprintf(stderr, "mlc_client: the engine did not start\n");
        return 1;
    }
    facade.Init();

    const uint32_t ui = os::CurrentThreadId();
    static Client client;
    client.uin = uin;
    client.password = password;
    client.facade = &facade;
    client.clock = &clock;
    std::thread([ui] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream ss(line);
            std::vector<std::string> words;
            for (std::string w; ss >> w;) words.push_back(w);
            if (words.empty()) continue;
            if (words[0] == "quit") {
                Answer("ok");
                break;
            }
            Answer(client.Run(words));
        }
        os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
    }).detach();

    Answer("ready");
    os::RunMessageLoop();
    // The engine's threads end with the process.
    std::fflush(stdout);
    std::_Exit(0);
}
