// A whole keyword-miner job against the API stand-in answering N realistic rows, beside the
// workbook export of the same rows alone.
//
//   job_run [N] [ROUNDS]
//
// The stand-in on 127.0.0.1 sends a pre-encoded answer of N rows (default 10000), so the
// job's time is its own: sign-in, the two requests, reading the answer, params.json,
// raw.json, the workbook and result.json. Alternates ROUNDS times (default 3) the job and the
// export of the job's rows, and prints the best of each and their ratio.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/realistic_rows.h"
#include "quorix/core/async.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite/export/xlsx.h"
#include "quorix/seller_sprite/services/job_runner.h"
#include "quorix/testing/seller_sprite_stub.h"

namespace {

using quorix::Json;
namespace fs = std::filesystem;
namespace job_runner = quorix::seller_sprite::services::job_runner;
namespace xlsx = quorix::seller_sprite::export_::xlsx;
using quorix::testing::SellerSpriteStub;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  quorix::core::files::TempDir dir("quorix-bench-");

  quorix::bench::RealisticRows make;
  Json answer = Json::object();
  answer["code"] = "OK";
  answer["message"] = "";
  answer["success"] = true;
  answer["data"] = Json::object();
  answer["data"]["total"] = n;
  answer["data"]["items"] = make.keyword_miner_rows(n);
  const Json rows = answer["data"]["items"];
  SellerSpriteStub stub;
  stub.set_raw_answer(std::string(SellerSpriteStub::KEYWORD_MINER_PATH), answer.dump());

  quorix::seller_sprite::config::SellerSpriteSettings settings;
  settings.api_base_url = stub.base_url();
  settings.username = std::string(SellerSpriteStub::USERNAME);
  settings.password = std::string(SellerSpriteStub::PASSWORD);
  settings.default_site = "US";
  settings.default_period = "nearly";
  settings.page_size = 100;
  settings.output_dir = dir.path() / "jobs";
  const job_runner::SellerSpriteJobRunner runner(settings);
  const Json words = SellerSpriteStub::sample_high_frequency_rows();

  double best_job = 1e300, best_job_cpu = 1e300, best_export = 1e300;
  std::int64_t row_count = 0;
  for (int round = 0; round < rounds; ++round) {
    job_runner::SellerSpriteScenarioRequest request{.scenario = "keyword-miner",
                                                    .job_id = "bench-" + std::to_string(round),
                                                    .params = {{"keyword", "desk lamp"}},
                                                    .export_format = "xlsx"};
    const double cpu = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    const auto result = quorix::core::async::run_sync([&] { return runner.run(request); });
    best_job = std::min(best_job, seconds_since(start));
    best_job_cpu = std::min(best_job_cpu, thread_cpu_seconds() - cpu);
    row_count = result.row_count;
    fs::remove_all(result.root_dir);

    start = std::chrono::steady_clock::now();
    xlsx::export_rows_to_xlsx({.rows = rows,
                               .output_path = dir.path() / "alone.xlsx",
                               .scenario = "keyword-miner",
                               .params = request.params,
                               .high_frequency_rows = words});
    best_export = std::min(best_export, seconds_since(start));
  }
  if (row_count != n) {
    std::fprintf(stderr, "the job saw %lld rows, not %ld\n", static_cast<long long>(row_count), n);
    return 1;
  }
  std::printf("rows: %ld (rounds: %d, best of each)\n", n, rounds);
  std::printf("job (xlsx): %.3f s (%.3f s CPU on its thread)\n", best_job, best_job_cpu);
  std::printf("export of the same rows alone: %.3f s\n", best_export);
  std::printf("job / export: %.2f\n", best_job / best_export);
  return 0;
}
