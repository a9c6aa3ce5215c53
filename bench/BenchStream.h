// One stream driven through the operation table, as a host drives it.
#pragma once

#include <cstdint>
#include <string>

#include "ventrix.h"

struct StreamSpec {
  int protocol = PROTOCOL_UDP;
  int encoder = ENCODER_MP3;
  int rate = 44100;
  int bitrate = 128000;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string mount, user, password;
};

class BenchStream {
 public:
  explicit BenchStream(const ModuleApi& api) : api_(api) {}
  ~BenchStream();
  BenchStream(const BenchStream&) = delete;
  BenchStream& operator=(const BenchStream&) = delete;

  // CreateStream, SetEncoder, ApplySettings; answers an error text, empty when
  // the stream is prepared. NotBuilt() tells a protocol kind the module lacks.
  std::string Prepare(const StreamSpec& spec, const char* name);
  bool NotBuilt() const { return notBuilt_; }
  // Connect and StartStreaming.
  std::string Start();
  // One block of planar samples; answers false when the stream failed (see Error).
  bool Push(const float* left, const float* right, int count);
  // Stop and Close.
  std::string Finish();

  int FrameSize() const { return api_.GetFrameSize(handle_); }
  int64_t Pushed() const { return pushed_; }
  std::string Error(const char* step) const;

 private:
  const ModuleApi& api_;
  StreamHandle* handle_ = nullptr;
  int64_t pushed_ = 0;
  bool notBuilt_ = false;
};

// A local UDP port with nobody listening: datagrams sent there are dropped.
int ClosedUdpPort();
