/*
 * Turns a 64-bit seed into a Philox key, and a counter block plus key into four random 32-bit
 * words, keeping no state between calls.
 */
#include "ostrel/random/philox.h"

namespace ostrel::random {

std::uint64_t splitmix64_finalize(std::uint64_t seed) {
  std::uint64_t z = seed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Every mixing step is invertible, so distinct seeds give distinct keys; seed 0 maps to key {0,
// 0}.
Key key_from_seed(std::uint64_t seed) {
  const std::uint64_t k = splitmix64_finalize(seed);
  return {static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k >> 32)};
}

Counter philox4x32_10(Counter c, Key k) {
  constexpr std::uint64_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
  constexpr std::uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
  for (int round = 0; round < 10; ++round) {
    // Round 0 uses the key as given, so ten rounds take nine increments, each wrapping modulo
    // 2^32.
    if (round > 0) {
      k[0] += kW0;
      k[1] += kW1;
    }
    // The 64-bit multiplier keeps the product's high half, which a 32-bit one would drop.
    const std::uint64_t p0 = kM0 * c[0];
    const std::uint64_t p1 = kM1 * c[2];
    const auto hi0 = static_cast<std::uint32_t>(p0 >> 32), lo0 = static_cast<std::uint32_t>(p0);
    const auto hi1 = static_cast<std::uint32_t>(p1 >> 32), lo1 = static_cast<std::uint32_t>(p1);
    c = {hi1 ^ c[1] ^ k[0], lo1, hi0 ^ c[3] ^ k[1], lo0};
  }
  return c;
}

}  // namespace ostrel::random
