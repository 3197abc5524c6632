/*
 * The tests take the info centre, one object per process, through the life of an account.
 * Initialize opens the global database and makes the data folders, MakeAccountFiles creates the
 * account databases, SetLoginUin opens them and loads the stores, Save writes the stores back, and
 * uin 0 closes the account again. Around that order the tests check a restart in a new process,
 * failed switches and saves, file modes, path rules, damaged or outdated databases, and readers on
 * other threads. Records fetched through the centre's own getters are held references and are
 * dropped with UnlockRelease.
 */
#include "engine/storage/infocenter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/guid.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/dbvfs.h"
#include "engine/storage/msghistory.h"
#include "tests/support/testsupport.h"

namespace {

using infostore::HmpRef;

// Each uin plays one role, so a test can tell which kind of reference kept a record or which list
// lost an entry.
constexpr uint64_t kSelf = 10001;
constexpr uint64_t kBuddy = 20002;
constexpr uint64_t kStranger = 30003;
constexpr uint64_t kBlack = 40004;
constexpr uint64_t kMember = 50005;
constexpr uint64_t kNobody = 60006;
// Larger than 4294967295, so a group number cut to 32 bits anywhere on the way would no longer
// match.
constexpr uint64_t kGroup = 7000000007ull;

tag_st_buf MsgKey() {
    tag_st_buf key;
    SetStBuf(key, "0123456789ABCDEF", 16);
    return key;
}

// Goes by the stored length and not by a terminator, so zeros inside the data survive. A null
// buffer reads as empty.
std::string Str(const tag_st_buf& b) { return b.pData ? std::string(reinterpret_cast<char*>(b.pData), b.dwLen) : ""; }
// Here dwLen counts UTF-16 units, not bytes.
std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }

tag_st_buf Buf(const std::string& s) {
    tag_st_buf b;
    SetStBuf(b, s.data(), uint32_t(s.size()));
    return b;
}

// Returns the permission bits without the file type, or -1 when the path cannot be examined. No
// real mode is negative, so a missing file cannot pass for one.
int ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class InfoCenterTest : public ::testing::Test {
protected:
    // The folder is not made by the fixture: Initialize does it, or PrepareGlobalDb when a test
    // needs files in place beforehand.
    std::string Data() const { return dir_.path() + "/data"; }
    std::string Account(uint64_t uin = kSelf) const { return Data() + "/" + std::to_string(uin); }

    // What the sign-in does before it hands the account over: the uin text
    // and fresh account databases.
    static void MakeAccountFiles(uint64_t uin) {
        // CreateDbFile is told just the kind of file, so the uin text must be set first for the
        // databases to land in this account's folder. A failed assertion leaves this helper, not
        // the test that called it.
        SetLoginUinStr(std::to_string(uin).c_str());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileInfo));
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
    }

    // The order is fixed: the data folder before the account's files, and those files before
    // SetLoginUin, which fails when one of them is absent.
    void SignIn(uint64_t uin = kSelf) {
        ASSERT_TRUE(center_->Initialize(Data().c_str()));
        MakeAccountFiles(uin);
        ASSERT_TRUE(center_->SetLoginUin(MsgKey(), uin));
    }

    testsupport::TempDir dir_;
    CInfoCenter* center_ = GetInfoCenter();
};

// ---- everything through a restart ----

ZRMSG::tagMsgPacket* TextMessage(uint64_t from, uint64_t to, const char* text) {
    // The caller receives the reference that CreateInstance gives and has to drop it. The text
    // element is handed to the packet and is not freed here.
    ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
    p->uSenderUin = from;
    p->uReceiverUin = to;
    auto* e = new tag_msg_elem_text();
    e->strText = text;
    p->AddElem(e);
    return p;
}

