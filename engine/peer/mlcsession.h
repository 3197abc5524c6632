#pragma once
// What the manager of the mini long connection knows of a session (one video
// call) and of the application's sinks. The sessions themselves are made by
// a factory that the session layer installs.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/peer/handshake.h"
#include "engine/peer/minicfg.h"

class IZRMiniLongCnn;

// The application's receiver of one session's events (one per session).
class IZRMiniLongCnnSink {
public:
    virtual ~IZRMiniLongCnnSink() = default;
    // Session null when the creation failed.
    virtual void OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) = 0;
    virtual void OnRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData,
                               uint32_t dwLen) = 0;
    virtual void OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) = 0;
    virtual void OnRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) = 0;
};

// The application's receiver of peers' requests.
class IZRMiniLongCnnBeRequestSink {
public:
    virtual ~IZRMiniLongCnnBeRequestSink() = default;
    virtual void OnBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin) = 0;
};

// Where the manager sends a session's handshakes: to the server as a
// client/server command (the engine's CMiniCSBridge). Long-connection
// thread.
class IMiniCSLink {
public:
    virtual ~IMiniCSLink() = default;
    // The bytes go out as command wCmd with the session id as the command's
    // caller value; true when handed over.
    virtual bool SendHandShake(uint16_t wCmd, uint32_t dwSID, const uint8_t* pData, uint32_t dwLen) = 0;
};

// What comes back from the server for the mini long connection (the
// proxy's; the bridge calls these on the core thread).
class IMiniHandShakeIn {
public:
    virtual ~IMiniHandShakeIn() = default;
    // A system message of sub-type 193; ullSenderUin: the account it came from.
    virtual bool OnRecvCSCmd(uint16_t wCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                             uint64_t ullSenderUin) = 0;
    // The outcome of a command 436 sent for a session (its id as the caller value).
    virtual bool OnSendCSCmdResult(uint32_t dwCallerValue, uint16_t wCmd, const tag_st_buf& request,
                                   const tag_st_buf* pReply, uint8_t cResult) = 0;
};

// What the manager tells the application: each call hands one event of a
// session (or a peer's request) to the application's sink it names. The
// proxy is the engine's one implementation; a test may give the manager a
// stand-in.
class IMiniLongCnnEvents {
public:
    virtual ~IMiniLongCnnEvents() = default;
    virtual bool FireCreateMiniLongCnn(IZRMiniLongCnn* pSession, IZRMiniLongCnnSink* pSink, uint32_t dwSID) = 0;
    virtual bool FireBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin,
                                 IZRMiniLongCnnBeRequestSink* pSink) = 0;
    virtual bool FireRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen,
                                 IZRMiniLongCnnSink* pSink) = 0;
    virtual bool FireRecvData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen,
                              IZRMiniLongCnnSink* pSink) = 0;
    virtual bool FireSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg,
                                  IZRMiniLongCnnSink* pSink) = 0;
};

// Session events.
enum : uint32_t {
    EVT_REQUESTED = 1,
    EVT_REQUEST_TIMEOUT = 2,
    EVT_ACCEPTED = 3,
    EVT_ACCEPT_TIMEOUT = 4,
    EVT_BEACCEPTED = 5,
    EVT_CANCELLED = 6,
    EVT_CANCEL_TIMEOUT = 7,
    EVT_BECANCELLED = 8,
    EVT_CONNECTED = 9,
    EVT_CLOSED = 11,
    EVT_INFO_TIMEOUT = 14,
    EVT_QUEUE_FULL = 15,
    EVT_SERVER_NOTICE5 = 16,
    EVT_SERVER_NOTICE6 = 17,
};

// Channel command of media packets.
constexpr uint8_t MINI_CHN_CMD_DATA = 21;

// Parameters a session's Send passes down to its channel.
struct tagMiniChnSendParam {
    uint16_t wPacketType = 0;
    uint8_t cChannelCmd = 0;
    uint16_t wSeq = 0;  // 0 = take the next one
    uint8_t cReliable = 0;
    uint8_t cQueueWhenBusy = 0;
};

// A request to cancel (refuse, hang up, or cancel while calling).
struct tagMiniCancelInfo {
    uint64_t ullPeerUin = 0;
    uint32_t dwReason = 0;  // its low byte travels
    tag_st_stru16 strText;
};

class IZRUnknown {
public:
    virtual ~IZRUnknown() = default;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual long GetRefCount() = 0;
};

class IZRMiniLongCnn {
public:
    virtual ~IZRMiniLongCnn() = default;
    virtual IZRMiniLongCnnConfig* GetConfig() = 0;
    // Stops sending to the application (any thread).
    virtual void ClearCookie() = 0;
    virtual uint32_t GetSessionID() = 0;
    virtual bool RequestHandShake(uint64_t ullPeerUin, uint16_t wSessionType) = 0;
    virtual bool CancelHandShake(const tagMiniCancelInfo& info) = 0;
    virtual bool AcceptHandShake() = 0;
    virtual bool OnRecvHandShake(uint16_t wSubType, tagHandShakeSC* pHandShake) = 0;
    virtual bool Connect() = 0;
    virtual bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual void Notify(uint32_t dwEvent, uint32_t dwArg) = 0;
};

// A session as the manager drives it. Its events reach the application only
// through the manager's Fire calls, by session id.
class CZRMiniLongCnnSessionBase : public IZRMiniLongCnn, public IZRUnknown {
public:
    virtual void SetActive(bool bActive) = 0;
    virtual void SetSID(uint32_t dwSID) = 0;
    virtual bool SetConfigFromHandShake(tagHandShakeSC* pHandShake) = 0;
    virtual bool OnCSResult(uint16_t wCmd, bool bTimeOut, const CByteBuffer& body) = 0;
};

// Makes a new session with one reference, or null. Without a factory of
// their own (tests install stand-ins) the manager makes CZRMiniLongCnn.
using MiniLongCnnFactory = CZRMiniLongCnnSessionBase* (*)();
void SetMiniLongCnnFactory(MiniLongCnnFactory factory);
MiniLongCnnFactory GetMiniLongCnnFactory();
