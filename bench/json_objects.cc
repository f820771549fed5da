// Builds, parses, looks up and writes JSON objects of N members (default 10000, 80000 and
// 100000) and prints the time of each step per member. Every step should take about the same
// time per member whatever N is; a step that grows with N has gone quadratic.
//
//   json_objects [N...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorix/core/json.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_member(Clock::time_point start, long n) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(ns.count()) / static_cast<double>(n);
}

void run(long n) {
  auto start = Clock::now();
  quorix::Json built = quorix::Json::object();
  for (long i = 0; i < n; ++i) built["param_" + std::to_string(i)] = i;
  const double build_ns = ns_per_member(start, n);

  start = Clock::now();
  const std::string text = quorix::core::json::dump(built);
  const double dump_ns = ns_per_member(start, n);

  start = Clock::now();
  const quorix::Json parsed = quorix::core::json::parse(text);
  const double parse_ns = ns_per_member(start, n);

  start = Clock::now();
  long sum = 0;
  for (long i = n - 1; i >= 0; --i) sum += parsed.at("param_" + std::to_string(i)).get<long>();
  const double lookup_ns = ns_per_member(start, n);

  start = Clock::now();
  const std::string sorted = quorix::core::json::dump(parsed, {.sort_keys = true});
  const double sorted_ns = ns_per_member(start, n);

  start = Clock::now();
  const bool same = parsed == built;
  const double compare_ns = ns_per_member(start, n);

  if (!same || sum != n * (n - 1) / 2 || sorted.size() != text.size()) {
    std::fprintf(stderr, "json_objects: wrong result for N=%ld\n", n);
    std::exit(1);
  }
  std::printf(
      "%8ld members  ns/member: build %7.1f  dump %7.1f  parse %7.1f  lookup %7.1f"
      "  sorted dump %7.1f  compare %7.1f\n",
      n, build_ns, dump_ns, parse_ns, lookup_ns, sorted_ns, compare_ns);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 80000, 100000};
  for (const long n : sizes) {
    if (n <= 0) {
      std::fprintf(stderr, "usage: json_objects [N...] (N > 0)\n");
      return 2;
    }
    run(n);
  }
  return 0;
}
