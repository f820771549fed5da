// match_catalog_intents over a generated catalogue: queries per second and microseconds per
// intent, on one thread.
//
//   catalog_scorer [INTENTS ...]      (default: 1000 10000)
//
// Each catalogue has INTENTS intents with about 20 keywords each (Chinese, English and mixed,
// some with capitals and blanks), use cases, a scenario, Chinese and English names and a
// priority; 1,000 queries mix Chinese, English and mixed phrases and some that match nothing.
// Everything is generated from a fixed seed, so runs are comparable.
#include "quorix/query/services/catalog_scorer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quorix/core/json.h"

namespace {

using quorix::Json;
namespace cs = quorix::query::services::catalog_scorer;

// Pool of Chinese terms for keywords, queries, names, use cases and scenarios. Keywords and
// queries draw from this pool and kEn alike, so most generated queries share terms with some
// intent's keywords.
const std::vector<std::string> kZh = {
    "销量",   "趋势", "店铺", "排名",   "价格", "库存",   "评论",   "广告", "利润", "退货",
    "关键词", "类目", "品牌", "竞品",   "流量", "转化率", "月度",   "季度", "同比", "环比",
    "新品",   "评分", "订单", "客单价", "曝光", "点击",   "搜索词", "变体", "卖家", "市场"};
// Pool of lowercase English terms. Mixed case reaches the scorer only through capitalised().
const std::vector<std::string> kEn = {
    "gmv",    "sales",      "asin",        "ranking",    "price",   "inventory",
    "review", "ads",        "profit",      "returns",    "keyword", "category",
    "brand",  "competitor", "traffic",     "conversion", "monthly", "weekly",
    "yoy",    "mom",        "bsr",         "acos",       "roas",    "sessions",
    "orders", "clicks",     "impressions", "seller",     "market",  "variant"};

// All text comes from the single rng_, so the output depends on the seed and on the exact order of
// calls. run() builds the catalogue before the queries, and changing that order or adding a draw
// changes every later value.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Uniform index in 0..n-1. Callers must pass n above zero, since n - 1 is taken on an unsigned
  // size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // Returns a reference into the pool, which lives for the whole program, so the caller can keep
  // it.
  const std::string& zh() { return kZh[pick(kZh.size())]; }
  const std::string& en() { return kEn[pick(kEn.size())]; }

