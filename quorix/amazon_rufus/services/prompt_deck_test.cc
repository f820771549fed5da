/*
 * Tests PromptDeckService by writing bank files into a temporary folder and loading them. It
 * covers value coercion and question order, the message of each not-ready case, faults that must
 * not be reported as not ready, and how the skills root is found from the argument, the working
 * directory or the home folder.
 */
#include "quorix/amazon_rufus/services/prompt_deck.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/testing/env_guard.h"

namespace quorix::amazon_rufus::services::prompt_deck {
namespace {

namespace fs = std::filesystem;
using domain::exceptions::PromptDeckNotReadyError;

constexpr const char* kNotReady =
    "题库未就绪，请先执行 `quorix skills install zem-amazon-rufus`，再执行 "
    "`quorix skills upgrade zem-amazon-rufus`";
constexpr const char* kEmpty =
    "题库为空，请执行 `quorix skills upgrade zem-amazon-rufus` 同步默认题库";
constexpr const char* kNoItems = "题库格式错误：缺少 items 列表";

class PromptDeckTest : public ::testing::Test {
 protected:
  void SetUp() override { old_cwd_ = fs::current_path(); }
  // Restoring the saved directory keeps a test that calls current_path() from affecting later
  // tests.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Writes the bank below `root`/zem-amazon-rufus/data and returns `root`.
  std::string write_bank(const std::string& content, const fs::path& root) {
    fs::create_directories(root / "zem-amazon-rufus" / "data");
    // The file is written in binary mode so that byte-order marks and invalid UTF-8 reach the
    // service unchanged.
    std::ofstream(root / "zem-amazon-rufus" / "data" / "question_templates.json", std::ios::binary)
        << content;
    return root.string();
  }
  // Every call writes the same file below dir_/s, so each call replaces the previous bank.
  std::string bank(const std::string& content) { return write_bank(content, dir_.path() / "s"); }

  // Returns the not-ready message, or a sentinel text when the load succeeds. Any other exception
  // propagates and fails the test.
  std::string load_error(const std::string& content) {
    try {
      PromptDeckService(bank(content)).load_templates();
    } catch (const PromptDeckNotReadyError& error) {
      return error.what();
    }
    return "(no PromptDeckNotReadyError)";
  }

  core::files::TempDir dir_{"quorix-rufus-deck-"};
  fs::path old_cwd_;
};

TEST_F(PromptDeckTest, ReadsTemplatesWithQuestionsInPositionOrder) {
  auto skills = bank(R"({"version": 3, "items": [
    {"id": 7, "description": "外观", "preferred_version_index": true, "created_at": "2024-01-01",
     "updated_at": 12, "extra": 1,
     "questions": [{"id": 1, "text": "c", "position": 3}, "skip me", [1],
                   {"id": 2, "text": "a", "position": " 1 "}, {"id": 3, "text": "b", "position": 2},
                   {"id": 4, "text": "a2", "position": 1}, {"id": 5, "text": "zero"},
                   {"id": 2.7, "position": -2.7}]},
    {"id": "8", "questions": []},
    {"questions": "not a list"}
  ]})");
  auto templates = PromptDeckService(skills).load_templates();
  ASSERT_EQ(templates.size(), 3u);
  const auto& first = templates[0];
  EXPECT_EQ(first.id, 7);
  EXPECT_EQ(first.description, "外观");
  // true in an integer field reads as 1.
  EXPECT_EQ(first.preferred_version_index, 1);
  EXPECT_EQ(first.created_at, Json("2024-01-01"));
  EXPECT_EQ(first.updated_at, Json(12));
  std::vector<std::string> texts;
  for (const auto& q : first.questions) texts.push_back(q.text);
  // Expected order after the stable sort by position. The entry with id 2.7 and position -2.7
  // truncates to id 2 and position -2. "zero" has no position and reads as 0. " 1 " and 1 both
  // give 1 and keep file order, so "a" comes before "a2". Then come positions 2 and 3. The text
  // and list elements are skipped.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "zero", "a", "a2", "b", "c"}));
  EXPECT_EQ(first.questions[0].id, 2);
  EXPECT_EQ(first.questions[0].position, -2);
  // The id "8" is numeric text and reads as 8. A missing description is empty, and a missing
  // created_at stays null.
  EXPECT_EQ(templates[1].id, 8);
  EXPECT_EQ(templates[1].description, "");
  EXPECT_TRUE(templates[1].created_at.is_null());
  // A "questions" value that is text gives no questions rather than an error.
  EXPECT_TRUE(templates[2].questions.empty());
}

