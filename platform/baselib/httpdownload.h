#pragma once
// A single HTTP(S) download to a file on a worker thread, reporting to a sink
// on the UI thread (through ZRTimer's asynchronous callbacks). Kept apart
// from the engine's own HTTP client; used for small files such as the
// validate-code picture.
//
// Every download is bounded in size and in total time: bodies of any framing
// (error pages too) are counted against the size limit as they come, an
// announced length past it fails before the body is read, and the time limit
// (on the program's clock) runs from the start over redirects and slow bodies
// alike. A download past either fails and leaves no file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"

class CZRHttpDownload;

// Results of a download.
enum ZRHttpError : uint32_t {
    kZRHttpOK = 0,
    kZRHttpRefused = 1,     // not an http or https address
    kZRHttpConnect = 2,     // no connection, or it broke, or the time limit passed
    kZRHttpStatus = 3,      // the server answered with a status other than 2xx
    kZRHttpTooLarge = 4,    // more than the size limit
    kZRHttpFile = 5,        // the target file could not be written
    kZRHttpNotModified = 6, // 304 to a conditional request
};

// The events a sink gets; SetEventMask chooses among them.
enum : uint32_t {
    kZRHttpEventConnect = 1,   // OnConnecting, OnConnected
    kZRHttpEventProgress = 2,  // OnDownloadStart, OnProgress
    kZRHttpEventRedirect = 4,  // OnRedirected
    kZRHttpEventComplete = 8,  // OnDownloadComplete
    kZRHttpEventError = 16,    // OnError
    kZRHttpEventAll = 31,
};

class CZRHttpDownloadSink {
public:
    virtual ~CZRHttpDownloadSink() = default;
    virtual void OnConnecting(CZRHttpDownload* download, const char16_t* url) {}
    virtual void OnConnected(CZRHttpDownload* download) {}
    // status: the HTTP status; total: the announced length (0 when unknown).
    virtual void OnDownloadStart(CZRHttpDownload* download, uint32_t status, uint32_t total) {}
    virtual void OnProgress(CZRHttpDownload* download, uint32_t done, uint32_t total) {}
    // error: one of ZRHttpError. Comes last for every download not cancelled.
    virtual void OnDownloadComplete(CZRHttpDownload* download, uint32_t error) {}
    virtual void OnRedirected(CZRHttpDownload* download, const char16_t* url) {}
    // code: the HTTP status for kZRHttpStatus, else the ZRHttpError.
    virtual void OnError(CZRHttpDownload* download, uint32_t code) {}
};

class CZRHttpDownload {
public:
    CZRHttpDownload();
    // Cancels a running download.
    ~CZRHttpDownload();
    CZRHttpDownload(const CZRHttpDownload&) = delete;
    CZRHttpDownload& operator=(const CZRHttpDownload&) = delete;

    // The sink (not owned; null detaches it).
    void SetUIInterface(CZRHttpDownloadSink* sink) { sink_ = sink; }
    void SetEventMask(uint32_t mask) { mask_ = mask; }
    // Largest body accepted (default 8 MB).
    void SetMaxBytes(uint64_t bytes) { maxBytes_ = bytes; }
    // Longest a download may take from its start, in ms of the program's
    // clock (default 120 s). Both limits apply to downloads started later.
    void SetTimeLimit(uint32_t ms) { timeLimitMs_ = ms; }

    // Starts downloading url (a running download is cancelled first). With
    // ifModifiedSince the request is conditional. file: the target (null or
    // empty: a private temporary file, removed with the next download or the
    // object). E_INVALIDARG for an address that is refused.
    HRESULT Download(const char16_t* url, const int64_t* ifModifiedSince, const char16_t* file, uint32_t flags);
    // Stops the running download; none of its events arrive afterwards.
    void CancelDownload();
    bool IsRunning() const;

    // After completion: the index-th (from 1) response header of that name
    // (without regard to case); the file; the Last-Modified time (seconds,
    // E_FAIL when the server sent none).
    HRESULT QueryInfo(const char16_t* header, CZRStringW* out, int index = 1) const;
    HRESULT GetDownloadedFilePath(CZRStringW* out) const;
    HRESULT GetLastModifyTime(int64_t* out) const;
    // Waits up to ms (real time) until no worker of any download runs, also
    // those of cancelled downloads; for an orderly exit. True when none runs.
    static bool WaitForWorkers(uint32_t ms);

    // The last download's HTTP status (0 before any).
    uint32_t GetStatus() const { return status_; }

    struct Job;
    struct Shared;
    // Called on the UI thread with the finished job's results.
    void Deliver();

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Job> job_;
    CZRHttpDownloadSink* sink_ = nullptr;
    uint32_t mask_ = kZRHttpEventAll;
    uint64_t maxBytes_ = 8u * 1024 * 1024;
    uint32_t timeLimitMs_ = 120000;
    // Results of the last finished download.
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string file_;
    bool tempFile_ = false;
    int64_t lastModified_ = -1;
    uint32_t status_ = 0;
};
