#pragma once
// What the head-picture pulls, the custom-head upload and the voice clips
// need of the rest of the engine, behind one face so that tests can put
// their own in its place. Core thread unless said otherwise.
#include <cstdint>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"

class IIMNotify;
class IZRCSSender;
class IZRHttpDownload;
class IServerSysMsgSink;
class CUpdateSignatureSink;

class IMediaTransferEnv {
public:
    virtual ~IMediaTransferEnv() = default;
    virtual IZRCSSender* Sender() = 0;
    // Null while the engine has none (the notification is then skipped).
    virtual IIMNotify* Notify() = 0;
    virtual uint64_t SelfUin() = 0;
    // A copy of the user's record (count 1, the caller releases), or null.
    virtual tag_user_info* CopyUserInfo(uint64_t uUin) = 0;
    // A new HTTP client (the caller deletes it).
    virtual IZRHttpDownload* NewHttpClient() = 0;
    // A cached login ticket (type 17 while fresh).
    virtual bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) = 0;
    // Fresh tickets; the sink hears the outcome once (see CSelfInfoEngine).
    virtual bool UpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual void CancelUpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) = 0;
    // An arrived message to the assistant centre and, unless it filters the
    // message out, to the shell.
    virtual void Deliver(ZRMSG::tagMsgPacket* pPacket) = 0;
    // The buddy engine's head-picture pulls of these users.
    virtual void PullHeadPics(const std::vector<uint64_t>& uins) = 0;
    // The engine's global data folder (UTF-8, no trailing separator).
    virtual bool GlobalPath(tag_st_str& out) = 0;
    // The head folder's path of a safe file name (GetHeadPicPath).
    virtual bool HeadPicPath(const tag_st_stru16& name, tag_st_stru16& out) = 0;
};

// The engine's own environment (made on first use).
IMediaTransferEnv* GetEngineMediaTransferEnv();
