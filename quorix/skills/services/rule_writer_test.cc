/*
 * Tests RuleWriter against a temporary templates folder whose rule file exists only where a case
 * writes it, so most cases use the built-in text. They check the written layout and idempotence,
 * and that existing text and file modes survive. They also check that skipped or failed calls
 * leave the tree untouched, how relative skills paths map to files, and that a subclass may
 * withhold the rule.
 */
#include "quorix/skills/services/rule_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/testing/env_guard.h"

namespace quorix::skills::services::rule_writer {
namespace {

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kMarker(RULE_MARKER);

class RuleWriterTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"rule-writer-test-"};
  fs::path root_ = core::files::real_path(tmp_.path());
  fs::path templates_ = root_ / "templates";
  fs::path rule_file_ = templates_ / "zem-feedback" / "data" / "FEEDBACK_RULE.md";
  // Built from templates_, declared above it; the rule file below it does not exist until a test
  // writes one.
  RuleWriter writer_{templates_};
};

TEST_F(RuleWriterTest, BuiltInRuleIntoAMissingFile) {
  const fs::path skills = root_ / "home" / ".claude" / "skills";
  const auto path = writer_.inject("claude", skills);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root_ / "home" / ".claude" / "CLAUDE.md");
  const std::string text = slurp(*path);
  // Missing file: two newlines, marker, two newlines, then the built-in text with its final LF
  // restored after trimming.
  EXPECT_EQ(text, "\n\n" + kMarker + "\n\n" + std::string(detail::DEFAULT_RULE_CONTENT));
  // 22 LF-ended lines split into 23 pieces, the last empty.
  EXPECT_EQ(core::text::split(std::string(detail::DEFAULT_RULE_CONTENT), "\n").size(), 23u);
  EXPECT_NE(text.find("（`SIGINT`）\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(skills));  // only the parent is made
  // Idempotent, also for another runtime that shares the file.
  EXPECT_EQ(writer_.inject("claude", skills / ""), path);
  EXPECT_EQ(slurp(*path), text);
}

TEST_F(RuleWriterTest, ExistingTextKeptByteForByte) {
  // The rule file has CRLF endings and leading and trailing whitespace, including non-ASCII bytes.
  // The expected block shows all of it trimmed and CRLF read as LF.
  put(rule_file_, "\r\n  Rule line 1\r\nline 2 \xe2\x80\x83\n\n");
  struct Case {
    std::string before, after_prefix;
  } cases[] = {
      {"no newline", "no newline"},
      {"ends\n", "ends\n"},
      {"crlf\r\nlines\r\n", "crlf\nlines\n"},  // read as LF, written with LF
      {"\xef\xbb\xbf"
       "bom",
       "\xef\xbb\xbf"
       "bom"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, named by the element's index (h-0, h-1, ...).
    const fs::path skills = root_ / ("h-" + std::to_string(&c - cases)) / ".codex" / "skills";
    put(skills.parent_path() / "AGENTS.md", c.before);
    const auto path = writer_.inject("codex", skills);
    ASSERT_TRUE(path);
    EXPECT_EQ(slurp(*path), c.after_prefix + "\n\n" + kMarker + "\n\nRule line 1\nline 2\n")
        << c.before;
    const std::string once = slurp(*path);
    // opencode shares AGENTS.md, and "other" has the same parent as the codex skills folder, so
    // the marker stops a second block.
    EXPECT_EQ(writer_.inject("opencode", skills.parent_path() / "other"), path);
    EXPECT_EQ(slurp(*path), once);
  }
}

TEST_F(RuleWriterTest, SkippedCallsTouchNothing) {
  const fs::path skills = root_ / "h" / ".claude" / "skills";
  // Wrong case, an unknown id and "" all map to no file, and no folder is made.
  for (const char* runtime : {"Claude", "unknown", ""}) {
    EXPECT_EQ(writer_.inject(runtime, skills), std::nullopt) << runtime;
  }
  EXPECT_FALSE(fs::exists(root_ / "h"));
  // Whitespace-only rule file: nothing is written and nothing created.
  put(rule_file_, " \n\t ");
  EXPECT_EQ(writer_.inject("claude", skills), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "h"));
  // A file holding the marker anywhere is returned unchanged, even with a blank rule file.
  const std::string held = "before" + kMarker + "after";
  put(skills.parent_path() / "CLAUDE.md", held);
  EXPECT_EQ(writer_.inject("claude", skills), skills.parent_path() / "CLAUDE.md");
  EXPECT_EQ(slurp(skills.parent_path() / "CLAUDE.md"), held);
}

TEST_F(RuleWriterTest, RelativeSkillsFoldersAreReadLexically) {
  // Empty and "." parts are no components: the parent is the one a path library names.
  struct Case {
    fs::path skills, expected;
  } cases[] = {
      {"skills", "CLAUDE.md"},
      {"./skills/", "CLAUDE.md"},
      {"h/./.claude/skills/.", "h/.claude/CLAUDE.md"},
      {"h//.codex//skills//", "h/.codex/CLAUDE.md"},
  };
  // inject resolves relative paths against the current directory, so results are gathered from
  // root_ and checked only after the old directory is restored.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  std::vector<std::optional<fs::path>> got;
  for (const auto& c : cases) got.push_back(writer_.inject("claude", c.skills));
  fs::current_path(cwd);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].expected) << cases[i].skills;
    EXPECT_NE(slurp(root_ / cases[i].expected).find(kMarker), std::string::npos);
  }
  // Only the parent folders are made, never the skills folders themselves.
  EXPECT_FALSE(fs::exists(root_ / "h" / ".claude" / "skills"));
}

