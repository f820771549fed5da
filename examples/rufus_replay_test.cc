// quorix-rufus as a real process, in headless chromium against its stand-in storefront.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorix/core/files.h"
#include "quorix/testing/processes.h"

namespace {

namespace files = quorix::core::files;

TEST(RufusExample, PrintsNoTerminalControls) {
  const char* program = std::getenv("QUORIX_RUFUS");
  ASSERT_NE(program, nullptr) << "QUORIX_RUFUS names the quorix-rufus binary";
  files::TempDir dir("quorix-rufus-example-");
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();
  // The stand-in's answer repeats the question, so the report carries these characters both
  // in its heading and in the answer: OSC and CSI sequences with ESC and BEL, a
  // right-to-left override, a zero-width space, DEL, the C1 CSI and a tab.
  const std::string question =
      "A\x1b]0;owned\x07"
      "B\x1b[31mC\u202e"
      "D\u200b"
      "E\x7f"
      "F\u009b2J\tG";
  pid_t pid = quorix::testing::spawn_program(program, {"--demo", "--question", question},
                                             {{"HOME", dir.path().string()}}, {},
                                             {.stdout_path = out, .stderr_path = err});
  ASSERT_EQ(quorix::testing::wait_exit(pid), 0) << files::read_file(err);
  const std::string report = files::read_file(out);
  for (const char* control : {"\x1b", "\x07", "\u202e", "\u200b", "\x7f", "\u009b"}) {
    EXPECT_EQ(report.find(control), std::string::npos) << testing::PrintToString(control);
  }
  const std::string shown = "A]0;ownedB[31mCDEF2J\tG";
  EXPECT_EQ(report.find("## 第 1 题：" + shown + "\n"), 0u) << report;
  EXPECT_NE(report.find("关于「" + shown + "」的回答"), std::string::npos) << report;
}

}  // namespace
