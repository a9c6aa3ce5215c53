// The audio path: cuts the host's PCM into encoder frames, encodes them and
// hands every packet to the class's SendPacket.
#include <algorithm>
#include <string>

#include "core/Saturate.h"
#include "core/Streamer.h"
#include "log/Log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr char kInternalError[] = "Internal error";
constexpr char kOutOfMemory[] = "Out of memory";
constexpr char kSendFailed[] = "Failed to send data";
constexpr char kMissingPlanes[] = "Missing audio samples";

// The largest time stamp magnitude the stream uses, in samples: 740 years at
// 48 kHz, and far from every overflow of the rescaling to a muxer's clock
// (90 kHz from 8 kHz is x11.25, an MPEG-TS clock reference x300 more).
constexpr int64_t kMaxPts = int64_t{1} << 50;

// Audio encoders count in samples at the stream's rate, so this is nearly always the identity.
int64_t Rescale(int64_t value, AVRational from, AVRational to) {
  return from.num == to.num && from.den == to.den ? value : av_rescale_q(value, from, to);
}

// The time stamp on the stream's timeline of a call whose first sample starts
// a frame. The timeline is the host's time stamps less ptsOffset, modulo 2^64:
// a host's clock that wraps as a counter does runs on without a break. A time
// stamp whose place on it is out of range, one that steps back (a host's clock
// that restarts) or one that jumps further ahead than the class allows is a
// discontinuity: the timeline goes on where it stood, and later time stamps
// keep their distance to this one. No muxer ever sees its time stamps go back.
int64_t TimelinePts(CStreamer& s, int64_t pts) {
  const int64_t mapped = WrappingSub(pts, s.ptsOffset);
  const bool inRange = mapped <= kMaxPts && mapped >= -kMaxPts;
  if (inRange && !s.timelineStarted) return mapped;
  const int64_t expected = s.timelineStarted ? s.nextPts : 0;
  if (inRange) {
    // No overflow: mapped is within kMaxPts, and the stream's position is
    // such a time plus the samples encoded since.
    const int64_t step = mapped - expected;
    if (step >= 0 && (s.ptsJumpLimit <= 0 || step <= s.ptsJumpLimit)) return mapped;
    LOG_DATA(3) << s.logPrefix << ": time stamp " << static_cast<long long>(pts) << " jumps "
                << static_cast<double>(step < 0 ? -step : step) / s.sampleRate
                << (step < 0 ? " s back" : " s ahead") << ", continuing from "
                << static_cast<long long>(expected);
  } else {
    LOG_DATA(3) << s.logPrefix << ": time stamp " << static_cast<long long>(pts)
                << " is out of range, continuing from " << static_cast<long long>(expected);
  }
  const int64_t offset = WrappingSub(pts, expected);
  s.ShiftFrameMarkers(WrappingSub(s.ptsOffset, offset));
  s.ptsOffset = offset;
  return expected;
}

}  // namespace

// The media library's interrupt check reaches the call's callback while the
// call hands packets on, and no longer. It is stored once per call rather than
// around each packet: nothing asks for it while a frame is encoded, and two
// lock round trips per packet are a measurable share of a PCM stream.
class CStreamer::CallTimeout {
 public:
  CallTimeout(CStreamer& streamer, const WrappedTimeout& timeout) : streamer_(streamer), timeout_(timeout) {}
  CallTimeout(const CallTimeout&) = delete;
  CallTimeout& operator=(const CallTimeout&) = delete;
  ~CallTimeout() {
    if (stored_) streamer_.ResetTimeoutCallback();
  }
  void Store() {
    if (stored_) return;
    streamer_.SetTimeoutCallback(timeout_);
    stored_ = true;
  }

 private:
  CStreamer& streamer_;
  const WrappedTimeout& timeout_;
  bool stored_ = false;
};

int CStreamer::FailAudioPath(const char* logText, const std::string& text) {
  LOG_DATA(2) << logPrefix << logText;
  Fail(STATE_FAILED, text);
  return -1;
}

int CStreamer::FailAudioPathWithCode(const char* logText, int code) {
  const std::string text = MediaErrorText(code);
  LOG_DATA(2) << logPrefix << logText << text;
  Fail(STATE_FAILED, text);
  return -1;
}

void CStreamer::FailSend(const std::string& text) {
  if (State() == STATE_FAILED && !lastError.empty()) return;
  Fail(STATE_FAILED, text);
}

std::string CStreamer::SendFailureText(const std::string& reason) {
  if (reason.empty()) return kSendFailed;
  if (reason.compare(0, sizeof kSendFailed - 1, kSendFailed) == 0) return reason;
  return std::string(kSendFailed) + ": " + reason;
}

void CStreamer::KeepPending(const float* left, const float* right, uint64_t count, int64_t pts) {
  if (count == 0) return;
  if (pendingCount == 0) storedPts = pts;
  leftPlane.Append(left, static_cast<int>(count));
  rightPlane.Append(right, static_cast<int>(count));
  pendingCount += static_cast<int>(count);
}

void CStreamer::DropPending() {
  pendingCount = 0;
  leftPlane.Clear();
  rightPlane.Clear();
}

