#pragma once
// The engine facade the windows use: sign-in, contacts, messages and calls,
// with one callback (IYloEngineCallBack::OnYloMessage) for everything the
// windows must know. The main window turns each callback into a
// tagYloMessage posted to "CamvaleMessageWnd".
#include <cstdint>
#include <vector>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"
#include "platform/media/velmo.h"

// {FDB2574B-5B6F-4E40-B823-57B55E1E7D7C}
inline constexpr zr::CLSID CLSID_CZRYloEngine{0xFDB2574B, 0x5B6F, 0x4E40, {0xB8, 0x23, 0x57, 0xB5, 0x5E, 0x1E, 0x7D, 0x7C}};
// {0B7E1D52-6C1A-4F0B-9E31-2A5C4D7E9F10}
inline constexpr zr::IID IID_IYloEngine{0x0B7E1D52, 0x6C1A, 0x4F0B, {0x9E, 0x31, 0x2A, 0x5C, 0x4D, 0x7E, 0x9F, 0x10}};
// {7A40C3E2-91D5-4B6E-8F27-5D3C1B0A9E84}
inline constexpr zr::IID IID_IYloEngineCallBack{0x7A40C3E2, 0x91D5, 0x4B6E, {0x8F, 0x27, 0x5D, 0x3C, 0x1B, 0x0A, 0x9E, 0x84}};

// Ids of OnYloMessage.
enum : uint32_t {
    YLOMSG_KICKOUT = 2,
    YLOMSG_NETBROKEN = 3,
    YLOMSG_LOGINRESULT = 4,
    YLOMSG_CALL_CONNECTED = 21,
    YLOMSG_CALL_INCOMING = 22,
    YLOMSG_CALL_REQUEST_TIMEOUT = 23,
    YLOMSG_CALL_PEER_CANCEL = 24,
    YLOMSG_CALL_CLOSED = 25,
    YLOMSG_CALL_CANCEL_TIMEOUT = 26,
    YLOMSG_CALL_CANCEL_CONFIRMED = 27,
    YLOMSG_CALL_INFO_TIMEOUT = 28,
    YLOMSG_MEDIA_LOCAL = 29,
    YLOMSG_MEDIA_REMOTE = 30,
    YLOMSG_FRAME_FORMAT_LOCAL = 31,
    YLOMSG_FRAME_LOCAL = 32,
    YLOMSG_FRAME_FORMAT_REMOTE = 33,
    YLOMSG_FRAME_REMOTE = 34,
    YLOMSG_TEXTMSG = 40,
    YLOMSG_BYTEMSG = 41,
    YLOMSG_BUDDYLIST = 42,
    YLOMSG_BUDDYTEAM = 43,
    YLOMSG_LOADCOMPLETE = 44,
    YLOMSG_BUDDYLIST_FAIL = 45,
    YLOMSG_USERINFO = 46,
    YLOMSG_PEER_NOTICE = 47,
    YLOMSG_CALL_BUSY_REFUSED = 48,
};

// Login results of id 4 beyond the engine's own codes.
enum : uint32_t { YLO_LOGIN_CANCELLED = 100, YLO_LOGIN_CLOSED = 101 };

// One posted notification (heap record, freed by its dispatcher).
struct tagYloMessage {
    uint64_t u64Own = 0;
    uint32_t dwId = 0;
    uint64_t u64Value = 0;  // peer account, or the login result for id 4
    uint32_t dwParam = 0;
    uint32_t dwExtra = 0;
};
static_assert(sizeof(tagYloMessage) == 32, "the posted record is 32 bytes");

// One contact.
struct tagYloUserInfo {
    uint64_t u64Uin = 0;
    uint8_t cUT = 0;
    uint8_t cCF = 0;
    CZRStringW strNick;
    uint16_t wFace = 0;
    uint8_t cAge = 0;
    uint8_t cGender = 255;
    uint32_t dwFlag = 0;
    uint32_t dwFlagEx = 0;
    CZRStringW strLongNick;  // GetBuddyList only
    uint32_t dwLongNickSeq = 0;
    CZRStringW strRemark;
    uint32_t dwClientKind = 0;
    uint32_t dwIP = 0;
    uint32_t dwStatus = 20;  // 10 online, 20 offline
    uint16_t wOnline16 = 0;
    uint32_t dwOnline32 = 0;
    CZRStringW strOnlineText;
    CZRStringW strHeadPath;
    CZRStringW strHeadUrl1;
    CZRStringW strHeadUrl2;
    CZRStringW strHeadHash;
    uint32_t dwHeadTime = 0;
    uint32_t dwHeadTimeNew = 0;
    uint8_t cHeadType = 0;
    uint32_t dwCountry = 0;
    uint32_t dwProvince = 0;
    uint32_t dwCity = 0;
    CZRStringW strPersonal;
    uint16_t wBirthYear = 0;
    uint8_t cBirthMonth = 0;
    uint8_t cBirthDay = 0;
    uint8_t cSX = 0;
    uint8_t cBT = 0;
    uint8_t cXZ = 0;
    uint8_t cSYLL = 2;
    uint8_t cIALL = 2;
};

