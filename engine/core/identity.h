#pragma once
// Process-wide identity values of the engine: the client identity, the
// message-database switch, the signed-in uin's decimal text and the engine's
// base folder.
#include <cstdint>

#include "engine/base/records.h"

// The program's constants that go into packets, sign-in records and logs.
struct tag_client_identity {
    uint8_t cVerMajor = 38;
    uint8_t cVerMinor = 81;
    uint8_t cHeadPicType = 3;
    // The same as major x 100 + minor, kept as a constant of its own.
    uint16_t wVersion = 3881;
    uint32_t dwPubno = 26075;
    uint32_t dwClientType = 70922;
    uint32_t dwAppId = 715019605;
    uint32_t dwLoginConst = 0x10000010;
};

const tag_client_identity& GetClientIdentity();
// Major x 100 + minor.
uint32_t GetClientVersion();
uint8_t GetClientVerMajor();
uint8_t GetClientVerMinor();

// The per-account message database is in use.
extern uint8_t g_bMsgDbEnabled;

// Keeps a copy of the uin text; a null or empty text changes nothing.
void SetLoginUinStr(const char* text);
// The kept text (valid until the next SetLoginUinStr), or null.
const char* GetLoginUinStr();

// The engine's base folder (UTF-8); the info centre sets it when it initialises.
void SetGlobalPathStr(const char* utf8_path);
// The base folder as UTF-16 or UTF-8; false (out untouched) while none is
// set. The engine's only copy of it: everyone reads it here.
bool GetGlobalPath(tag_st_stru16& out);
bool GetGlobalPathStr(tag_st_str& out);
