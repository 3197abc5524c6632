#pragma once
// Group pictures: the pictures of group messages, stored on the group-file
// servers.
//
// CGroupPicSender uploads the picture of one element and CGroupPicReceiver
// downloads one; each is a CZRTCPThread speaking the group-file frames
// (groupfile.h) and posting its progress and its one result to its centre
// on the core thread. The receiver checks the file it got against the MD5
// the server announced before the file takes its final name.
//
// CGroupPicSendCenter and CGroupPicRecvCenter queue the elements, run at
// most two transfers at a time once the type-4 ticket and its key are
// fresh, and report start, progress and completion once per picture (a
// cancel included). The send centre sends a group message once, when its
// last picture is done, and only when every picture reached the server;
// otherwise the send is reported failed. The receive centre hands a
// connection that served a download on to the next download from the same
// server.
//
// The type-4 key goes into a sent element only once its upload succeeded:
// the receivers encipher their request with it, so the message must carry
// it. It is never logged.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/contacts/selfinfo.h"
#include "engine/net/tcpthread.h"
#include "engine/transfer/groupfile.h"
#include "engine/transfer/picenv.h"

// Results of both transfers.
enum : uint32_t {
    GROUPPIC_OK = 0,
    GROUPPIC_MISSING = 10,
    GROUPPIC_REFUSED = 100,
    GROUPPIC_NO_SERVER = 200,
    GROUPPIC_POST_CODE3 = 300,
    GROUPPIC_CLOSED = 400,
    GROUPPIC_FILE = 500,
    GROUPPIC_SEND_FAIL = 600,
    GROUPPIC_DECODE = 700,
};

struct GroupFileServer {
    std::string host;
    uint16_t wPort = 443;
};

// The five group-file hosts (configuration); any thread. Fewer than five
// entries repeat the last one.
void SetGroupFileServers(const std::vector<GroupFileServer>& servers);
std::vector<GroupFileServer> GetGroupFileServers();

// The two hosts a transfer tries first, drawn as the servers are spread.
std::vector<GroupFileServer> PickGroupFileServers();

class CGroupPicTransfer : public CZRTCPThread {
public:
    static constexpr uint32_t kNoDataMs = 8000;
    static constexpr uint32_t kConnectMs = 6000;
    static constexpr uint32_t kBufSize = 10240;

    ~CGroupPicTransfer() override;
    void GetElement(tag_msg_elem*& pElem, ZRMSG::tagMsgPacket*& pPacket) const;
    uint64_t Serial() const { return m_u64Serial; }
    uint32_t Result() const { return m_dwResult.load(); }

protected:
    CGroupPicTransfer(const char* module, const char* threadName, uint64_t u64Serial);

    // Takes the start's arguments; false (the socket closed, nothing
    // reported) without a poster.
    bool Begin(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket, std::unique_ptr<CPicThreadPoster> poster,
               uint32_t dwCookie, int nSocket);
    // Takes whole frames from the socket; false when the transfer ended.
    bool ReadFrames(uint32_t dwPending);
    virtual void OnFrame(const GroupFileFrame& f) = 0;
    bool SendFrame(uint16_t wCmd, const std::string& body);
    // The payload of a data frame; a broken one ends the transfer (false).
    bool DataOf(const GroupFileFrame& f, uint32_t& dwFileId, const uint8_t*& payload, uint32_t& n);
    // Sends what waits; true when nothing is left.
    bool Flush();
    bool ConnectNext();
    void Progress(uint32_t dwDone, bool bForce);
    // The one end of the transfer.
    void End(uint32_t dwResult);
    virtual void OnEnd(uint32_t dwResult) = 0;

    const char* m_module;
    const uint64_t m_u64Serial;
    tag_msg_elem_grouppic* m_pElem = nullptr;
    ZRMSG::tagMsgPacket* m_pPacket = nullptr;  // one reference
    std::unique_ptr<CPicThreadPoster> m_pPoster;
    uint32_t m_dwCookie = 0;
    CGroupFileCodec m_codec;
    std::vector<GroupFileServer> m_servers;
    std::string m_in, m_out;
    uint32_t m_dwFileSize = 0;
    uint32_t m_dwStartTick = 0, m_dwLastReport = 0;
    bool m_bReported = false;
    std::atomic<bool> m_bActive{false};
    std::atomic<uint32_t> m_dwResult{0};
    FILE* m_fp = nullptr;
};

