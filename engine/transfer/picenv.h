#pragma once
// What the picture centres (offline pictures, group pictures) need of the
// rest of the engine, behind one face so that tests can put their own in its
// place; and the sink that carries a transfer thread's progress and result
// to the core thread.
#include <cstdint>
#include <memory>

#include "engine/base/inforecords.h"
#include "engine/core/msgqueue.h"

class IIMNotify;
class IZRCSSender;
class CUpdateSignatureSink;

class IPicTransferEnv {
public:
    virtual ~IPicTransferEnv() = default;
    virtual IZRCSSender* Sender() = 0;
    virtual IIMNotify* Notify() = 0;
    // The message centre's send of a message whose pictures are uploaded.
    virtual bool SendMsgPacket(ZRMSG::tagMsgPacket* pPacket) = 0;
    // A cached login ticket of the type (4 or 17) while fresh.
    virtual bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) = 0;
    // The 16-byte key of the type-4 ticket while fresh.
    virtual bool GetTicket4Key(tag_st_buf& out) = 0;
    // Fresh tickets; the sink is told once (core thread).
    virtual bool UpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual void CancelUpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual uint64_t SelfUin() = 0;
};

// The engine's own components.
IPicTransferEnv* GetEnginePicTransferEnv();

// Messages a transfer thread posts to its owner on the core thread.
enum : uint32_t {
    PIC_MSG_RESULT = 200,    // data: the owner's serial of the transfer, value: the result
    PIC_MSG_PROGRESS = 201,  // data: a CPicProgress payload
};

struct CPicProgress : CMsgPayload {
    uint64_t u64Serial = 0;
    uint32_t dwTotal = 0, dwDone = 0, dwStart = 0, dwSpeed = 0;
};

// Posts for one transfer (named by its serial) to its owner's safe face;
// callable from the transfer thread. A result is not lost to a full queue.
class CPicThreadPoster {
public:
    CPicThreadPoster(CMsgProc* pSafeProc, uint64_t u64Serial);
    ~CPicThreadPoster();
    CPicThreadPoster(const CPicThreadPoster&) = delete;
    CPicThreadPoster& operator=(const CPicThreadPoster&) = delete;

    void PostResult(uint32_t dwResult);
    void PostProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed);

private:
    CMsgProc* m_pProc;
    uint64_t m_u64Serial;
};

// A fresh serial for a transfer (never reused, unlike an address).
uint64_t NextPicTransferSerial();

// The part of a path after its last separator.
tag_st_str PicFileLeaf(const tag_st_str& path);
// Creates the folders of a file's path that are missing.
void MakePicFolders(const tag_st_str& path);
