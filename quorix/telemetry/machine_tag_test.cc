#include "quorix/telemetry/machine_tag.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/testing/processes.h"

namespace quorix::telemetry::machine_tag {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;

struct TagRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// Runs the identifier program in a new process with HOME set to `home`.
TagRun run_tag(const fs::path& home, const fs::path& scratch, const std::string& mode = "") {
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  std::vector<std::string> args;
  if (!mode.empty()) args.push_back(mode);
  const pid_t pid = quorix::testing::spawn_program(
      MACHINE_TAG_RUNNER, args, {{"HOME", home.string()}}, {},
      {.stdout_path = out_path.string(), .stderr_path = err_path.string()});
  TagRun run;
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << MACHINE_TAG_RUNNER;
    return run;
  }
  // Bounded, so that a run stuck on the file fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "the identifier program did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  run.lines = core::text::split(files::read_file(out_path), "\n");
  if (!run.lines.empty() && run.lines.back().empty()) run.lines.pop_back();
  run.err = files::read_file(err_path);
  return run;
}

bool is_uuid4(const std::string& s) {
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, kForm);
}

class MachineTagTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return home_.path() / ".config" / "quorix"; }
  fs::path tag_file() const { return config_dir() / "machine_tag"; }

  TagRun run(const std::string& mode = "") { return run_tag(home_.path(), scratch_.path(), mode); }
  // The one identifier a successful single-call run printed.
  std::string tag() {
    const TagRun r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.size(), 1u);
    return r.lines.empty() ? "" : r.lines[0];
  }
  void write_tag(std::string_view text) {
    files::make_dirs(config_dir());
    files::write_file(tag_file(), text);
  }

  files::TempDir home_;
  files::TempDir scratch_;
};

TEST_F(MachineTagTest, CreatedOnceAndKeptAcrossProcesses) {
  ASSERT_FALSE(fs::exists(home_.path() / ".config"));
  const std::string first = tag();
  EXPECT_TRUE(is_uuid4(first)) << first;
  EXPECT_EQ(files::read_file(tag_file()), first);  // no line end
  EXPECT_EQ(tag(), first);
  EXPECT_EQ(files::read_file(tag_file()), first);
}

TEST_F(MachineTagTest, RememberedForTheProcess) {
  const TagRun r = run("again");  // the file is deleted between the two calls
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], r.lines[1]);
  EXPECT_FALSE(fs::exists(tag_file()));
}

TEST_F(MachineTagTest, ThreadsAgreeOnTheFirstIdentifier) {
  const TagRun r = run("threads");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 8u);
  for (const auto& line : r.lines) EXPECT_EQ(line, r.lines[0]);
  EXPECT_EQ(files::read_file(tag_file()), r.lines[0]);
}

TEST_F(MachineTagTest, StoredTextIsTrimmedAndAcceptedAsIs) {
  struct Case {
    std::string stored, tag;
  } cases[] = {
      {"3f0c6a1e-8c55-4d2a-9a7e-2b1f7c9d0e11\n", "3f0c6a1e-8c55-4d2a-9a7e-2b1f7c9d0e11"},
      {"  my-laptop \r\n", "my-laptop"},
      {"\u3000name\u00a0", "name"},
      {"\ufeffid", "\ufeffid"},  // a byte-order mark is an ordinary character
  };
  for (const auto& c : cases) {
    write_tag(c.stored);
    EXPECT_EQ(tag(), c.tag);
    EXPECT_EQ(files::read_file(tag_file()), c.stored);  // never rewritten
  }
}

TEST_F(MachineTagTest, BlankFileIsReplaced) {
  for (std::string blank : {"", " \n\t\r\n "}) {
    write_tag(blank);
    const std::string t = tag();
    EXPECT_TRUE(is_uuid4(t)) << t;
    EXPECT_EQ(files::read_file(tag_file()), t);
  }
}

TEST_F(MachineTagTest, UnwritableFolderStillGivesOneIdentifierPerProcess) {
  // A file where the configuration folder should be: nothing can be written below it.
  files::make_dirs(home_.path() / ".config");
  files::write_file(config_dir(), "not a folder");
  const TagRun first = run("again");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_TRUE(is_uuid4(first.lines[0]));
  EXPECT_EQ(first.lines[0], first.lines[1]);
  const std::string next = tag();
  EXPECT_TRUE(is_uuid4(next));
  EXPECT_NE(next, first.lines[0]);
  EXPECT_EQ(files::read_file(config_dir()), "not a folder");
}

TEST_F(MachineTagTest, UnreadableFileFailsAndNothingIsRemembered) {
  fs::create_directories(tag_file());  // a folder named machine_tag
  const TagRun failed = run();
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.err.find("machine_tag"), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.lines.empty());

  // The same process reads again once the folder is gone, and makes a new identifier.
  const TagRun retried = run("retry");
  ASSERT_EQ(retried.status, 0) << retried.err;
  ASSERT_EQ(retried.lines.size(), 2u);
  EXPECT_EQ(retried.lines[0], "failed");
  EXPECT_TRUE(is_uuid4(retried.lines[1]));
  EXPECT_EQ(files::read_file(tag_file()), retried.lines[1]);

  write_tag("\xff\xfe bad");
  const TagRun bad = run();
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(files::read_file(tag_file()), "\xff\xfe bad");
}

// Only a regular file is read, through a link too; a FIFO (which would keep the read waiting
// for a writer) fails at once. Nothing is ever written through a link.
TEST_F(MachineTagTest, ReadsRegularFilesOnlyAndNeverWritesThroughLinks) {
  files::make_dirs(config_dir());
  ASSERT_EQ(::mkfifo(tag_file().c_str(), 0600), 0);
  const TagRun fifo = run();
  EXPECT_EQ(fifo.status, 3);
  EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;
  EXPECT_TRUE(fs::is_fifo(tag_file()));
  fs::remove(tag_file());

  files::write_file(scratch_.path() / "elsewhere", "linked-id\n");
  fs::create_symlink(scratch_.path() / "elsewhere", tag_file());
  EXPECT_EQ(tag(), "linked-id");

  // A dangling link stays as it is: each process has an identifier of its own.
  fs::remove(tag_file());
  fs::create_symlink(scratch_.path() / "missing", tag_file());
  const std::string first = tag();
  EXPECT_TRUE(is_uuid4(first)) << first;
  EXPECT_NE(tag(), first);
  EXPECT_TRUE(fs::is_symlink(tag_file()));
  EXPECT_FALSE(fs::exists(scratch_.path() / "missing"));
}

}  // namespace
}  // namespace quorix::telemetry::machine_tag