// Runs in a child process: signs in, fills every store and saves. Returns
// what went wrong, or an empty text.
std::string FillAndSave(CInfoCenter* c, const std::string& data) {
    // Failures come back as text because a test assertion in the child would be recorded in the
    // child alone, where the parent cannot see it.
    if (!c->Initialize(data.c_str())) return "Initialize";
    SetLoginUinStr(std::to_string(kSelf).c_str());
    if (!DBVerHelper::CreateDbFile(kDbFileInfo) || !DBVerHelper::CreateDbFile(kDbFileMsg)) return "db files";
    if (!c->SetLoginUin(MsgKey(), kSelf)) return "SetLoginUin";

    CInfoUser* u = c->GetUserStore();
    u->SetComputerId(kSelf, Buf("computer-id-of-this-sign-in-0001"));
    // kNobody gets a record but joins no list or group, so the save should drop it. kMember is
    // kept by the group's member set alone.
    for (uint64_t uin : {kSelf, kBuddy, kStranger, kBlack, kMember, kNobody})
        u->GetOrCreateUserInfo(uin)->strNK = ("nick" + std::to_string(uin)).c_str();
    u->AddToList(kUserListBuddy, kBuddy);
    u->AddToList(kUserListStranger, kStranger);
    u->AddToList(kUserListBlack, kBlack);
    // One contact of each kind, so that every recent list has exactly one entry after the restart.
    u->AddRecentContact(uint32_t(kBuddy), kRecentBuddy, 1000, 1, 2);
    u->AddRecentContact(7, kRecentGroup, 2000);
    u->AddRecentContact(8, kRecentOther, 3000);
    tag_user_team_info* team = tag_user_team_info::CreateInstance();
    team->dwTeamId = 1;
    team->strName = "Family";
    u->SetTeamList({team});
    // The local reference is given up right after the hand-over, yet the team is still there for
    // the save further down, so the store keeps a hold of its own.
    team->UnlockRelease();

    CInfoGroup* g = c->GetGroupStore();
    tag_group_info* grp = g->GetOrCreateGroupInfo(kGroup);
    grp->strNAME = "the group";
    grp->setMembers = {kSelf, kMember};
    g->GetOrCreateGroupMemInfo(kGroup, kMember)->strNK = "card";

    tag_st_tempsession_info* ssn = tag_st_tempsession_info::CreateInstance();
    ssn->uTarUin = 90009;
    ssn->cCT = 1;
    ssn->bufC2C = Buf("sig");
    c->GetSessionStore()->AddRecord(ssn);

    if (!c->SaveAppData(Buf("global-app-data"), kAppDataGlobal)) return "app data 0";
    // This row goes into the account's info.db, so it needs the account opened above. The global
    // row before it does not.
    if (!c->SaveAppData(Buf("account-app-data"), kAppDataAccount)) return "app data 1";

    tag_login_save_info* saved = tag_login_save_info::CreateInstance();
    saved->info.strAccount = "10001";
    saved->info.bWithPsw = true;
    HmpRef<hmp_bundler> ui(infostore::NewBundle());
    ui->set_uint("auto", 1);
    saved->info.SetUiData(ui.Get());
    saved->bufEnData = Buf("enciphered");
    saved->uUin = kSelf;
    // The result is kept in a variable so that the record is released before the early return, on
    // success and failure alike.
    const bool savedOk = c->SaveLoginData({saved});
    saved->UnlockRelease();
    if (!savedOk) return "SaveLoginData";

    ZRMSG::tagMsgPacket* msg = TextMessage(kSelf, kBuddy, "hello across a restart");
    const bool added = c->AddMsg(msg);
    msg->UnlockRelease();
    if (!added) return "AddMsg";

    if (!c->Save()) return "Save";
    return "";
}

// Counts finished loads and notes the first argument of each stranger change, so a test can
// compare how often and with whom the callbacks came.
struct CountingNotify : IInfoNotify {
    void OnLoadComplete() override { ++loads; }
    void OnStrangerListChange(uint64_t added, uint64_t) override { strangers.push_back(added); }
    int loads = 0;
    std::vector<uint64_t> strangers;
};

