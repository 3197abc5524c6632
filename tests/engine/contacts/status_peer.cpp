// status_peer: one client of the buddy-status tests in a process of its own.
// It starts the engine on a data folder whose "IPConfig.cfg" points at
// localsvc, prints "ready", and answers one line per control line:
//
//   login UIN PASSWORD   sign in ("ok"; the outcome comes as an event)
//   status N             the account's own status becomes N ("ok" or "err refused")
//   shown UIN            "ok N": the user's status as the engine holds it
//   events               "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "status UIN" for each user of an OnStatusChange.
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/inforecords.h"
#include "engine/storage/infocenter.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"
#include "tests/support/quiet_notify.h"

namespace {

using testsupport::PeerNumber;

int32_t Shown(uint64_t uin) {
    int32_t status = -1;
    testsupport::RunOnCore([&] {
        if (tag_user_info* u = GetInfoCenter()->GetUserInfo(uin)) {
            status = u->nStatus;
            u->UnlockRelease();
        }
    });
    return status;
}

class PeerNotify : public testsupport::EnginePeerNotify<testsupport::QuietNotify> {
public:
    bool OnStatusChange(const UinList& uins) override {
        for (uint64_t uin : uins) Add("status " + std::to_string(uin));
        return true;
    }
};

PeerNotify g_notify;

std::string Command(const std::vector<std::string>& w, const std::string&) {
    const std::string& op = w[0];
    if (op == "status" && w.size() == 2) {
        return GetIMEngine()->ChangeStatus(uint16_t(PeerNumber(w[1]))) ? "ok" : "err refused";
    }
    if (op == "shown" && w.size() == 2) return "ok " + std::to_string(Shown(PeerNumber(w[1])));
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) { return testsupport::RunEnginePeer("status_peer", argc, argv, &g_notify, Command); }
