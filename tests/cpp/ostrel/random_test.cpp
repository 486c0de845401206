#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ostrel/dist/continuous.h"
#include "ostrel/random/philox.h"
#include "ostrel/special/inverse.h"
#include "ostrel/reference_table.h"

namespace {

namespace rnd = ostrel::random;
namespace dc = ostrel::dist::continuous;
using ostrel_test::Table;

// The published known-answer vectors of Philox4x32-10.
TEST(Philox, KnownAnswerVectors) {
  struct Case {
    rnd::Counter counter;
    rnd::Key key;
    rnd::Counter out;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rnd::philox4x32_10(c.counter, c.key), c.out);
  }
}

// The stream buffers four words per block in order and carries the 128-bit counter across words.
TEST(Philox, StreamOrderAndCounterCarry) {
  rnd::Philox4x32 s({0xffffffff, 0xffffffff, 0, 0}, {1, 2});
  const rnd::Counter first = rnd::philox4x32_10({0xffffffff, 0xffffffff, 0, 0}, {1, 2});
  const rnd::Counter second = rnd::philox4x32_10({0, 0, 1, 0}, {1, 2});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.next_u32(), first[i]);
  EXPECT_EQ(s.counter(), (rnd::Counter{0, 0, 1, 0}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.next_u32(), second[i]);
}

// The seed 20261008 keys the stream through the SplitMix64 finaliser; draw 0 of the simulation
// uses counter (0, 0, low, high) of 0 XOR 0x524c52544e554c4c. Values from the reference script's
// independent implementation and mpmath.
TEST(Philox, SeededStreamAndFirstNormal) {
  const Table t("random.csv");
  auto u64 = [&](const char* name) { return std::stoull(t.lookup(name)); };
  EXPECT_EQ(rnd::splitmix64_finalize(20261008), u64("splitmix64_key"));
  const rnd::Key key = rnd::key_from_seed(20261008);
  EXPECT_EQ(key[0], u64("key0"));
  EXPECT_EQ(key[1], u64("key1"));
  const std::uint64_t tag = 0 ^ 0x524c52544e554c4cULL;
  const rnd::Counter counter{0, 0, static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(tag >> 32)};
  EXPECT_EQ(counter[2], u64("counter2"));
  rnd::Philox4x32 words(counter, key);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(words.next_u32(), u64(("word" + std::to_string(i)).c_str()));

  rnd::Philox4x32 stream(counter, key);
  const double z = dc::Normal{0.0, 1.0}.sample(stream);
  EXPECT_NEAR(z, std::stod(t.lookup("first_normal")), 4e-15);
  EXPECT_EQ(stream.next_u32(), u64("word1"));  // exactly one word consumed
}

TEST(Variates, NormalMapsWordsByInversion) {
  // The same word gives z for Normal(0, 1) and 5 + 2z for Normal(5, 2), z = Phi^-1(u).
  rnd::Philox4x32 a({7, 0, 0, 0}, {3, 4}), b({7, 0, 0, 0}, {3, 4}), c({7, 0, 0, 0}, {3, 4});
  const double z = dc::Normal{0.0, 1.0}.sample(a);
  EXPECT_DOUBLE_EQ((dc::Normal{5.0, 2.0}.sample(b)), 5.0 + 2.0 * z);
  const double u = (static_cast<double>(c.next_u32()) + 0.5) * 2.3283064365386963e-10;
  EXPECT_EQ(z, -1.4142135623730951 * ostrel::special::inverse::erfc_inv(2.0 * u));
  // The extreme words 0 and 2^32 - 1 (u = 2^-33 and 1 - 2^-33) map to about -+6.338.
  const Table t("random.csv");
  const double lo = (0.0 + 0.5) * 2.3283064365386963e-10;
  const double hi = (4294967295.0 + 0.5) * 2.3283064365386963e-10;
  EXPECT_NEAR(-1.4142135623730951 * ostrel::special::inverse::erfc_inv(2.0 * lo),
              std::stod(t.lookup("normal_word0")), 4e-15 * 6.4);
  EXPECT_NEAR(-1.4142135623730951 * ostrel::special::inverse::erfc_inv(2.0 * hi),
              std::stod(t.lookup("normal_word_max")), 1e-9);  // 1 - 2^-33 keeps 33 bits of u
}

// Moments of 100,000 draws: mean and variance within five standard errors (for Gamma(k, 1) the
// variance of the sample variance is about (2k^2 + 6k) / n).
TEST(Variates, GammaMoments) {
  for (double shape : {0.5, 1.0, 3.0, 25.0}) {
    SCOPED_TRACE(shape);
    rnd::Philox4x32 s({0, 0, 0, 0}, rnd::key_from_seed(20261008));
    constexpr int n = 100000;
    double sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double g = dc::gamma_draw(s, shape);
      ASSERT_GT(g, 0.0);
      sum += g;
      sum2 += g * g;
    }
    const double mean = sum / n;
    const double var = sum2 / n - mean * mean;
    EXPECT_NEAR(mean, shape, 5.0 * std::sqrt(shape / n));
    EXPECT_NEAR(var, shape, 5.0 * std::sqrt((2.0 * shape * shape + 6.0 * shape) / n));
  }
}

TEST(Variates, GammaWordConsumption) {
  // Shape below 1 draws its boost uniform first, then the words of the shape + 1 draw.
  rnd::Philox4x32 a({1, 2, 3, 4}, {5, 6}), b({1, 2, 3, 4}, {5, 6});
  const double g = dc::gamma_draw(a, 0.5);
  const double u = (static_cast<double>(b.next_u32()) + 0.5) * 2.3283064365386963e-10;
  const double g15 = dc::gamma_draw(b, 1.5);
  EXPECT_DOUBLE_EQ(g, std::exp(std::log(u) / 0.5) * g15);
  EXPECT_EQ(a.next_u32(), b.next_u32());
  EXPECT_TRUE(std::isnan(dc::gamma_draw(a, -1.0)));
  EXPECT_TRUE(std::isnan(dc::gamma_draw(a, std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
