// A whole keyword-miner job against the API stand-in answering N realistic rows, beside the
// workbook export of the same rows alone.
//
//   job_run [N] [ROUNDS]
//
// The stand-in on 127.0.0.1 sends a pre-encoded answer of N rows (default 10000), so the
// job's time is its own: sign-in, the two requests, reading the answer, params.json,
// raw.json, the workbook and result.json. Alternates ROUNDS times (default 3) the job and the
// export of the job's rows, and prints the best of each and their ratio.
//
// Page faults and system time are those of the thread that runs the job and the export
// (getrusage RUSAGE_THREAD): the stand-in serves on threads of its own in this process, and
// its work is not the job's.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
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

// Page faults and system time of the calling thread.
struct ThreadUsage {
  long faults = 0;
  double system_seconds = 0;

  static ThreadUsage now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_minflt + u.ru_majflt,
            static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
  }
};

// The figures of one side (job or export) over the rounds: the best of each, and the first
// round's page faults and system time, when nothing the side frees is there to reuse yet.
struct Figures {
  double seconds = 1e300;
  double cpu_seconds = 1e300;
  ThreadUsage best{LONG_MAX, 1e300};
  ThreadUsage first{-1, 0};

  // Runs `work` once on this thread and keeps its figures.
  template <class Work>
  void measure(Work&& work) {
    const double cpu = thread_cpu_seconds();
    const ThreadUsage before = ThreadUsage::now();
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds = std::min(seconds, seconds_since(start));
    cpu_seconds = std::min(cpu_seconds, thread_cpu_seconds() - cpu);
    const ThreadUsage after = ThreadUsage::now();
    const ThreadUsage used{after.faults - before.faults,
                           after.system_seconds - before.system_seconds};
    if (first.faults < 0) first = used;
    best.faults = std::min(best.faults, used.faults);
    best.system_seconds = std::min(best.system_seconds, used.system_seconds);
  }

  void print(const char* name) const {
    std::printf("%s: %.3f s (%.3f s CPU on its thread), %ld page faults, %.3f s system", name,
                seconds, cpu_seconds, best.faults, best.system_seconds);
    std::printf(" (first round: %ld page faults, %.3f s system)\n", first.faults,
                first.system_seconds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  quorix::core::files::TempDir dir("quorix-bench-");

  // The rows are made once, as in the export benchmark; the answer's text wraps their text.
  quorix::bench::RealisticRows make;
  const Json rows = make.keyword_miner_rows(n);
  SellerSpriteStub stub;
  stub.set_raw_answer(std::string(SellerSpriteStub::KEYWORD_MINER_PATH),
                      R"({"code":"OK","message":"","success":true,"data":{"total":)" +
                          std::to_string(n) + R"(,"items":)" + rows.dump() + "}}");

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

  Figures job, alone;
  std::int64_t row_count = 0;
  for (int round = 0; round < rounds; ++round) {
    job_runner::SellerSpriteScenarioRequest request{.scenario = "keyword-miner",
                                                    .job_id = "bench-" + std::to_string(round),
                                                    .params = {{"keyword", "desk lamp"}},
                                                    .export_format = "xlsx"};
    job_runner::SellerSpriteScenarioResult result;
    job.measure(
        [&] { result = quorix::core::async::run_sync([&] { return runner.run(request); }); });
    row_count = result.row_count;
    fs::remove_all(result.root_dir);

    alone.measure([&] {
      xlsx::export_rows_to_xlsx({.rows = rows,
                                 .output_path = dir.path() / "alone.xlsx",
                                 .scenario = "keyword-miner",
                                 .params = request.params,
                                 .high_frequency_rows = words});
    });
  }
  if (row_count != n) {
    std::fprintf(stderr, "the job saw %lld rows, not %ld\n", static_cast<long long>(row_count), n);
    return 1;
  }
  std::printf("rows: %ld (rounds: %d, best of each)\n", n, rounds);
  job.print("job (xlsx)");
  alone.print("export of the same rows alone");
  std::printf("job / export: %.2f", job.seconds / alone.seconds);
  if (alone.best.faults > 0) {
    std::printf(", page faults %.2f",
                static_cast<double>(job.best.faults) / static_cast<double>(alone.best.faults));
  }
  std::printf("\n");
  return 0;
}
