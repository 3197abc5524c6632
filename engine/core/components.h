#pragma once
// Process-wide engine components and values: each component is made by its
// getter on first use and lives until the process ends.
#include <cstdint>

#include "engine/core/identity.h"
#include "engine/core/records.h"

class IZRCSSender;
class CZRCSProcessor;
class IIMNotify;

// The engine's CS processor (channel kind 6), made on first use; its sender face.
// Defined beside the processor.
IZRCSSender* GetCSSender();
// The same processor as its class.
CZRCSProcessor* GetCSProcessor();
// Installs another processor as the engine's: the push handler of the one
// held (if any) moves to the new one and the old one is deleted.
void ReplaceCSProcessor(CZRCSProcessor* pNew);

// The engine's notify object, null until the engine's Initialize sets it.
void SetIMNotify(IIMNotify* pNotify);
// Null (with a log) while none is set; callers then skip their notification.
IIMNotify* GetIMNotify();

// The head-picture path of a file name: base path + "/image/head/" + name.
// False while no base path is set or for an empty name.
bool GetHeadPicPath(const tag_st_stru16& name, tag_st_stru16& out);
// The 23-character digest name of the file at the path.
bool GetFileHashNameU16(const tag_st_stru16& path, tag_st_stru16& out);

// Copies 16 zero bytes into the buffer.
void GetZeroBlock16(tag_st_buf& out);
void GetZeroBlock16(CByteBuffer& out);

// The TCP relay channel's packet counter: starts at a random value below
// 32,768 when the program loads; returns the incremented value.
uint16_t GetNextRelaySeq();
