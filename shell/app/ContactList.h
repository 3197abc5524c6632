#pragma once
// The call-history and contact list lives in shell/services.
#include "shell/services/ContactList.h"
