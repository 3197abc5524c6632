#pragma once
// The engine's own HTTP/1.1 client. One object carries one request at a time
// (a GET into a file or into memory, a POST of memory or of a file, or a
// multipart form) on a worker thread of its own; requests are started and
// notifications are delivered on the engine's core thread. After a
// successful request the connection is kept, so that the next request to the
// same host and port, started from inside the completion callback, reuses it.
//
// Only plain http URLs are fetched: an https URL is refused (never sent in
// the clear). A redirect to another host drops the credential headers
// (cookies, tickets, signatures, keys); a redirect chain is bounded.
//
// Every request is bounded in size and in total time (SetRequestLimits, or
// the defaults http::kDefaultMaxBytes and http::kDefaultDeadlineMs): chunked
// and length-less bodies are counted as they come, a Content-Length past the
// bound fails before the body is read, and the deadline runs over every
// connect, retry and redirect of the request. A connection that breaks
// (rather than closing in order) never completes a body as a success.
//
// A download into a file that does not succeed leaves no file behind, unless
// it resumes: then the bytes its file holds stay for the next resume.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/transfer/httpresponse.h"

using ZRSystemTime = http::HttpDate;

class IZRHttpDownload;

// Notify mask bits of the optional callbacks; redirects and completions are
// always delivered.
enum : uint8_t {
    HTTP_NOTIFY_CONNECTING = 0x01,
    HTTP_NOTIFY_CONNECTED = 0x02,
    HTTP_NOTIFY_START = 0x04,
    HTTP_NOTIFY_PROGRESS = 0x10,
};

class IZRHttpDownloadSink {
public:
    virtual ~IZRHttpDownloadSink() = default;
    virtual void OnConnecting(IZRHttpDownload* pDownload, const tag_st_stru16& host) {}
    virtual void OnConnected(IZRHttpDownload* pDownload) {}
    virtual void OnDownloadStart(IZRHttpDownload* pDownload, uint32_t dwHave, uint32_t dwTotal) {}
    virtual void OnProgress(IZRHttpDownload* pDownload, uint32_t dwDone, uint32_t dwTotal) {}
    virtual void OnRedirected(IZRHttpDownload* pDownload, const tag_st_stru16& url) {}
    // Error codes: http::kErrOk ... http::kErrUnavailable.
    virtual void OnDownloadComplete(IZRHttpDownload* pDownload, uint32_t dwErrorCode) = 0;
};

class IZRHttpDownload {
public:
    virtual void SetSink(IZRHttpDownloadSink* pSink) = 0;
    // GET into a file (appended to when resuming), or into memory.
    virtual bool Download(const tag_st_stru16& url, const tag_st_stru16& path, const ZRSystemTime* pModifiedSince,
                          bool bResume) = 0;
    virtual bool Download(const tag_st_stru16& url, const ZRSystemTime* pModifiedSince) = 0;
    // POST of a memory buffer, or of a file's contents.
    virtual bool Upload(const tag_st_stru16& url, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool Upload(const tag_st_stru16& url, const tag_st_stru16& path) = 0;
    // Multipart POST with a memory buffer (file name may be null) or a file as the file part.
    virtual bool UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const uint8_t* pData,
                                uint32_t dwLen, const tag_st_stru16* pFileName) = 0;
    virtual bool UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const tag_st_stru16& path) = 0;
    virtual bool SetHeaderHex(const tag_st_stru16& name, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool SetHeaderNumber(const tag_st_stru16& name, uint32_t dwValue) = 0;
    virtual bool SetHeader(const tag_st_stru16& name, const tag_st_stru16& value) = 0;
    virtual bool AddHeaderLine(const tag_st_stru16& line) = 0;
    virtual bool GetResponseHeaderNumber(const tag_st_stru16& name, uint32_t* pdwValue) = 0;
    virtual bool GetResponseHeader(const tag_st_stru16& name, tag_st_stru16& value, bool bTrim) = 0;
    virtual bool GetLastModifyTime(ZRSystemTime* pTime) = 0;
    virtual void ClearFormData() = 0;
    virtual bool AddFormData(const tag_st_stru16& name, const tag_st_stru16& value) = 0;
    virtual bool GetDownloadFilePath(tag_st_stru16& path) = 0;
    virtual bool GetResponseData(const uint8_t** ppData, uint32_t* pdwLen) = 0;
    // A counted caller object (a reference is taken) and a caller value.
    virtual bool SetContext(tag_st_obj* pContext) = 0;
    virtual bool SetUserData(uint32_t dwData) = 0;
    // The context with a reference added for the caller.
    virtual bool GetContext(tag_st_obj** ppContext) = 0;
    virtual bool GetUserData(uint32_t* pdwData) = 0;
    virtual void ClearRunning() = 0;
    virtual bool GetResponseHead(tag_st_str& head) = 0;
    virtual void ClearHeaders() = 0;
    virtual bool MoveDownloadFile(const char* pszTarget, bool bDeleteSource) = 0;
    virtual void SetResume(bool bResume) = 0;
    virtual void SetNotifyMask(uint8_t cMask) = 0;
    virtual uint32_t GetStatusCode() = 0;
    virtual bool GetResponseFileName(tag_st_stru16& name) = 0;
    // True: form text in UTF-8 (the default); false: code page 936.
    virtual void SetFormUtf8(bool bUtf8) = 0;
    virtual bool IsRunning() = 0;
    virtual void UseGbkFormText() = 0;
    virtual void EnableCookie(bool bEnable) = 0;
    virtual void SetSyncNotify(bool bSync) = 0;
    // nMethod 0 GET, 1 POST; the response is kept in memory.
    virtual bool HttpRequestToBuffer(const tag_st_stru16& url, int nMethod, const uint8_t* pData, uint32_t dwLen) = 0;
    // POST of a file with the response kept in memory.
    virtual bool UploadFileToBuffer(const tag_st_stru16& url, const tag_st_stru16& path) = 0;
    virtual ~IZRHttpDownload() = default;
    // The bounds of the next request started on this object, which it alone
    // carries (the one after gets the defaults unless they are set again):
    // at most dwMaxBytes of response body, a resumed file's bytes included,
    // and dwDeadlineMs from its start. Past the bound the request completes
    // with http::kErrFail, past the deadline with http::kErrConnect; either
    // way its partial file is removed (a memory response is emptied) and no
    // retry follows.
    virtual void SetRequestLimits(uint32_t dwMaxBytes, uint32_t dwDeadlineMs) = 0;
};

// A new client with its worker thread running; delete it to end it (the
// worker is stopped, waiting up to 5,000 ms).
IZRHttpDownload* CreateHttpDownload();
