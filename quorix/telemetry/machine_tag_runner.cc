// Prints the installation identifier, as a new command would ask for it.
//   (no argument)  one call
//   again          two calls with the file deleted in between; prints both
//   threads        eight threads calling at once; prints every answer
//   retry          one call; when it fails, prints "failed", removes whatever stands at the
//                  file's path and calls again
// A failure is printed as "error: <message>" on standard error, with exit status 3.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorix/telemetry/machine_tag.h"

namespace mt = quorix::telemetry::machine_tag;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "threads") {
      std::vector<std::string> tags(8);
      std::vector<std::thread> threads;
      for (auto& tag : tags) threads.emplace_back([&tag] { tag = mt::get_machine_tag(); });
      for (auto& t : threads) t.join();
      for (const auto& tag : tags) std::printf("%s\n", tag.c_str());
      return 0;
    }
    if (mode == "retry") {
      try {
        std::printf("%s\n", mt::get_machine_tag().c_str());
      } catch (const std::exception&) {
        std::printf("failed\n");
        std::filesystem::remove_all(mt::detail::MACHINE_TAG_FILE());
        std::printf("%s\n", mt::get_machine_tag().c_str());
      }
      return 0;
    }
    const std::string first = mt::get_machine_tag();
    std::printf("%s\n", first.c_str());
    if (mode == "again") {
      std::error_code ec;
      std::filesystem::remove(mt::detail::MACHINE_TAG_FILE(), ec);
      std::printf("%s\n", mt::get_machine_tag().c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 3;
  }
}
