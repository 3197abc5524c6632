#pragma once
// CInfoCenter: the engine's one owner of local state: the data folder, the
// signed-in account's uin, the database agent and the stores of users,
// groups, temporary sessions, messages and saved sign-ins. Set-up, account
// switches, loads and saves run on the core thread; the list and record
// queries answer on any thread from the stores' memory under their locks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/core/thread_model.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/sessionstores.h"
#include "engine/storage/userstore.h"

class CInfoMsg;  // message history store (engine/storage/msghistory.h)
struct tagMsgQueryValue;

// Kinds of application data: rows of "gappdata".
enum EAppDataType : int {
    kAppDataGlobal = 0,      // global.db, ID 1
    kAppDataAccount = 1,     // info.db of the account, ID 1
    kAppDataLoginList = 2,   // global.db, ID 2: the saved sign-ins
};

class CInfoCenter {
public:
    CInfoCenter();
    CInfoCenter(const CInfoCenter&) = delete;
    CInfoCenter& operator=(const CInfoCenter&) = delete;
    virtual ~CInfoCenter();

    // Keeps the data folder (UTF-8), makes and opens global.db, loads the
    // saved sign-ins and makes the picture folders. The folders and database
    // files it makes are readable by the user only.
    bool Initialize(const char* globalPath);
    // Switches to an account: frees the old one, opens the account's
    // databases with msg.db's key and loads them. False when opening or
    // loading failed; no account is loaded then. Uin 0 only frees.
    bool SetLoginUin(const tag_st_buf& msgKey, uint64_t uin);
    bool Load();
    void Free();
    // False when a store could not be written, or no account is loaded.
    bool Save();

    uint64_t GetLoginUin() const { return m_u64LoginUin.load(); }
    void GetGlobalPath(tag_st_str& out);
    // A picture's path from its name in GUID or plain form; a name that could
    // leave the folder ("/", "\\", ".", "..", control characters) is refused
    // and the output left untouched, as it is for a null or empty name.
    bool GetPicPath(const char* name, uint32_t len, tag_st_str& out);
    bool GetHeadPath(const char* name, uint32_t len, tag_st_str& out);

    bool LoadAppData(tag_st_buf& out, int type);
    bool SaveAppData(const tag_st_buf& data, int type);
    tagTABLE_INFO* GetAppDataTableHandle(int type);

    // ---- users and lists (any thread) ----
    // The stored record with a reference added, read under the user store's
    // lock until the caller's UnlockRelease; null when absent.
    tag_user_info* GetUserInfo(uint64_t uin);
    void GetBuddyList(std::vector<uint64_t>& out) { m_user.GetBuddyList(out); }
    void GetStrangerList(std::vector<uint64_t>& out) { m_user.GetStrangerList(out); }
    void GetBlackList(std::vector<uint64_t>& out) { m_user.GetBlackList(out); }
    // Uins of the recent list of type 1, 2 or 3; false for another type.
    bool GetRecentList(int type, std::vector<uint64_t>& out);
    // The time kept for the uin (0 when absent); false for another type.
    bool GetRecentContactTime(int type, uint64_t uin, uint32_t& time);
    bool GetTeamList(tag_listuserteam** out) { return m_user.GetTeamList(out); }
    bool IsInBuddyList(uint64_t uin) { return m_user.IsBuddy(uin); }
    bool IsInStrangerList(uint64_t uin) { return m_user.IsStranger(uin); }
    bool IsInBlackList(uint64_t uin) { return m_user.IsInBlackList(uin); }

    // ---- groups (any thread) ----
    bool GetGroupList(std::vector<uint64_t>& out);
    tag_group_info* GetGroupInfo(uint64_t groupUin);
    tag_group_mem_info* GetGroupMemInfo(uint64_t groupUin, uint64_t memberUin);