struct tagYloTeamInfo {
    uint32_t dwTeamId = 0;
    CZRStringW strName;
};

using YloUserInfoList = std::vector<tagYloUserInfo>;
using YloTeamInfoList = std::vector<tagYloTeamInfo>;

// The windows' sink. Called on the UI thread for every id but the video
// frames (31 to 34), which come on the media engine's thread while their
// records are valid.
struct IYloEngineCallBack : zr::IUnknown {
    virtual HRESULT OnYloMessage(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam,
                                 uint32_t dwExtra) = 0;
};

struct IYloEngine : zr::IUnknown {
    virtual int32_t Initialize(const CZRStringW* pDataFolder, IYloEngineCallBack* pSink) = 0;
    virtual int32_t Uninitialize() = 0;
    virtual int32_t Login(const CZRStringW* pAccount, const CZRStringW* pPwdHash, uint32_t dwMode, uint16_t wStatus,
                          uint8_t cFlag) = 0;
    virtual int32_t CancelLogin(uint32_t dwReason) = 0;
    virtual int32_t Relogin() = 0;
    virtual int32_t Logout() = 0;
    virtual int32_t QueryLoginInfo(uint32_t dwId) = 0;
    virtual uint64_t GetSelfUin() = 0;
    virtual const CZRStringW* GetLoginResultText() = 0;
    virtual int32_t LoginWithDefaults(const CZRStringW* pAccount, const CZRStringW* pPwdHash) = 0;
    virtual int32_t SendTextMsg(uint64_t u64Peer, const CZRStringW* pText) = 0;
    virtual int32_t SendByteMsg(uint64_t u64Peer, uint8_t cByte) = 0;
    virtual int32_t GetBuddyList(YloUserInfoList* pList) = 0;
    virtual int32_t GetUserInfo(uint64_t u64Uin, tagYloUserInfo* pInfo) = 0;
    virtual int32_t FreeBuddyList(YloUserInfoList* pList) = 0;
    virtual int32_t GetTeamList(YloTeamInfoList* pList) = 0;
    virtual int32_t FreeTeamList(YloTeamInfoList* pList) = 0;
    virtual int32_t SetUserHeadInfo(uint64_t u64Uin, const CZRStringW* pPath, uint32_t dwFlag) = 0;
    virtual int32_t SetUserRemark(uint64_t u64Uin, const CZRStringW* pRemark) = 0;
    virtual int32_t DataReport(uint32_t dwKey, uint32_t dwValue) = 0;
    // ---- video calls and the media engine ----
    // E_INVALIDARG without a window; 1 without a media engine.
    virtual HRESULT SetVideoWindow(int32_t nChannel, uint64_t window) = 0;
    // Camera, microphone and speaker of the next capture and call.
    virtual int32_t SetCallOptions(int32_t nCamera, int32_t nMic, int32_t nSpeaker) = 0;
    // The media engine's device queries; 1 (S_FALSE) without a media engine,
    // E_INVALIDARG for a null out argument.
    virtual int32_t GetCameraCount() = 0;
    virtual HRESULT GetCameraName(int32_t nIndex, velmo::VelmoName* pName) = 0;
    virtual HRESULT GetDeviceCount(int32_t nKind, int32_t* pCount) = 0;
    virtual HRESULT GetDeviceName(int32_t nKind, int32_t nIndex, velmo::VelmoName* pName) = 0;
    virtual HRESULT GetMicLevel(int32_t nKind, int32_t* pLevel) = 0;
    virtual HRESULT GetVolume(int32_t nDevice, int32_t* pVolume) = 0;
    virtual HRESULT SetVolume(int32_t nDevice, int32_t nVolume) = 0;
    virtual HRESULT QueryCallStats(velmo::VelmoCallStats* pStats) = 0;
    virtual HRESULT QueryMediaInfo(velmo::VelmoMediaInfo* pInfo) = 0;
    // 0x800705AA when the camera cannot be opened; 1 without a media engine.
    virtual HRESULT OpenLocalCamera() = 0;
    virtual HRESULT CloseLocalCamera() = 0;
    // 1 when the call's long connection is being made.
    virtual int32_t RequestVideoCall(uint64_t u64Peer) = 0;
    // 1 when the ringing call of that peer was answered.
    virtual int32_t AcceptVideoCall(uint64_t u64Peer) = 0;
    // Peer 0 ends every call; always 1. The outcome comes as a notification.
    virtual int32_t CancelVideoCall(uint64_t u64Peer) = 0;
    // 0 when a new media engine runs, 1 when it could not be made.
    virtual int32_t RecreateMediaEngine() = 0;
    virtual int32_t SumReport(uint32_t dwType) = 0;
    virtual IYloEngine* SetLoginTime(uint32_t dwTime) = 0;
};

// The process's facade, made and released by the main window; null outside
// its life. Any thread of the shell may read it.
extern IYloEngine* g_pYloEngine;
