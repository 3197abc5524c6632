/*
 * Keeps one atomic pointer for each replaceable component and one atomic value for the sign-in
 * time. Each Set/Get pair goes through its own CHook, which answers with a do-nothing object while
 * its pointer is null. Callers can therefore use the result of a getter without a null test, in
 * whatever order the components are registered.
 */
#include "engine/contacts/contactsiface.h"

#include <atomic>

namespace {

class CNoHeadPicPuller : public IHeadPicPuller {
public:
    void PullHeadPic(uint64_t, uint8_t) override {}
};

class CNoGroupEngine : public IGroupEngineHooks {
public:
    bool ResetUinList(const std::vector<uint64_t>&, bool, bool& bChanged) override {
        // Writes the output even though nothing happens, so a caller that reads bChanged after a
        // false return finds a defined value.
        bChanged = false;
        return false;
    }
    bool UpdateGroupInfo() override { return false; }
    void StopEngineTimers() override {}
    bool DeleteGroup(uint64_t) override { return false; }
    bool AddGroup(uint64_t, uint32_t, uint8_t, uint64_t) override { return false; }
    bool UpdateAGroupInfo(uint64_t, uint32_t) override { return false; }
    bool UpdateAGroupBaseInfo(uint64_t, uint32_t) override { return false; }
};

class CNoRecentContacts : public IRecentContactsHooks {
public:
    bool AddRecentComm(uint32_t, uint32_t, uint32_t) override { return false; }
    bool UpdateAll(uint32_t) override { return false; }
};

class CNoDataReport : public IDataReportHooks {
public:
    void Init() override {}
    void Stop() override {}
};

class CNoTempSession : public ITempSessionHooks {
public:
    bool HasSession(uint32_t) override { return false; }
    void DeleteSession(uint32_t) override {}
};

// A registered component, or the stand-in while none is.
template <class I, class Stand>
class CHook {
public:
    void Set(I* p) { m_p.store(p); }
    I* Get() {
        // Made on the first call and not deleted, so a pointer handed out earlier stays valid
        // after a real component is registered.
        static Stand* stand = new Stand;
        // Loaded once, so the object tested for null is also the one returned, even if Set runs in
        // between.
        I* p = m_p.load();
        return p ? p : stand;
    }

private:
    std::atomic<I*> m_p{nullptr};
};

CHook<IHeadPicPuller, CNoHeadPicPuller> g_headPic;
CHook<IGroupEngineHooks, CNoGroupEngine> g_group;
CHook<IRecentContactsHooks, CNoRecentContacts> g_recent;
CHook<IDataReportHooks, CNoDataReport> g_report;
CHook<ITempSessionHooks, CNoTempSession> g_temp;
std::atomic<uint32_t> g_loginServerTime{0};

}  // namespace

void SetHeadPicPuller(IHeadPicPuller* p) { g_headPic.Set(p); }
IHeadPicPuller* GetHeadPicPuller() { return g_headPic.Get(); }
void SetGroupEngineHooks(IGroupEngineHooks* p) { g_group.Set(p); }
IGroupEngineHooks* GetGroupEngineHooks() { return g_group.Get(); }
void SetRecentContactsHooks(IRecentContactsHooks* p) { g_recent.Set(p); }
IRecentContactsHooks* GetRecentContactsHooks() { return g_recent.Get(); }
void SetDataReportHooks(IDataReportHooks* p) { g_report.Set(p); }
IDataReportHooks* GetDataReportHooks() { return g_report.Get(); }
void SetTempSessionHooks(ITempSessionHooks* p) { g_temp.Set(p); }
ITempSessionHooks* GetTempSessionHooks() { return g_temp.Get(); }

void SetLoginServerTime(uint32_t dwTime) { g_loginServerTime.store(dwTime); }
uint32_t GetLoginServerTime() { return g_loginServerTime.load(); }
