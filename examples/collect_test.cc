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
  quorix::core::files::TempDir home("quorix-collect-example-");
  SellerSpriteWebStub stub;
  stub.set_logged_in(true);
  const std::map<std::string, std::string> env = {
      {"HOME", home.path().string()},
      {"QUORIX_SELLER_SPRITE_WEB_ORIGIN", stub.base_url()},
      {"QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", "127.0.0.1"}};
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

}  // namespace
