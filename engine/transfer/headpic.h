#pragma once
// CHeadPicPullCenter: downloads users' head pictures into the head folder,
// at most two at a time, the others waiting by priority (1 before 0, the
// smallest uin first). Each download goes to "<uin>.bmp.tmp" and replaces
// the stored picture only once its MD5 matches the hash the server gave;
// a failed first address is tried once more through the second one. The
// shell hears OnHeadInfoChange for every picture that is current.
//
// Core thread only (requests and HTTP completions). Log module "HeadPic".
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "engine/base/records.h"
#include "engine/contacts/contactsiface.h"
#include "engine/transfer/httpdownload.h"

class IMediaTransferEnv;

// The context of one download.
struct headinfo : tag_st_obj {
    static headinfo* CreateInstance() { return new headinfo(); }
    uint32_t dwTryCount = 0;
    uint32_t dwUin = 0;
    tag_st_stru16 strHash;  // expected, 32 upper-case hex digits
};

class CHeadPicPullCenter : public IHeadPicPuller, public IZRHttpDownloadSink {
public:
    static constexpr size_t kMaxDownloads = 2;
    // A head picture is a small image: a download past this many bytes, or
    // still under way after this long, fails (and its file goes).
    static constexpr uint32_t kMaxPictureBytes = 512 * 1024;
    static constexpr uint32_t kPullDeadlineMs = 60000;

    explicit CHeadPicPullCenter(IMediaTransferEnv* pEnv = nullptr);
    ~CHeadPicPullCenter() override;
    CHeadPicPullCenter(const CHeadPicPullCenter&) = delete;
    CHeadPicPullCenter& operator=(const CHeadPicPullCenter&) = delete;

    // Priority 1 waits before 0. A uin being downloaded is not asked again.
    void PullHeadPic(uint64_t uUin, uint8_t cPriority) override;
    void OnDownloadComplete(IZRHttpDownload* pDownload, uint32_t dwErrorCode) override;

    // The file's MD5 as 32 upper-case hex digits equals the text (case counts).
    static bool CheckFileHash(const tag_st_stru16& path, const tag_st_stru16& expected);

    // The port of head-picture addresses that name none (0: the URL's own, 80).
    void SetServerPort(uint16_t wPort) { m_wServerPort = wPort; }

    bool IsDownloading(uint64_t uUin) const { return m_downloading.count(uint32_t(uUin)) != 0; }
    bool IsWaiting(uint64_t uUin, uint8_t cPriority) const {
        return (cPriority ? m_waitHigh : m_waitLow).count(uint32_t(uUin)) != 0;
    }
    size_t WaitingCount() const { return m_waitHigh.size() + m_waitLow.size(); }
    size_t DownloaderCount() const { return m_slots.size(); }

private:
    struct Slot {
        std::unique_ptr<IZRHttpDownload> http;
        headinfo* pContext = nullptr;  // one reference while a pull is under way
    };

    Slot* FreeSlot();
    Slot* SlotOf(IZRHttpDownload* pDownload);
    // A fresh pull of the uin, or the second try of the slot's context.
    bool StartPull(Slot& slot, uint32_t dwUin, bool bRetry);
    void PullNext(Slot& slot);
    void DropContext(Slot& slot);
    void NotifyCurrent(uint32_t dwUin);
    tag_st_stru16 WithPort(const tag_st_stru16& url) const;

    IMediaTransferEnv* m_pEnv;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::set<uint32_t> m_downloading;
    std::set<uint32_t> m_waitHigh;
    std::set<uint32_t> m_waitLow;
    uint16_t m_wServerPort = 0;
};

// Made on first use, never deleted.
CHeadPicPullCenter* GetHeadPicPullCenter();
