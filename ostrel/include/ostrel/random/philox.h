// ostrel::random::philox: the Philox4x32-10 counter-based generator and its stream.
//
// Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as easy as 1, 2, 3" (SC 2011): ten
// rounds of two 32x32->64-bit multiplications on a 128-bit counter under a 64-bit key bumped by
// the Weyl constants. A stream holds the counter (c0 least significant), the key, four buffered
// output words and the index of the next word not yet drawn; the key comes from a 64-bit seed
// through the SplitMix64 finaliser. Memory: the stream is a small value owned by the caller.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel::random {

using Counter = std::array<std::uint32_t, 4>;
using Key = std::array<std::uint32_t, 2>;

// The SplitMix64 output function (the finaliser, without adding the golden-ratio increment).
std::uint64_t splitmix64_finalize(std::uint64_t seed);

// The key (k0, k1) = low and high 32 bits of splitmix64_finalize(seed).
Key key_from_seed(std::uint64_t seed);

// The Philox4x32-10 block function.
Counter philox4x32_10(Counter counter, Key key);

class Philox4x32 {
 public:
  Philox4x32(Counter counter, Key key) : counter_(counter), key_(key) {}

  // The next 32-bit word: when the buffer is empty, evaluates the block function at the counter,
  // buffers its four words in order, increments the 128-bit counter and returns word 0.
  std::uint32_t next_u32() {
    if (index_ == 4) {
      buffer_ = philox4x32_10(counter_, key_);
      increment();
      index_ = 0;
    }
    return buffer_[index_++];
  }

  const Counter& counter() const { return counter_; }
  const Key& key() const { return key_; }

 private:
  void increment() {
    for (auto& word : counter_) {
      if (++word != 0) break;
    }
  }

  Counter counter_;
  Key key_;
  Counter buffer_{};
  unsigned index_ = 4;
};

}  // namespace ostrel::random
