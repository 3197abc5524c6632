#pragma once
// Interfaces through which the contacts layer reaches components above it or
// components that come later: the head-picture pull centre and the media
// transfer centres (engine/transfer, registered by the engine object), and
// the group engine, recent contacts, data reports and temporary sessions.
// Each getter returns a stand-in that does nothing (and answers false or
// "none") until the component is registered. Registration happens while
// the engine starts; the components are then called on the core thread.
#include <cstdint>
#include <vector>

#include "engine/base/inforecords.h"

// ---- head pictures ----

// Asks for one user's head picture; priority 1 waits before 0.
class IHeadPicPuller {
public:
    virtual ~IHeadPicPuller() = default;
    virtual void PullHeadPic(uint64_t uUin, uint8_t cPriority) = 0;
};
void SetHeadPicPuller(IHeadPicPuller* pPuller);
IHeadPicPuller* GetHeadPicPuller();

// ---- media transfer centres (driven by CImageTF) ----

// A centre that receives one kind of element of received messages.
class IMediaRecvCentre {
public:
    virtual ~IMediaRecvCentre() = default;
    virtual bool Recv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool CancelRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual void CancelAll() = 0;
};

// A centre that uploads one kind of element of messages being sent.
class IMediaSendCentre {
public:
    virtual ~IMediaSendCentre() = default;
    virtual bool Send(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool CancelSend(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual void CancelAll() = 0;
};

// The offline-file manager as the dispatcher and the sign-in drive it; a
// null element means every job.
class IOfflineFileCentre {
public:
    virtual ~IOfflineFileCentre() = default;
    // Uploads the file of an element of a message being sent; the job reports
    // the message's send result itself.
    virtual bool SendFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    // Asks the server for the files waiting for the own account.
    virtual bool ListWaiting() = 0;
    virtual bool RecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool CancelSendFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool CancelRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool RefuseRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) = 0;
};

// The centres, in the order they are made. Null members stand for a centre
// that is not there (its elements are refused, its cancels find nothing).
struct tag_media_centres {
    IMediaSendCentre* pOfflinePicSend = nullptr;
    IMediaRecvCentre* pOfflinePicRecv = nullptr;
    IMediaRecvCentre* pOnlinePicRecv = nullptr;
    IMediaSendCentre* pOnlinePicSend = nullptr;
    IMediaRecvCentre* pGroupPicRecv = nullptr;
    IMediaSendCentre* pGroupPicSend = nullptr;
    IMediaSendCentre* pTalkSend = nullptr;
    IMediaRecvCentre* pTalkRecv = nullptr;
    IOfflineFileCentre* pOfflineFile = nullptr;
};

// ---- components that come later ----

// The group engine as the engine events and the remarks use it.
class IGroupEngineHooks {
public:
    virtual ~IGroupEngineHooks() = default;
    virtual bool ResetUinList(const std::vector<uint64_t>& groups, bool bLarge, bool& bChanged) = 0;
    virtual bool UpdateGroupInfo() = 0;
    virtual void StopEngineTimers() = 0;
    virtual bool DeleteGroup(uint64_t uGroup) = 0;
    virtual bool AddGroup(uint64_t uGroup, uint32_t dwNumber, uint8_t cValue, uint64_t uSender) = 0;
    virtual bool UpdateAGroupInfo(uint64_t uGroup, uint32_t dwValue) = 0;
    virtual bool UpdateAGroupBaseInfo(uint64_t uGroup, uint32_t dwValue) = 0;
};
void SetGroupEngineHooks(IGroupEngineHooks* p);
IGroupEngineHooks* GetGroupEngineHooks();

// Recent contacts: kind 1 buddy, 2 group, 3 other; time 0 is now.
class IRecentContactsHooks {
public:
    virtual ~IRecentContactsHooks() = default;
    virtual bool AddRecentComm(uint32_t dwUin, uint32_t dwKind, uint32_t dwTime) = 0;
    virtual bool UpdateAll(uint32_t dwValue) = 0;
};
void SetRecentContactsHooks(IRecentContactsHooks* p);
IRecentContactsHooks* GetRecentContactsHooks();

class IDataReportHooks {
public:
    virtual ~IDataReportHooks() = default;
    virtual void Init() = 0;
    virtual void Stop() = 0;
};
void SetDataReportHooks(IDataReportHooks* p);
IDataReportHooks* GetDataReportHooks();

// Temporary sessions with users who are no buddies.
class ITempSessionHooks {
public:
    virtual ~ITempSessionHooks() = default;
    virtual bool HasSession(uint32_t dwUin) = 0;
    virtual void DeleteSession(uint32_t dwUin) = 0;
};
void SetTempSessionHooks(ITempSessionHooks* p);
ITempSessionHooks* GetTempSessionHooks();

// ---- values of the current sign-in ----

// The server's clock at the last sign-in (seconds), kept for the refreshes
// that run once per sign-in. Core thread.
void SetLoginServerTime(uint32_t dwTime);
uint32_t GetLoginServerTime();
