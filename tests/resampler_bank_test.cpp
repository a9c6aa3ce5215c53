// The resampler bank, driven through the operation table like a host does, with
// its entries inspected directly.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/ResamplerBank.h"
#include "support/LogCapture.h"
#include "ventrix.h"

namespace {

const ModuleApi* Api() {
  static const ModuleApi* api = TALVEX_Ventrix_Init();
  return api;
}

struct BankDeleter {
  void operator()(ResamplerBank* bank) const { Api()->ResamplerDestroy(bank); }
};
using BankPtr = std::unique_ptr<ResamplerBank, BankDeleter>;

BankPtr MakeBank(unsigned inputs, const char* name, int frameSize) {
  BankPtr bank(Api()->ResamplerCreate(inputs, name));
  if (bank && frameSize != 0) Api()->ResamplerInit(bank.get(), frameSize);
  return bank;
}

constexpr int kRate44100 = 8;
constexpr int kRate48000 = 9;
constexpr double kToneHz = 1000.0;
constexpr double kLeftAmplitude = 0.5;
constexpr double kRightAmplitude = 0.25;

// Consecutive 48000 Hz blocks of a 1 kHz tone, louder on the left so that a channel
// mix-up shows: the interleaved block first, then the left and right planes.
class ToneSource {
 public:
  explicit ToneSource(int blockSize) : interleaved_(2 * blockSize), left_(blockSize), right_(blockSize) {}

  const float* const* Next() {
    const int n = static_cast<int>(left_.size());
    for (int i = 0; i < n; ++i, ++position_) {
      const double phase = 2 * std::numbers::pi * kToneHz * static_cast<double>(position_) / 48000.0;
      left_[i] = static_cast<float>(kLeftAmplitude * std::sin(phase));
      right_[i] = static_cast<float>(kRightAmplitude * std::sin(phase));
      interleaved_[2 * i] = left_[i];
      interleaved_[2 * i + 1] = right_[i];
    }
    planes_[0] = interleaved_.data();
    planes_[1] = left_.data();
    planes_[2] = right_.data();
    return planes_;
  }

