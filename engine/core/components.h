#pragma once
// Process-wide engine values and small helpers shared by the components.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/core/identity.h"

// The head-picture path of a file name: base path + "/image/head/" + name.
// False while no base path is set or for a name that is not a safe file
// name (IsSafeFileNameU16).
bool GetHeadPicPath(const tag_st_stru16& name, tag_st_stru16& out);
// The 23-character digest name of the file at the path.
bool GetFileHashNameU16(const tag_st_stru16& path, tag_st_stru16& out);

// Copies 16 zero bytes into the buffer.
void GetZeroBlock16(tag_st_buf& out);
void GetZeroBlock16(CByteBuffer& out);

// The TCP relay channel's packet counter: starts at a random value below
// 32,768 when the program loads; returns the incremented value.
uint16_t GetNextRelaySeq();
