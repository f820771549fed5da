// Keyword-miner rows shaped and spread like the service's answers, for the benchmarks: every
// exported column filled, keywords of one to six words, translations of two to twelve
// characters, counts spread over orders of magnitude, rates and prices with the digits the
// service sends, one to three departments and up to ten ASINs, plus fields no column reads.
// The same seed gives the same rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "quorix/core/json.h"

namespace quorix::bench {

// Rows depend on the seed and on how many draws came before. Two instances with the same seed give
// the same rows in the same order.
class RealisticRows {
 public:
  explicit RealisticRows(std::uint64_t seed = 20260314) : rng_(seed) {}

  // Row i gets id 1000000 + i, so ids are unique within one call.
  Json keyword_miner_rows(long n) {
    Json rows = Json::array();
    for (long i = 0; i < n; ++i) rows.push_back(keyword_miner_row(i));
    return rows;
  }

  Json keyword_miner_row(long i) {
    Json row = Json::object();
    row["id"] = 1000000 + i;
    row["keyword"] = phrase(1, 6);
    row["keywordCn"] = chinese(2, 12);
    // Always null, so the rows hold nulls beside numbers, strings, booleans, arrays and objects.
    row["keywordJp"] = nullptr;
    row["amazonChoice"] = chance(0.15);
    // Four decimals: 0.123456 becomes 0.1235.
    row["relevancy"] = rounded(uniform(0.05, 1.0), 4);
    row["searchRank"] = whole(1, 3000000);
    row["searchWeeklyRank"] = whole(1, 3000000);
    row["searches"] = log_whole(50, 5000000);
    row["purchases"] = log_whole(0, 200000);
    row["purchaseRate"] = rounded(uniform(0.0, 0.2), 4);
    row["impressions"] = log_whole(1000, 90000000);
    row["clicks"] = log_whole(10, 3000000);
    row["spr"] = log_whole(1, 5000);
    row["titleDensity"] = whole(0, 60);
    row["products"] = log_whole(10, 900000);
    row["supplyDemandRatio"] = rounded(uniform(0.01, 80.0), 2);
    row["adProducts"] = log_whole(0, 20000);
    row["monopolyClickRate"] = rounded(uniform(0.0, 1.0), 4);
    row["cvsShareRate"] = rounded(uniform(0.0, 1.0), 4);
    // Both bounds scale the already-rounded bid. A bid of 2.00 gives bidMin in 0.80..1.80 and
    // bidMax in 2.20..5.00.
    const double bid = rounded(uniform(0.1, 6.0), 2);
    row["bid"] = bid;
    row["bidMin"] = rounded(bid * uniform(0.4, 0.9), 2);
    row["bidMax"] = rounded(bid * uniform(1.1, 2.5), 2);
    row["avgPrice"] = rounded(uniform(4.0, 400.0), 2);
    row["avgReviews"] = log_whole(0, 90000);
    row["avgRating"] = rounded(uniform(2.5, 5.0), 1);
    Json departments = Json::array();
    // whole(1, 3) is drawn once, as the loop's start, giving one to three departments.
    for (long d = whole(1, 3); d > 0; --d) departments.push_back({{"label", category()}});
    row["departments"] = std::move(departments);
    Json top = Json::array();
    // Always exactly three ASINs, each with its own click and conversion shares.
    for (int t = 0; t < 3; ++t) {
      top.push_back({{"asin", asin()},
                     {"clickRate", rounded(uniform(0.0, 0.4), 4)},
                     {"conversionShareRate", rounded(uniform(0.0, 0.4), 4)}});
    }
    row["monopolyAsinDtos"] = std::move(top);
    Json gk = Json::array();
    // One to ten ASINs, drawn like the departments above.
    for (long g = whole(1, 10); g > 0; --g) gk.push_back({{"asin", asin()}});
    row["gkDatas"] = std::move(gk);
    Json trend = Json::array();
    // Twelve trend points, each spread like the searches count.
    for (int m = 0; m < 12; ++m) trend.push_back(log_whole(10, 5000000));
    row["searchesTrend"] = std::move(trend);
    // Each part is zero-padded, so 7 becomes "07".
    row["updatedTime"] = "2026-03-" + two_digits(whole(1, 28)) + " " + two_digits(whole(0, 23)) +
                         ":" + two_digits(whole(0, 59)) + ":00";
    row["station"] = "US";
    row["marketId"] = 1;
    return row;
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  long whole(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng_); }
  // Spread evenly over orders of magnitude, as counts are.
  long log_whole(long lo, long hi) {
    // Adding 1 before the log and subtracting it after lets lo be 0. For log_whole(0, 200000), the
    // draw lies in 0..ln(200001), exp gives 1..200001, and truncation gives 0..200000.
    const double l = std::log(static_cast<double>(lo) + 1.0);
    const double h = std::log(static_cast<double>(hi) + 1.0);
    return static_cast<long>(std::exp(uniform(l, h))) - 1;
  }
  // round() takes halves away from zero: rounded(3.14159, 2) = round(314.159) / 100 = 3.14.
  static double rounded(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
  }
  // Pads single digits only; callers pass values of 0 or more.
  static std::string two_digits(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  std::string word() {
    static const char* const kSyllables[] = {
        "la",  "mp",   "de",  "sk",  "led", "bri", "ght", "wa", "ter", "pro", "of",
        "usb", "char", "ger", "por", "ta",  "ble", "mi",  "ni", "kid", "s",   "cor",
        "d",   "less", "sma", "rt",  "ho",  "me",  "of",  "fi", "ce"};
    std::string w;
    // One to four syllables are glued without blanks, e.g. "la" + "mp" gives "lamp".
    for (long s = whole(1, 4); s > 0; --s) w += kSyllables[whole(0, std::size(kSyllables) - 1)];
    return w;
  }
  // The first word is drawn before the count, so the draw order is word, count, then the remaining
  // words.
  std::string phrase(long lo, long hi) {
    std::string p = word();
    for (long n = whole(lo, hi) - 1; n > 0; --n) p += " " + word();
    return p;
  }
  std::string chinese(long lo, long hi) {
    static const char* const kChars[] = {"台", "灯", "护", "眼", "学", "生", "宿", "舍", "充",
                                         "电", "式", "夹", "子", "卧", "室", "床", "头", "办",
                                         "公", "桌", "面", "折", "叠", "便", "携", "小", "夜"};
    std::string c;
    // Each entry is one Chinese character, so the count is in characters and the byte length is
    // larger.
    for (long n = whole(lo, hi); n > 0; --n) c += kChars[whole(0, std::size(kChars) - 1)];
    return c;
  }
  std::string category() {
    static const char* const kCategories[] = {"Home & Kitchen",     "Tools & Home Improvement",
                                              "Office Products",    "Electronics",
                                              "Sports & Outdoors",  "Toys & Games",
                                              "Health & Household", "Patio, Lawn & Garden"};
    return kCategories[whole(0, std::size(kCategories) - 1)];
  }
  // ASINs are "B0" plus eight characters. whole(0, 35) indexes the 36 digits and capitals and
  // never reaches the terminating NUL.
  std::string asin() {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string a = "B0";
    for (int k = 0; k < 8; ++k) a += kAlnum[whole(0, 35)];
    return a;
  }

  // 64-bit engine, seeded once in the constructor.
  std::mt19937_64 rng_;
};

}  // namespace quorix::bench
