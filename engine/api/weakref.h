#pragma once
// The shell's way to the engine's weak handles: CWeakTarget, CWeakFinal,
// CWeakCell and CWeakWrap, for objects whose callbacks may arrive after they
// are gone. Defined in engine/core/weakref.h; the shell includes this header
// instead.
#include "engine/core/weakref.h"
