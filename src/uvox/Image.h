// Image kinds of the station logo and album art, recognised by their first bytes.
#pragma once

#include <string>

#include "uvox/ByteBuffer.h"

enum ImageKind { IMAGE_UNKNOWN = 0, IMAGE_PNG = 1, IMAGE_JPEG = 2, IMAGE_GIF = 3, IMAGE_BMP = 4 };

ImageKind Image_DetectKind(const ByteBuffer& image);
// The MIME type of a kind; the empty text for IMAGE_UNKNOWN.
std::string Image_KindMime(int kind);
