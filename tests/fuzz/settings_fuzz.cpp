// ApplySettings with a fuzzed settings record on every protocol kind: every
// pointer is valid (a text or null), every number and text comes from the
// input. The stream is created, given an encoder, set up once or twice, and
// asked what a host asks after set-up; nothing connects.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "FuzzModule.h"

namespace {

// Numbers whose whole range ApplySettings does not check yet stay inside what
// the stream's int arithmetic holds; widen them when it refuses the rest.
constexpr uint32_t kIntRange = 0x7FFFFF00;  // the largest float below 2^31
constexpr double kSecondsRange = 1e6;
constexpr int32_t kBitrateRange = 10000000;

class Record {
 public:
  explicit Record(FuzzedDataProvider& in) : in_(in) {
    StreamSettings& s = settings;
    FuzzApi()->GetDefaultSettings(&s);
    s.size = in.ConsumeBool() ? sizeof s : in.ConsumeIntegralInRange<uint32_t>(0, sizeof s);
    s.host = Text();
    s.port = in.ConsumeIntegral<int32_t>();
    s.mount = Text();
    s.user = Text();
    s.password = Text();
    s.localAddress = Text();
    s.bitrate = in.ConsumeIntegralInRange<int32_t>(0, kBitrateRange);
    s.sampleRateIndex = in.ConsumeIntegralInRange<int32_t>(-1, 10);
    s.channelMode = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    s.highQuality = in.ConsumeIntegral<uint8_t>();
    s.bitReservoir = in.ConsumeIntegral<uint8_t>();
    s.cutoff = in.ConsumeIntegral<int32_t>();
    s.name = Text();
    s.description = Text();
    s.genre = Text();
    s.url = Text();
    s.isPublic = in.ConsumeIntegral<uint8_t>();
    s.segmentDuration = Seconds();
    s.listSize = in.ConsumeIntegral<int32_t>();
    s.rtpPayloadType = in.ConsumeIntegral<int32_t>();
    s.payloadSize = in.ConsumeIntegral<int32_t>();
    s.ttl = in.ConsumeIntegral<int32_t>();
    s.fecKind = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    s.fecLevel = in.ConsumeIntegralInRange<int32_t>(-1, 11);
    s.fecRows = in.ConsumeIntegral<int32_t>();
    s.fecColumns = in.ConsumeIntegral<int32_t>();
    s.pesDataAlign = in.ConsumeIntegral<uint8_t>();
    s.patPeriod = Seconds();
    s.sdtPeriod = Seconds();
    s.pcrPeriod = in.ConsumeIntegralInRange<uint32_t>(0, kIntRange);
    s.muxRate = in.ConsumeIntegralInRange<uint32_t>(0, kIntRange);
    s.maxDelay = Seconds();
    s.serviceType = Text();
    s.sftpKeyText = Text();
    s.sftpKeyFile = Text();
    s.sftpServerKey = Text();
    s.tlsVerify = in.ConsumeIntegral<uint8_t>();
    s.caFile = Text();
    s.caDirectory = Text();
    s.frameMarker = in.ConsumeIntegral<uint8_t>();
    s.parameters = Text();
    s.agent = Text();
  }

  StreamSettings settings;

 private:
  // A text, or null for one in sixteen; its storage lives with the record.
  const char* Text() {
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
    texts_.push_back(in_.ConsumeRandomLengthString(512));
    return texts_.back().c_str();
  }

  double Seconds() {
    const double value = in_.ConsumeFloatingPoint<double>();
    return std::isfinite(value) && std::fabs(value) <= kSecondsRange ? value : 1.0;
  }

  FuzzedDataProvider& in_;
  std::deque<std::string> texts_;  // grows without moving the texts
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ModuleApi* api = FuzzApi();
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange<int>(0, PROTOCOL_WAVEFILE + 1);
  const int encoder = in.ConsumeIntegralInRange<int>(-1, ENCODER_SMPTE302M + 1);
  const bool twice = in.ConsumeBool();
  const int subProtocol = in.ConsumeIntegralInRange<int>(0, PROTOCOL_WAVEFILE);

  FuzzStream stream(kind, "fuzz");
  if (!stream) return 0;
  api->SetSubProtocol(stream.Handle(), subProtocol);
  api->SetEncoder(stream.Handle(), encoder);
  std::vector<Record> records;
  records.reserve(2);
  records.emplace_back(in);
  if (twice) records.emplace_back(in);
  for (const Record& r : records) {
    api->ApplySettings(stream.Handle(), &r.settings);
    (void)api->GetStatusText(stream.Handle());
    (void)api->IsPrepared(stream.Handle());
    (void)api->GetFrameSize(stream.Handle());
    (void)api->GetChannels(stream.Handle());
    (void)api->GetSdp(stream.Handle());
    CapabilityRecord capabilities;
    api->GetCapabilities(stream.Handle(), &capabilities);
    (void)api->GetEncoderFlags(stream.Handle());
    (void)api->UsesSubProtocol(stream.Handle());
  }
  api->Close(stream.Handle());
  return 0;
}
