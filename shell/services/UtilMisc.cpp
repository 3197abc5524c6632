/*
 * Builds folder paths, checks accounts, hashes passwords, runs queued work on one background
 * thread, creates objects from libraries and picks head image files. The folder functions stack on
 * one another: the product folder comes from the maker folder, which falls back to the parent of
 * the program's folder. The account checks share one trimming step, so blanks and leading zeros
 * are treated alike. State that changes across calls is kept in the task queue, whose mutex guards
 * the task map and both flags; the first post starts its worker.
 */
#include "shell/services/UtilMisc.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/base/crc32.h"
#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/atomicfile.h"

// ---- paths and file systems ----

CZRStringW GetOSRootPrefix() { return u"OSRoot:"; }
CZRStringW GetPlatformName() { return u"platform"; }
CZRStringW GetPlatformThemePrefix() { return GetPlatformName() + u"theme:"; }
CZRStringW GetPlatformMiscPath() { return GetPlatformName() + u":Misc\\"; }

// A core's root folder may come without a closing slash, so one is added before "Bin/": "/a/b"
// gives "/a/b/Bin/". A failed lookup or a null root string gives an empty result, which callers
// have to test for.
CZRStringW GetComponentBinDir(const char16_t* name) {
    CZRStringW n(name);
    if (n.IsEmpty() || n == GetPlatformName()) return Util::Sys::GetExeDir();
    zr::ComPtr<IZRCore> core;
    if (FAILED(Util::CoreCenter::GetCore(n.c_str(), &core)) || !core) return CZRStringW();
    CZRBSTR root;
    if (FAILED(core->GetRootFolder(&root)) || !(BSTR)root) return CZRStringW();
    CZRStringW dir = root.ToString();
    if (!dir.IsEmpty() && dir.GetAt(dir.GetLength() - 1) != u'/') dir += u'/';
    return dir + u"Bin/";
}

CZRStringW GetPlatformRootDir() { return Util::File::GetParentDir(GetComponentBinDir(u"").c_str()); }

// A missing user data folder and a folder that cannot be made both lead to GetPlatformRootDir, so
// the caller gets that path instead of an error.
CZRStringW GetMakerAppDataDir() {
    std::string base = os::UserDataDir();
    if (base.empty()) return GetPlatformRootDir();
    if (base.back() != '/') base += '/';
    std::string dir = base + ZRUtf16ToUtf8(Util::ProductConfig::GetHalvoraRootName()) + "/";
    if (!os::MakeDirs(dir)) return GetPlatformRootDir();
    return CZRStringW::FromUtf8(dir);
}

CZRStringW GetProductDataDir() {
    CZRStringW dir = GetMakerAppDataDir() + u"Camvale/";
    os::MakeDirs(dir.ToUtf8());
    return dir;
}

CZRStringW GetProductDataRealDir() {
    CZRStringW dir = GetProductDataDir();
    CZRStringW real;
    // When the prefix's file system is absent, or the conversion yields nothing, the plain folder
    // is used instead, so the slash trimming below applies to either form.
    if (FS::IsFileSystemExist(GetOSRootPrefix().c_str())) real = FS::ConvertToPureFile((GetOSRootPrefix() + dir).c_str());
    if (real.IsEmpty()) real = dir;
    real.TrimRight(u'/');
    return real;
}

