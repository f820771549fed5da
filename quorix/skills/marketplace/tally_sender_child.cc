// Test helper: records uses from a separate process, then ends normally so that the exit
// upload runs. Usage: tally_sender_child <count> <prefix> [<seconds between records>
// [nowait]]; with "nowait" the process ends without waiting for its upload threads.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quorix/skills/marketplace/tally_sender.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int count = std::atoi(argv[1]);
  const std::string prefix = argv[2];
  const double pause = argc > 3 ? std::atof(argv[3]) : 0;
  // With a count of 0 the module is first touched by its exit upload.
  for (int i = 0; i < count; ++i) {
    quorix::skills::marketplace::tally_sender::get_reporter().record(
        prefix + "-" + std::to_string(i) + "@skill", "child");
    if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  }
  // Uploads started above finish before the exit (a test checks that nothing is lost between
  // processes, not what an exit cuts short).
  const bool wait = !(argc > 4 && std::string(argv[4]) == "nowait");
  if (count > 0 && wait) quorix::skills::marketplace::tally_sender::detail::wait_for_uploads(120);
  return 0;
}
