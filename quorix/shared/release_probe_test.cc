/*
 * Tests the release probe: version parsing and comparison through tables, the hint text as
 * captured from standard error, and whole checks, each run as a separate process of the runner
 * program against a local release stub. Every CheckTest gets its own HOME and scratch folder and a
 * stub that serves "90.2.0". check() runs the runner with that HOME and the stub's address,
 * expects exit status 0 and nothing on standard output, and hands back standard error. Cache cases
 * write the cache file by hand, then compare the stub's request count before and after to tell
 * whether a look-up was made.
 */
#include "quorix/shared/release_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/testing/processes.h"
#include "quorix/testing/release_stub.h"
#include "quorix/version.h"

namespace quorix::shared::release_probe {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
using quorix::testing::ReleaseStub;

// ---------------------------------------------------------------- versions

TEST(ParseVersionTest, Table) {
  struct Case {
    std::string text;
    VersionTriple expected;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2", {1, 2, 0}},
      {"V1.2", {0, 2, 0}},
      {"  1.2.3 \n", {1, 2, 3}},
      {"1.2.3rc1", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1..3", {1, 0, 3}},
      {"1. 2.3", {1, 0, 3}},
      {"1.02.3", {1, 2, 3}},
      {"", {0, 0, 0}},
      {"v", {0, 0, 0}},
      {"vv1.0.0", {0, 0, 0}},
      {"dev", {0, 0, 0}},
      {"07", {7, 0, 0}},
      {"1.-2.3", {1, 0, 3}},
      {"1.2.3-β", {1, 2, 0}},
      {"\u0661.2.3", {0, 2, 3}},  // ASCII digits only
      {"99999999999999999999999.1", {~std::uint64_t{0}, 1, 0}},
  };
  // The text is streamed after each failed row so the report names the input that broke.
  for (const auto& c : cases) EXPECT_EQ(_parse_version(c.text), c.expected) << c.text;
}

// Comparison goes by the parsed triples. For example, "1.2.3rc1" parses to 1.2.0 because "3rc1" is
// not all digits, so "1.2.1" counts as newer than it.
TEST(IsNewerAvailableTest, Table) {
  struct Case {
    std::string current, latest;
    bool newer;
  } cases[] = {
      {"1.2.3", "1.10.0", true},   {"1.2", "1.2.0", false},     {"v1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3.9", false}, {"1.2.3rc1", "1.2.1", true}, {"1.2.3", "1.2.3rc1", false},
      {"dev", "0.0.1", true},      {"dev", "0.0.0", false},     {"2.0.0", "1.99.99", false},
      {"1.2.3", "", false},        {"0.1.0", "0.2.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_available(c.current, c.latest), c.newer) << c.current << " " << c.latest;
  }
}

// ---------------------------------------------------------------- the hint

// Standard error of `f`, captured through a file.
template <typename F>
std::string capture_stderr(F f) {
  // Standard error goes to a file, not a terminal, so the hint is printed without colours and can
  // be compared byte for byte.
  files::TempDir dir;
  const fs::path path = dir.path() / "stderr";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the original descriptor 2 so that it can be put back once `f` has run.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The file is read only after descriptor 2 is restored, so everything `f` wrote is in it.
  return files::read_file(path);
}

// The expected seven lines: the leading "\n" gives the blank first line, and the final "\n\n" ends
// the third step and adds the closing blank line. Each version gets a "v" put in front of it, so a
// current "v1.0.0" shows as "vv1.0.0".
std::string hint(std::string_view current, std::string_view latest) {
  return "\nquorix 有新版本可用，建议更新最新版本: v" + std::string(current) + " → v" +
         std::string(latest) + "\n请按以下步骤更新：\n  1. " + upgrade_command() +
         "\n  2. quorix skills install --force\n  3. quorix skills upgrade\n\n";
}

TEST(PrintUpdateHintTest, SevenPlainLinesWhenNotATerminal) {
  const std::string err = capture_stderr([] { _print_update_hint("v1.0.0", "1.1.0"); });
  EXPECT_EQ(err, hint("v1.0.0", "1.1.0"));
  EXPECT_NE(err.find("vv1.0.0 → v1.1.0"), std::string::npos);
}

// What a version brings from the network or the cache never steers the terminal, and a
// long one is cut.
TEST(PrintUpdateHintTest, VersionsAreShownWithoutControlsAndCut) {
  // 100 digits are longer than the 64-character limit, so only the first 64 are expected.
  const std::string digits(100, '9');
  // In the first row ESC, CR, LF, BEL, U+0085 and U+009B are dropped while the printable rest
  // stays, so "1.0\x1b[2J" shows as "1.0[2J". The last row has 60 digits plus six CJK characters
  // (66 code points), and 4 of the CJK characters survive: the cut counts code points, not bytes.
  struct Case {
    std::string current, latest, shown_current, shown_latest;
  } cases[] = {
      {"1.0\x1b[2J", "2.0\r\n\x07\u0085\u009b31mé", "1.0[2J", "2.031mé"},
      // Bidirectional overrides and isolates, zero-width characters, a byte-order mark.
      {"1.0\u202e", "\u20662.0\u200b\u200d\u2069\ufeff.1", "1.0", "2.0.1"},
      {"1.0", digits, "1.0", digits.substr(0, 64)},
      {std::string(60, '1') + "中文中文中文", "2", std::string(60, '1') + "中文中文", "2"},
  };
  for (const Case& c : cases) {
    const std::string err = capture_stderr([&] { _print_update_hint(c.current, c.latest); });
    EXPECT_EQ(err, hint(c.shown_current, c.shown_latest)) << c.latest;
  }
}

TEST(PrintUpdateHintTest, UpgradeCommandRebuildsThisCheckout) {
  const char* src = std::getenv("QUORIX_SOURCE_DIR");
  const char* bin = std::getenv("QUORIX_BINARY_DIR");
  // The expected command needs the source and build folders, which only the ctest run passes in.
  if (!src || !bin) GTEST_SKIP() << "run through ctest";
  EXPECT_EQ(upgrade_command(), "git -C " + std::string(src) + " pull --ff-only && " +
                                   std::string(src) + "/scripts/install-deps && cmake --build " +
                                   std::string(bin));
}

// ---------------------------------------------------------------- the check, one process each

struct CheckRun {
  // Stays -1 when the runner could not be started.
  int status = -1;
  std::string out, err;
};

// Runs the one-check program with HOME and QUORIX_RELEASE_URL set. With `closed_stderr`,
// its standard error is a pipe whose reader has gone away.
CheckRun run_check(const fs::path& home, const std::string& url, const fs::path& scratch,
                   bool closed_stderr = false) {
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  // With `closed_stderr` no error file is named; the broken pipe takes the place of standard
  // error.
  const pid_t pid = quorix::testing::spawn_program(
      RELEASE_PROBE_RUNNER, {}, {{"HOME", home.string()}, {"QUORIX_RELEASE_URL", url}}, {},
      {.stdout_path = out_path.string(),
       .stderr_path = closed_stderr ? std::string() : err_path.string(),
       .broken_stderr = closed_stderr});
  CheckRun run;
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << RELEASE_PROBE_RUNNER;
    return run;
  }
  run.status = quorix::testing::wait_exit(pid);
  run.out = files::read_file(out_path);
  // A closed standard error leaves no file to read.
  if (!closed_stderr) run.err = files::read_file(err_path);
  return run;
}

// Wall-clock seconds as a double, the same scale as the cache's "checked_at".
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CheckTest : public ::testing::Test {
 protected:
  // The check is expected to put its configuration under HOME/.config/quorix for the HOME given to
  // the runner.
  fs::path config_dir() const { return home_.path() / ".config" / "quorix"; }
  fs::path cache_file() const { return config_dir() / "index_version_cache.json"; }

  CheckRun check() {
    CheckRun r = run_check(home_.path(), stub_.url(), scratch_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");  // nothing ever on standard output
    return r;
  }
  // The same as check(), for an address other than the stub's.
  CheckRun check_at(const std::string& url) {
    CheckRun r = run_check(home_.path(), url, scratch_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    return r;
  }

  void write_cache(std::string_view text) {
    files::make_dirs(config_dir());
    files::write_file(cache_file(), text);
  }

  files::TempDir home_;
  files::TempDir scratch_;
  // Every CheckTest relies on "90.2.0" being newer than the build's version; the first test
  // asserts this.
  ReleaseStub stub_{"90.2.0"};
  const std::string current_ = quorix::version::get_version();
};

TEST_F(CheckTest, LookUpWritesTheCacheAndPrintsTheHint) {
  ASSERT_TRUE(is_newer_available(current_, "90.2.0")) << "the build's version is " << current_;
  const double before = now_seconds();
  const CheckRun first = check();
  const double after = now_seconds();
  EXPECT_EQ(first.err, hint(current_, "90.2.0"));
  EXPECT_EQ(stub_.request_count(), 1u);

  const std::string bytes = files::read_file(cache_file());
  std::smatch m;
  // The pattern pins the exact bytes: ": " and ", " separators, a fractional time and no final
  // newline.
  ASSERT_TRUE(std::regex_match(
      bytes, m, std::regex(R"(\{"latest_version": "90\.2\.0", "checked_at": (\d+\.\d+)\})")))
      << bytes;
  const double checked_at = std::stod(m[1].str());
  // Dumping the parsed time gives back the same digits, so the cache holds the shortest text that
  // reads back to the same double.
  EXPECT_EQ(core::json::dump(Json(checked_at)), m[1].str());  // shortest round-trip digits
  // One second of slack on each side allows for the time being taken just before or after the
  // measured window.
  EXPECT_GE(checked_at, before - 1);
  EXPECT_LE(checked_at, after + 1);

  // Fresh cache: the hint again, no request, the file untouched.
  const CheckRun second = check();
  EXPECT_EQ(second.err, hint(current_, "90.2.0"));
  EXPECT_EQ(stub_.request_count(), 1u);
  // A fresh cache is only read, never rewritten.
  EXPECT_EQ(files::read_file(cache_file()), bytes);
}

TEST_F(CheckTest, CacheEscapesNonAsciiAndKeepsAnEmptyVersion) {
  stub_.set_version("90.2.0-β");
  EXPECT_EQ(check().err, hint(current_, "90.2.0-β"));
  EXPECT_EQ(files::read_file(cache_file()).rfind(R"({"latest_version": "90.2.0-\u03b2", )", 0), 0u);

  fs::remove(cache_file());
  stub_.set_version("");
  // An empty published version never counts as newer, so no hint is shown, yet the cache is still
  // written.
  EXPECT_EQ(check().err, "");
  EXPECT_EQ(files::read_file(cache_file()).rfind(R"({"latest_version": "", "checked_at": )", 0),
            0u);
  EXPECT_EQ(check().err, "");
  // Two requests, one for "90.2.0-β" and one for "": the third check was served by the fresh cache
  // that holds the empty version.
  EXPECT_EQ(stub_.request_count(), 2u);
}

TEST_F(CheckTest, NoHintWhenTheInstalledVersionIsCurrent) {
  stub_.set_version(current_);
  EXPECT_EQ(check().err, "");
  // The cache is written whether or not a hint follows.
  EXPECT_TRUE(fs::exists(cache_file()));
}

TEST_F(CheckTest, FailedLookUpsWriteNothingAndAreRepeated) {
  struct Case {
    const char* name;
    ReleaseStub::Mode mode;
    // A Json value, so the stub can serve a number or null in "version".
    Json version;
  } cases[] = {
      {"missing info", ReleaseStub::Mode::kMissingInfo, "90.2.0"},
      {"status 500", ReleaseStub::Mode::kServerError, "90.2.0"},
      {"not JSON", ReleaseStub::Mode::kNotJson, "90.2.0"},
      {"over 1 MiB", ReleaseStub::Mode::kOversized, "90.2.0"},
      {"version a number", ReleaseStub::Mode::kVersion, 2},
      {"version null", ReleaseStub::Mode::kVersion, nullptr},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    stub_.set_mode(c.mode);
    stub_.set_version(c.version);
    // Each failure is run twice and the count rises by one each time: a failed look-up is never
    // cached.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(check().err, "") << c.name;
      EXPECT_FALSE(fs::exists(cache_file())) << c.name;
      EXPECT_EQ(stub_.request_count(), ++expected) << c.name;
    }
  }
  // Nobody listening.
  EXPECT_EQ(check_at("http://127.0.0.1:1/releases/latest.json").err, "");
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(CheckTest, SlowAnswerIsGivenUpOn) {
  // The stub answers slowly, and the check gives up after its single request without a cache or a
  // hint.
  stub_.set_mode(ReleaseStub::Mode::kSlow);
  EXPECT_EQ(check().err, "");
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(stub_.request_count(), 1u);
}

TEST_F(CheckTest, CacheContents) {
  const double now = now_seconds();
  // Times are formatted the way the module writes them.
  auto at = [](double t) { return core::json::dump(Json(t)); };
  struct Case {
    std::string name;
    std::string text;
    bool requested;
    std::string hint_version;  // empty: no hint
  } cases[] = {
      {"fresh, older", R"({"latest_version": "0.0.1", "checked_at": )" + at(now - 100) + "}", false,
       ""},
      {"fresh, newer", R"({"latest_version": "90.3.0", "checked_at": )" + at(now - 86000) + "}",
       false, "90.3.0"},
      {"fresh, integer time, extra member",
       R"({"x": 1, "latest_version": "0.0.1", "checked_at": )" +
           std::to_string(static_cast<long long>(now) - 10) + "}",
       false, ""},
      {"in the future", R"({"latest_version": "0.0.1", "checked_at": )" + at(now + 500000) + "}",
       false, ""},
      {"fresh, version a number", R"({"latest_version": 5, "checked_at": )" + at(now) + "}", false,
       ""},
      {"fresh, version null", R"({"latest_version": null, "checked_at": )" + at(now) + "}", false,
       ""},
      {"exactly a day old", R"({"latest_version": "0.0.1", "checked_at": )" + at(now - 86400) + "}",
       true, "90.2.0"},
      {"time as text",
       R"({"latest_version": "0.0.1", "checked_at": ")" +
           std::to_string(static_cast<long long>(now)) + "\"}",
       true, "90.2.0"},
      {"time as boolean", R"({"latest_version": "0.0.1", "checked_at": true})", true, "90.2.0"},
      {"no latest_version", R"({"checked_at": )" + at(now) + "}", true, "90.2.0"},
      {"top level a list", "[" + at(now) + "]", true, "90.2.0"},
      {"not JSON", "{\"latest_version\": ", true, "90.2.0"},
      {"byte-order mark",
       "\xef\xbb\xbf{\"latest_version\": \"0.0.1\", \"checked_at\": " + at(now) + "}", true,
       "90.2.0"},
      {"not UTF-8", "{\"latest_version\": \"\xff\", \"checked_at\": " + at(now) + "}", true,
       "90.2.0"},
  };
  for (const auto& c : cases) {
    write_cache(c.text);
    const std::size_t before = stub_.request_count();
    const CheckRun r = check();
    // The difference tells whether this row made a look-up, whatever earlier rows did.
    EXPECT_EQ(stub_.request_count() - before, c.requested ? 1u : 0u) << c.name;
    EXPECT_EQ(r.err, c.hint_version.empty() ? "" : hint(current_, c.hint_version)) << c.name;
    const std::string after = files::read_file(cache_file());
    if (c.requested) {
      EXPECT_EQ(after.rfind(R"({"latest_version": "90.2.0", "checked_at": )", 0), 0u) << c.name;
    } else {
      // When no request is made, the file is left byte for byte as written.
      EXPECT_EQ(after, c.text) << c.name;
    }
  }
}

TEST_F(CheckTest, ClosedStandardErrorDoesNotEndTheCommand) {
  // The fresh cache names a newer version, so the hint is written with no network involved.
  write_cache(R"({"latest_version": "99.0.0", "checked_at": )" +
              core::json::dump(Json(now_seconds())) + "}");
  const CheckRun r = run_check(home_.path(), stub_.url(), scratch_.path(), true);
  // Writing the hint into a pipe with no reader fails, yet the process still exits normally.
  EXPECT_EQ(r.status, 0);  // not killed by SIGPIPE
  EXPECT_EQ(r.out, "");
}

TEST_F(CheckTest, UnreadableCacheEndsTheCheck) {
  // Reading a folder fails, and the check ends before any request is made.
  fs::create_directories(cache_file());  // a folder where the file should be
  EXPECT_EQ(check().err, "");
  EXPECT_EQ(stub_.request_count(), 0u);
  // A FIFO is never opened for a blocking read: the check ends at once instead of waiting.
  fs::remove(cache_file());
  ASSERT_EQ(::mkfifo(cache_file().c_str(), 0600), 0);
  EXPECT_EQ(check().err, "");
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(CheckTest, FailingCacheWriteGivesNoHint) {
  // A dangling link: no cache to read, and the write refuses to go through the link.
  files::make_dirs(config_dir());
  // The link points at a file that does not exist, so the look-up is made, but the write must not
  // create the link's target.
  fs::create_symlink(home_.path() / "elsewhere.json", cache_file());
  EXPECT_EQ(check().err, "");
  EXPECT_EQ(stub_.request_count(), 1u);
  EXPECT_FALSE(fs::exists(home_.path() / "elsewhere.json"));
}

TEST_F(CheckTest, FolderThatCannotBeMadeGivesNoHint) {
  // A file where the configuration folder should be: no cache, and none can be written.
  files::make_dirs(home_.path() / ".config");
  // A plain file where the configuration folder belongs makes the folder's creation fail after the
  // look-up.
  files::write_file(config_dir(), "not a folder");
  EXPECT_EQ(check().err, "");
  EXPECT_EQ(stub_.request_count(), 1u);
  // The file in the way is left untouched.
  EXPECT_EQ(files::read_file(config_dir()), "not a folder");
}

}  // namespace
}  // namespace quorix::shared::release_probe
