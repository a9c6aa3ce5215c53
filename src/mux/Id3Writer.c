/*
 * Passes the context to the library's writer and returns its result unchanged.
 */
#include "mux/Id3Writer.h"

#include "libavformat/id3v2.h"

int timed_id3_write_tag(struct AVFormatContext *s) {
  return ff_id3v2_write_simple(s, 3, ID3v2_DEFAULT_MAGIC);
}
