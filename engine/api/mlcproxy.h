#pragma once
// The shell's way to the mini long connection: the proxy
// (IZRMiniLongCnnProxy, CZRMiniLongCnnProxy::GetInstance), the sinks the
// shell implements (IZRMiniLongCnnBeRequestSink, IZRMiniLongCnnSink), the
// session handle IZRMiniLongCnn and the request records (tagMiniRequestInfo,
// tagMiniAcceptInfo, tagMiniCancelRequest). Defined in engine/peer; the shell
// includes this header instead.
#include "engine/peer/mlcproxy.h"
