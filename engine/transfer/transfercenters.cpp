#include "engine/transfer/transfercenters.h"

#include "engine/base/log.h"

// The centres live in their own files; this one only gathers them.
