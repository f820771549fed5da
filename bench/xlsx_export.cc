// Writes N keyword-miner rows (default 100000) through export_rows_to_xlsx and prints rows per
// second and peak memory, before and after the export. The export streams rows to disk, so
// the growth during the export should stay flat as N grows.
//
//   xlsx_export [N] [OUTPUT.xlsx]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorix/core/files.h"
#include "quorix/seller_sprite/export/xlsx.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

quorix::Json make_row(long i) {
  quorix::Json row = quorix::Json::object();
  row["keyword"] = "desk lamp " + std::to_string(i);
  row["keywordCn"] = "台灯 " + std::to_string(i);
  row["amazonChoice"] = i % 3 == 0;
  row["relevancy"] = 0.5 + (i % 50) / 100.0;
  row["searchRank"] = i;
  row["searchWeeklyRank"] = i + 7;
  row["searches"] = 100000 - i % 1000;
  row["purchases"] = 3100;
  row["purchaseRate"] = 0.0248;
  row["impressions"] = 2200000;
  row["clicks"] = 98000;
  row["spr"] = 210;
  row["titleDensity"] = 48;
  row["products"] = 20000;
  row["supplyDemandRatio"] = 6.25;
  row["adProducts"] = 830;
  row["monopolyClickRate"] = 0.31;
  row["cvsShareRate"] = 0.27;
  row["bid"] = 1.42;
  row["bidMin"] = 0.85;
  row["bidMax"] = 2.1;
  row["avgPrice"] = 32.5;
  row["avgReviews"] = 1800;
  row["avgRating"] = 4.4;
  row["departments"] = quorix::Json::parse(R"([{"label": "Home & Kitchen"}, {"label": "Tools"}])");
  row["monopolyAsinDtos"] = quorix::Json::parse(
      R"([{"asin": "B0TOP00001", "clickRate": 0.12, "conversionShareRate": 0.1},
          {"asin": "B0TOP00002", "clickRate": 0.1, "conversionShareRate": 0.09},
          {"asin": "B0TOP00003", "clickRate": 0.09, "conversionShareRate": 0.08}])");
  row["gkDatas"] = quorix::Json::parse(R"([{"asin": "B0GK000001"}, {"asin": "B0GK000002"}])");
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  quorix::core::files::TempDir dir("quorix-bench-");
  const std::filesystem::path out =
      argc > 2 ? std::filesystem::path(argv[2]) : dir.path() / "bench.xlsx";

  quorix::Json rows = quorix::Json::array();
  for (long i = 0; i < n; ++i) rows.push_back(make_row(i));
  const quorix::Json hf = quorix::Json::parse(R"([{"keyword": "lamp", "frequency": 3}])");
  const long before = peak_rss_kib();

  const auto start = std::chrono::steady_clock::now();
  quorix::seller_sprite::export_::xlsx::export_rows_to_xlsx({.rows = rows,
                                                             .output_path = out,
                                                             .scenario = "keyword-miner",
                                                             .params = {},
                                                             .high_frequency_rows = hf});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = peak_rss_kib();

  std::printf("rows: %ld\n", n);
  std::printf("seconds: %.3f\n", seconds);
  std::printf("rows per second: %.0f\n", seconds > 0 ? n / seconds : 0.0);
  std::printf("peak RSS with the rows in memory: %ld KiB\n", before);
  std::printf("peak RSS after the export: %ld KiB (export added %ld KiB)\n", after, after - before);
  std::printf("file size: %ju bytes\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(out)));
  return 0;
}
