// What the Icecast and Shoutcast v1 stream tests share: a connect deadline
// that paces the connect poll, and the settings of a source stream.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "ApiStream.h"

// A TimeoutCallback that reports the time limit once `ms` have passed; while
// polling it sleeps a millisecond, as a host's callback would.
class ConnectDeadline {
 public:
  explicit ConnectDeadline(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

  static int Callback(void* user, int polling) {
    auto* self = static_cast<ConnectDeadline*>(user);
    (polling ? self->polls : self->finalQuestions)++;
    if (polling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::steady_clock::now() >= self->end_;
  }

  std::atomic<int> polls{0};
  std::atomic<int> finalQuestions{0};

 private:
  std::chrono::steady_clock::time_point end_;
};

// A source stream to 127.0.0.1:port with the station texts the tests look for.
inline StreamSettings SourceSettings(uint16_t port, const char* mount, const char* password, int rateIndex,
                                     int bitrate) {
  StreamSettings s = LoopbackSettings(port, rateIndex, bitrate);
  s.mount = mount;
  s.user = "source";
  s.password = password;
  s.name = "Loopback Radio";
  s.description = "Tones for the tests";
  s.genre = "Test Tones";
  s.url = "http://radio.invalid/loopback";
  s.isPublic = 1;
  return s;
}
