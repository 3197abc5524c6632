#pragma once
// The engine object's side of adding buddies, validate codes and temporary
// sessions: the face through which its requests reach CAddBuddy, the
// engine's own CValidateCode (results to the notify object) and
// CTempSession, and the start-up that makes the add-buddy component and the
// temporary sessions (which then register their system messages with the
// message centre).
#include "engine/api/imengine.h"

// The engine's own face (owned by the caller).
IIMEngineAddBuddy* NewAddBuddyPart();
// Makes the temporary sessions and the add-buddy component; after the message centre.
void StartAddBuddy();
