#pragma once
// The engine object's side of the contacts layer: the face through which its
// buddy, remark and media requests reach the buddy engine, the remarks and
// the media dispatcher, and the start-up that makes those components and
// registers the transfer centres and the head-picture centre with them.
#include "engine/api/imengine.h"

// The engine's own face (owned by the caller).
IIMEngineBuddies* NewBuddiesPart();
// Makes the contacts components and wires them to the transfer centres.
void StartContacts();