TEST_F(InfoCenterTest, EveryStoreComesBackInANewProcess) {
    // The child works on its own copy of the process memory. Nothing it puts into the stores
    // reaches the parent, so whatever the parent finds later must have come from disk.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string err = FillAndSave(GetInfoCenter(), Data());
        if (!err.empty()) std::fprintf(stderr, "child failed at %s\n", err.c_str());
        std::fflush(stderr);
        // _exit skips destructors and the test framework's shutdown. A normal exit could remove
        // the temporary folder that the parent is about to read. It does not flush stdio either,
        // hence the fflush before it.
        _exit(err.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself, so WIFEXITED is tested
    // first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the saving process failed";

    // This process has never touched the info centre.
    CountingNotify notify;
    center_->SetNotify(&notify);
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    pt_ar<tag_st_login_info> logins;
    // With an empty account text the query applies no filter and returns the one saved login.
    center_->QueryLoginInfo(tag_st_stru16(), logins);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(U16(logins[0]->strAccount), u"10001");
    EXPECT_TRUE(logins[0]->bWithPsw);
    uint32_t autoLogin = 0;
    ASSERT_NE(logins[0]->GetUiData(), nullptr);
    EXPECT_TRUE(logins[0]->GetUiData()->get_uint("auto", autoLogin) && autoLogin == 1);
    tag_st_buf cred;
    ASSERT_TRUE(center_->GetEnDataByAccount(tag_st_stru16("10001", -1), cred));
    EXPECT_EQ(Str(cred), "enciphered");
    tag_st_buf app;
    ASSERT_TRUE(center_->LoadAppData(app, kAppDataGlobal));
    EXPECT_EQ(Str(app), "global-app-data");

    SetLoginUinStr("10001");
    tag_st_buf guid;
    // The computer id has to be readable before the account is opened. Only the uin text is set at
    // this point.
    ASSERT_TRUE(center_->LoadGuid(kSelf, guid));
    EXPECT_EQ(Str(guid), "computer-id-of-this-sign-in-0001");
    ASSERT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));
    // The total after both Initialize and SetLoginUin is one, so opening the global data alone
    // does not count as a finished load.
    EXPECT_EQ(notify.loads, 1);
    EXPECT_EQ(notify.strangers, (std::vector<uint64_t>{kStranger}));
    ASSERT_TRUE(center_->LoadAppData(app, kAppDataAccount));
    EXPECT_EQ(Str(app), "account-app-data");

    // The save dropped the one user nobody refers to.
    for (uint64_t uin : {kSelf, kBuddy, kStranger, kBlack, kMember}) {
        // GetUserInfo returns a reference that this code must release. FindUserInfo on the store,
        // used in other tests, returns a pointer that is not released.
        tag_user_info* u = center_->GetUserInfo(uin);
        ASSERT_NE(u, nullptr) << uin;
        EXPECT_EQ(tag_st_str(u->strNK).c_str(), "nick" + std::to_string(uin));
        u->UnlockRelease();
    }
    EXPECT_EQ(center_->GetUserInfo(kNobody), nullptr);
    tag_user_info* me = center_->GetUserInfo(kSelf);
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(Str(me->bufBGUID), "computer-id-of-this-sign-in-0001");
    me->UnlockRelease();

    EXPECT_TRUE(center_->IsInBuddyList(kBuddy));
    EXPECT_TRUE(center_->IsInStrangerList(kStranger));
    EXPECT_TRUE(center_->IsInBlackList(kBlack));
    std::vector<uint64_t> uins;
    for (int type : {kRecentBuddy, kRecentGroup, kRecentOther}) {
        // The same vector serves all three calls, so the getter must replace its contents. If it
        // appended, the second kind would already give a size of 2.
        ASSERT_TRUE(center_->GetRecentList(type, uins));
        EXPECT_EQ(uins.size(), 1u) << type;
    }
    uint32_t time = 0;
    ASSERT_TRUE(center_->GetRecentContactTime(kRecentOther, 8, time));
    EXPECT_EQ(time, 3000u);
    tag_listuserteam* teams = nullptr;
    ASSERT_TRUE(center_->GetTeamList(&teams));
    ASSERT_EQ(teams->vTeams.size(), 1u);
    EXPECT_EQ(U16(teams->vTeams[0]->strName), u"Family");
    teams->UnlockRelease();

    ASSERT_TRUE(center_->GetGroupList(uins));
    EXPECT_EQ(uins, (std::vector<uint64_t>{kGroup}));
    tag_group_info* grp = center_->GetGroupInfo(kGroup);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(U16(grp->strNAME), u"the group");
    EXPECT_EQ(grp->setMembers, (std::set<uint64_t>{kSelf, kMember}));
    grp->UnlockRelease();
    tag_group_mem_info* mem = center_->GetGroupMemInfo(kGroup, kMember);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(U16(mem->strNK), u"card");
    mem->UnlockRelease();
    EXPECT_EQ(center_->GetSessionStore()->GetCount(), 1u);

    std::vector<ZRMSG::tagMsgPacket*> msgs;
    // SQLite accepts no parameter in place of a table name, so the engine must replace @msgtable
    // before the text is prepared. The question mark takes its value from the list.
    ASSERT_TRUE(center_->QueryHistoryMsg("select * from @msgtable where @recvuin=?",
                                         {tagMsgQueryValue::Int(int64_t(kBuddy))}, msgs));
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0]->arElems.size(), 1u);
    EXPECT_EQ(U16(static_cast<tag_msg_elem_text*>(msgs[0]->arElems[0])->strText), u"hello across a restart");
    ReleaseMsgPacketList(msgs);

    // Nothing of it lies in the clear on disk.
    auto fileHas = [](const std::string& path, const std::string& needle) {
        FILE* f = std::fopen(path.c_str(), "rb");
        // A file that cannot be opened counts as containing the text. The EXPECT_FALSE checks then
        // fail for a wrong path instead of passing without having read anything.
        if (!f) return true;
        std::string bytes;
        char buf[4096];
        // The blocks are joined before the search, so a text lying across a 4096-byte border is
        // still found.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        std::fclose(f);
        return bytes.find(needle) != std::string::npos;
    };
    // These texts are searched for as UTF-16, two bytes per unit: the nine characters of the group
    // name make 18 bytes. A search for the narrow text would miss them even in a plain file.
    const std::u16string groupName = u"the group";
    const std::u16string text = u"hello across a restart";
    EXPECT_FALSE(fileHas(Data() + "/global.db", "global-app-data"));
    EXPECT_FALSE(fileHas(Data() + "/global.db", "enciphered"));
    EXPECT_FALSE(fileHas(Account() + "/info.db", "account-app-data"));
    EXPECT_FALSE(fileHas(Account() + "/info.db", std::string(reinterpret_cast<const char*>(groupName.data()), groupName.size() * 2)));
    EXPECT_FALSE(fileHas(Account() + "/msg.db", std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2)));

    // The data folder and what the engine made in it are the user's only.
    const std::vector<std::pair<std::string, int>> modes = {
        {Data(), 0700},
        {Data() + "/global.db", 0600},
        {Data() + "/Audio", 0700},
        {Data() + "/image", 0700},
        {Data() + "/image/pic", 0700},
        {Data() + "/image/head", 0700},
        {Account(), 0700},
        {Account() + "/info.db", 0600},
        {Account() + "/msg.db", 0600},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(ModeOf(path), mode) << path;

    // So are the rollback journals SQLite makes beside them while saving.
    struct JournalModes {
        std::string journal;
        std::vector<int> seen;
    } journals{Account() + "/info.db-journal", {}};
    DbVfsSetWriteHook(
        [](const DbVfsWrite& w, void* ctx) {
            auto* j = static_cast<JournalModes*>(ctx);
            // The mode is taken at the moment of each journal write, since the journal is gone
            // once the save ends. The kind does not name the database, so a write to another
            // database's journal may record -1 here.
            if (w.kind == DbFileKind::MainJournal) j->seen.push_back(ModeOf(j->journal));
            return SQLITE_OK;
        },
        &journals);
    // The result is held back until the hook is removed, because the hook points at a local
    // variable that a failed assertion would leave behind.
    const bool saved = center_->Save();
    DbVfsSetWriteHook(nullptr, nullptr);
    ASSERT_TRUE(saved);
    ASSERT_FALSE(journals.seen.empty());
    for (int mode : journals.seen) EXPECT_TRUE(mode == 0600 || mode == -1) << std::oct << mode;
    // Values of -1 are tolerated above, so this makes sure that the journal was really seen at
    // least once with the right mode.
    EXPECT_NE(std::find(journals.seen.begin(), journals.seen.end(), 0600), journals.seen.end());
}

