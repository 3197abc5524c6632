#pragma once
// The program's shell services: makers of the notification-area icon, the
// reconnect manager and the network detector over the objects of
// shell/services, for CMainWnd::SetServices.
#include "shell/app/ShellServices.h"

// The three makers. They share one context: the reconnect manager mirrors
// its count-down into the tip of the icon made by the same set.
CShellServices MakeShellServices();
