// A streamer class for the tests: the class tables are settable, Prepare does
// what a real class does around the encoder, and SendPacket records packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Creators.h"
#include "core/Streamer.h"

// Tests set the public fields first, then drive the object through the CStreamer interface and
// read back the counters and copies it keeps. Prepare walks the state forward around opening the
// encoder, Connect succeeds without touching a network, and SendPacket appends to a list in
// memory.
struct RecordedPacket {
  std::vector<uint8_t> data;
  int64_t pts;
  uint32_t duration;
};

class TestStreamer : public CStreamer {
 public:
  using CStreamer::CStreamer;

  uint64_t GetCapabilityFlags() override { return capabilityWord; }
  uint64_t GetEncoderMask() override { return encoderMask; }
  uint16_t GetDefaultPort() override { return defaultPort; }
  bool UsesSubProtocol() override { return usesSubProtocol; }

  bool Prepare(const PrepareParams& p) override {
    ++prepareCalls;
    lastParams = p;
    SetState(STATE_ENCODER_SET);
    Configure(p);
    if (!openEncoder) return true;
    if (!encoder) return false;
    codecContext = avcodec_alloc_context3(encoder);
    if (!codecContext) return false;
    if (!OpenEncoder()) return false;
    if (!AllocInputFrame()) return false;
    SetState(STATE_PREPARED);
    return true;
  }
  bool Connect(const WrappedTimeout&) override {
    SetState(STATE_CONNECTED);
    return true;
  }
  bool SetMetadata(const pugi::xml_document* document) override {
    ++metadataCalls;
    sawDocument = document != nullptr;
    compactSong = GetCompactSong(document);
    return true;
  }
  int GetMaxPayload() override { return maxPayload; }
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override {
    storedDuringSend = storedTimeout.has_value();
    if (failSend) {
      if (!sendFailure.empty()) Fail(STATE_FAILED, sendFailure);
      return -1;
    }
    packets.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->size), pts, duration});
    return 0;
  }

  uint64_t capabilityWord = 0x1BFF;
  uint64_t encoderMask = 0x1FFFF;
  uint16_t defaultPort = 8000;
  bool usesSubProtocol = false;
  bool openEncoder = true;
  int maxPayload = 0;
  bool failSend = false;
  std::string sendFailure;  // the class's own status text of a failed send, if any

  int prepareCalls = 0;
  PrepareParams lastParams;
  int metadataCalls = 0;
  bool sawDocument = false;
  std::string compactSong;
  bool storedDuringSend = false;
  std::vector<RecordedPacket> packets;
};

// A class that gives its own body to the four operations the table compares.
class OverridingStreamer : public TestStreamer {
 public:
  using TestStreamer::TestStreamer;
  bool UsesSubProtocol() override { return true; }
  bool SetStationLogo(const std::filesystem::path& p) override {
    // The path is kept although the call reports false, which shows that this body ran.
    logoPath = p;
    return false;
  }
  bool SetAlbumArt(const std::filesystem::path& p) override {
    artPath = p;
    return false;
  }
  std::string GetServerKey() override { return "aa:bb"; }
  std::filesystem::path logoPath, artPath;
};

// Makes streams of class T for some kinds while it lives; at its end the
// module's own classes take those kinds again, so that a later test in the
// same process gets real streams.
template <class T>
class ScopedCreator {
 public:
  explicit ScopedCreator(const std::vector<int>& kinds) {
    CStreamer::RegisterCreator(
        [](int kind, const std::string& name) { return std::make_shared<T>(kind, name); }, kinds);
  }
  ScopedCreator(const ScopedCreator&) = delete;
  ScopedCreator& operator=(const ScopedCreator&) = delete;
  ~ScopedCreator() { RegisterStreamerCreators(); }
};
