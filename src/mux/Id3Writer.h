/* The media library's ID3v2 writer is internal to it (and its headers are not
 * C++-clean), so the muxer layer reaches it through this C function. */
#ifndef VENTRIX_MUX_ID3WRITER_H
#define VENTRIX_MUX_ID3WRITER_H

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;

/* Writes the context's metadata into its I/O as one ID3v2.3 tag with the
 * identifier "ID3"; answers 0 or a negative AVERROR code. */
int timed_id3_write_tag(struct AVFormatContext *s);

#ifdef __cplusplus
}
#endif

#endif
