// Owners of media-library objects: one owner, one release.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

struct AvFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AvFreeDeleter {
  void operator()(void* p) const { av_free(p); }
};
struct AvFormatContextDeleter {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// An I/O of the module's own (avio_alloc_context), with the buffer it was given.
struct AvCustomIoDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    av_opt_free(io);
    avio_context_free(&io);
  }
};
// A memory I/O (avio_open_dyn_buf) given up before its bytes were taken.
struct AvDynBufDeleter {
  void operator()(AVIOContext* io) const {
    uint8_t* bytes = nullptr;
    avio_close_dyn_buf(io, &bytes);
    av_free(bytes);
  }
};

using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using AvBufferPtr = std::unique_ptr<uint8_t, AvFreeDeleter>;
using AvFormatContextPtr = std::unique_ptr<AVFormatContext, AvFormatContextDeleter>;
using AvDynBufPtr = std::unique_ptr<AVIOContext, AvDynBufDeleter>;
using AvCustomIoPtr = std::unique_ptr<AVIOContext, AvCustomIoDeleter>;

// The encoder context. Opening and freeing encoders is serialised process-wide,
// so the release (a flush first, where the encoder supports one) runs under the
// codec mutex; assigning a new context releases the old one the same way.
class CodecContextHandle {
 public:
  CodecContextHandle() = default;
  CodecContextHandle(const CodecContextHandle&) = delete;
  CodecContextHandle& operator=(const CodecContextHandle&) = delete;
  ~CodecContextHandle() { reset(); }

  CodecContextHandle& operator=(AVCodecContext* context) {
    reset(context);
    return *this;
  }
  void reset(AVCodecContext* context = nullptr);
  AVCodecContext* get() const { return context_; }
  operator AVCodecContext*() const { return context_; }
  AVCodecContext* operator->() const { return context_; }

 private:
  AVCodecContext* context_ = nullptr;
};

// An owned option dictionary.
class AvDict {
 public:
  AvDict() = default;
  AvDict(const AvDict&) = delete;
  AvDict& operator=(const AvDict&) = delete;
  ~AvDict() { Clear(); }

  void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
  void Set(const char* key, long long value) { av_dict_set_int(&dict_, key, value, 0); }
  const char* Get(const char* key) const {
    const AVDictionaryEntry* e = av_dict_get(dict_, key, nullptr, 0);
    return e ? e->value : nullptr;
  }
  int Count() const { return av_dict_count(dict_); }
  void Clear() { av_dict_free(&dict_); }
  // For media-library calls that take and give back a dictionary.
  AVDictionary** Address() { return &dict_; }
  AVDictionary* get() const { return dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// The media library's text for an error code (at most 63 characters).
inline std::string MediaErrorText(int code) {
  char text[64];
  av_strerror(code, text, sizeof text);
  return text;
}