    // ---- saved sign-ins (core thread) ----
    void QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& out);
    bool SaveLoginData(const std::vector<tag_login_save_info*>& list);
    bool GetEnDataByAccount(const tag_st_stru16& account, tag_st_buf& out);
    bool GetUinByAccount(const tag_st_stru16& account, uint64_t& uin);
    // The computer id stored for the account whose uin text is the engine's login uin text.
    bool LoadGuid(uint64_t uin, tag_st_buf& out);

    // Drops the user records nobody refers to: kept are the own record, the
    // buddies, strangers, black-listed users and members of any group.
    void ClearUnReferenceUserInfo();

    // ---- messages (core thread; QueryRecentMsg on any thread) ----
    // Packets handed out carry one reference each.
    // The messages stored on one pass of the core thread share one msg.db
    // transaction, committed as the next pass begins, or later while it is
    // younger than the last commit took (at most kMaxMsgGatherMs), and before
    // the account's databases close or are saved: an added message reads back
    // at once and is on disk once that commit has ended. A failed store fails
    // the whole transaction.
    bool AddMsg(ZRMSG::tagMsgPacket* packet);
    // Commits the messages stored since the last commit and tells the waiters
    // the outcome; true when nothing was waiting or the commit ended well.
    bool CommitMsgs();
    // Whether stored messages wait for their commit.
    bool HasUncommittedMsgs() const { return m_bMsgTxn; }
    // Calls fn(committed) after the commit of the messages stored so far
    // (false: none of them reached the disk). False, and fn not kept, when
    // none waits. owner names the waiter for ForgetMsgCommitWaits.
    bool WhenMsgsCommitted(const void* owner, std::function<void(bool)> fn);
    void ForgetMsgCommitWaits(const void* owner);
    // Whether an added message can be stored now: msg.db is off, or the
    // signed-in account's msg.db is open.
    bool CanStoreMsgs() const;
    // Whether the same message (sender, receiver, kind, texts and elements,
    // under its id or one it was moved to) is in the history already.
    bool IsMsgStored(ZRMSG::tagMsgPacket* packet);
    // Calls fn each time an account's databases have opened and loaded (core
    // thread), until ForgetAccountOpened(owner).
    void WhenAccountOpened(const void* owner, std::function<void()> fn);
    void ForgetAccountOpened(const void* owner);
    bool QueryRecentMsg(uint64_t uin, std::vector<ZRMSG::tagMsgPacket*>& out);
    bool QueryHistoryMsg(const char* sql, const std::vector<tagMsgQueryValue>& values,
                         std::vector<ZRMSG::tagMsgPacket*>& out);
    bool QueryHistoryMsgCount(const char* sql, const std::vector<tagMsgQueryValue>& values, uint32_t& count);
    // Contact not 0: its messages; else message id not 0: that one; else all.
    bool DeleteHistoryMsg(uint64_t contact, uint64_t msgId);

    void SetNotify(IInfoNotify* notify);

    CDbAgent* GetDbAgent() { return &m_agent; }
    CInfoUser* GetUserStore() { return &m_user; }
    CInfoGroup* GetGroupStore() { return &m_group; }
    CRememberPsw* GetRememberPsw() { return &m_remember; }
    CInfoSession* GetSessionStore() { return &m_session; }
    CInfoMsg* GetMsgStore() { return m_pMsg.get(); }

private:
    bool SafeFileName(const char* name, uint32_t len, tag_st_str& out);
    void MakeAccountFilesPrivate();
    // Opens the pass's msg.db transaction (once) and has the next pass commit it.
    void OpenMsgTxn();
    bool PostMsgCommit();

    // Longest a transaction gathers messages (twice as long as the last commit took).
    static constexpr uint32_t kMaxMsgGatherMs = 100;
    uint32_t m_dwMsgTxnTick = 0;
    uint32_t m_dwGatherMs = 0;

    struct tagCommitWait {
        const void* owner;
        std::function<void(bool)> fn;
    };
    bool m_bMsgTxn = false;
    bool m_bCommitPosted = false;
    std::vector<tagCommitWait> m_commitWaits;
    struct tagOpenWatch {
        const void* owner;
        std::function<void()> fn;
    };
    std::vector<tagOpenWatch> m_openWatches;

    std::atomic<uint64_t> m_u64LoginUin{0};
    CDbAgent m_agent;
    CInfoUser m_user;
    std::unique_ptr<CInfoMsg> m_pMsg;
    CInfoGroup m_group;
    CRememberPsw m_remember;
    CInfoSession m_session;
    IInfoNotify* m_pNotify = nullptr;
};

// The engine's info centre, made on first use and never destroyed.
CInfoCenter* GetInfoCenter();
// The login uin kept by the info centre.
uint64_t GetSelfUin();
