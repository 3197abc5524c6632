#pragma once
// The transfer centres and managers as the engine's other components use
// them: picture, group-picture and voice-clip senders and receivers, offline
// files and head pictures, each in a header of its own included here.
#include <cstdint>
#include <set>

#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"
#include "engine/transfer/offlinefile.h"
#include "engine/transfer/grouppic.h"
#include "engine/transfer/offlinepic.h"
#include "engine/transfer/onlinepic.h"

#define CAMVALE_TRANSFER_CENTRE_BASICS(Name) \
    Name();                                  \
    ~Name();                                 \
    Name(const Name&) = delete;              \
    Name& operator=(const Name&) = delete;

#undef CAMVALE_TRANSFER_CENTRE_BASICS

// The head-picture pull centre and the voice-clip centres.
#include "engine/transfer/headpic.h"
#include "engine/transfer/pushtotalk.h"
