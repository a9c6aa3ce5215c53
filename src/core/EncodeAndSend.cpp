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
// a frame. A time stamp out of range, or one that jumps further ahead than the
// class allows, is a discontinuity: the timeline goes on where it stood, and
// later time stamps keep their distance to this one.
int64_t TimelinePts(CStreamer& s, int64_t pts) {
  int64_t mapped = 0;
  const bool inRange =
      !__builtin_sub_overflow(pts, s.ptsOffset, &mapped) && mapped <= kMaxPts && mapped >= -kMaxPts;
  const int64_t expected = s.timelineStarted ? s.nextPts : 0;
  if (inRange && (!s.timelineStarted || s.ptsJumpLimit <= 0 || mapped - expected <= s.ptsJumpLimit))
    return mapped;
  if (inRange)
    LOG_DATA(3) << s.logPrefix << ": time stamp " << static_cast<long long>(pts) << " jumps "
                << static_cast<double>(mapped - expected) / s.sampleRate << " s ahead, continuing from "
                << static_cast<long long>(expected);
  else
    LOG_DATA(3) << s.logPrefix << ": time stamp " << static_cast<long long>(pts)
                << " is out of range, continuing from " << static_cast<long long>(expected);
  int64_t offset = 0;
  if (!__builtin_sub_overflow(pts, expected, &offset)) {
    s.ShiftFrameMarkers(SaturatingSub(s.ptsOffset, offset));
    s.ptsOffset = offset;
  }
  return expected;
}

}  // namespace

int CStreamer::EncodeAndSend(const float* /*interleaved*/, const float* left, const float* right,
                             uint64_t count, int64_t pts, const WrappedTimeout& timeout) {
  auto fail = [this](const char* logText, std::string text) {
    LOG_DATA(2) << logPrefix << logText;
    lastError = std::move(text);
    SetState(STATE_FAILED);
    return -1;
  };
  auto failWithCode = [this](const char* logText, int code) {
    std::string text = MediaErrorText(code);
    LOG_DATA(2) << logPrefix << logText << text;
    lastError = std::move(text);
    SetState(STATE_FAILED);
    return -1;
  };

  // An opened stream always converts, so it reads the two planes.
  if (!inputFrame || !codecContext || !converter)
    return fail(": CStreamer encode not configured!", kInternalError);
  if (count > 0 && (!left || !right))
    return fail(": PushAudio without left and right samples", kMissingPlanes);

  const uint64_t frame = static_cast<uint64_t>(frameSize);
  uint64_t pending = static_cast<uint64_t>(pendingCount);
  // With samples pending the call's time stamp is not used.
  if (pending == 0 && count > 0) pts = TimelinePts(*this, pts);

  // Too few samples for a frame: keep them for the next call.
  if (pending > 0 && count < frame - pending) {
    leftPlane.Append(left, static_cast<int>(count));
    rightPlane.Append(right, static_cast<int>(count));
    pendingCount += static_cast<int>(count);
    return 0;
  }
  if (pending == 0 && count < frame) {
    if (count == 0) return 0;
    storedPts = pts;
    leftPlane.Append(left, static_cast<int>(count));
    rightPlane.Append(right, static_cast<int>(count));
    pendingCount = static_cast<int>(count);
    return 0;
  }

  if (!packet) {
    packet.reset(av_packet_alloc());
    if (!packet) return fail(": av_packet_alloc failed", kOutOfMemory);
  }

  // The media library's interrupt check reaches the call's callback while this
  // call hands packets on, and no longer. It is stored once per call rather
  // than around each packet: nothing asks for it while a frame is encoded, and
  // two lock round trips per packet are a measurable share of a PCM stream.
  struct StoredTimeout {
    CStreamer* streamer;
    bool stored = false;
    ~StoredTimeout() {
      if (stored) streamer->ResetTimeoutCallback();
    }
  } timeoutStored{this};

  AVCodecContext* ctx = codecContext;
  AVFrame* input = inputFrame.get();
  AVPacket* pkt = packet.get();
  const AVRational sampleBase{1, sampleRate};
  int64_t framePts = pending > 0 ? storedPts : pts;
  int64_t position = framePts;

  while (count >= frame - pending) {
    const uint64_t taken = frame - pending;
    const uint8_t* planes[2];
    int inCount;
    if (pending > 0) {
      leftPlane.Append(left, static_cast<int>(taken));
      rightPlane.Append(right, static_cast<int>(taken));
      planes[0] = reinterpret_cast<const uint8_t*>(leftPlane.items);
      planes[1] = reinterpret_cast<const uint8_t*>(rightPlane.items);
      // A failed append leaves the planes short; convert only what they hold.
      inCount = static_cast<int>(std::min({leftPlane.count, rightPlane.count, frame}));
    } else {
      planes[0] = reinterpret_cast<const uint8_t*>(left);
      planes[1] = reinterpret_cast<const uint8_t*>(right);
      inCount = frameSize;
    }

    // The encoder drops its reference to the frame once it has encoded it, so
    // this copies nothing in practice.
    if (av_frame_make_writable(input) < 0) return fail(": av_frame_make_writable failed", kOutOfMemory);
    const int produced = swr_convert(converter.get(), input->data, frameSize, planes, inCount);
    if (produced < 0) return failWithCode(": swr_convert failed: ", produced);
    input->nb_samples = produced;
    input->pts = Rescale(framePts, sampleBase, ctx->time_base);

    int rc = avcodec_send_frame(ctx, input);
    if (rc < 0) return failWithCode(": ffmpeg send frame failed: ", rc);

    for (;;) {
      rc = avcodec_receive_packet(ctx, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return failWithCode(": ffmpeg receive packet failed: ", rc);

      ApplyFrameMarker(pkt);
      const int64_t packetPts =
          pkt->pts != AV_NOPTS_VALUE ? Rescale(pkt->pts, ctx->time_base, sampleBase) : position;
      const uint32_t duration =
          pkt->duration > 0 ? static_cast<uint32_t>(Rescale(pkt->duration, ctx->time_base, sampleBase))
                            : static_cast<uint32_t>(input->nb_samples);
      if (lastPacketTime != 0 && packetPts < lastPacketTime)
        LOG_DATA(2) << logPrefix << ": bad sequence time : " << static_cast<long long>(lastPacketTime) << ":"
                    << static_cast<long long>(packetPts);

      if (!timeoutStored.stored) {
        SetTimeoutCallback(timeout);
        timeoutStored.stored = true;
      }
      const int sent = SendPacket(pkt, packetPts, duration);
      av_packet_unref(pkt);
      if (sent < 0) return fail(": SendPacket failed", kSendFailed);
      lastPacketTime = packetPts;
      position += input->nb_samples;
    }

    left += taken;
    right += taken;
    count -= taken;
    framePts += produced;
    if (pending > 0) {
      pending = 0;
      pendingCount = 0;
      leftPlane.Clear();
      rightPlane.Clear();
    }
  }

  nextPts = framePts;
  timelineStarted = true;
  if (count > 0) {
    storedPts = framePts;
    leftPlane.Append(left, static_cast<int>(count));
    rightPlane.Append(right, static_cast<int>(count));
    pendingCount = static_cast<int>(count);
  }
  return 0;
}