// ---- account switches report what failed ----

enum class Breakage { kNoInfoDb, kNoMsgDb, kNoMsgKey, kBrokenBuddyList };

// Names one way to spoil a sign-in. The test body turns the enum into the actual damage.
struct SwitchCase {
    const char* name;
    Breakage breakage;
};

// The test framework finds this by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// InfoCenterTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class SetLoginUinFailureTest : public InfoCenterTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SetLoginUinFailureTest, FailsWithNoAccountLoadedAndARetryWorksOnceRepaired) {
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    MakeAccountFiles(kSelf);
    tag_st_buf key = MsgKey();
    switch (GetParam().breakage) {
        case Breakage::kNoInfoDb: ::unlink((Account() + "/info.db").c_str()); break;
        case Breakage::kNoMsgDb: ::unlink((Account() + "/msg.db").c_str()); break;
        case Breakage::kNoMsgKey: key.Clear(); break;
        case Breakage::kBrokenBuddyList: {
            // The damage needs an open database, so this case first signs in properly and then
            // overwrites row 1 of the user list table with bytes that are no list.
            ASSERT_TRUE(center_->SetLoginUin(key, kSelf));
            tag_db_id_data row;
            row.dwID = 1;
            row.bufData = Buf("garbage");
            ASSERT_TRUE(center_->GetDbAgent()->InsertOrReplace(
                CInfoUser::GetUserListTableHandle(center_->GetDbAgent()), &row));
            // Closing is needed before the attempt below: with the account still open, SetLoginUin
            // would see the same uin, do nothing and report success.
            ASSERT_TRUE(center_->SetLoginUin(key, 0));
            break;
        }
    }
    EXPECT_FALSE(center_->SetLoginUin(key, kSelf));
    // A failed switch must not leave the account half open. The uin goes back to 0, and so Save
    // refuses as well.
    EXPECT_EQ(center_->GetLoginUin(), 0u);
    EXPECT_FALSE(center_->Save()) << "nothing is loaded that could be saved";

    // The sign-in makes the account's files anew and tries again.
    MakeAccountFiles(kSelf);
    // Fresh files repair every case, including the one where the files were present but held the
    // garbage row.
    EXPECT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));
    EXPECT_EQ(center_->GetLoginUin(), kSelf);
    EXPECT_TRUE(center_->Save());
}

