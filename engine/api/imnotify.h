#pragma once
// The shell's way to the engine's notification interface: IIMNotify (the
// interface the shell's notify object implements) and the records its
// notifications carry. Defined in engine/core/imnotify.h; the shell includes
// this header instead.
#include "engine/core/imnotify.h"
