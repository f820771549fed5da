// quorix-collect run the way a user runs it: its help lists every operation of the collector,
// and the operations run in headless Chromium against the web stand-in and print their result
// maps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/testing/processes.h"
#include "quorix/testing/seller_sprite_web_stub.h"

namespace {

namespace fs = std::filesystem;
using quorix::Json;
using quorix::testing::SellerSpriteWebStub;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs quorix-collect with `args`, one empty line on its standard input (the Enter that a
// login prompt waits for) and its output in files under `dir`.
Outcome run_collect(const fs::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
  const fs::path out = dir / "stdout";
  const fs::path err = dir / "stderr";
  std::vector<std::string> sh_args = {"-c", "printf '\\n' | \"$0\" \"$@\"", QUORIX_COLLECT_EXE};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  const pid_t pid = quorix::testing::spawn_program("/bin/sh", sh_args, env, {},
                                                   {.stdout_path = out, .stderr_path = err});
  const int code = quorix::testing::wait_exit(pid);
  return {code, read_file(out), read_file(err)};
}

// A private home folder and the web stand-in, signed in, with the settings that point the
// program at it.
struct SignedInSite {
  quorix::core::files::TempDir home{"quorix-collect-example-"};
  SellerSpriteWebStub stub;
  std::map<std::string, std::string> env;
  SignedInSite() {
    stub.set_logged_in(true);
    env = {{"HOME", home.path().string()},
           {"QUORIX_SELLER_SPRITE_WEB_ORIGIN", stub.base_url()},
           {"QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", "127.0.0.1"}};
  }
};

TEST(CollectExample, HelpListsEveryOperation) {
  quorix::core::files::TempDir dir("quorix-collect-example-");
  const Outcome help = run_collect(dir.path(), {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  for (const char* command : {"collect ", "collect-frequency", "collect-keyword-mining",
                              "collect-keyword-reverse", "archive-url", "login-status", "login "}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command), std::string::npos) << command;
  }
  EXPECT_EQ(run_collect(dir.path(), {"no-such-command"}).exit_code, 2);
}

TEST(CollectExample, OperationsPrintTheirResultMaps) {
  const SignedInSite site;
  const auto& [home, stub, env] = site;
  using Keys = std::vector<std::string>;
  struct Case {
    std::string command;
    Keys keys;
  };
  for (const Case& c : std::vector<Case>{
           {"collect-frequency",
            {"frequency", "trend_details", "files", "captcha_required", "missing_sections",
             "errors"}},
           {"collect-keyword-mining",
            {"keyword_mining", "trend_details", "files", "captcha_required", "missing_sections",
             "errors"}},
           {"login", {"profile_dir", "current_url", "logged_in"}},
       }) {
    SCOPED_TRACE(c.command);
    const fs::path run_dir = home.path() / c.command;
    const Outcome run = run_collect(
        home.path(),
        {c.command, "--headless", "--keyword", "desk lamp", "--run-dir", run_dir.string()}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The login prompt comes first on standard output, without a line break.
    const auto start = run.out.find('{');
    ASSERT_NE(start, std::string::npos) << run.out;
    const Json result = Json::parse(run.out.substr(start));
    EXPECT_EQ(keys_of(result), c.keys);
    if (c.command == "login") {
      EXPECT_EQ(result["logged_in"], true);
    } else {
      EXPECT_EQ(result["errors"], Json::array());
      EXPECT_TRUE(result[c.keys.front()].is_object());
      EXPECT_TRUE(fs::exists(run_dir / c.keys.front() / (c.keys.front() + ".json")));
    }
  }
}

// Addresses, paths and page text reach the terminal without controls: the error line repeats
// the address as given, the result map carries the run folder's paths. The run folder keeps its
// real name.
TEST(CollectExample, PrintsNoTerminalControls) {
  const SignedInSite site;
  const auto& [home, stub, env] = site;
  // OSC and CSI sequences with ESC and BEL, a right-to-left override, a zero-width space, DEL,
  // the C1 CSI and a tab.
  const std::string hostile =
      "A\x1b]0;owned\x07"
      "B\x1b[31mC\u202e"
      "D\u200b"
      "E\x7f"
      "F\u009b2J\tG";
  const std::string shown = "A]0;ownedB[31mCDEF2J\tG";
  const auto expect_clean = [](const std::string& text) {
    for (const char* control : {"\x1b", "\x07", "\u202e", "\u200b", "\x7f", "\u009b"}) {
      EXPECT_EQ(text.find(control), std::string::npos) << testing::PrintToString(control) << text;
    }
  };

  const Outcome refused =
      run_collect(home.path(), {"archive-url", "--headless", "--url", "ftp://x/" + hostile}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quorix-collect: 只能归档 http 或 https 地址：ftp://x/" + shown + "\n");
  expect_clean(refused.out);

  const fs::path run_dir = home.path() / ("run-" + hostile);
  const Outcome archived = run_collect(
      home.path(),
      {"archive-url", "--headless", "--url", stub.base_url() + "/", "--run-dir", run_dir.string()},
      env);
  ASSERT_EQ(archived.exit_code, 0) << archived.err;
  expect_clean(archived.out);
  expect_clean(archived.err);
  const Json result = Json::parse(archived.out);
  EXPECT_EQ(result["errors"], Json::array());
  ASSERT_TRUE(fs::is_directory(run_dir));
  bool shows_run_dir = false;
  for (const auto& [key, path] : result["files"].items()) {
    if (!path.is_string()) continue;
    const std::string text = path.get<std::string>();
    // ESC, BEL and tab are written as JSON escapes; the rest is dropped.
    shows_run_dir |= text.find(
                         "run-A\x1b]0;owned\x07"
                         "B\x1b[31mCDEF2J\tG") != std::string::npos;
  }
  EXPECT_TRUE(shows_run_dir) << archived.out;
}

}  // namespace