// The name in each case becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetLoginUinFailureTest,
                         ::testing::Values(SwitchCase{"NoInfoDb", Breakage::kNoInfoDb},
                                           SwitchCase{"NoMsgDb", Breakage::kNoMsgDb},
                                           SwitchCase{"NoMsgKey", Breakage::kNoMsgKey},
                                           SwitchCase{"BrokenBuddyList", Breakage::kBrokenBuddyList}),
                         [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

TEST_F(InfoCenterTest, TheSameUinDoesNothingAndUinZeroClosesTheAccount) {
    SignIn();
    // This record exists in memory only. A reload from disk would lose it, so finding it
    // afterwards proves that the second call changed nothing.
    center_->GetUserStore()->GetOrCreateUserInfo(kBuddy);
    // Capture starts after the sign-in, whose own load would otherwise put the very line into the
    // log that must be absent.
    testsupport::LogCapture log;
    EXPECT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));
    EXPECT_FALSE(log.Contains("InfoCenter", "Load uUin"));
    EXPECT_NE(center_->GetUserStore()->FindUserInfo(kBuddy), nullptr);

    // Uin 0 is a successful switch to no account: the stores are emptied, the account's database
    // is closed, and account data is refused from then on.
    EXPECT_TRUE(center_->SetLoginUin(MsgKey(), 0));
    EXPECT_EQ(center_->GetLoginUin(), 0u);
    EXPECT_EQ(center_->GetUserStore()->GetUserCount(), 0u);
    EXPECT_EQ(center_->GetDbAgent()->GetConnection(kDbFileInfo), nullptr) << "the old account's files are closed";
    EXPECT_FALSE(center_->SaveAppData(Buf("x"), kAppDataAccount));
}

TEST_F(InfoCenterTest, ASaveThatCannotWriteReportsFailure) {
    SignIn();
    center_->GetUserStore()->GetOrCreateUserInfo(kSelf)->strNK = "me";
    // Every write to a file of a known kind fails as if the disk were full, while the kind Other
    // still goes through.
    DbVfsSetWriteHook([](const DbVfsWrite& w, void*) { return w.kind == DbFileKind::Other ? SQLITE_OK : SQLITE_FULL; },
                      nullptr);
    testsupport::LogCapture log;
    const bool ok = center_->Save();
    // Removed before any check, so that the second save below meets a working disk. That save has
    // to succeed, so a failed one must not leave the databases or stores unable to try again.
    DbVfsSetWriteHook(nullptr, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("InfoCenter", "Save.... uUin[10001] fail"));
    EXPECT_TRUE(center_->Save()) << "once the disk takes writes again";
}

// ---- application data ----

