#include "engine/net/netsendsink.h"

void IZRNetSendSinkSafe::IZRNetSendSinkWrap::AddRef() { m_nRef.fetch_add(1); }

void IZRNetSendSinkSafe::IZRNetSendSinkWrap::Release() {
    if (m_nRef.fetch_sub(1) == 1) delete this;
}

int IZRNetSendSinkSafe::IZRNetSendSinkWrap::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    IZRNetSendSinkSafe* owner = m_pOwner.load();
    return owner ? owner->OnReply(pRs, pRq) : 0;
}

int IZRNetSendSinkSafe::IZRNetSendSinkWrap::OnTimeOut(tag_pt_cs_rq* pRq) {
    IZRNetSendSinkSafe* owner = m_pOwner.load();
    return owner ? owner->OnTimeOut(pRq) : 0;
}

IZRNetSendSinkSafe::~IZRNetSendSinkSafe() {
    m_pWrap->Detach();
    m_pWrap->Release();
    m_pWrap = nullptr;
}
