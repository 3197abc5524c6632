#include "engine/peer/mlcbridge.h"

#include "engine/base/log.h"
#include "engine/peer/handshake.h"

namespace {
constexpr const char* kModule = "MiniLongCnn:CSBridge";
}  // namespace

bool CMiniCSBridge::SendHandShake(uint16_t wCmd, uint32_t dwSID, const uint8_t* pData, uint32_t dwLen) {
    tag_st_buf body;
    if (!SetStBuf(body, pData, dwLen)) return false;
    // The session's id comes back with the outcome.
    return m_pServer.load()->PostCSCmd(wCmd, dwSID, body, this);
}

void CMiniCSBridge::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (wSubCmd != SYSMSG_MINI_HANDSHAKE || !pMsg) return;
    // The sender goes along: the session takes a handshake only from its peer.
    m_mlc.OnRecvCSCmd(SYSMSG_MINI_HANDSHAKE, m_wSysMsgCounter++, pMsg->bufPayload.pData, pMsg->bufPayload.dwLen,
                      pMsg->dwFromUin);
}

void CMiniCSBridge::OnRawCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request,
                                   const tag_st_buf* pReply, uint8_t cResult) {
    if (wCmd != CMD_CS_MINI_HANDSHAKE) {
        IMLog(1, kModule, "result of command %u ignored", unsigned(wCmd));
        return;
    }
    // A reply or, failing one, the handshake that got none.
    m_mlc.OnSendCSCmdResult(dwCallerValue, wCmd, request, pReply, cResult);
}
