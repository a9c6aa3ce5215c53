// Names of protocol kinds, encoder kinds, rates, channel modes and FEC
// settings; "?" outside each table. Constant, usable from any thread.
#pragma once

const char* ProtocolName(unsigned kind);
const char* EncoderKindName(unsigned kind);
const char* SampleRateName(unsigned index);
const char* ChannelModeName(unsigned mode);
const char* FecKindName(unsigned kind);
const char* FecLevelName(unsigned level);

int SampleRate_FromIndex(unsigned index);
int SampleRate_ToIndex(int hz);