TEST_F(PromptDeckTest, NotReadyMessages) {
  struct Case {
    const char* content;
    std::string message_start;
  };
  // An empty file, a leading byte-order mark and a trailing comma are all JSON faults. A null
  // "items", a map "items" or no "items" at all share one message. A bank whose items hold no
  // question objects counts as empty.
  const std::vector<Case> cases = {
      {"", "题库 JSON 格式错误: Expecting value: line 1 column 1 (char 0)"},
      {"\xEF\xBB\xBF{\"items\": []}", "题库 JSON 格式错误: "},
      {"{\"items\": [\n  {\"id\": 1,}\n]}", "题库 JSON 格式错误: "},
      {"{\"items\": null}", kNoItems},
      {"{\"items\": {}}", kNoItems},
      {"{\"other\": []}", kNoItems},
      {"{\"items\": []}", kEmpty},
      {"{\"items\": [{\"questions\": [\"a\", 1]}, {}]}", kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // load_error is called again in the failure message so that the actual text is shown.
    EXPECT_TRUE(load_error(c.content).starts_with(c.message_start)) << load_error(c.content);
  }
  // The JSON fault names line, column and character offset.
  EXPECT_EQ(load_error("{\"items\": [\n  {\"id\": 1,}\n]}"),
            "题库 JSON 格式错误: Illegal trailing comma before end of object: line 2 column 11 "
            "(char 22)");
}

TEST_F(PromptDeckTest, MissingBankNamesInstallThenUpgradeAndKeepsTheCause) {
  try {
    PromptDeckService((dir_.path() / "nowhere").string()).load_templates();
    FAIL() << "no error";
  } catch (const PromptDeckNotReadyError& error) {
    EXPECT_EQ(std::string(error.what()), kNotReady);
    // The cause is the file-not-found error caught inside load_templates.
    EXPECT_NE(error.cause(), nullptr);
  }
  // _not_ready only builds the error, so its text can be checked without any file.
  EXPECT_EQ(std::string(PromptDeckService()._not_ready().what()), kNotReady);
}

TEST_F(PromptDeckTest, OtherFaultsAreNotNotReady) {
  // Bytes that are not UTF-8 are a read failure.
  EXPECT_THROW(PromptDeckService(bank("{\"items\": [\"\xff\"]}")).load_templates(), ValueError);
  try {
    PromptDeckService(bank("{\"items\": [\"\xff\"]}")).load_templates();
  } catch (const PromptDeckNotReadyError&) {
    ADD_FAILURE() << "undecodable bytes reported as a JSON fault";
  } catch (const std::exception&) {
  }
  // Each text must fail with a quorix::Error that is not a not-ready error. The cases are a
  // top-level list, a number item, null or numeric "questions", a null position, a position "1.5"
  // that is not an integer, and a list as id.
  const std::vector<std::string> bad = {
      "[1]",
      "{\"items\": [1]}",
      "{\"items\": [{\"questions\": null}]}",
      "{\"items\": [{\"questions\": 3}]}",
      "{\"items\": [{\"questions\": [{\"position\": null}]}]}",
      "{\"items\": [{\"questions\": [{\"position\": \"1.5\"}]}]}",
      "{\"items\": [{\"id\": [], \"questions\": [{\"text\": \"a\"}]}]}",
  };
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    try {
      PromptDeckService(bank(content)).load_templates();
      ADD_FAILURE() << "no error";
    } catch (const PromptDeckNotReadyError& error) {
      ADD_FAILURE() << error.what();
    } catch (const quorix::Error&) {
    }
  }
  // The questions are read before the template's own fields: a bad position is reported
  // before a bad id.
  try {
    PromptDeckService(bank(R"({"items": [{"id": [], "questions": [{"position": null}]}]})"))
        .load_templates();
    ADD_FAILURE() << "no error";
  } catch (const quorix::Error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("position")) << error.what();
  }
  // A folder in place of the file is a read failure too.
  fs::path root = dir_.path() / "dir";
  // create_directories makes the file name itself a folder.
  fs::create_directories(root / "zem-amazon-rufus" / "data" / "question_templates.json");
  EXPECT_THROW(PromptDeckService(root.string()).load_templates(), OSError);
}

TEST_F(PromptDeckTest, PathRules) {
  const std::string content = R"({"items": [{"questions": [{"text": "q"}]}]})";
  // Empty or absent: .agents/skills below the working directory at the time of the call.
  fs::path work = dir_.path() / "work";
  write_bank(content, work / ".agents" / "skills");
  fs::create_directories(dir_.path() / "elsewhere");
  // The empty string leaves skills_dir unset, so each load looks below the working directory of
  // that moment.
  PromptDeckService by_cwd("");
  EXPECT_FALSE(by_cwd.skills_dir().has_value());
  fs::current_path(work);
  EXPECT_EQ(by_cwd.load_templates().at(0).questions.at(0).text, "q");
  fs::current_path(dir_.path() / "elsewhere");
  EXPECT_THROW(by_cwd.load_templates(), PromptDeckNotReadyError);
  EXPECT_THROW(PromptDeckService().load_templates(), PromptDeckNotReadyError);

  // "~" is the home folder.
  fs::path home = dir_.path() / "home";
  write_bank(content, home / "skills");
  // EnvGuard sets HOME for this scope. The tilde is expanded in the constructor, so the stored
  // path already holds the home folder.
  testing::EnvGuard guard("HOME", home.string());
  PromptDeckService by_home("~/skills");
  EXPECT_EQ(*by_home.skills_dir(), home / "skills");
  EXPECT_EQ(by_home._resolve_question_templates_path(),
            home / "skills" / "zem-amazon-rufus" / "data" / "question_templates.json");
  EXPECT_EQ(by_home.load_templates().size(), 1u);
  {
    // Without HOME the password database names the home folder; "~" never becomes "/".
    testing::EnvGuard no_home("HOME", std::nullopt);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // The expected path comes from the same password-database lookup that the service uses.
    EXPECT_EQ(*PromptDeckService("~/skills").skills_dir(), fs::path(entry->pw_dir) / "skills");
  }
}

}  // namespace
}  // namespace quorix::amazon_rufus::services::prompt_deck
