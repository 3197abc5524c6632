#pragma once
// The engine object's side of the group engine: the face through which its
// group requests reach CGroupEngine, and the start-up that makes the group
// engine (which then registers its group system messages with the message
// centre and installs itself as the engine events' group engine).
#include "engine/api/imengine.h"

// The engine's own face (owned by the caller).
IIMEngineGroups* NewGroupsPart();
// Makes the group engine; after the message centre.
void StartGroups();