// stat also succeeds for directories, so a folder counts as existing here.
bool FileExistsUtf8(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool FileExists(const char16_t* path) { return path && FileExistsUtf8(ZRUtf16ToUtf8(path)); }

// ---- strings ----

const char16_t* LoadPlatformString(const char16_t* key) {
    CZRStringW ref = GetPlatformName() + u":" + CZRStringW(key);
    return ZRStringBundle::LoadStringW(ref.c_str());
}

CZRStringW GetDisplayName(uint64_t number, const char16_t* first, const char16_t* second) {
    if (first && *first) return first;
    if (second && *second) return second;
    return CZRStringW(ZRFormat(u"%I64u", static_cast<unsigned long long>(number)));
}

// ---- fonts and system ----

CZRStringW GetSystemFontFace() {
    static const CZRStringW face(u"sans-serif");
    return face;
}

bool NeedFontFallback() {
    CZRStringW face = GetSystemFontFace();
    if (face.CompareNoCase(u"SimSun") == 0) return false;
    const char16_t* songti = LoadPlatformString(u"Font_SongTi");
    if (songti && *songti && face.CompareNoCase(songti) == 0) return false;
    return true;
}

int IsXPOrLater() { return 1; }

// ---- account rules ----

namespace {

CZRStringW Trimmed(const char16_t* text) {
    CZRStringW s(text);
    s.Trim();
    return s;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLowerAlnum(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'z'); }

// Digits of an account number after trimming and dropping leading zeros.
CZRStringW AccountDigits(const char16_t* text) {
    CZRStringW s = Trimmed(text);
    s.TrimLeft(u'0');
    return s;
}

}  // namespace

// Writes out only on success. " 0012345 " gives 12345, while a text of zeros is trimmed to nothing
// and refused. The 64-bit accumulator lets a ten-digit value such as 4294967296 be compared with
// the 32-bit limit before it is narrowed.
bool ParseAccountNumber(const char16_t* text, uint32_t& out) {
    CZRStringW s = AccountDigits(text);
    if (s.IsEmpty() || s.GetLength() > 10) return false;
    uint64_t v = 0;
    for (char16_t c : s.Str()) {
        if (!IsDigit(c)) return false;
        v = v * 10 + static_cast<uint64_t>(c - u'0');
        if (v > 0xFFFFFFFFull) return false;
    }
    if (v == 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int IsValidAccountNumber(const char16_t* text) {
    CZRStringW s = AccountDigits(text);
    // Length is judged before content, so "12a" gives 2 and "12a45" gives 1.
    if (s.GetLength() < 5 || s.GetLength() > 10) return 2;
    for (char16_t c : s.Str())
        if (!IsDigit(c)) return 1;
    // This rule is stricter than ParseAccountNumber, which accepts 3000000000 because it fits 32
    // bits; here it gives 4.
    if (s.GetLength() == 10 && s.GetAt(0) >= u'3') return 4;
    uint32_t v = 0;
    if (!ParseAccountNumber(s.c_str(), v)) return 3;
    return 0;
}

int IsValidEmail(const char16_t* text) {
    CZRStringW s = Trimmed(text);
    if (IsValidAccountNumber(s.c_str()) == 0) return 0;
    // Lowering the text first lets the character tests below accept capitals while listing just a
    // to z.
    s.MakeLower();
    const std::u16string& t = s.Str();
    if (t.empty() || !IsLowerAlnum(t[0])) return 0;
    size_t at = t.find(u'@');
    if (at == std::u16string::npos || at == 0 || at + 1 >= t.size()) return 0;
    if (t.find(u'@', at + 1) != std::u16string::npos) return 0;
    for (size_t i = 1; i < at; ++i) {
        char16_t c = t[i];
        if (!IsLowerAlnum(c) && c != u'-' && c != u'.' && c != u'_') return 0;
    }
    std::u16string domain = t.substr(at + 1);
    for (char16_t c : domain)
        if (!IsLowerAlnum(c) && c != u'-' && c != u'.') return 0;
    if (domain.find(u"..") != std::u16string::npos) return 0;
    size_t dot = domain.find(u'.');
    if (dot == std::u16string::npos || dot == 0 || domain.back() == u'.') return 0;
    return 1;
}

bool IsValidAccount(const char16_t* text) {
    CZRStringW s = Trimmed(text);
    return IsValidAccountNumber(s.c_str()) == 0 || IsValidEmail(s.c_str()) == 1;
}

// ---- digests ----

void SecureWipe(void* data, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--) *p++ = 0;
}

CShellMD5::~CShellMD5() { SecureWipe(&ctx_, sizeof(ctx_)); }

void CShellMD5::Reset() {
    MD5Init(&ctx_);
    std::memset(digest_, 0, sizeof(digest_));
    finished_ = false;
}

void CShellMD5::Update(const void* data, size_t length) {
    // Once finished, further input is ignored until Reset, so the stored digest keeps matching
    // what Final already returned.
    if (finished_) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {  // the kit's update takes 32-bit lengths
        const uint32_t n = length > 0x40000000u ? 0x40000000u : uint32_t(length);
        MD5_Update(&ctx_, p, n);
        p += n;
        length -= n;
    }
}

// Later calls return the stored digest without finishing the context again, so HexDigest may
// follow Final. The pointer refers to a member and is valid as long as the object.
const uint8_t* CShellMD5::Final() {
    if (!finished_) {
        MD5Final(digest_, &ctx_);
        finished_ = true;
    }
    return digest_;
}

CZRStringW CShellMD5::HexDigest() {
    static const char16_t hex[] = u"0123456789abcdef";
    const uint8_t* d = Final();
    std::u16string out;
    for (int i = 0; i < 16; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return CZRStringW(std::move(out));
}

CZRStringW HashPassword(const char16_t* text) {
    std::string bytes = ZRUtf16ToUtf8(text ? text : u"");
    CShellMD5 md5;
    md5.Update(bytes.data(), bytes.size());
    CZRStringW hex = md5.HexDigest();
    // The wipe has to follow the hashing, which reads these bytes; the destructor of md5 then
    // clears the hash context. Null text is hashed as empty text.
    SecureWipe(bytes.data(), bytes.size());
    return hex;
}

uint32_t CRC32_Update(uint32_t previous, const void* data, long length) {
    if (!data || length < 1) return previous;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = previous;
    while (length > 0) {  // the kit takes int lengths
        const int n = length > 0x40000000L ? 0x40000000 : int(length);
        // Each piece continues from the checksum of the one before, so splitting a long buffer
        // does not restart the sum.
        crc = Crc32(crc, p, n);
        p += n;
        length -= n;
    }
    return crc;
}

// ---- background task thread ----

namespace {

// The multimap keeps waiting tasks sorted by key and allows equal keys. Posting keys 5, 1, 5 while
// the worker is busy runs 1 first, then the two fives in posting order.
struct TaskQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::multimap<uint32_t, std::pair<ThreadTaskFn, void*>> tasks;
    bool started = false;
    // Set when the process's threads are joined at exit: later posts are
    // refused, and the worker ends once the tasks queued before have run
    // (each task owns its argument).
    bool stop = false;
};

// The queue is never deleted, so the worker and the exit callback can still use it while other
// static objects are being destroyed.
TaskQueue& Tasks() {
    // Lives for the process.
    static TaskQueue* q = new TaskQueue;
    return *q;
}

void TaskWorker() {
    TaskQueue& q = Tasks();
    for (;;) {
        std::pair<ThreadTaskFn, void*> task;
        {
            std::unique_lock<std::mutex> lock(q.mu);
            // The stop flag wakes the worker but does not end it while tasks remain; the empty
            // test below is the exit, so the queue is drained first.
            q.cv.wait(lock, [&] { return !q.tasks.empty() || q.stop; });
            if (q.tasks.empty()) return;
            auto it = q.tasks.begin();
            task = it->second;
            q.tasks.erase(it);
        }
        // The task runs after the lock is released. It may therefore post further tasks itself,
        // which would deadlock on this mutex otherwise, and a slow task does not hold up posters.
        // A null function is dropped here.
        if (task.first) task.first(task.second);
    }
}

}  // namespace

// Returns 0 when stopping or when the worker cannot be started. The task is then not queued, so
// its argument stays with the caller.
int ThreadTask_Post(ThreadTaskFn fn, void* argument, uint32_t key) {
    TaskQueue& q = Tasks();
    {
        std::lock_guard<std::mutex> lock(q.mu);
        if (q.stop) return 0;
        // Checked and set under the lock, so two first posts cannot start two workers. A failed
        // start leaves the flag false and the next post tries again.
        if (!q.started) {
            // The worker is the process's, joined at exit.
            q.started = Util::Threads::Start("cv-task", TaskWorker, [] {
                TaskQueue& t = Tasks();
                {
                    std::lock_guard<std::mutex> g(t.mu);
                    // Set under the mutex so that the change cannot fall between the worker's test
                    // and its wait, where the wake-up would be lost.
                    t.stop = true;
                }
                t.cv.notify_all();
            }) != 0;
            if (!q.started) return 0;
        }
        q.tasks.emplace(key, std::make_pair(fn, argument));  // after equal keys
    }
    q.cv.notify_one();
    return 1;
}

// ---- objects from a library beside the program ----

HRESULT CreateObjectFromModuleDll(const char16_t* dllName, const zr::CLSID& clsid, const zr::IID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!dllName || !*dllName) return E_FAIL;
    HRESULT hr = Util::Com::CreateObjectFromDllFile(dllName, clsid, iid, out);
    // A missing class that left no object is reported as the general failure; other results pass
    // through unchanged.
    if (hr == CLASS_E_CLASSNOTAVAILABLE && !*out) return E_FAIL;
    return hr;
}

HRESULT FreeModuleDll(const char16_t* dllName) {
    if (!dllName || !Util::Com::IsLibraryLoaded(dllName)) return 0;
    HRESULT hr = Util::Com::FreeLibraryIfUnused(dllName);
    // Results other than E_FAIL become 0, as does a library that is not loaded, so 0 does not
    // prove that an unload took place.
    return hr == E_FAIL ? E_FAIL : 0;
}

// ---- head image ----

uint16_t MapFaceId(uint16_t n) {
    static const std::map<uint16_t, uint16_t> faces = {
        {2, 257},  {4, 246},  {8, 259},  {11, 263}, {12, 212}, {13, 245}, {16, 244}, {18, 248}, {19, 253},
        {20, 238}, {21, 264}, {24, 256}, {26, 247}, {29, 239}, {30, 209}, {32, 250}, {33, 255}, {37, 206},
        {41, 240}, {42, 261}, {48, 258}, {49, 214}, {50, 205}, {52, 207}, {57, 210}, {59, 252}, {60, 208},
        {61, 204}, {64, 241}, {66, 251}, {71, 262}, {72, 242}, {73, 254}, {76, 249}, {83, 213}, {85, 203},
        {86, 215}, {88, 211}, {93, 260}, {94, 243}, {135, 227}, {148, 223}, {150, 222}};
    auto it = faces.find(n);
    return it == faces.end() ? n : it->second;
}

CZRStringW ResolveHeadImage(const char16_t* path, uint16_t face, bool custom) {
    if (path && *path) {
        CZRStringW real = FS::ConvertToPureFile(path);
        if (!real.IsEmpty() && FileExists(real.c_str())) return real;
    }
    // Turns the face number into an image number. Face 1 gives 2, which MapFaceId changes to 257;
    // face 300 gives 301 when custom and 101 otherwise; face 10000 gives 3333. The largest face,
    // 65535, gives 21845, so the cast back to 16 bits loses nothing.
    uint32_t f = face, n;
    if (f < 10000 && (custom || f <= 263))
        n = f + 1;
    else if (f < 10000)
        n = f / 3 + 1;
    else
        n = f / 3;
    uint16_t mapped = MapFaceId(static_cast<uint16_t>(n));
    const CZRStringW names[3] = {CZRStringW(ZRFormat(u"Head\\%d_100.gif", int(mapped))),
                                 CZRStringW(ZRFormat(u"Head\\%d.png", int(mapped))), CZRStringW(u"Head\\1_100.gif")};
    CZRStringW last;
    for (const CZRStringW& name : names) {
        last = FS::ConvertToPureFile((GetPlatformThemePrefix() + name).c_str());
        if (!last.IsEmpty() && FileExists(last.c_str())) return last;
    }
    // No candidate exists: the converted path of the last one is returned, so a result does not
    // mean there is a file.
    return last;
}
