#include "lmm/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"

namespace veltra::lmm {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(EvalFormula, Table) {
  struct Case {
    const char* text;
    std::uint64_t n;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"2n1", 3, 7},
      {"1.5n+2", 3, 7},  // ceil(4.5) + 2
      {"100n0", 3, 300},
      {"0n0", 3, 0},
      {"-1n5", 3, 5},  // a negative product counts as 0
      {"+2n+3", 3, 9},
      {"2.n1", 3, 7},
      {".5n0", 3, 2},
      {"1e1n0", 3, 30},
      {"1E2n0", 2, 200},
      {"0.1n0", 10, 1},  // 0.1 * 10 rounds to exactly 1
      {"0.3n0", 3, 1},   // 0.3 * 3 = 0.8999999999999999 in binary, ceiling 1
      {"INFn0", 3, kMaxU64},
      {"INFn1", 3, 0},  // saturated count plus k wraps modulo 2^64
      {"-INFINITYn4", 3, 4},
      {"NaNn3", 3, 3},
      {"2n18446744073709551615", 3, 5},  // 6 + (2^64 - 1) wraps
      {"1e400n0", 1, kMaxU64},           // the coefficient overflows to infinity
      // Malformed: no override.
      {"1.5n", 3, std::nullopt},
      {"n+5", 3, std::nullopt},
      {"2n-1", 3, std::nullopt},
      {" 2n5", 3, std::nullopt},
      {"2n5 ", 3, std::nullopt},
      {"2x3", 3, std::nullopt},
      {"2nn5", 3, std::nullopt},
      {"2n+", 3, std::nullopt},
      {"2n++3", 3, std::nullopt},
      {"0n18446744073709551616", 3, std::nullopt},
      {"Infn0", 3, std::nullopt},  // the first n ends the coefficient "I"
      {".n0", 3, std::nullopt},
      {"1e+n0", 3, std::nullopt},
      {"0x1n0", 3, std::nullopt},
      {"", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval_formula(c.text, c.n), c.value);
  }
}

TEST(EnvFormula, UnknownNameIsAFault) { EXPECT_THROW(env_formula("PATH"), Fault); }

// The environment is read once per process, so each scenario runs in a fresh process: the
// threadsafe death-test style re-executes this binary for the statement.
class CampaignOverrides : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct Expect {
  std::size_t npt;
  std::uint64_t maxfun;
};

// Finishes an LMM-like configuration (npt as the builder sets it for n) and exits 0 when the
// result matches; otherwise prints what it got and exits 1.
[[noreturn]] void check_and_exit(std::size_t n, std::size_t built_npt, Expect want) {
  optim::bobyqa::Config config;
  config.npt = built_npt;
  config.maxfun = 7;
  config.fully_quadratic = true;
  apply_campaign_overrides(config, n);
  const bool ok = config.npt == want.npt && config.maxfun == want.maxfun &&
                  !config.fully_quadratic && config.restart &&
                  config.restart->max_restarts == 1 && config.restart->rel_improvement_tol == 1e-6 &&
                  config.restart->stall_count == 0 && config.restart->budget_fraction == 0.125;
  if (!ok) std::fprintf(stderr, "got npt %zu maxfun %llu\n", config.npt,
                        static_cast<unsigned long long>(config.maxfun));
  std::exit(ok ? 0 : 1);
}

void set_env(const char* npt, const char* maxfun) {
  if (npt) {
    setenv("LMM_NPT_FORMULA", npt, 1);
  } else {
    unsetenv("LMM_NPT_FORMULA");
  }
  if (maxfun) {
    setenv("LMM_MAX_FUN_FORMULA", maxfun, 1);
  } else {
    unsetenv("LMM_MAX_FUN_FORMULA");
  }
}

TEST_F(CampaignOverrides, ValuesAndClamps) {
  // No variable: budget 1000 n, npt as built (LMM, n = 3: 6).
  EXPECT_EXIT((set_env(nullptr, nullptr), check_and_exit(3, 6, {6, 3000})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((set_env("2n1", "10n0"), check_and_exit(3, 6, {7, 30})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((set_env("1.5n+2", nullptr), check_and_exit(3, 6, {7, 3000})), ::testing::ExitedWithCode(0), "");
  // npt clamped to (n+1)(n+2)/2 and raised to n + 2; the budget raised to npt + 1.
  EXPECT_EXIT((set_env("100n0", "0n0"), check_and_exit(3, 6, {10, 11})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((set_env("0n0", nullptr), check_and_exit(3, 6, {5, 3000})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((set_env(nullptr, "10n0"), check_and_exit(4, 7, {7, 40})), ::testing::ExitedWithCode(0), "");
  // Malformed formulas change nothing.
  EXPECT_EXIT((set_env("2n-1", "1.5n"), check_and_exit(3, 6, {6, 3000})), ::testing::ExitedWithCode(0), "");
}

TEST_F(CampaignOverrides, EmptyOrNonUtf8CountsAsUnset) {
  EXPECT_EXIT((set_env("", ""), check_and_exit(3, 6, {6, 3000})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT((set_env("2n\xff", "\xc0\xaf"), check_and_exit(3, 6, {6, 3000})), ::testing::ExitedWithCode(0), "");
}

TEST_F(CampaignOverrides, ChangesAfterTheFirstReadHaveNoEffect) {
  EXPECT_EXIT(
      {
        set_env("2n1", "20n0");
        optim::bobyqa::Config first;
        first.npt = 6;
        apply_campaign_overrides(first, 3);
        set_env("100n0", nullptr);
        const bool same_text = env_formula(kNptFormulaVar) == std::optional<std::string_view>("2n1") &&
                               env_formula(kMaxFunFormulaVar) == std::optional<std::string_view>("20n0");
        if (first.npt != 7 || first.maxfun != 60 || !same_text) std::exit(2);
        check_and_exit(3, 6, {7, 60});
      },
      ::testing::ExitedWithCode(0), "");
  // Set only after the first read: still no override.
  EXPECT_EXIT(
      {
        set_env(nullptr, nullptr);
        optim::bobyqa::Config first;
        first.npt = 6;
        apply_campaign_overrides(first, 3);
        set_env("2n1", "0n0");
        check_and_exit(3, 6, {6, 3000});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltra::lmm