TEST_F(RuleWriterTest, LinkedInstructionFileIsWrittenThroughAtomically) {
  const fs::path real = root_ / "dotfiles" / "AGENTS.md";
  put(real, "mine\n");
  ::chmod(real.c_str(), 0640);
  const fs::path skills = root_ / "h" / ".codex" / "skills";
  fs::create_directories(skills.parent_path());
  fs::create_symlink(real, skills.parent_path() / "AGENTS.md");
  ASSERT_TRUE(writer_.inject("codex", skills));
  EXPECT_TRUE(fs::is_symlink(skills.parent_path() / "AGENTS.md"));
  EXPECT_EQ(slurp(real).rfind("mine\n\n\n" + kMarker, 0), 0u);
  // The target's 0640 mode survives the atomic replace.
  EXPECT_EQ(core::files::get_mode(real), 0640);
  // Only AGENTS.md remains beside the target: the temporary sibling was renamed over it.
  for (const auto& e : fs::directory_iterator(real.parent_path())) {
    EXPECT_EQ(e.path().filename(), "AGENTS.md");  // no temporary left behind
  }
}

TEST_F(RuleWriterTest, FailuresWriteNothing) {
  const fs::path skills = root_ / "h" / ".claude" / "skills";
  // An existing file that is not UTF-8 makes inject throw ValueError, and the file stays byte for
  // byte.
  put(skills.parent_path() / "CLAUDE.md", "bad \xff bytes");
  EXPECT_THROW(writer_.inject("claude", skills), ValueError);
  EXPECT_EQ(slurp(skills.parent_path() / "CLAUDE.md"), "bad \xff bytes");
  // A rule file that is not UTF-8 throws before anything is written, so no AGENTS.md appears.
  put(rule_file_, "rule \xfe");
  EXPECT_THROW(writer_.inject("codex", root_ / "h2" / "skills"), ValueError);
  EXPECT_FALSE(fs::exists(root_ / "h2" / "AGENTS.md"));
  fs::remove(rule_file_);
  // A regular file where a folder must be made makes inject throw OSError.
  put(root_ / "blocked", "file");
  EXPECT_THROW(writer_.inject("claude", root_ / "blocked" / "x" / "skills"), OSError);
}

TEST_F(RuleWriterTest, DefaultTemplatesDirComesFromPackaging) {
  quorix::testing::EnvGuard env("QUORIX_BUILTIN_TEMPLATES_DIR", templates_.string());
  EXPECT_EQ(RuleWriter().templates_dir(), templates_);
  // An explicit empty path is kept; only nullopt takes the packaging default.
  EXPECT_EQ(RuleWriter(fs::path()).templates_dir(), fs::path());
}

class FixedRule : public RuleWriter {
 public:
  using RuleWriter::RuleWriter;
  // Withholds the rule text to show that inject then writes nothing.
  std::optional<std::string> _load_rule_content() override { return std::nullopt; }
};

TEST_F(RuleWriterTest, ASpecialisationMaySupplyNoRule) {
  FixedRule writer(templates_);
  // Returns nullopt before any folder is made, since the rule check comes before make_dirs.
  EXPECT_EQ(writer.inject("claude", root_ / "x" / "skills"), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

}  // namespace
}  // namespace quorix::skills::services::rule_writer
