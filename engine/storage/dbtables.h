#pragma once
// Column and property tables of the engine's tables whose records exist here:
// the application-data and list rows, users and groups.
#include <cstdint>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/storage/mapper.h"

constexpr const char* kTableGAppData = "gappdata";  // global.db (and info.db)
constexpr const char* kTableUList = "ulist";        // info.db
constexpr const char* kTableUser = "user";          // info.db
constexpr const char* kTableGroup = "group";        // info.db

// A row of an ID and one byte block ("gappdata", "ulist").
struct tag_db_id_data {
    uint32_t dwID = 0;
    tag_st_buf bufData;
};

extern const tagCOLUMN_INFO kGAppDataColumns[];
extern const tagCOLUMN_INFO kUListColumns[];
// Rows of tag_user_info: the uin and the 41 properties.
extern const tagCOLUMN_INFO kUserColumns[];
extern const tagCOLUMN_INFO kUserProperties[];
// Rows of tag_group_info: the group uin and the 23 properties.
extern const tagCOLUMN_INFO kGroupColumns[];
extern const tagCOLUMN_INFO kGroupProperties[];
