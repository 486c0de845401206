// Parsing cost of long formulas (parsing runs once per request; it should stay far below a
// millisecond even for wide designs).
#include <benchmark/benchmark.h>

#include <string>

#include "formula/parse.h"

namespace {

// y ~ x0 + x1 + ... + x199
std::string main_effects(int terms) {
  std::string f = "y ~ x0";
  for (int i = 1; i < terms; ++i) f += " + x" + std::to_string(i);
  return f;
}

// 200 terms of every kind: main effects, transforms, interactions, products, random terms.
std::string mixed(int terms) {
  std::string f = "cbind(s, f) ~ 1";
  int made = 0;
  for (int i = 0; made < terms; ++i) {
    std::string v = "v" + std::to_string(i);
    switch (i % 5) {
      case 0:
        f += " + " + v;
        made += 1;
        break;
      case 1:
        f += " + log(" + v + ") + I(" + v + "^2)";
        made += 2;
        break;
      case 2:
        f += " + " + v + ":w" + std::to_string(i);
        made += 1;
        break;
      case 3:
        f += " + " + v + "*a" + std::to_string(i);
        made += 3;
        break;
      case 4:
        f += " + (1 + " + v + " | g" + std::to_string(i) + ")";
        made += 1;
        break;
    }
  }
  return f + " + offset(log(t))";
}

void BM_ParseMainEffects(benchmark::State& state) {
  std::string f = main_effects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = veltra::formula::parse::parse(f);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseMainEffects)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_ParseMixed(benchmark::State& state) {
  std::string f = mixed(static_cast<int>(state.range(0)));
  if (!veltra::formula::parse::parse(f)) state.SkipWithError("formula does not parse");
  for (auto _ : state) {
    auto parsed = veltra::formula::parse::parse(f);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseMixed)->Arg(200)->Unit(benchmark::kMicrosecond);


// Formulas of about a megabyte in hostile shapes; each should parse (or be refused) in time
// proportional to its length. The shapes of the hostile-formula tests of formula_columns
// (tests/python/test_formula_columns.py), which check the answers; the time is measured here.
std::string hostile(int shape) {
  constexpr std::size_t kBytes = 1000000;
  std::string f = "y ~ x";
  switch (shape) {
    case 0:  // many random terms
      for (int i = 0; f.size() < kBytes; ++i) f += "+(1|g" + std::to_string(i) + ")";
      break;
    case 1:  // random terms pieced together by removals
      for (int i = 0; f.size() < kBytes; ++i) {
        f += "+(1|(1|a" + std::to_string(i) + ")b" + std::to_string(i) + ")";
      }
      break;
    case 2:  // a long slope list
      f += "+(1";
      for (int i = 0; f.size() < kBytes; ++i) f += "+z" + std::to_string(i);
      f += "|g)";
      break;
    case 3:  // intercept tokens
      while (f.size() < kBytes) f += "-1";
      break;
    case 4:  // unclosed suppressions
      f += "+";
      while (f.size() < kBytes) f += "(0+";
      f += "x)";
      break;
    case 5:  // many main effects
      for (int i = 0; f.size() < kBytes; ++i) f += "+x" + std::to_string(i);
      break;
    case 6:  // zero terms
      while (f.size() < kBytes) f += "+0";
      break;
    case 7:  // one terms
      while (f.size() < kBytes) f += "+1";
      break;
    case 8:  // deep parentheses
      f = "y ~ " + std::string(kBytes / 2, '(') + "x" + std::string(kBytes / 2, ')');
      break;
    case 9:  // a long name
      f = "y ~ " + std::string(kBytes, 'x');
      break;
    case 10:  // a long name of two-byte characters
      f = "y ~ ";
      while (f.size() < kBytes) f += "\xc3\xa9";
      break;
    case 11:  // a long offset argument
      f += "+offset(" + std::string(kBytes, 'a') + ")";
      break;
    default:  // many offsets
      while (f.size() < kBytes) f += "+offset(t)";
      break;
  }
  return f;
}

void BM_ParseHostileMegabyte(benchmark::State& state) {
  std::string f = hostile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = veltra::formula::parse::parse(f);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseHostileMegabyte)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

}  // namespace
