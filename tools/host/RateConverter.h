// 48000 Hz input to the stream's rate through the module's resampler bank.
#pragma once

#include <cstdint>
#include <memory>

#include "ventrix.h"

class RateConverter {
 public:
  // One bank input converting blocks of up to `block` samples to `rateIndex`.
  RateConverter(const ModuleApi& api, int rateIndex, int block);
  bool Ready() const { return bank_ != nullptr; }
  // Converts `count` interleaved stereo samples (at most the block); answers the output,
  // null when the bank has no converter for the rate, and its sample count.
  const float* Convert(const float* stereo, int count, int64_t time, int& produced);

 private:
  struct BankDestroyer {
    const ModuleApi* api;
    void operator()(ResamplerBank* bank) const { api->ResamplerDestroy(bank); }
  };
  const ModuleApi& api_;
  int rateIndex_;
  std::unique_ptr<ResamplerBank, BankDestroyer> bank_;
};
