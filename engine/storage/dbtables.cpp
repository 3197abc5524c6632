/*
 * Lists, as constant data, which column or property name belongs to which member of a record and
 * with which kMap type. Two tables hold an ID and a byte block and share tag_db_id_data; the user
 * and group tables instead have a uin column and a properties column, with a second list for the
 * named properties. The header declares the arrays without a size, so a reader has to stop at the
 * closing DB_COLUMN_END entry.
 */
#include "engine/storage/dbtables.h"

const tagCOLUMN_INFO kGAppDataColumns[] = {
    DB_COLUMN("ID", kMapU32, tag_db_id_data, dwID),
    DB_COLUMN("DATA", kMapBuf, tag_db_id_data, bufData),
    DB_COLUMN_END(),
};

// The same record as in the list above, but its byte block goes under the name MISC instead of
// DATA, so the two lists cannot stand in for each other.
const tagCOLUMN_INFO kUListColumns[] = {
    DB_COLUMN("ID", kMapU32, tag_db_id_data, dwID),
    DB_COLUMN("MISC", kMapBuf, tag_db_id_data, bufData),
    DB_COLUMN_END(),
};

// The uin is the one member with a column of its own here; kUserProperties does not repeat it.
const tagCOLUMN_INFO kUserColumns[] = {
    DB_COLUMN("uUin", kMapU64, tag_user_info, uUin),
    DB_PROPERTIES_COLUMN(),
    DB_COLUMN_END(),
};

// The kMap type goes with the member's prefix: kMapU8 for c, kMapU16 for sFI and wBHY, kMapU32 for
// dw, kMapStrU16 for str and kMapBuf for buf. A member that changes its type needs its entry
// changed too.
const tagCOLUMN_INFO kUserProperties[] = {
    DB_COLUMN("UT", kMapU8, tag_user_info, cUT),
    DB_COLUMN("CF", kMapU8, tag_user_info, cCF),
    DB_COLUMN("NK", kMapStrU16, tag_user_info, strNK),
    DB_COLUMN("FI", kMapU16, tag_user_info, sFI),
    DB_COLUMN("AGE", kMapU8, tag_user_info, cAGE),
    DB_COLUMN("GD", kMapU8, tag_user_info, cGD),
    DB_COLUMN("FLAG", kMapU32, tag_user_info, dwFLAG),
    DB_COLUMN("FLAGEX", kMapU32, tag_user_info, dwFLAGEX),
    DB_COLUMN("VASFLG", kMapBuf, tag_user_info, bufVASFLG),
    DB_COLUMN("LNK", kMapStrU16, tag_user_info, strLNK),
    DB_COLUMN("LNKS", kMapU32, tag_user_info, dwLNKS),
    DB_COLUMN("RN", kMapStrU16, tag_user_info, strRN),
    DB_COLUMN("HPATH", kMapStrU16, tag_user_info, strHPATH),
    DB_COLUMN("HURL1", kMapStrU16, tag_user_info, strHURL1),
    DB_COLUMN("HURL2", kMapStrU16, tag_user_info, strHURL2),
    DB_COLUMN("HTMS", kMapU32, tag_user_info, dwHTMS),
    DB_COLUMN("HTMSN", kMapU32, tag_user_info, dwHTMSN),
    DB_COLUMN("HSIGN", kMapStrU16, tag_user_info, strHSIGN),
    DB_COLUMN("HHASH", kMapStrU16, tag_user_info, strHHASH),
    DB_COLUMN("HITYE", kMapU8, tag_user_info, cHITYE),
    DB_COLUMN("COUN", kMapU32, tag_user_info, dwCOUN),
    DB_COLUMN("PROV", kMapU32, tag_user_info, dwPROV),
    DB_COLUMN("CITY", kMapU32, tag_user_info, dwCITY),
    DB_COLUMN("PERS", kMapStrU16, tag_user_info, strPERS),
    DB_COLUMN("BHY", kMapU16, tag_user_info, wBHY),
    DB_COLUMN("BHM", kMapU8, tag_user_info, cBHM),
    DB_COLUMN("BHD", kMapU8, tag_user_info, cBHD),
    DB_COLUMN("ADDR", kMapStrU16, tag_user_info, strADDR),
    DB_COLUMN("PCODE", kMapStrU16, tag_user_info, strPCODE),
    DB_COLUMN("PHO", kMapStrU16, tag_user_info, strPHO),
    DB_COLUMN("MOB", kMapStrU16, tag_user_info, strMOB),
    DB_COLUMN("EMAL", kMapStrU16, tag_user_info, strEMAL),
    DB_COLUMN("SX", kMapU8, tag_user_info, cSX),
    DB_COLUMN("BT", kMapU8, tag_user_info, cBT),
    DB_COLUMN("XZ", kMapU8, tag_user_info, cXZ),
    DB_COLUMN("OC", kMapStrU16, tag_user_info, strOC),
    DB_COLUMN("COL", kMapStrU16, tag_user_info, strCOL),
    DB_COLUMN("HP", kMapStrU16, tag_user_info, strHP),
    DB_COLUMN("SYLL", kMapU8, tag_user_info, cSYLL),
    DB_COLUMN("IALL", kMapU8, tag_user_info, cIALL),
    DB_COLUMN("BGUID", kMapBuf, tag_user_info, bufBGUID),
    DB_COLUMN_END(),
};