 private:
  std::vector<float> interleaved_, left_, right_;
  const float* planes_[3] = {};
  int64_t position_ = 0;
};

// Amplitude of the component at `hz` in `x` (Goertzel).
double AmplitudeAt(const std::vector<float>& x, double hz, int rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

int ZeroCrossings(const std::vector<float>& x) {
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  return crossings;
}

TEST(ResamplerBankTest, CreateMakesNineEntriesPerInputInTheirInitialState) {
  BankPtr bank = MakeBank(2, nullptr, 0);
  ASSERT_NE(bank, nullptr);
  EXPECT_EQ(bank->entries.size(), 18u);
  EXPECT_EQ(bank->name, "");
  EXPECT_EQ(bank->inputCount, 2u);
  for (const ResamplerEntry& entry : bank->entries) {
    EXPECT_TRUE(entry.passthrough);
    EXPECT_EQ(entry.converter, nullptr);
    EXPECT_EQ(entry.output, nullptr);
    EXPECT_EQ(entry.setupFrameSize, 0);
  }
  EXPECT_EQ(MakeBank(1, "bank one", 0)->name, "bank one");
  EXPECT_EQ(Api()->GetSampleRateCount(), 9);
  Api()->ResamplerDestroy(nullptr);
}

// Counts past the bound would ask for gigabytes of entries (2 million: 1.8 GB)
// or terabytes (4e9): refused at once with a log line, and no bank.
TEST(ResamplerBankTest, CreateRefusesInputCountsAboveTheMaximum) {
  struct Case {
    unsigned inputs;
    bool refused;
  };
  const Case cases[] = {{0, false}, {256, false}, {257, true}, {2'000'000, true}, {4'000'000'000u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs);
    LogCapture log(2);
    BankPtr bank = MakeBank(c.inputs, "b", 0);
    EXPECT_EQ(bank == nullptr, c.refused);
    if (bank) {
      EXPECT_EQ(bank->entries.size(), static_cast<size_t>(c.inputs) * 9);
    }
    EXPECT_EQ(log.Contains("b: input count " + std::to_string(c.inputs) + " is above maximum 256"),
              c.refused);
  }
}

TEST(ResamplerBankTest, InitSetsUpOneConverterPerInputAndRateBut48000) {
  BankPtr bank = MakeBank(2, "b", 1024);
  for (int input = 0; input < 2; ++input) {
    for (int k = 1; k <= 9; ++k) {
      SCOPED_TRACE(testing::Message() << "input " << input << " rate index " << k);
      const ResamplerEntry& entry = bank->Entry(input, k);
      EXPECT_EQ(entry.passthrough, k == kRate48000);
      EXPECT_EQ(entry.converter != nullptr, k != kRate48000);
      EXPECT_EQ(entry.setupFrameSize, 1024);
      EXPECT_EQ(entry.capacity, 1024);
      ASSERT_NE(entry.outputFrame, nullptr);
      EXPECT_EQ(entry.outputFrame->nb_samples, 1024);
      EXPECT_EQ(entry.outputFrame->ch_layout.nb_channels, 2);
      EXPECT_EQ(entry.outputFrame->format, AV_SAMPLE_FMT_FLT);
      EXPECT_EQ(entry.outputFrame->data[0], entry.output.get());
      EXPECT_EQ(Api()->ResamplerGetBufferA(bank.get(), input, k), entry.bufferA.data());
      EXPECT_EQ(Api()->ResamplerGetBufferB(bank.get(), input, k), entry.bufferB.data());
      EXPECT_EQ(entry.bufferA.size(), 1024u);
      EXPECT_EQ(entry.bufferB.size(), 1024u);
      EXPECT_NE(entry.bufferA.data(), entry.bufferB.data());
    }
  }
}

TEST(ResamplerBankTest, PassthroughAnswersTheCallersBlockCappedAtTheFrameSize) {
  struct Case {
    int count;
    int produced;
  };
  const Case cases[] = {{1024, 1024}, {2000, 1024}, {1, 1}, {0, 0}, {-5, 0}};
  BankPtr bank = MakeBank(2, nullptr, 1024);
  ToneSource tone(2000);
  for (const Case& c : cases) {
    for (int input = 0; input < 2; ++input) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << " input " << input);
      const float* const* planes = tone.Next();
      float* out = Api()->ResamplerConvert(bank.get(), input, kRate48000, c.count, 0, planes);
      EXPECT_EQ(out, planes[0]);
      EXPECT_EQ(Api()->ResamplerGetOutput(bank.get(), input, kRate48000), planes[0]);
      EXPECT_EQ(Api()->ResamplerGetCount(bank.get(), input, kRate48000), c.produced);
    }
  }
}

TEST(ResamplerBankTest, ConvertingEntryAnswersItsOwnBufferAndHoldsBackWhatDoesNotFit) {
  BankPtr bank = MakeBank(1, nullptr, 1024);
  ToneSource tone(2048);
  const float* const* planes = tone.Next();
  ResamplerEntry& entry = bank->Entry(0, kRate44100);

  // 2048 input samples make about 1882 at 44100 Hz: one frame now, the rest later.
  float* out = Api()->ResamplerConvert(bank.get(), 0, kRate44100, 2048, 0, planes);
  EXPECT_EQ(out, reinterpret_cast<float*>(entry.output.get()));
  EXPECT_NE(out, planes[0]);
  EXPECT_EQ(Api()->ResamplerGetOutput(bank.get(), 0, kRate44100), out);
  int total = Api()->ResamplerGetCount(bank.get(), 0, kRate44100);
  EXPECT_EQ(total, 1024);

  const int later = [&] {
    Api()->ResamplerConvert(bank.get(), 0, kRate44100, 0, 2048, planes);
    return Api()->ResamplerGetCount(bank.get(), 0, kRate44100);
  }();
  EXPECT_GT(later, 800);
  total += later;
  const int64_t held = swr_get_delay(entry.converter.get(), 44100);
  EXPECT_NEAR(static_cast<double>(total + held), 2048 * 44100.0 / 48000.0, 1.0);
}

TEST(ResamplerBankTest, SecondInitKeepsEntriesOfTheSameFrameSizeAndRedoesOthers) {
  BankPtr bank = MakeBank(2, nullptr, 1024);
  ToneSource tone(1024);
  Api()->ResamplerConvert(bank.get(), 1, kRate44100, 1024, 0, tone.Next());
  const int produced = bank->Entry(1, kRate44100).produced;
  ASSERT_GT(produced, 0);

  std::vector<const void*> converters, outputs;
  for (const ResamplerEntry& entry : bank->entries) {
    converters.push_back(entry.converter.get());
    outputs.push_back(entry.output.get());
  }
  Api()->ResamplerInit(bank.get(), 1024);
  for (size_t i = 0; i < bank->entries.size(); ++i) {
    EXPECT_EQ(bank->entries[i].converter.get(), converters[i]) << "entry " << i;
    EXPECT_EQ(bank->entries[i].output.get(), outputs[i]) << "entry " << i;
  }
  EXPECT_EQ(bank->Entry(1, kRate44100).produced, produced);

  // Another size: everything is set up anew (LeakSanitizer sees the old set-up freed).
  Api()->ResamplerInit(bank.get(), 480);
  EXPECT_EQ(bank->frameSize, 480);
  for (size_t i = 0; i < bank->entries.size(); ++i) {
    const ResamplerEntry& entry = bank->entries[i];
    SCOPED_TRACE(testing::Message() << "entry " << i);
    EXPECT_EQ(entry.setupFrameSize, 480);
    EXPECT_EQ(entry.capacity, 480);
    EXPECT_EQ(entry.produced, 0);
    EXPECT_EQ(entry.time, -1);
    EXPECT_EQ(entry.bufferA.size(), 480u);
    EXPECT_EQ(entry.converter != nullptr, !entry.passthrough);
    EXPECT_EQ(entry.outputFrame->nb_samples, 480);
  }
  Api()->ResamplerConvert(bank.get(), 1, kRate44100, 480, 0, tone.Next());
  EXPECT_GT(Api()->ResamplerGetCount(bank.get(), 1, kRate44100), 0);
  EXPECT_LE(Api()->ResamplerGetCount(bank.get(), 1, kRate44100), 480);
}

// A frame size above one second of input is refused and the earlier set-up kept:
// 1 << 26 used to allocate about 5.7 GB, INT_MAX to leave every entry without buffers.
TEST(ResamplerBankTest, InitRefusesFrameSizesAboveOneSecond) {
  struct Case {
    int frameSize;
    bool refused;
  };
  const Case cases[] = {{48000, false}, {48001, true}, {1 << 26, true}, {INT_MAX, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameSize);
    LogCapture log(2);
    BankPtr bank = MakeBank(1, "b", 1024);
    const void* converter = bank->Entry(0, kRate44100).converter.get();
    Api()->ResamplerInit(bank.get(), c.frameSize);
    const int expected = c.refused ? 1024 : c.frameSize;
    EXPECT_EQ(bank->frameSize, expected);
    for (const ResamplerEntry& entry : bank->entries) {
      EXPECT_EQ(entry.setupFrameSize, expected);
      EXPECT_EQ(entry.bufferA.size(), static_cast<size_t>(expected));
    }
    if (c.refused) {
      EXPECT_EQ(bank->Entry(0, kRate44100).converter.get(), converter);
    }
    EXPECT_EQ(log.Contains("b: frame size " + std::to_string(c.frameSize) + " is above maximum 48000"),
              c.refused);
  }
}

TEST(ResamplerBankTest, ResetFreesEverythingUntilTheNextInit) {
  BankPtr bank = MakeBank(2, nullptr, 1024);
  ToneSource tone(1024);
  Api()->ResamplerConvert(bank.get(), 0, kRate44100, 1024, 0, tone.Next());
  Api()->ResamplerReset(bank.get(), 77);
  for (const ResamplerEntry& entry : bank->entries) {
    EXPECT_EQ(entry.converter, nullptr);
    EXPECT_EQ(entry.output, nullptr);
    EXPECT_EQ(entry.outputFrame, nullptr);
    EXPECT_TRUE(entry.bufferA.empty());
    EXPECT_EQ(entry.setupFrameSize, 0);
    EXPECT_EQ(entry.produced, 0);
    EXPECT_EQ(entry.time, 77);
  }
  EXPECT_EQ(Api()->ResamplerGetOutput(bank.get(), 0, kRate44100), nullptr);

  Api()->ResamplerInit(bank.get(), 1024);
  Api()->ResamplerConvert(bank.get(), 0, kRate44100, 1024, 0, tone.Next());
  EXPECT_GT(Api()->ResamplerGetCount(bank.get(), 0, kRate44100), 0);
}

// Conversions the host should not make answer an empty output and count 0, never a crash.
TEST(ResamplerBankTest, ConversionsWithNothingToConvertThroughAnswerNoSamples) {
  ToneSource tone(1024);
  const float* const* planes = tone.Next();
  struct Case {
    const char* what;
    int frameSize;
    void (*spoil)(ResamplerBank&);
  };
  const Case cases[] = {
      {"converter failed to set up", 1024,
       [](ResamplerBank& b) { b.Entry(0, kRate44100).converter.reset(); }},
      {"after reset", 1024, [](ResamplerBank& b) { Api()->ResamplerReset(&b, 0); }},
      {"frame size 0", 0, [](ResamplerBank& b) { Api()->ResamplerInit(&b, 0); }},
      {"negative frame size", -8, [](ResamplerBank& b) { Api()->ResamplerInit(&b, -8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BankPtr bank = MakeBank(1, nullptr, c.frameSize);
    c.spoil(*bank);
    EXPECT_EQ(Api()->ResamplerConvert(bank.get(), 0, kRate44100, 1024, 0, planes), nullptr);
    EXPECT_EQ(Api()->ResamplerGetCount(bank.get(), 0, kRate44100), 0);
    EXPECT_EQ(Api()->ResamplerGetOutput(bank.get(), 0, kRate44100), nullptr);
  }

  BankPtr bank = MakeBank(1, nullptr, 1024);
  EXPECT_EQ(Api()->ResamplerConvert(bank.get(), 0, kRate44100, 1024, 0, nullptr),
            reinterpret_cast<float*>(bank->Entry(0, kRate44100).output.get()));
  EXPECT_EQ(Api()->ResamplerGetCount(bank.get(), 0, kRate44100), 0);
  EXPECT_EQ(Api()->ResamplerConvert(bank.get(), 0, kRate48000, 1024, 0, nullptr), nullptr);
  EXPECT_EQ(Api()->ResamplerGetCount(bank.get(), 0, kRate48000), 0);
}

// A 1 kHz tone pushed in blocks keeps its pitch, its level per channel and its length at every rate.
class ResamplerRateTest : public testing::TestWithParam<int> {};

TEST_P(ResamplerRateTest, ToneKeepsFrequencyAndLength) {
  const int rateIndex = GetParam();
  const int rate = Api()->GetSampleRate(rateIndex);
  constexpr int kBlock = 960;
  constexpr int kBlocks = 200;  // 4 s
  constexpr int kSeconds = 4;
  BankPtr bank = MakeBank(2, "tone", 1024);
  ToneSource tone(kBlock);

  std::vector<float> left, right;
  for (int b = 0; b < kBlocks; ++b) {
    const float* const* planes = tone.Next();
    const float* out = Api()->ResamplerConvert(bank.get(), 1, rateIndex, kBlock, int64_t{b} * kBlock, planes);
    ASSERT_EQ(Api()->ResamplerGetOutput(bank.get(), 1, rateIndex), out);
    const int n = Api()->ResamplerGetCount(bank.get(), 1, rateIndex);
    ASSERT_LE(n, 1024);
    for (int i = 0; i < n; ++i) {
      left.push_back(out[2 * i]);
      right.push_back(out[2 * i + 1]);
    }
  }

  const int64_t expected = int64_t{rate} * kSeconds;
  const ResamplerEntry& entry = bank->Entry(1, rateIndex);
  const int64_t held = entry.converter ? swr_get_delay(entry.converter.get(), rate) : 0;
  const auto total = static_cast<int64_t>(left.size());
  EXPECT_LE(total, expected);
  EXPECT_LE(expected - total, 32) << "more than the converter's delay is missing";
  EXPECT_NEAR(static_cast<double>(total + held), static_cast<double>(expected), 1.0);

  // The last two seconds: a whole number of cycles, past the converter's start.
  const std::vector<float> tails[] = {{left.end() - 2 * rate, left.end()},
                                      {right.end() - 2 * rate, right.end()}};
  const double amplitudes[] = {kLeftAmplitude, kRightAmplitude};
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch == 0 ? "left" : "right");
    const double at1k = AmplitudeAt(tails[ch], kToneHz, rate);
    EXPECT_NEAR(at1k, amplitudes[ch], amplitudes[ch] * 0.02);
    for (double neighbour : {900.0, 990.0, 1010.0, 1100.0})
      EXPECT_LT(AmplitudeAt(tails[ch], neighbour, rate), at1k * 0.01) << neighbour << " Hz";
    EXPECT_NEAR(ZeroCrossings(tails[ch]), 2 * 2 * kToneHz, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(AllRates, ResamplerRateTest, testing::Range(1, 10), [](const auto& info) {
  return std::to_string(Api()->GetSampleRate(info.param)) + "Hz";
});

}  // namespace
