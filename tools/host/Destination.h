// What a destination needs from the command line, checked before the module is
// given the settings, so that a user's mistake names the flag to change.
#pragma once

#include <string>

#include "ventrix.h"

// An error text naming the flag, empty when the settings suit the protocol.
// `usesHost`: the stream takes a host setting (its capability record says so).
std::string CheckDestination(const ModuleApi& api, int protocol, bool usesHost,
                             const StreamSettings& settings);

// Why titles sent to such a stream reach no listener; empty when they do.
std::string NoTitlesReason(const ModuleApi& api, int protocol, int encoder);

// Why a standard receiver cannot decode such a stream; empty when it can.
std::string UndecodableReason(int protocol, int encoder);
