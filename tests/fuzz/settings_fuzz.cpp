// ApplySettings with a fuzzed settings record on every protocol kind: every
// pointer is valid (a text or null), every number and text comes from the
// input. The stream is created, given an encoder, set up once or twice, and
// asked what a host asks after set-up; nothing connects.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "FuzzModule.h"

namespace {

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
    s.bitrate = Number<int32_t>(0, 512000);
    s.sampleRateIndex = in.ConsumeIntegralInRange<int32_t>(-1, 10);
    s.channelMode = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    s.highQuality = in.ConsumeIntegral<uint8_t>();
    s.bitReservoir = in.ConsumeIntegral<uint8_t>();
    s.cutoff = Number<int32_t>(0, 24000);
    s.name = Text();
    s.description = Text();
    s.genre = Text();
    s.url = Text();
    s.isPublic = in.ConsumeIntegral<uint8_t>();
    s.segmentDuration = Seconds();
    s.listSize = Number<int32_t>(0, 20);
    s.rtpPayloadType = Number<int32_t>(0, 127);
    s.payloadSize = Number<int32_t>(0, 2000);
    s.ttl = Number<int32_t>(0, 255);
    s.fecKind = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    s.fecLevel = in.ConsumeIntegralInRange<int32_t>(-1, 11);
    s.fecRows = Number<int32_t>(0, 20);
    s.fecColumns = Number<int32_t>(0, 20);
    s.pesDataAlign = in.ConsumeIntegral<uint8_t>();
    s.patPeriod = Seconds();
    s.sdtPeriod = Seconds();
    s.pcrPeriod = Number<uint32_t>(0, 1000);
    s.muxRate = Number<uint32_t>(0, 20000000);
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

  // Mostly a value of the usual range, so that most records get as far as the
  // set-up; one in eight is any value of the type.
  template <class T>
  T Number(T low, T high) {
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) return in_.ConsumeIntegral<T>();
    return in_.ConsumeIntegralInRange<T>(low, high);
  }

  // The same for seconds, with NaN and the infinities among the any values.
  double Seconds() {
    switch (in_.ConsumeIntegralInRange<int>(0, 31)) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return -std::numeric_limits<double>::infinity();
      case 3:
      case 4:
        return in_.ConsumeFloatingPoint<double>();
      default:
        return in_.ConsumeFloatingPointInRange<double>(0.0, 100.0);
    }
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