// uUIN fills this column and is listed a second time as the property UIN, unlike the user's uin.
const tagCOLUMN_INFO kGroupColumns[] = {
    DB_COLUMN("uGroupUin", kMapU64, tag_group_info, uUIN),
    DB_PROPERTIES_COLUMN(),
    DB_COLUMN_END(),
};

// Names such as CLASS, SCLASS and CLASSEx, or SEQ and CSEQ, differ by a few letters but belong to
// different members, some of different widths, so an entry's name, type and member must be changed
// together.
const tagCOLUMN_INFO kGroupProperties[] = {
    DB_COLUMN("UIN", kMapU64, tag_group_info, uUIN),
    DB_COLUMN("CODE", kMapU64, tag_group_info, uCODE),
    DB_COLUMN("TYPE", kMapU8, tag_group_info, cTYPE),
    DB_COLUMN("OWNER", kMapU64, tag_group_info, uOWNER),
    DB_COLUMN("GOP", kMapU8, tag_group_info, cGOP),
    DB_COLUMN("CLASS", kMapU32, tag_group_info, dwCLASS),
    DB_COLUMN("SCLASS", kMapU16, tag_group_info, wSCLASS),
    DB_COLUMN("CLASSEx", kMapU32, tag_group_info, dwCLASSEx),
    DB_COLUMN("UFLAG", kMapU8, tag_group_info, cUFLAG),
    DB_COLUMN("SAVEM", kMapU8, tag_group_info, cSAVEM),
    DB_COLUMN("MMAX", kMapU16, tag_group_info, wMMAX),
    DB_COLUMN("ACT", kMapU8, tag_group_info, cACT),
    DB_COLUMN("SWIT", kMapU32, tag_group_info, dwSWIT),
    DB_COLUMN("SEQ", kMapU32, tag_group_info, dwSEQ),
    DB_COLUMN("FACE", kMapU16, tag_group_info, wFACE),
    DB_COLUMN("LEVEL", kMapU8, tag_group_info, cLEVEL),
    DB_COLUMN("CSEQ", kMapU32, tag_group_info, dwCSEQ),
    DB_COLUMN("NAME", kMapStrU16, tag_group_info, strNAME),
    DB_COLUMN("MEMO", kMapStrU16, tag_group_info, strMEMO),
    DB_COLUMN("RNAM", kMapStrU16, tag_group_info, strRNAM),
    DB_COLUMN("NOTI", kMapStrU16, tag_group_info, strNOTI),
    DB_COLUMN("AUTH", kMapStrU16, tag_group_info, strAUTH),
    DB_COLUMN("LSTMEM", kMapBuf, tag_group_info, bufLSTMEM),
    DB_COLUMN_END(),
};
