/*
 * Checks the deployment settings and hands them out to the components. ParseEngineEndpoint turns
 * text into an endpoint, IsValid judges a whole record, and Configure acts only after that check,
 * so a bad value in one setting leaves all of them unapplied.
 */
#include "engine/api/engineconfig.h"

#include "engine/api/frontobj.h"
#include "engine/contacts/selfinfo.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/serverlist.h"
#include "engine/transfer/customhead.h"
#include "engine/transfer/grouppic.h"
#include "engine/transfer/headpic.h"

bool ParseEngineEndpoint(const std::string& text, tagEngineEndpoint& out) {
    if (text.empty()) {
        out = tagEngineEndpoint();
        return true;
    }
    // The last colon splits the text, so a host may itself hold colons: "a:b:80" gives host "a:b"
    // and port 80.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep stoul from overflowing; 99999 still passes here and is turned away
    // by the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535) return false;
    out.strHost = text.substr(0, colon);
    out.wPort = static_cast<uint16_t>(port);
    return true;
}

bool tagEngineConfig::IsValid() const {
    const tagEngineEndpoint* all[] = {&csServer, &tcpRelay, &groupFile, &http, &webLogin};
    for (const tagEngineEndpoint* e : all)
        if (e->IsSet() && e->wPort == 0) return false;
    if (webLogin.IsSet() && !IsWebLoginHost(webLogin.Text().c_str())) return false;
    return csServer.strHost.size() <= kMaxCsHost;
}

// The front object's hand-over of the settings (declared in frontobj.h).
bool CZRIMEngine::Configure(const tagEngineConfig& cfg) {
    if (!cfg.IsValid()) return false;
    if (cfg.csServer.IsSet()) {
        const char* host = cfg.csServer.strHost.c_str();
        const uint16_t port = cfg.csServer.wPort;
        tag_server_entry table[2] = {MakeServerEntry(host, port, 6), MakeServerEntry("", 0, 0)};
        SetBuiltinServerList(table);
        SetFallbackServer(host, port, port);
    }
    if (cfg.tcpRelay.IsSet()) {
        // Starting from the current configuration keeps the fields that are not set here.
        tagTcpRelayConfig relay = GetTcpRelayConfig();
        relay.strHost1 = relay.strHost2 = cfg.tcpRelay.strHost;
        relay.wPort = cfg.tcpRelay.wPort;
        SetTcpRelayConfig(relay);
    }
    if (cfg.groupFile.IsSet()) SetGroupFileServers({GroupFileServer{cfg.groupFile.strHost, cfg.groupFile.wPort}});
    if (cfg.http.IsSet()) {
        const std::string text = cfg.http.Text();
        // Uploads get host and port for both servers, while the head-picture centre takes only the
        // port from this setting.
        GetCustomHeadUploadMgr()->SetUploadServers(text, text);
        GetHeadPicPullCenter()->SetServerPort(cfg.http.wPort);
    }
    if (cfg.webLogin.IsSet()) SetWebLoginHost(cfg.webLogin.Text().c_str());
    return true;
}