class CGroupPicSender final : public CGroupPicTransfer {
public:
    explicit CGroupPicSender(uint64_t u64Serial) : CGroupPicTransfer("GroupPicSender", "cv-xfer-gpsend", u64Serial) {}
    ~CGroupPicSender() override;
    // Core thread. Ends (result posted) at once when something is missing.
    void Start(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket, const tag_st_buf& key,
               const tag_st_buf& ticket, std::unique_ptr<CPicThreadPoster> poster, uint32_t dwCookie, int nSocket);

private:
    void OnThreadConnect(bool bSuccess) override;
    void OnThreadSend() override;
    void OnThreadRecv(uint32_t dwPending) override;
    void OnThreadTCPClose() override;
    bool OnThreadTCPNoRecvDataTimeOut() override;
    void OnFrame(const GroupFileFrame& f) override;
    void OnEnd(uint32_t dwResult) override;
    void SendPiece();

    tag_st_buf m_key;
    uint8_t m_md5[16] = {};
    std::string m_name;
    int m_state = 0;  // 1 posted, 2 waiting for the hash echo, 3 data
    uint32_t m_dwFileId = 0, m_dwServerIP = 0;
    uint16_t m_wServerPort = 0;
    uint32_t m_dwSent = 0;
    std::string m_buf;  // the piece of the file being sent
    size_t m_bufAt = 0;
};

class CGroupPicReceiver final : public CGroupPicTransfer {
public:
    explicit CGroupPicReceiver(uint64_t u64Serial) : CGroupPicTransfer("GroupPicRecv", "cv-xfer-gprecv", u64Serial) {}
    ~CGroupPicReceiver() override;
    void Start(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket, const tag_st_buf& key,
               const tag_st_buf& ticket, std::unique_ptr<CPicThreadPoster> poster, uint32_t dwCookie, int nSocket);
    // The own account, whose uin the frames carry; before Start.
    void SetSelfUin(uint32_t dwUin) { m_dwSelfUin = dwUin; }
    // The connection that served a successful download, once (-1 afterwards).
    int GetSocket(uint32_t& dwServerIP, uint16_t& wServerPort);

private:
    void OnThreadConnect(bool bSuccess) override;
    void OnThreadSend() override;
    void OnThreadRecv(uint32_t dwPending) override;
    void OnThreadTCPClose() override;
    bool OnThreadTCPNoRecvDataTimeOut() override;
    void OnFrame(const GroupFileFrame& f) override;
    void OnEnd(uint32_t dwResult) override;
    bool WriteHeld();

    std::string m_path, m_tmp;
    std::string m_resultPath;  // where the finished picture is
    bool m_bExisted = false;   // a file was at m_path: the picture took a free name
    int m_state = 0;  // 1 asked, 2 waiting for the hash, 3 data
    bool m_bRedirected = false;
    GroupFileHash m_hash;
    uint32_t m_dwGot = 0;
    std::string m_held;
    uint32_t m_dwConnIP = 0;
    uint16_t m_wConnPort = 0;
    int m_nKept = -1;
    uint32_t m_dwSelfUin = 0;
};

class CGroupPicSendCenter {
public:
    static constexpr size_t kMaxRunning = 2;
    CGroupPicSendCenter();
    explicit CGroupPicSendCenter(IPicTransferEnv* pEnv);
    ~CGroupPicSendCenter();
    CGroupPicSendCenter(const CGroupPicSendCenter&) = delete;
    CGroupPicSendCenter& operator=(const CGroupPicSendCenter&) = delete;

    bool SendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
    size_t QueuedCount() const;
    size_t RunningCount() const;

    class CCore;

private:
    CCore* m_pCore;
};

class CGroupPicRecvCenter {
public:
    static constexpr size_t kMaxRunning = 2;
    CGroupPicRecvCenter();
    explicit CGroupPicRecvCenter(IPicTransferEnv* pEnv);
    ~CGroupPicRecvCenter();
    CGroupPicRecvCenter(const CGroupPicRecvCenter&) = delete;
    CGroupPicRecvCenter& operator=(const CGroupPicRecvCenter&) = delete;

    bool RecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
    size_t QueuedCount() const;
    size_t RunningCount() const;
    bool HoldsConnection() const;

    class CCore;

private:
    CCore* m_pCore;
};
