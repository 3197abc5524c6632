#pragma once
// CCustomHeadUploadMgr: uploads the user's own head picture. It asks the
// server whether an upload is authorised (command 109; an authorisation is
// kept for 3 s and serves the next request), takes the type-17 login ticket
// (fetching fresh tickets first when none is cached; a fetch that never
// answers ends the upload after kSignatureWaitMs), posts the pictures as a
// multipart form to the custom-face upload server and tries once more on
// failure. The shell hears OnUploadCustomHeadResut exactly once per
// accepted request (1 success with an empty text, 0 failure).
//
// Core thread only. Log module "CCustomHeadUploadMgr".
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/records.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/msgqueue.h"
#include "engine/net/cscodec.h"
#include "engine/net/netsendsink.h"
#include "engine/transfer/httpdownload.h"

class IMediaTransferEnv;

constexpr uint16_t CMD_CS_QUERY_UPLOAD_CUSTOMHEAD_ADAUTHORIZED = 109;

// The pictures of a custom-head upload, as the shell hands them over.
struct tag_st_customhead_file : tag_st_obj {
    static tag_st_customhead_file* CreateInstance() { return new tag_st_customhead_file(); }
    uint8_t cPicKind = 0;
    tag_st_stru16 strPicPath[3];  // the first must be given
    tag_st_stru16 strOriginPath;
    uint8_t cFlag = 1;
};

// Command 109: the body is the byte 1; the reply carries the sub-command,
// the result (0 authorised, 1 or 2 refused) and either the allowed byte and
// a signature blob (u16 length) or a message text (the rest).
struct tag_pt_query_upload_customhead_rq : tag_pt_cs_rq {
    static tag_pt_query_upload_customhead_rq* CreateInstance() { return new tag_pt_query_upload_customhead_rq(); }
    uint8_t cSubCmd = 1;
};

struct tag_pt_query_upload_customhead_rs : tag_pt_cs_rs {
    static tag_pt_query_upload_customhead_rs* CreateInstance() { return new tag_pt_query_upload_customhead_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    uint8_t cAllowed = 0;
    tag_st_buf bufSign;
    tag_st_stru16 strMsg;
};

class CQueryUploadAuthorizedCodec
    : public CCmdCodecBase<tag_pt_query_upload_customhead_rq, tag_pt_query_upload_customhead_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_query_upload_customhead_rq* pRq) override;
};

// The upload body: a count byte, then per picture {2, index 1..3, u32
// length, the bytes}. False when a file cannot be read or is too large.
bool PackCustomHeadBody(const tag_st_stru16 paths[3], std::string& out);

struct tag_customhead_upload_info {
    bool bPending = false;
    bool bAuthorised = false;
    bool bAllowed = false;
    tag_st_stru16 strSign;  // upper-case hex
    int64_t authTime = 0;
    bool bDone = false;
    uint32_t dwAttempt = 0;
    uint8_t cPicKind = 0;
    tag_st_stru16 strPath[3];
    tag_st_stru16 strHash[3];
    tag_st_stru16 strOriginPath;
    tag_st_stru16 strOriginHash;
    uint8_t cFlag = 1;
    uint8_t cOriginState = 0;
    bool bOriginUploading = false;
};

class CCustomHeadUploadMgr : public IZRNetSendSinkSafe,
                             public CUpdateSignatureSink,
                             public IZRHttpDownloadSink,
                             public CTimerSinkSafe {
public:
    static constexpr int64_t kAuthorisationKeptSec = 3;
    static constexpr uint32_t kSignatureWaitMs = 30000;
    static constexpr uint32_t kMaxPictureBytes = 4 * 1024 * 1024;
    // The server's answer to an upload is a short text; the whole upload
    // gives up after this long.
    static constexpr uint32_t kMaxAnswerBytes = 64 * 1024;
    static constexpr uint32_t kUploadDeadlineMs = 120000;

    explicit CCustomHeadUploadMgr(IMediaTransferEnv* pEnv = nullptr);
    ~CCustomHeadUploadMgr() override;

    // True only when an upload was started at once; false also when it
    // waits for the authorisation (the upload follows the reply).
    bool UploadCustomHead(tag_st_customhead_file* pFile);

    // The two custom-face upload servers, "host" or "host:port" each.
    void SetUploadServers(const std::string& first, const std::string& second);

    const tag_customhead_upload_info& State() const { return m_info; }
    bool IsPending() const { return m_info.bPending; }

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // CUpdateSignatureSink
    void OnUpdateSignature(bool bSuccess) override;
    // IZRHttpDownloadSink
    void OnDownloadComplete(IZRHttpDownload* pDownload, uint32_t dwErrorCode) override;
    // CTimerSinkSafe: the ticket fetch did not answer in time.
    void OnTimer(uint32_t dwTimerId) override;

private:
    bool SetUploadFiles(const tag_st_customhead_file& file);
    // Clears the request; the authorisation the server gave is kept.
    void Reset();
    bool QueryUploadAuthorized();
    bool StartUpload();
    // 1: started, 0: failed, 2: waiting for fresh tickets, 3: ended and reported.
    int StartUploadInternal(bool bKindZero);
    void Report(bool bSuccess, const char16_t* text);
    std::string UploadUrl(bool bKindZero) const;

    IMediaTransferEnv* m_pEnv;
    tag_customhead_upload_info m_info;
    CQueryUploadAuthorizedCodec m_codec;
    std::unique_ptr<IZRHttpDownload> m_pHttp;
    bool m_bLastKindZero = false;
    bool m_bWaitingTicket = false;
    bool m_bTicketAsked = false;  // this request fetched tickets once already
    bool m_bReported = false;     // the request's outcome went to the shell
    std::string m_server[2];
};

// Made on first use, never deleted.
CCustomHeadUploadMgr* GetCustomHeadUploadMgr();
