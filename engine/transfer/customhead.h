#pragma once
// The custom-head uploader as the engine object reaches it: the checks made
// before an upload and the authorisation it needs. The authorisation query
// and the HTTP upload come with the transfers; until then no authorisation
// is ever held and every upload is refused.
//
// Kept in this header so that the engine object, which lives below the
// transfers library, can call it without linking against that library.
#include <cstdint>

#include "engine/base/log.h"
#include "engine/base/records.h"
#include "engine/core/components.h"

// The pictures of a custom-head upload, as the shell hands them over.
struct tag_st_customhead_file : tag_st_obj {
    static tag_st_customhead_file* CreateInstance() { return new tag_st_customhead_file(); }
    uint8_t cPicKind = 0;
    tag_st_stru16 strPicPath[3];  // the first must be given
    tag_st_stru16 strOriginPath;
    uint8_t cFlag = 1;
};

class CCustomHeadUploadMgr {
public:
    // Core thread. True only when an upload was started.
    bool UploadCustomHead(tag_st_customhead_file* pFile) {
        if (!pFile) {
            IMLog(1, kModule, "pFileData is NULL return false");
            return false;
        }
        if (m_bDone || m_bOriginUploading) {
            IMLog(2, kModule, "is Uploadind Now! return false");
            return false;
        }
        if (!SetUploadFiles(*pFile)) {
            IMLog(1, kModule, "GetFileHash is fail,return false");
            return false;
        }
        if (QueryUploadAuthorized()) {
            m_bPending = true;
            IMLog(1, kModule, "no Authrize to Upload ,Get Authrize and delay upload return false! ");
            return false;
        }
        if (!m_bAllowed) {
            IMLog(1, kModule, "No Authrize to Upload! return false!");
            return false;
        }
        return StartUpload();
    }

    bool IsPending() const { return m_bPending; }

private:
    static constexpr const char* kModule = "CCustomHeadUploadMgr";

    // Takes the picture paths and hashes the files that are given.
    bool SetUploadFiles(const tag_st_customhead_file& file) {
        Reset();
        m_cPicKind = file.cPicKind;
        if (file.strPicPath[0].IsEmpty()) return FailHash();
        for (int i = 0; i < 3; ++i) {
            if (file.strPicPath[i].IsEmpty()) continue;
            m_strPath[i] = file.strPicPath[i];
            if (!GetFileHashNameU16(m_strPath[i], m_strHash[i])) return FailHash();
        }
        if (!file.strOriginPath.IsEmpty()) {
            m_strOriginPath = file.strOriginPath;
            if (!GetFileHashNameU16(m_strOriginPath, m_strOriginHash)) return FailHash();
            m_cFlag = file.cFlag;
        }
        return true;
    }
    bool FailHash() {
        IMLog(1, kModule, "get file hash fail!");
        Reset();
        return false;
    }
    void Reset() {
        m_bPending = m_bDone = m_bOriginUploading = false;
        m_cFlag = 1;
        for (int i = 0; i < 3; ++i) {
            m_strPath[i].Clear();
            m_strHash[i].Clear();
        }
        m_strOriginPath.Clear();
        m_strOriginHash.Clear();
    }
    // Sends the authorisation query; the query's command is not built yet.
    bool QueryUploadAuthorized() { return false; }
    // The HTTP upload is not built yet.
    bool StartUpload() { return false; }

    bool m_bPending = false;
    bool m_bAllowed = false;
    bool m_bDone = false;
    bool m_bOriginUploading = false;
    uint8_t m_cPicKind = 0;
    uint8_t m_cFlag = 1;
    tag_st_stru16 m_strPath[3];
    tag_st_stru16 m_strHash[3];
    tag_st_stru16 m_strOriginPath;
    tag_st_stru16 m_strOriginHash;
};

// Made on first use, never deleted.
inline CCustomHeadUploadMgr* GetCustomHeadUploadMgr() {
    static CCustomHeadUploadMgr* mgr = new CCustomHeadUploadMgr;
    return mgr;
}
