#pragma once
// File functions taking UTF-8 paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/base/records.h"

FILE* FOpenUTF8(const char* path, const char* mode);

// 0 when the folder was created, 1 otherwise (it exists already, a parent is missing, null path).
int CreateDirUTF8(const char* path);
// 0 when the file was removed, -1 otherwise.
int DeleteFileUTF8(const char* path);
// Moves or renames a file, replacing an existing target, copying when the two
// lie on different file systems, and syncing before it returns. 0 or -1.
int MoveFileUTF8(const char* from, const char* to);
// Sets the end of the file at offset (the stream's buffered output is written first).
bool TruncateFile(FILE* fp, int64_t offset);
// Reads up to n bytes at offset of the open descriptor (its position
// unchanged), going on after short reads; got is fewer than n only at the
// file's end. False when a read failed.
bool ReadAtFully(int fd, uint64_t offset, void* out, size_t n, size_t& got);
// The size of the open file, keeping the current position; 0 for null.
int64_t GetFileSize(FILE* fp);
// True when path names a file (not a folder) that opens for reading.
bool IsFileExist(const char* path);
// The text after the last '/' or '\\' (the whole text when neither occurs);
// false only for an empty path. A path ending in a separator gives an empty name.
bool GetFileNameFromPath(const tag_st_str& path, tag_st_str& out);
bool GetFileNameFromPathW(const tag_st_stru16& path, tag_st_stru16& out);
