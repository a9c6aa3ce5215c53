/*
 * Turns text into XTEA-enciphered hex and back. Both directions build a Key from the key text, cut
 * the input into 8-byte blocks, read each as two big-endian words and run the block function on
 * them. Blocks are handled independently, without chaining, so equal blocks under one key give
 * equal output. Key words and padded plain text are overwritten after use.
 */
#include "uvox/Xtea.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Sums of this step wrap modulo 2^32, which both directions rely on.
constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;

// Overwrites secrets in a way the optimiser keeps.
void Wipe(void* p, size_t n) {
  // Volatile writes count as observable, so they stay although the memory is not read again.
  volatile auto* bytes = static_cast<volatile unsigned char*>(p);
  while (n--) *bytes++ = 0;
}
void Wipe(std::string& s) {
  if (!s.empty()) Wipe(s.data(), s.size());
}

uint32_t BigEndianWord(const unsigned char* p) {
  // Each byte is widened before the shift; as a signed int, a byte of 0x80 or more would overflow
  // at 24 bits.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Key text beyond 16 bytes is ignored. The text "ab" gives 0x61620000 as its first word.
struct Key {
  explicit Key(const std::string& text) {
    unsigned char bytes[16] = {};
    for (size_t i = 0; i < 16 && i < text.size(); ++i) bytes[i] = static_cast<unsigned char>(text[i]);
    for (int i = 0; i < 4; ++i) words[i] = BigEndianWord(bytes + 4 * i);
    Wipe(bytes, sizeof bytes);
  }
  ~Key() { Wipe(words, sizeof words); }
  uint32_t words[4];
};

void Encipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    sum += kDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

// Undoes Encipher from its last step back, so the sum starts at its final value and v1 is restored
// before v0.
void Decipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = kDelta * kCycles;
  for (int i = 0; i < kCycles; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    sum -= kDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

}  // namespace

std::string Xtea_EncryptHex(const std::string& data, const std::string& key) {
  const Key k(key);
  std::string padded = data;
  // Rounds up to whole blocks: 5 bytes become 8, 8 stay 8, and empty data gives an empty result.
  padded.resize((data.size() + 7) / 8 * 8, '\0');
  std::string out;
  out.reserve(padded.size() * 2);
  for (size_t at = 0; at < padded.size(); at += 8) {
    const auto* block = reinterpret_cast<const unsigned char*>(padded.data() + at);
    uint32_t v[2] = {BigEndianWord(block), BigEndianWord(block + 4)};
    Encipher(v, k.words);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", v[0], v[1]);
    out += hex;
  }
  Wipe(padded);
  return out;
}

std::string Xtea_DecryptHex(const std::string& hex, const std::string& key) {
  const Key k(key);
  std::string padded = hex;
  // A hex text that is cut short is filled with '0' digits: 20 digits become 32, two blocks.
  padded.resize((hex.size() + 15) / 16 * 16, '0');
  std::string out;
  for (size_t at = 0; at < padded.size(); at += 16) {
    uint32_t v[2] = {static_cast<uint32_t>(std::strtoul(padded.substr(at, 8).c_str(), nullptr, 16)),
                     static_cast<uint32_t>(std::strtoul(padded.substr(at + 8, 8).c_str(), nullptr, 16))};
    Decipher(v, k.words);
    for (uint32_t w : v)
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((w >> shift) & 0xFF);
  }
  return out;
}
