#pragma once
// Message bodies exchanged between clients and stored in msg.db:
// - the structured form: a header and tagged records with UTF-8 texts;
// - the legacy form: code page 936 text with control bytes for faces and
//   pictures and a font trailer (read only; its escapes are also embedded in
//   structured records for older receivers);
// - the row form of msg.db: the texts in one UTF-16 column and the font and
//   elements as an hmp bundle;
// - a one-line log text of a message.
// Log module "UtilMsg".
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"

namespace UtilMsg {

// ---- faces ----
constexpr uint32_t kFaceCount = 135;
// kOldFaceCodes[f] is the legacy code of face f; the codes are a permutation of 0..134.
extern const uint8_t kOldFaceCodes[kFaceCount];
// False for a face or code outside the table.
bool OldCodeOfFace(uint32_t face, uint32_t& code);
bool FaceOfOldCode(uint32_t code, uint32_t& face);

// ---- legacy control bytes ----
constexpr uint8_t kOldEscFace = 0x14;
constexpr uint8_t kOldEscPic = 0x15;
constexpr uint8_t kOldEscOfflinePic = 0x16;
constexpr uint8_t kOldHeadMark = 0x13;
// A count c is written as the character c + kOldLenBase.
constexpr uint8_t kOldLenBase = 65;

// ---- limits ----
// Longest text record the structured reader accepts (bytes).
constexpr uint32_t kMaxTextRecord = 800;
// Most UTF-16 characters of all text elements of one stored message.
constexpr uint32_t kMaxDbTextChars = 800;
constexpr uint32_t kMaxPicName = 42;
constexpr uint32_t kMaxOfflinePicName = 39;
constexpr uint32_t kMaxServerPath = 300;
constexpr uint32_t kMaxGroupPicKey = 64;
// The key a legacy group-picture escape carries when the element has none.
extern const char kOldGroupPicNoKey[17];

// Names already used in one message, in order of use (one entry per picture written).
using UsedNames = std::vector<std::string>;

// ---- structured form ----
// Header and records; false for a null packet or one without elements. Group
// pictures get their type character stored in the element.
bool TransferMsgPacketToMsg(ZRMSG::tagMsgPacket* packet, CByteBuffer& out);
// A new packet (one reference) read from the bytes; false for a truncated header
// or a record that runs past the end. Records it cannot use are dropped.
bool TransferMsgToMsgPacket(const void* bytes, uint32_t n, ZRMSG::tagMsgPacket*& out, bool bGroup);

// ---- legacy form ----
bool TransferGBKMsgToMsgPacket(const void* bytes, uint32_t n, ZRMSG::tagMsgPacket*& out, bool bGroup);
// Appends a text element of the code page 936 bytes.
bool GetGBKMsgText(const uint8_t* text, uint32_t n, pt_ar<tag_msg_elem>& elems);

// Legacy escapes of one element; used holds the names written before in this
// message (CodeOldBuddyMsgPic takes its picture counter from its size).
bool CodeOldBuddyMsgPic(const tag_msg_elem_pic& elem, const UsedNames& used, std::string& out);
bool CodeOldBuddyMsgFace(const tag_msg_elem_pic& elem, const UsedNames& used, std::string& out);
bool CodeOldGroupPicMsg(const tag_msg_elem_grouppic& elem, const UsedNames& used, std::string& out);
bool CodeOldOfflinePicMsg(const tag_msg_elem_offlinepic& elem, const UsedNames& used, std::string& out);

// Readers of the escapes; the cursor points at the control byte and is moved
// past the escape. Pictures repeated by index are copied from the elements
// already in the list. False for an escape that does not read.
bool DecodeOldBuddyFace(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems,
                        const std::string& guidPrefix);
bool DecodeOldGroupPic(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems);
bool DecodeOldOfflinePic(const uint8_t*& cursor, const uint8_t* end, pt_ar<tag_msg_elem>& elems);

// ---- picture names ----
// The file name after the last '/' of a path.
std::u16string PicFileName(const tag_st_stru16& path);
// "{8-4-4-4-12}" (braced) or "8-4-4-4-12" text of the GUID whose base-48 text
// starts the name; false when the first 23 characters are not base-48.
bool Base48NameToGuidText(const std::u16string& name, bool braced, std::string& out);
// A received name may become a file name: not empty, at most 255 bytes, no '/',
// '\\', "..", NUL or other control character.
bool IsSafePicName(const char* name, uint32_t n);
// The picture folder of the global path joined with the name (in base-48 form
// when it is in GUID form). False for an unsafe name or when no global path is set.
bool MakePicPath(const char* name, uint32_t n, tag_st_stru16& out);

// ---- log text ----
// At most this many characters of each text, and never more than half of it.
constexpr uint32_t kLogTextChars = 4;
// One line about the packet; "sending" means ownUin is the sender.
void TransferMsgPacketToString(const ZRMSG::tagMsgPacket* packet, uint64_t ownUin, tag_st_str& out);

// ---- row form ----
// Texts of the text elements concatenated, and the serialised bundle of font
// and elements. False for more than kMaxDbTextChars characters of text.
bool GetDBDataFromMsgPacket(const ZRMSG::tagMsgPacket* packet, tag_st_stru16& text, tag_st_buf& bytes);
// Fills the packet's font, names and elements from a row.
bool GetMsgPacketFromDBData(ZRMSG::tagMsgPacket* packet, const tag_st_stru16& text, const tag_st_buf& bytes);

}  // namespace UtilMsg
