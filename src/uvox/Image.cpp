/*
 * Tells an image's format from its first bytes alone, without decoding it, and maps the kind to
 * its MIME type.
 */
#include "uvox/Image.h"

#include <cstring>

namespace {

bool StartsWith(const ByteBuffer& b, const char* bytes, size_t n) {
  // The length is explicit because a signature may hold zero bytes; testing used first keeps
  // memcmp inside the data.
  return b.used >= n && std::memcmp(b.data, bytes, n) == 0;
}

}  // namespace

ImageKind Image_DetectKind(const ByteBuffer& b) {
  if (b.used < 4) return IMAGE_UNKNOWN;
  if (b.used > 8 && StartsWith(b, "\x89PNG\r\n\x1a\n", 8)) return IMAGE_PNG;
  if (StartsWith(b, "GIF", 3)) return IMAGE_GIF;
  if (StartsWith(b, "\xFF\xD8\xFF", 3)) return IMAGE_JPEG;
  // The start of the JPEG 2000 signature box.
  if (b.used > 10 && StartsWith(b, "\x00\x00\x00\x0CjP  \r\n", 10)) return IMAGE_JPEG;
  if (StartsWith(b, "BM", 2)) return IMAGE_BMP;
  return IMAGE_UNKNOWN;
}

std::string Image_KindMime(int kind) {
  static const char* const kMime[] = {"", "image/png", "image/jpeg", "image/gif", "image/bmp"};
  // The kind is the table index, so the table's order must follow ImageKind.
  return kind >= 0 && kind <= IMAGE_BMP ? kMime[kind] : "";
}
