/*
 * Client constants are built once on first use; the login text and base folder sit behind one
 * mutex. The folder is copied out under the lock, while the login text is returned as a pointer to
 * the kept copy. Getters give null or false until a value is set.
 */
#include "engine/core/identity.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

uint8_t g_bMsgDbEnabled = 1;

const tag_client_identity& GetClientIdentity() {
    static const tag_client_identity identity;
    return identity;
}

uint32_t GetClientVersion() {
    const tag_client_identity& id = GetClientIdentity();
    // 38 and 81 give 3881.
    return uint32_t(id.cVerMajor) * 100 + id.cVerMinor;
}

uint8_t GetClientVerMajor() { return GetClientIdentity().cVerMajor; }
uint8_t GetClientVerMinor() { return GetClientIdentity().cVerMinor; }

namespace {

std::mutex g_mu;
char* g_uinText = nullptr;
std::string g_globalPath;

}  // namespace

void SetLoginUinStr(const char* text) {
    if (!text || !*text) return;
    size_t n = std::char_traits<char>::length(text);
    // Copied before the old text is freed, so the kept pointer may itself be passed in.
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return;
    std::memcpy(copy, text, n + 1);
    std::lock_guard<std::mutex> g(g_mu);
    std::free(g_uinText);
    g_uinText = copy;
}

const char* GetLoginUinStr() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_uinText;
}

void SetGlobalPathStr(const char* utf8_path) {
    std::lock_guard<std::mutex> g(g_mu);
    // Null is stored as empty, which makes both path getters return false.
    g_globalPath = utf8_path ? utf8_path : "";
}

bool GetGlobalPath(tag_st_stru16& out) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_globalPath.empty()) return false;
    out = g_globalPath.c_str();
    return true;
}

bool GetGlobalPathStr(tag_st_str& out) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_globalPath.empty()) return false;
    out = g_globalPath.c_str();
    return true;
}
