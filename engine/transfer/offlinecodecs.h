#pragma once
// The offline-file commands: client/server command 299 (sub-commands 6
// upload signature, 1 upload slot, 2 set stats, 3 list and query by UUID)
// and the contact-to-contact notice CC 169. Integers are big-endian.
//
// Server addresses travel as four bytes in dotted order; the records below
// hold them as host-order numbers (0x7F000001 for 127.0.0.1), and the
// sender's and receiver's request information takes them in network order
// (htonl), the one form every transfer thread connects with.
#include <cstdint>
#include <vector>

#include "engine/net/cscodec.h"

constexpr uint16_t CMD_CS_OFFLINEFILE = 299;
constexpr uint16_t CMD_CC_NOTEOFFLINEFILEQUERY = 169;

enum : uint8_t {
    OFFLINEFILE_SUB_UPLOAD = 1,
    OFFLINEFILE_SUB_SET_STAT = 2,
    OFFLINEFILE_SUB_QUERY = 3,
    OFFLINEFILE_SUB_GET_SIG = 6,
};

enum : uint8_t {
    OFFLINEFILE_QUERY_LIST = 5,
    OFFLINEFILE_QUERY_UUID = 6,
};

// A u16 length and that many bytes of text, read as the codec's text flag says.
struct COfflineFileTextReader {
    static bool Read(CCmdCodecCommon& codec, CCommPack& r, tag_st_stru16& out);
};

// Requests of the send job (sub-commands 6, 1 and 2).
struct tag_pt_offlinefile_base_rq : tag_pt_cs_rq {
    static tag_pt_offlinefile_base_rq* CreateInstance() { return new tag_pt_offlinefile_base_rq(); }
    uint8_t cSubCmd = 0;
    uint32_t dwPeerUin = 0;     // 6 and 2
    tag_st_buf bufSig;          // 1
    uint32_t dwFileSize = 0;    // 1
    tag_st_str strFileName;     // 1, UTF-8
    tag_st_buf bufMD5;          // 1
    tag_st_str strFullPath;     // 1, UTF-8
    uint8_t cWho = 0;           // 2: 0 from the sender, 3 from the receiver
    tag_st_buf bufUUID;         // 2
};

struct tag_pt_offlinefile_base_rs : tag_pt_cs_rs {
    static tag_pt_offlinefile_base_rs* CreateInstance() { return new tag_pt_offlinefile_base_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwResult = 0;
    tag_st_buf bufSig;          // 6
    tag_st_stru16 strMsg;       // 1 and 2
    uint32_t dwValues[5] = {};  // 1
    uint32_t dwServerIP = 0;    // 1, host order
    uint16_t wServerPort = 0;   // 1
    tag_st_buf bufUUID;         // 1
    tag_st_buf bufUKey;         // 1
    uint8_t cFileExists = 0;    // 1
    uint32_t dwBlockSize = 0;   // 1
};

class COfflineFileUploadCodec : public CCmdCodecBase<tag_pt_offlinefile_base_rq, tag_pt_offlinefile_base_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_offlinefile_base_rq* pRq) override;
};

// The receive job's set stats (sub-command 2 with the receiver's byte 3).
struct tag_pt_offlinefile_setstats_rq : tag_pt_cs_rq {
    static tag_pt_offlinefile_setstats_rq* CreateInstance() { return new tag_pt_offlinefile_setstats_rq(); }
    uint8_t cWho = 3;
    uint32_t dwSenderUin = 0;
    tag_st_buf bufUUID;
};

struct tag_pt_offlinefile_setstats_rs : tag_pt_cs_rs {
    static tag_pt_offlinefile_setstats_rs* CreateInstance() { return new tag_pt_offlinefile_setstats_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwResult = 0;
    tag_st_stru16 strMsg;
};

class COfflineFileSetStatsCodec
    : public CCmdCodecBase<tag_pt_offlinefile_setstats_rq, tag_pt_offlinefile_setstats_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_offlinefile_setstats_rq* pRq) override;
};

// One waiting file of a query reply.
struct tag_pt_offline_query_file_info : tag_st_obj {
    static tag_pt_offline_query_file_info* CreateInstance() { return new tag_pt_offline_query_file_info(); }
    uint32_t dwSenderUin = 0;
    tag_st_buf bufUUID;
    tag_st_buf bufRKey;
    tag_st_buf bufMD5;
    tag_st_buf bufKey2;
    tag_st_stru16 strFileName;
    uint8_t cFlag = 0;
    uint32_t dwFileSize = 0;
    uint32_t dwServerIP = 0;  // host order
    uint16_t wServerPort = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
};

struct tag_pt_offlinefile_query_rq : tag_pt_cs_rq {
    static tag_pt_offlinefile_query_rq* CreateInstance() { return new tag_pt_offlinefile_query_rq(); }
    uint8_t cKind = OFFLINEFILE_QUERY_LIST;
    uint16_t wStart = 0;
    uint16_t wCount = 4;
    tag_st_buf bufUUID;
};

struct tag_pt_offlinefile_query_rs : tag_pt_cs_rs {
    static tag_pt_offlinefile_query_rs* CreateInstance() { return new tag_pt_offlinefile_query_rs(); }
    ~tag_pt_offlinefile_query_rs() override;
    uint8_t cSubCmd = 0;
    uint32_t dwResult = 0;
    tag_st_stru16 strMsg;
    uint8_t cKind = 0;
    uint16_t wValues[4] = {};
    uint8_t cEndOfList = 0;
    std::vector<tag_pt_offline_query_file_info*> files;  // one reference each
};

class COfflineFileQueryCodec : public CCmdCodecBase<tag_pt_offlinefile_query_rq, tag_pt_offlinefile_query_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_offlinefile_query_rq* pRq) override;
};

// The CC 169 notice. Sub-commands 1 (the sender's, after the upload) and 3
// (the server's new-file notice) carry the UUID; sub-command 2 (the
// receiver's answer) carries the status, name and size.
struct tag_pt_offline_upload_ccmsg_rq : tag_pt_cs_rq {
    static tag_pt_offline_upload_ccmsg_rq* CreateInstance() { return new tag_pt_offline_upload_ccmsg_rq(); }
    uint8_t cSubCmd = 1;
    uint8_t cStatus = 0;  // 2: 1 received, 2 refused
    tag_st_buf bufValue;  // 1 and 3: u16 length
    tag_st_buf bufUUID;   // 1 and 3: byte length
    tag_st_buf bufValue2; // 1 and 3: u16 length
    tag_st_buf bufValue3; // 1 and 3: u32 length
    tag_st_stru16 strFileName;  // 2
    uint32_t dwFileSize = 0;    // 2
    uint32_t dwSizeHigh = 0;    // 2
    tag_st_buf bufValue4;       // 2: u16 length
};

class COfflineFileCcMsgCodec : public CCmdCodecBase<tag_pt_offline_upload_ccmsg_rq, tag_pt_offline_upload_ccmsg_rq> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_offline_upload_ccmsg_rq* pRq) override;
};
