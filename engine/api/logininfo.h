#pragma once
// The shell's way to the saved sign-in record tag_st_login_info, which
// IZRIMEngine::QueryLoginInfo and SaveLoginInfo pass in lists the caller
// frees. Defined in engine/storage/sessionstores.h; the shell includes this
// header instead.
#include "engine/storage/sessionstores.h"