  // One string in three comes back fully upper-cased. Half of the rest get only a capital first
  // letter, and about a third pass unchanged (2/3 × 1/2). Only ASCII a-z is shifted by 32, so
  // Chinese bytes, blanks and punctuation pass through.
  std::string capitalised(std::string s) {
    if (pick(3) == 0) {
      for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else if (pick(2) == 0 && !s.empty() && s[0] >= 'a' && s[0] <= 'z') {
      s[0] = static_cast<char>(s[0] - 32);
    }
    return s;
  }

  // Six equally likely shapes: one or two Chinese terms, two with a blank, one English term, a
  // capitalised pair, or an English pair with a Chinese term, e.g. "sales,brand/店铺".
  std::string keyword() {
    switch (pick(6)) {
      case 0:
        return zh();
      case 1:
        return zh() + zh();
      case 2:
        return zh() + " " + zh();
      case 3:
        return capitalised(en());
      case 4:
        return capitalised(en()) + " " + en();
      default:
        return en() + "," + en() + "/" + zh();
    }
  }

  // Case 4 puts blanks at both ends. The default case, about one query in six, is built from a
  // "zz" token and a word found in neither pool.
  std::string query() {
    switch (pick(6)) {
      case 0:
        return zh() + zh() + zh();
      case 1:
        return "店铺" + zh() + "的" + zh() + "趋势";
      case 2:
        return capitalised(en()) + " " + en() + " by " + en();
      case 3:
        return capitalised(en()) + " " + zh() + zh();
      case 4:
        return " " + en() + "/" + zh() + " ";
      default:
        return "zz" + std::to_string(pick(100000)) + " 天气";
    }
  }

  // Intent codes I0..I(n-1) and table ids 1000+i are unique within one catalogue. Each intent
  // first draws its keyword count, then its keywords, which keeps the draw order fixed.
  Json catalog(std::size_t intents) {
    Json list = Json::array();
    for (std::size_t i = 0; i < intents; ++i) {
      Json keywords = Json::array();
      const std::size_t n = 16 + pick(9);  // 16..24, about 20
      for (std::size_t k = 0; k < n; ++k) keywords.push_back(keyword());
      Json use_cases = Json::array();
      for (std::size_t k = 0; k < 3; ++k) use_cases.push_back("查看" + zh() + zh());
      Json intent = Json::object();
      intent["intent_code"] = "I" + std::to_string(i);
      intent["intent_name"] = zh() + zh() + "分析";
      intent["dataset_name"] = en() + "_" + en() + "_daily";
      intent["dataset_alias"] = capitalised(en()) + " " + capitalised(en());
      intent["table_id"] = 1000 + i;
      intent["keywords"] = std::move(keywords);
      intent["use_cases"] = std::move(use_cases);
      intent["scenario_description"] = "按" + zh() + "统计" + zh() + "和" + zh();
      // Priority is uniform over 0..1199.
      intent["priority"] = static_cast<int>(pick(1200));
      intent["notes"] = "仅统计已发货订单";
      // Every intent carries the same single default filter.
      intent["default_filters"] = Json::array({{{"field", "site"}, {"value", "US"}}});
      list.push_back(std::move(intent));
    }
    return Json{{"version", "bench-1"}, {"intents", std::move(list)}};
  }

 private:
  // The only random state, seeded once by the constructor.
  std::mt19937 rng_;
};

// The warm-up reuses the first 20 timed queries, so part of the timed pass has been seen once
// before.
void run(std::size_t intents) {
  Generator gen(20261214);
  const Json catalog = gen.catalog(intents);
  std::vector<std::string> queries;
  for (int i = 0; i < 1000; ++i) queries.push_back(gen.query());

  // One pass to warm caches and the allocator, not timed.
  for (int i = 0; i < 20; ++i) cs::match_catalog_intents(catalog, queries[i]);

  // Fallback is checked first, so a result flagged for both fallback and a question counts only as
  // fallback.
  std::size_t selected = 0, asked = 0, fallback = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& q : queries) {
    const Json r = cs::match_catalog_intents(catalog, q);
    if (r["fallback_required"].get<bool>()) {
      ++fallback;
    } else if (r["ask_user_question_required"].get<bool>()) {
      ++asked;
    } else {
      ++selected;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double qps = static_cast<double>(queries.size()) / seconds;
  // Spreads the time over every query-intent pair: 0.5 s for 1,000 queries over 1,000 intents
  // gives 0.5e6 / 1e6 = 0.5 us.
  const double us_per_intent =
      seconds * 1e6 / (static_cast<double>(queries.size()) * static_cast<double>(intents));
  std::printf(
      "%8zu intents  %5zu queries  %8.3f s  %9.1f queries/s  %7.3f us/intent  "
      "(selected %zu, ask %zu, fallback %zu)\n",
      intents, queries.size(), seconds, qps, us_per_intent, selected, asked, fallback);
}

}  // namespace

// Each argument must be decimal digits with nothing after them and above zero; "12x" or "0" exits
// with status 2. Each size gets a freshly seeded generator, so a size's catalogue and queries do
// not depend on the sizes run before it.
int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || n == 0) {
      std::fprintf(stderr, "usage: catalog_scorer [INTENTS ...]  (each a whole number above 0)\n");
      return 2;
    }
    sizes.push_back(static_cast<std::size_t>(n));
  }
  if (sizes.empty()) sizes = {1000, 10000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