int CStreamer::EncodeFrame(const float* left, const float* right, int count, int64_t pts) {
  // The encoder drops its reference to the frame once it has encoded it, so
  // this copies nothing in practice.
  AVFrame* input = inputFrame.get();
  if (av_frame_make_writable(input) < 0)
    return FailAudioPath(": av_frame_make_writable failed", kOutOfMemory);
  const uint8_t* planes[2] = {reinterpret_cast<const uint8_t*>(left),
                              reinterpret_cast<const uint8_t*>(right)};
  const int produced = swr_convert(converter.get(), input->data, frameSize, planes, count);
  if (produced < 0) return FailAudioPathWithCode(": swr_convert failed: ", produced);
  input->nb_samples = produced;
  input->pts = Rescale(pts, AVRational{1, sampleRate}, codecContext->time_base);
  const int rc = avcodec_send_frame(codecContext, input);
  if (rc < 0) return FailAudioPathWithCode(": ffmpeg send frame failed: ", rc);
  return produced;
}

int CStreamer::SendEncodedPackets(int64_t& position, CallTimeout& callTimeout) {
  AVCodecContext* ctx = codecContext;
  AVPacket* pkt = packet.get();
  const AVRational sampleBase{1, sampleRate};
  for (;;) {
    const int rc = avcodec_receive_packet(ctx, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return FailAudioPathWithCode(": ffmpeg receive packet failed: ", rc);

    ApplyFrameMarker(pkt);
    const int64_t packetPts =
        pkt->pts != AV_NOPTS_VALUE ? Rescale(pkt->pts, ctx->time_base, sampleBase) : position;
    const uint32_t duration = pkt->duration > 0
                                  ? static_cast<uint32_t>(Rescale(pkt->duration, ctx->time_base, sampleBase))
                                  : static_cast<uint32_t>(inputFrame->nb_samples);
    if (lastPacketTime != 0 && packetPts < lastPacketTime)
      LOG_DATA(2) << logPrefix << ": bad sequence time : " << static_cast<long long>(lastPacketTime) << ":"
                  << static_cast<long long>(packetPts);

    callTimeout.Store();
    const int sent = SendPacket(pkt, packetPts, duration);
    av_packet_unref(pkt);
    if (sent < 0) {
      // The class's own reason for the failure, where it gave one, follows the words hosts know.
      LOG_DATA(2) << logPrefix << ": SendPacket failed";
      Fail(STATE_FAILED, SendFailureText(State() == STATE_FAILED ? lastError : std::string()));
      return -1;
    }
    lastPacketTime = packetPts;
    position += inputFrame->nb_samples;
  }
}

int CStreamer::EncodeAndSend(const float* /*interleaved*/, const float* left, const float* right,
                             uint64_t count, int64_t pts, const WrappedTimeout& timeout) {
  // A failed stream takes nothing until it is connected or set up again: its
  // samples would only pile up, and its failure's text stays what it was.
  if (State() == STATE_FAILED) return -1;
  // An opened stream always converts, so it reads the two planes.
  if (!inputFrame || !codecContext || !converter)
    return FailAudioPath(": CStreamer encode not configured!", kInternalError);
  if (count > 0 && (!left || !right))
    return FailAudioPath(": PushAudio without left and right samples", kMissingPlanes);

  const uint64_t frame = static_cast<uint64_t>(frameSize);
  // With samples pending the call's time stamp is not used.
  if (pendingCount == 0 && count > 0) pts = TimelinePts(*this, pts);
  // Too few samples for a frame: keep them for the next call.
  if (static_cast<uint64_t>(pendingCount) + count < frame) {
    KeepPending(left, right, count, pts);
    return 0;
  }
  if (!packet) {
    packet.reset(av_packet_alloc());
    if (!packet) return FailAudioPath(": av_packet_alloc failed", kOutOfMemory);
  }

  CallTimeout callTimeout(*this, timeout);
  int64_t framePts = pendingCount > 0 ? storedPts : pts;
  int64_t position = framePts;
  while (static_cast<uint64_t>(pendingCount) + count >= frame) {
    // Cut a frame: straight from the call, or the pending samples completed from it.
    const uint64_t taken = frame - static_cast<uint64_t>(pendingCount);
    const float* frameLeft = left;
    const float* frameRight = right;
    int frameCount = frameSize;
    if (pendingCount > 0) {
      leftPlane.Append(left, static_cast<int>(taken));
      rightPlane.Append(right, static_cast<int>(taken));
      frameLeft = leftPlane.items;
      frameRight = rightPlane.items;
      // A failed append leaves the planes short; convert only what they hold.
      frameCount = static_cast<int>(std::min({leftPlane.count, rightPlane.count, frame}));
    }
    left += taken;
    right += taken;
    count -= taken;

    const int produced = EncodeFrame(frameLeft, frameRight, frameCount, framePts);
    if (produced >= 0) {
      // The encoder has the frame, whether or not its packets go out: a
      // connection made later continues the timeline after it.
      nextPts = framePts + produced;
      timelineStarted = true;
    }
    const int sent = produced < 0 ? -1 : SendEncodedPackets(position, callTimeout);
    // The planes are used up, by the frame or by its failure: a failed call
    // keeps nothing, so they never hold more than one frame.
    DropPending();
    if (sent < 0) return -1;
    framePts += produced;
  }
  KeepPending(left, right, count, framePts);
  return 0;
}
