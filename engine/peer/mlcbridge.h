#pragma once
// CMiniCSBridge: the way of a call's handshakes between the server and the
// mini long connection, inside the engine. A session's handshake bytes
// (long-connection thread) go to the raw-command sender, which sends them on
// the core thread as client/server command 436 with the session id as the
// caller value; the command's outcome (core thread) goes to the proxy's
// OnSendCSCmdResult; a system message of sub-type 193 (core thread, from the
// message centre) goes to the proxy's OnRecvCSCmd with a running 16-bit
// counter and the message's sender. The proxy posts both to the
// long-connection thread, so a handshake crosses from one thread to the
// other and the application's threads take no part.
#include <atomic>
#include <cstdint>

#include "engine/core/sysmsgsink.h"
#include "engine/peer/mlcsession.h"
#include "engine/signin/extcmd.h"

class CMiniCSBridge : public IMiniCSLink, public IServerSysMsgSink, public IRawCmdResultSink {
public:
    // The proxy's side and the server's side.
    CMiniCSBridge(IMiniHandShakeIn& mlc, IRawCmdSender& server) : m_mlc(mlc), m_pServer(&server) {}

    // Long-connection thread.
    bool SendHandShake(uint16_t wCmd, uint32_t dwSID, const uint8_t* pData, uint32_t dwLen) override;
    // Core thread.
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    void OnRawCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request, const tag_st_buf* pReply,
                        uint8_t cResult) override;

    // Tests stand in for the server (before the first handshake).
    void UseServer(IRawCmdSender& server) { m_pServer.store(&server); }

private:
    IMiniHandShakeIn& m_mlc;
    std::atomic<IRawCmdSender*> m_pServer;
    uint16_t m_wSysMsgCounter = 0;  // core thread
};

// The engine's bridge, made with the manager (GetMiniLongCnnMgr): the proxy
// and the engine's raw-command helper on its two sides. The engine object
// registers it with the message centre for sub-type 193.
CMiniCSBridge* GetMiniCSBridge();
