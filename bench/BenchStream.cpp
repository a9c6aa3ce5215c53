/*
 * Drives one stream of the module through its operation table and turns a refused step into a text
 * with the stream's own status and state. Prepare comes first, then Start, the Push calls in audio
 * order and Finish. They share the handle that Prepare creates and the destructor destroys, and a
 * running sample count that places each block after the one before it.
 */
#include "BenchStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A run that returns early on an error still gets its stream closed here. The handle is null when
// Prepare never ran or could not create a stream.
BenchStream::~BenchStream() {
  if (!handle_) return;
  api_.Close(handle_);
  api_.DestroyStream(handle_);
}

std::string BenchStream::Error(const char* step) const {
  std::string text = std::string(step) + " failed";
  if (!handle_) return text;
  const char* status = api_.GetStatusText(handle_);
  text += ": ";
  text += status && *status ? status : "no status text";
  text += " (state " + std::to_string(api_.GetState(handle_)) + ")";
  return text;
}

std::string BenchStream::Prepare(const StreamSpec& spec, const char* name) {
  handle_ = api_.CreateStream(spec.protocol, name);
  if (!handle_) {
    notBuilt_ = true;
    return std::string("the module has no ") + api_.GetProtocolName(spec.protocol) + " stream";
  }
  if (!api_.SetEncoder(handle_, spec.encoder)) return Error("SetEncoder");
  StreamSettings settings;
  // The defaults go in first, so that the fields not set below keep the module's values.
  api_.GetDefaultSettings(&settings);
  settings.host = spec.host.c_str();
  settings.port = spec.port;
  // An empty text is passed as null. The pointers borrow spec's strings, which outlive the
  // ApplySettings call.
  settings.mount = spec.mount.empty() ? nullptr : spec.mount.c_str();
  settings.user = spec.user.empty() ? nullptr : spec.user.c_str();
  settings.password = spec.password.empty() ? nullptr : spec.password.c_str();
  settings.bitrate = spec.bitrate;
  settings.sampleRateIndex = api_.GetSampleRateIndex(spec.rate);
  settings.channelMode = CHANNELS_STEREO;
  if (!api_.ApplySettings(handle_, &settings) || !api_.IsPrepared(handle_)) return Error("ApplySettings");
  return {};
}

std::string BenchStream::Start() {
  if (!api_.Connect(handle_, nullptr, nullptr)) return Error("Connect");
  if (api_.StartStreaming(handle_) != STATE_CONNECTED) return Error("StartStreaming");
  return {};
}

bool BenchStream::Push(const float* left, const float* right, int count) {
  const int rc =
      api_.PushAudio(handle_, nullptr, left, right, static_cast<uint64_t>(count), pushed_, nullptr, nullptr);
  // The count before the addition went out with the block: after two blocks of 1152 samples the
  // third is pushed at 2304.
  pushed_ += count;
  return rc == 0 && api_.GetState(handle_) != STATE_FAILED;
}

std::string BenchStream::Finish() {
  api_.Stop(handle_);
  if (!api_.Close(handle_)) return Error("Close");
  return {};
}

int ClosedUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  // The port stays zero, which makes bind pick a free one; getsockname then tells which. The
  // answer is 0 when a step fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}
