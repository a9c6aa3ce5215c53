/*
 * Keeps one entry per pair of input and output rate in a flat vector, each with its own converter,
 * output buffer and running time. Init builds the entries for a block size, Convert runs one block
 * through a single entry, and Reset frees the converters and buffers and sets a new start time.
 * Convert answers a pointer and leaves the sample count in the entry's produced field, so a caller
 * needs both.
 */
#include "core/ResamplerBank.h"

#include <algorithm>
#include <utility>

#include "core/NameTables.h"
#include "log/Log.h"

namespace {

constexpr int kChannels = 2;

// Frees what a set-up allocated; the output pointer would dangle otherwise.
void Release(ResamplerEntry& entry) {
  entry.converter.reset();
  entry.outputFrame.reset();
  entry.output.reset();
  // Assigning a new vector gives the memory back, which clear() would not do.
  entry.bufferA = std::vector<float>();
  entry.bufferB = std::vector<float>();
  // Zero makes the next Init set the entry up again even for an unchanged frame size.
  entry.setupFrameSize = 0;
  entry.lastOutput = nullptr;
}

SwrPtr MakeConverter(int rate) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, kChannels);
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, AV_SAMPLE_FMT_FLT,
                          ResamplerBank::kInputRate, 0, nullptr) < 0)
    return nullptr;
  // Owned before swr_init, so a failed init frees the context too.
  SwrPtr converter(raw);
  if (swr_init(raw) < 0) return nullptr;
  return converter;
}

// A frame that describes `buffer` (packed stereo float, `samples` per channel) without owning it.
AvFramePtr DescribeBuffer(uint8_t* buffer, int size, int samples) {
  AvFramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->nb_samples = samples;
  av_channel_layout_default(&frame->ch_layout, kChannels);
  // Alignment 0 must match the size computation in SetUp; a buffer smaller than the frame needs
  // makes this fail.
  if (avcodec_fill_audio_frame(frame.get(), kChannels, AV_SAMPLE_FMT_FLT, buffer, size, 0) < 0)
    return nullptr;
  return frame;
}

}  // namespace

ResamplerBank::ResamplerBank(unsigned inputs, std::string name)
    : entries(static_cast<size_t>(inputs) * kRateCount), name(std::move(name)), inputCount(inputs) {}

// The caller owns the bank. A count of -1 arrives as 4294967295 and is refused like any other
// above the maximum.
ResamplerBank* ResamplerBank::Create(unsigned inputs, std::string name) {
  if (inputs > kMaxInputs) {
    LOG_MAIN(2) << name << ": input count " << inputs << " is above maximum " << kMaxInputs;
    return nullptr;
  }
  return new ResamplerBank(inputs, std::move(name));
}

void ResamplerBank::Init(int frameSize) {
  if (frameSize > kMaxFrameSize) {
    LOG_MAIN(2) << name << ": frame size " << frameSize << " is above maximum " << kMaxFrameSize;
    return;
  }
  this->frameSize = frameSize;
  for (unsigned input = 0; input < inputCount; ++input) {
    // Rate indexes start at 1: input 1 with index 3 is element 1 * 9 + 3 - 1 = 11.
    for (int k = 1; k <= kRateCount; ++k) {
      ResamplerEntry& entry = Entry(static_cast<int>(input), k);
      // Keeping an entry set up for this size keeps its converter's held-back samples.
      if (entry.setupFrameSize == frameSize && frameSize > 0) continue;
      SetUp(entry, SampleRate_FromIndex(static_cast<unsigned>(k)), frameSize);
    }
  }
}

void ResamplerBank::SetUp(ResamplerEntry& entry, int rate, int frameSize) {
  Release(entry);
  entry.produced = 0;
  entry.time = -1;
  entry.passthrough = rate == kInputRate;
  if (!entry.passthrough) {
    entry.converter = MakeConverter(rate);
    if (!entry.converter) {
      LOG_MAIN(2) << name << ": swr_init failed";
      return;
    }
  }
  // A frame size of 0 or below sets nothing up: every conversion then answers 0 samples.
  entry.capacity = std::max(frameSize, 0);
  if (entry.capacity == 0) return;
  const int size = av_samples_get_buffer_size(nullptr, kChannels, frameSize, AV_SAMPLE_FMT_FLT, 0);
  if (size > 0) entry.output.reset(static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size))));
  if (!entry.output) return;
  // Set only once converter and buffer exist, so the next Init tries a failed entry again.
  entry.setupFrameSize = frameSize;
  entry.outputFrame = DescribeBuffer(entry.output.get(), size, frameSize);
  if (!entry.outputFrame) LOG_MAIN(2) << name << ": Alloc SRC frame error";
  entry.bufferA.assign(static_cast<size_t>(frameSize), 0.0f);
  entry.bufferB.assign(static_cast<size_t>(frameSize), 0.0f);
}

void ResamplerBank::Reset(int64_t time) {
  for (ResamplerEntry& entry : entries) {
    Release(entry);
    entry.produced = 0;
    entry.time = time;
  }
}

float* ResamplerBank::Convert(int input, int rateIndex, int count, int64_t time, const float* const* planes) {
  ResamplerEntry& entry = Entry(input, rateIndex);
  // SetUp leaves -1 here, so the first block after it supplies the start time.
  if (entry.time < 0) entry.time = time;
  const bool hasInput = planes != nullptr && planes[0] != nullptr;
  const int inCount = hasInput ? std::max(count, 0) : 0;

  if (entry.passthrough) {
    // A block longer than the capacity is cut: 512 samples with a capacity of 480 count as 480.
    entry.produced = std::min(inCount, entry.capacity);
    entry.lastOutput = hasInput ? const_cast<float*>(planes[0]) : nullptr;
    return entry.lastOutput;
  }

  // Adds what the previous call produced, so time belongs to the first sample of this block: a
  // start at 1000 followed by 441 samples gives 1441.
  entry.time += entry.produced;
  // Without a converter (failed set-up, or after Reset) the answer is empty.
  if (!entry.converter || !entry.output) {
    entry.produced = 0;
    entry.lastOutput = nullptr;
    return nullptr;
  }
  // A null input array would make the converter flush for good; an empty block only drains.
  static const float kNoSample = 0.0f;
  const float* const noInput[1] = {&kNoSample};
  const float* const* in = hasInput ? planes : noInput;
  uint8_t* out[1] = {entry.output.get()};
  // Input that does not fit into the output is held back by the converter and comes out in later
  // calls.
  const int result = swr_convert(entry.converter.get(), out, entry.capacity,
                                 reinterpret_cast<const uint8_t* const*>(in), inCount);
  if (result < 0) {
    LOG_DATA(2) << name << ": swr_convert failed";
    entry.produced = 0;
  } else {
    entry.produced = result;
  }
  // The pointer is answered even after a failed conversion; only produced tells whether it holds
  // samples. The next call for this entry overwrites them.
  entry.lastOutput = reinterpret_cast<float*>(entry.output.get());
  return entry.lastOutput;
}