TEST_F(InfoCenterTest, ApplicationDataRowsByType) {
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    // Without an account there is no info.db to write to, so the call must fail even though the
    // global database is open.
    EXPECT_FALSE(center_->SaveAppData(Buf("no account"), kAppDataAccount));
    MakeAccountFiles(kSelf);
    ASSERT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));

    struct Row {
        int type;
        const char* db;
        int id;
    };
    // The table states where each type is stored. Two types share global.db and are kept apart by
    // row 1 and row 2, so saving the login list cannot overwrite the global data.
    for (const Row& r : {Row{kAppDataGlobal, "global", 1}, Row{kAppDataAccount, "info", 1}, Row{kAppDataLoginList, "global", 2}}) {
        const std::string bytes = std::string("data of type ") + std::to_string(r.type);
        ASSERT_TRUE(center_->SaveAppData(Buf(bytes), r.type)) << r.type;
        tag_st_buf out;
        ASSERT_TRUE(center_->LoadAppData(out, r.type)) << r.type;
        EXPECT_EQ(Str(out), bytes);
        sqlite3* db = center_->GetDbAgent()->GetConnection(std::string(r.db) == "info" ? kDbFileInfo : kDbFileGlobal);
        sqlite3_stmt* st = nullptr;
        // Looks the row up by its content on the bare connection, past the info centre, so a wrong
        // id or a wrong database shows even when saving and loading agree with each other.
        ASSERT_EQ(sqlite3_prepare_v2(db, "select ID from `gappdata` where DATA=?", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << r.type;
        EXPECT_EQ(sqlite3_column_int(st, 0), r.id);
        sqlite3_finalize(st);
    }
    testsupport::LogCapture log;
    tag_st_buf out;
    // 3 lies outside the types in the table above. Both calls must refuse it and log the number
    // they were given.
    EXPECT_FALSE(center_->SaveAppData(Buf("x"), 3));
    EXPECT_TRUE(log.Contains("InfoCenter", "SaveAppData unkown eType[3]"));
    EXPECT_FALSE(center_->LoadAppData(out, 3));
    EXPECT_TRUE(log.Contains("InfoCenter", "LoadAppData unkown eType[3]"));
}

// ---- user records nobody refers to ----

TEST_F(InfoCenterTest, ClearUnReferenceUserInfoKeepsEveryReferencedUser) {
    SignIn();
    CInfoUser* u = center_->GetUserStore();
    // Two of the seven are referred to by nobody, so the clearing has to remove more than one
    // record in a single pass.
    for (uint64_t uin : {kSelf, kBuddy, kStranger, kBlack, kMember, kNobody, kNobody + 1}) u->GetOrCreateUserInfo(uin);
    u->AddToList(kUserListBuddy, kBuddy);
    u->AddToList(kUserListStranger, kStranger);
    u->AddToList(kUserListBlack, kBlack);
    // The member set is the only thing that refers to kMember. A clearing that looked at the user
    // lists alone would delete it.
    center_->GetGroupStore()->GetOrCreateGroupInfo(kGroup)->setMembers = {kMember};

    testsupport::LogCapture log;
    center_->ClearUnReferenceUserInfo();
    for (uint64_t uin : {kSelf, kBuddy, kStranger, kBlack, kMember}) EXPECT_NE(u->FindUserInfo(uin), nullptr) << uin;
    for (uint64_t uin : {kNobody, kNobody + 1}) {
        EXPECT_EQ(u->FindUserInfo(uin), nullptr) << uin;
        EXPECT_TRUE(log.Contains("InfoCenter", "ClearUnReferenceUserInfo delete Uin[" + std::to_string(uin) + "]"));
    }
}

// ---- paths ----

struct PathCase {
    const char* name;
    // A std::string and not a C string, because some names contain a zero byte that has to reach
    // the function.
    std::string file;
    bool head;
    const char* expectedTail;  // null: refused
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathTest : public InfoCenterTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, NamesStayInTheirFolder) {
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    const PathCase& c = GetParam();
    // A recognisable start value, so that the refused cases can show the output is left as it was.
    tag_st_str out("untouched");
    // The length is passed along with the data, so a name is judged in full and not just up to its
    // first zero byte.
    const bool ok = c.head ? center_->GetHeadPath(c.file.data(), uint32_t(c.file.size()), out)
                           : center_->GetPicPath(c.file.data(), uint32_t(c.file.size()), out);
    if (!c.expectedTail) {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(out.c_str(), "untouched");
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(out.c_str()), Data() + c.expectedTail);
}

// The explicit length 7 keeps the zero byte in "a\0b.jpg". The bytes C0 80 contain no zero
// themselves but are an overlong form of one, which a lenient conversion to UTF-16 would turn into
// a real zero. That literal is split in two because the b after it would otherwise be read as part
// of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathTest,
    ::testing::Values(PathCase{"PlainPicture", "abc.jpg", false, "/image/pic/abc.jpg"},
                      PathCase{"HeadPicture", "10001.bmp", true, "/image/head/10001.bmp"},
                      PathCase{"PictureUp", "../x.jpg", false, nullptr},
                      PathCase{"PictureDotDot", "..", false, nullptr},
                      PathCase{"PictureDot", ".", false, nullptr},
                      PathCase{"PictureSlash", "a/b.jpg", false, nullptr},
                      PathCase{"PictureBackslash", "a\\b.jpg", false, nullptr},
                      PathCase{"PictureAbsolute", "/etc/passwd", false, nullptr},
                      PathCase{"PictureControl", "a\x01.jpg", false, nullptr},
                      PathCase{"PictureNul", std::string("a\0b.jpg", 7), false, nullptr},
                      PathCase{"PictureEmpty", "", false, nullptr},
                      PathCase{"HeadUp", "../../etc/passwd", true, nullptr},
                      PathCase{"HeadBackslash", "..\\..\\x", true, nullptr},
                      // The engine's one rule for outside names (IsSafeFileName).
                      PathCase{"DotsInsideAName", "a..b.jpg", false, nullptr},
                      PathCase{"HeadNulOnceUtf16", std::string("a\xC0\x80" "b.bmp"), true, nullptr},
                      PathCase{"HeadTooLong", std::string(256, 'h'), true, nullptr}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

TEST_F(InfoCenterTest, GuidPictureNamesBecomeBase48Names) {
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    const std::string name = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}.jpg";
    tag_st_str expected;
    ASSERT_TRUE(GuidNameToBase48Name(tag_st_str(name.c_str()), expected));
    // Makes sure the conversion really changed the name. Otherwise the last check would also pass
    // for a path that kept the original.
    ASSERT_NE(std::string(expected.c_str()), name);
    tag_st_str out;
    ASSERT_TRUE(center_->GetPicPath(name.data(), uint32_t(name.size()), out));
    EXPECT_EQ(std::string(out.c_str()), Data() + "/image/pic/" + expected.c_str());
}

// ---- start-up ----

// Writes app data into a global.db of the given version before the info centre starts.
void PrepareGlobalDb(const std::string& data, const char* digits) {
    // CreateDbFile takes no path, so the global path is set first and the folder is made by hand.
    // The mkdir must succeed, which also proves that no earlier data is there.
    SetGlobalPathStr(data.c_str());
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
    {
        // The inner scope ends the agent, and with it the open database, before the file is
        // patched below through stdio.
        CDbAgent agent;
        tagTABLE_INFO* h = agent.CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
        ASSERT_TRUE(agent.OpenGlobalDb());
        tag_db_id_data row;
        // Row 1 is the one that LoadAppData reads for kAppDataGlobal.
        row.dwID = 1;
        row.bufData = Buf("old data");
        ASSERT_TRUE(agent.InsertOrReplace(h, &row));
    }
    FILE* f = std::fopen((data + "/global.db").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The six version characters occupy bytes 10 to 15. They lie inside the 128-byte header in
    // front of the pages, so the patch leaves the stored row intact.
    std::fseek(f, 10, SEEK_SET);
    std::fwrite(digits, 1, 6, f);
    std::fclose(f);
}

// The digits are exactly six characters, padded with a space, because PrepareGlobalDb writes six
// bytes.
struct VersionCase {
    const char* name;
    const char* digits;
    bool kept;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class GlobalDbVersionTest : public InfoCenterTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(GlobalDbVersionTest, AnOutdatedGlobalDbIsMadeAnew) {
    PrepareGlobalDb(Data(), GetParam().digits);
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    tag_st_buf out;
    // A database made anew has no such row, so the load fails. One that is kept must still return
    // the old bytes.
    EXPECT_EQ(center_->LoadAppData(out, kAppDataGlobal), GetParam().kept);
    if (GetParam().kept) {
        EXPECT_EQ(Str(out), "old data");
    }
}

// The two versions sit on either side of the limit: 1.1.0 is replaced while 1.1.1 is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, GlobalDbVersionTest,
                         ::testing::Values(VersionCase{"Version110", "1.1.0 ", false},
                                           VersionCase{"Version111", "1.1.1 ", true}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

// Files moved aside beside path ("<name>.broken-<date>").
int MovedAside(const std::string& path) {
    // The path must contain a slash. For "/d/global.db" the folder searched is "/d" and the prefix
    // is "global.db.broken-". A match counts only at the start of a file name.
    const size_t slash = path.rfind('/');
    const std::string prefix = path.substr(slash + 1) + ".broken-";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.substr(0, slash)))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

void Scribble(const std::string& path, long offset, size_t n) {
    // "r+b" changes an existing file in place and fails if there is none, whereas "wb" would empty
    // it first.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::vector<char> junk(n, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
}

// A cut global.db and account databases whose first page does not read are
// moved aside and made anew: the engine starts and the account opens.
TEST_F(InfoCenterTest, UnreadableDatabasesAreMovedAsideAndTheAccountStillOpens) {
    PrepareGlobalDb(Data(), "1.1.1 ");
    // Twenty bytes keep the version at 10 to 15 but end inside the header. The file is thus
    // rejected for being cut short and not for being outdated.
    ASSERT_EQ(::truncate((Data() + "/global.db").c_str(), 20), 0);
    ASSERT_TRUE(center_->Initialize(Data().c_str()));
    EXPECT_EQ(MovedAside(Data() + "/global.db"), 1);
    tag_st_buf out;
    // The old row went with the file that was moved aside. The save after it shows that the
    // replacement can be used.
    EXPECT_FALSE(center_->LoadAppData(out, kAppDataGlobal));
    EXPECT_TRUE(center_->SaveAppData(Buf("new data"), kAppDataGlobal));

    MakeAccountFiles(kSelf);
    // Starting at 128 leaves the header as it was and ruins the first four pages, so the damage
    // comes to light only when the database itself is read.
    Scribble(Account() + "/info.db", 128, 4096);
    Scribble(Account() + "/msg.db", 128, 4096);
    ASSERT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));
    EXPECT_EQ(MovedAside(Account() + "/info.db"), 1);
    EXPECT_EQ(MovedAside(Account() + "/msg.db"), 1);
    EXPECT_TRUE(center_->Save());
    // The replacements must again be readable by the user alone, like the files they stand in for.
    EXPECT_EQ(ModeOf(Account() + "/info.db"), 0600);
    EXPECT_EQ(ModeOf(Account() + "/msg.db"), 0600);
}

TEST_F(InfoCenterTest, InitializeWithoutAPathFails) {
    testsupport::LogCapture log;
    EXPECT_FALSE(center_->Initialize(nullptr));
    EXPECT_TRUE(log.Contains("InfoCenter", "Initialize, path_golbal is null"));
}

TEST_F(InfoCenterTest, BackslashesOfThePathBecomeSlashes) {
    // On this platform a backslash is an ordinary character in a file name. Without the conversion
    // the result would be one oddly named folder beside the temporary one.
    const std::string withBackslash = dir_.path() + "\\data";
    // The folder of that name is made as it reads after the conversion.
    ASSERT_TRUE(center_->Initialize(withBackslash.c_str()));
    tag_st_str path;
    center_->GetGlobalPath(path);
    EXPECT_EQ(std::string(path.c_str()), Data());
    EXPECT_EQ(ModeOf(Data() + "/global.db"), 0600);
}

// ---- readers on other threads ----

TEST_F(InfoCenterTest, ReadersRunWhileTheCoreThreadClearsSavesAndReloads) {
    SignIn();
    CInfoUser* u = center_->GetUserStore();
    constexpr uint64_t kFirst = 1000;
    constexpr int kUsers = 40;
    for (int i = 0; i < kUsers; ++i) {
        u->GetOrCreateUserInfo(kFirst + i)->strNK = "buddy";
        u->AddToList(kUserListBuddy, kFirst + i);
        u->AddRecentContact(uint32_t(kFirst + i), kRecentBuddy, 100 + i);
    }
    tag_user_team_info* team = tag_user_team_info::CreateInstance();
    team->strName = "team";
    u->SetTeamList({team});
    team->UnlockRelease();
    center_->GetGroupStore()->GetOrCreateGroupInfo(kGroup)->setMembers = {kFirst};
    center_->GetGroupStore()->GetOrCreateGroupMemInfo(kGroup, kFirst)->strNK = "card";
    // The rounds below reload from disk, so the starting state has to be stored before the first
    // of them.
    ASSERT_TRUE(center_->Save());

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        // The reader makes full passes over the getters until told to stop. Null records and empty
        // lists are fine, since the account is switched off at times. What counts is that no call
        // breaks and no record is seen half written.
        while (!stop.load()) {
            for (int i = 0; i < kUsers; ++i) {
                if (tag_user_info* rec = center_->GetUserInfo(kFirst + i)) {
                    tag_user_info* copy = nullptr;
                    {
                        // A reference holds no lock: a copy is read under it.
                        CRWLockGuard r(rec->GetLock(), true);
                        copy = rec->Clone();
                    }
                    rec->UnlockRelease();
                    // Every name the main thread stores begins with "buddy", so an empty one means
                    // that the copy was taken from an unfinished record.
                    if (U16(copy->strNK).empty()) misses.fetch_add(1);
                    copy->UnlockRelease();
                }
            }
            std::vector<uint64_t> list;
            // The results are ignored on purpose. These calls are made to overlap with the
            // clearing, loading and switching on the other thread.
            center_->GetBuddyList(list);
            center_->IsInBuddyList(kFirst);
            center_->GetRecentList(kRecentBuddy, list);
            uint32_t time = 0;
            center_->GetRecentContactTime(kRecentBuddy, kFirst, time);
            tag_listuserteam* teams = nullptr;
            if (center_->GetTeamList(&teams)) teams->UnlockRelease();
            center_->GetGroupList(list);
            if (tag_group_info* g = center_->GetGroupInfo(kGroup)) g->UnlockRelease();
            if (tag_group_mem_info* m = center_->GetGroupMemInfo(kGroup, kFirst)) m->UnlockRelease();
            reads.fetch_add(1);
        }
    });

    // The core thread: changes records under their lock, drops strangers to
    // nobody, saves and reloads, and switches the account off and on.
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < kUsers; ++i) {
            // Looked up again in each round, because the Load at the end of a round may have put
            // other records in place of the earlier ones.
            tag_user_info* rec = u->FindUserInfo(kFirst + i);
            ASSERT_NE(rec, nullptr);
            // false asks for the write lock where the reader passes true. It covers one record for
            // one assignment, so the reader is held up only briefly.
            CRWLockGuard w(rec->GetLock(), false);
            rec->strNK = ("buddy" + std::to_string(round)).c_str();
        }
        // Twenty records that no list or group refers to, made anew each round so that the
        // clearing always has something to delete while the reader runs.
        for (int i = 0; i < 20; ++i) u->GetOrCreateUserInfo(900000 + i);
        u->AddRecentContact(uint32_t(800000 + round), kRecentOther, uint32_t(round));
        center_->ClearUnReferenceUserInfo();
        ASSERT_TRUE(center_->Save());
        ASSERT_TRUE(center_->Load());
        // True in rounds 3, 7 and 11. Switching off first is what makes the second call load
        // again, as the same uin would be ignored.
        if (round % 4 == 3) {
            ASSERT_TRUE(center_->SetLoginUin(MsgKey(), 0));
            ASSERT_TRUE(center_->SetLoginUin(MsgKey(), kSelf));
        }
    }
    while (reads.load() < 3) os::RealSleep(1);
    // The wait above guarantees at least three full reader passes, so a miss count of zero means
    // something. The join has to come before the atomics that the thread uses by reference go out
    // of scope.
    stop.store(true);
    reader.join();
    EXPECT_EQ(misses.load(), 0) << "a reader saw a record half written";
    // Only the forty buddies remain, so the unreferenced records of all twelve rounds were dropped
    // and did not return with a reload.
    EXPECT_EQ(u->GetUserCount(), size_t(kUsers));
    tag_user_info* rec = center_->GetUserInfo(kFirst);
    ASSERT_NE(rec, nullptr);
    // Round 11 ended by closing and reopening the account, so this name was read back from disk
    // and is not a leftover in memory.
    EXPECT_EQ(U16(rec->strNK), u"buddy11");
    rec->UnlockRelease();
}

}  // namespace
