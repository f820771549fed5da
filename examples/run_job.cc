// quorix-job: runs one SellerSprite API scenario job and prints its result record.
//
//   quorix-job SCENARIO [key=value ...] [--site XX] [--period P] [--format json|xlsx]
//              [--output DIR]
//
// The account and the API origin come from the QUORIX_SELLER_SPRITE_* settings (see
// quorix/seller_sprite/config.h). Parameters are passed to the scenario as texts.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "quorix/core/async.h"
#include "quorix/core/errors.h"
#include "quorix/core/json.h"
#include "quorix/seller_sprite/services/job_runner.h"

namespace {

using quorix::seller_sprite::services::job_runner::SellerSpriteJobRunner;
using quorix::seller_sprite::services::job_runner::SellerSpriteScenarioRequest;

int usage() {
  std::cerr << "usage: quorix-job SCENARIO [key=value ...] [--site XX] [--period P] "
               "[--format json|xlsx] [--output DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  SellerSpriteScenarioRequest request;
  request.scenario = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--site" || arg == "--period" || arg == "--format" || arg == "--output") {
      const char* v = value();
      if (v == nullptr) return usage();
      if (arg == "--site") request.site = v;
      if (arg == "--period") request.period = v;
      if (arg == "--format") request.export_format = v;
      if (arg == "--output") request.output_dir = v;
    } else if (const auto eq = arg.find('='); eq != std::string_view::npos && eq > 0) {
      request.params[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
    } else {
      return usage();
    }
  }
  try {
    const SellerSpriteJobRunner runner;
    const auto result = quorix::core::async::run_sync([&] { return runner.run(request); });
    // The rows run to tens of megabytes: the record goes out piece by piece.
    result.write_file_text([](std::string_view piece) { std::cout << piece; });
    std::cout << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quorix-job: " << e.what() << "\n";
    return 1;
  }
}
