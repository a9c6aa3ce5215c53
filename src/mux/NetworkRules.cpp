/*
 * Stateless lookups that turn an encoder kind into a muxer name or a payload rule, and a period
 * into option text.
 */
#include "mux/NetworkRules.h"

#include <locale>
#include <sstream>

#include "ventrix.h"

// This range test relies on the raw sample kinds being contiguous in the enumeration, with
// ENCODER_SMPTE302M as its upper end.
bool TakesPacketSize(int kind) { return kind >= ENCODER_S16BE && kind <= ENCODER_SMPTE302M; }

const char* PlainMuxer(int kind, uint64_t admittedKinds) {
  // The range check must come first, since shifting a 64-bit mask by a negative count or by 64 and
  // more is undefined.
  if (kind < 0 || kind > 63 || !((admittedKinds >> kind) & 1)) return nullptr;
  switch (kind) {
    case ENCODER_MP3:
      return "mp3";
    case ENCODER_AAC:
    case ENCODER_HEAAC:
    case ENCODER_HEAACV2:
      return "adts";
    case ENCODER_OPUS:
      return "opus";
    case ENCODER_VORBIS:
      return "oga";
    case ENCODER_FLAC:
      return "flac";
    case ENCODER_MP2:
      return "mp2";
    case ENCODER_S16BE:
      return "s16be";
    case ENCODER_S16LE:
      return "s16le";
    case ENCODER_S24BE:
      return "s24be";
    case ENCODER_S24LE:
      return "s24le";
    case ENCODER_S32BE:
      return "s32be";
    case ENCODER_S32LE:
      return "s32le";
    case ENCODER_F32BE:
      return "f32be";
    case ENCODER_F32LE:
      return "f32le";
    default:
      return nullptr;
  }
}

std::string MpegtsSecondsText(float seconds) {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // the muxer reads "0.5", never "0,5"
  // Six significant digits hide the widening error, so 0.1f comes out as "0.1".
  out << static_cast<double>(seconds);
  return out.str();
}
