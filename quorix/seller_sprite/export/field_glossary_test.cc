/*
 * Tests the glossary loader at two levels: the pure row, name and description parsers through case
 * tables, and the file walk and root discovery through a temporary folder. GlossaryFilesTest gives
 * each file test a fresh temp folder, a put helper that writes files with their folders, and a
 * saved working directory that is restored afterwards. Together the file tests cover walk order,
 * which entries are read or skipped, how symbolic links are treated, which error type each failure
 * raises, and how the built-in titles take precedence.
 */
#include "quorix/seller_sprite/export/field_glossary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::seller_sprite::export_::field_glossary {
namespace {

using Row = std::optional<std::pair<std::string, std::string>>;

TEST(ParseMarkdownRowTest, Table) {
  struct Case {
    std::string line;
    Row want;
  };
  // Each line is paired with its expected pair, or nullopt when the line is no row. The comments
  // on single cases mark the less obvious rules.
  const std::vector<Case> cases = {
      {"| asin | 商品ASIN |", std::make_pair("asin", "商品ASIN")},
      {"|a|b", std::make_pair("a", "b")},
      {"| `asin` | `ASIN码` |", std::make_pair("asin", "ASIN码")},
      {"|| a | b ||", std::make_pair("a", "b")},  // every pipe at either end goes
      {"| a | middle | last |", std::make_pair("a", "last")},
      {"| a | x \\| y |", std::make_pair("a", "y")},  // a backslash does not protect "|"
      {"| a |\u3000b\u00a0 c\u3000|", std::make_pair("a", "b c")},
      {"| field | Description |", std::make_pair("field", "Description")},
      {"| - | - |", std::make_pair("-", "-")},  // short delimiter cells parse as a row
      {" | asin | indented |", std::nullopt},
      {"\u3000| asin | indented |", std::nullopt},
      {"\ufeff| asin | bom |", std::nullopt},
      {"|---|---|", std::nullopt},
      {"| a | see --- here |", std::nullopt},
      {"| 字段 | 说明 |", std::nullopt},
      {"| 参数 | 说明 |", std::nullopt},
      {"| Field | Description |", std::nullopt},
      {"| a | middle | |", std::nullopt},
      {"|  | desc |", std::nullopt},
      {"| a |", std::nullopt},
      {"|", std::nullopt},
      {"", std::nullopt},
      {"asin | text", std::nullopt},
  };
  // Streaming the line into the failure message identifies the failing case within the table.
  for (const Case& c : cases) EXPECT_EQ(_parse_markdown_row(c.line), c.want) << c.line;
}

TEST(SplitFieldNamesTest, Table) {
  using Names = std::vector<std::string>;
  // Covers the marker removal, both separators, repeats kept in order, trimming of full-width
  // spaces, and pieces dropped for bad syntax.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"asin", {"asin"}},
      {"items[].asin", {"asin"}},
      {"items[].a/items[].b", {"a", "b"}},
      {"badge.{bestSeller,newRelease}", {"bestSeller", "newRelease"}},
      {"a/b, c", {"a", "b", "c"}},
      {"a/a", {"a", "a"}},
      {"order.field", {"order.field"}},
      {" asin ,\u3000price ", {"asin", "price"}},
      {"a，b", {}},   // a full-width comma does not split
      {"a`/`b", {}},  // inner backticks stay and spoil both names
      {"1abc/_x/ok/a-b", {"ok"}},
      {"-", {}},
      {"", {}},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(_split_field_names(cell), want) << cell;
}

TEST(IsFieldNameTest, Table) {
  // "x.." passes because dots may follow the first letter without limit.
  for (const char* yes : {"a", "Z", "asin", "A1_.b", "order.field", "x..", "bsrRank"}) {
    EXPECT_TRUE(_is_field_name(yes)) << yes;
  }
  // The non-ASCII entries check that only ASCII letters may start or continue a name.
  for (const char* no : {"", "1a", "_a", ".a", "a-b", "a b", "a\n", "ａ", "名字", "a$"}) {
    EXPECT_FALSE(_is_field_name(no)) << no;
  }
}

TEST(CleanDescTest, Table) {
  // Holds 41 CJK characters of three bytes each. The expected result drops only the final "零",
  // which shows the cut counts code points, not bytes.
  const std::string forty_one = std::string("一二三四五六七八九十") + "一二三四五六七八九十" +
                                "一二三四五六七八九十" + "一二三四五六七八九十" + "零";
  const std::string thirty_nine(39, 'x');
  // Covers collapsing of Unicode white space, the 40-code-point cut on both sides of the limit,
  // and input made only of white space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a \t\n b  ", "a b"},
      {"\u3000x\u00a0\u2028y\u001f", "x y"},
      {forty_one, forty_one.substr(0, forty_one.size() - std::string("零").size())},
      {thirty_nine + "   yz", thirty_nine + " "},  // the cut may leave a final blank
      {std::string(40, 'a'), std::string(40, 'a')},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_clean_desc(in), want) << in;
}

// A temp folder holding reference files; the working directory is restored afterwards.
class GlossaryFilesTest : public ::testing::Test {
 protected:
  // The discovery tests change the working directory, and TearDown runs before tmp_ is destroyed,
  // so the working directory is restored first.
  void SetUp() override { saved_cwd_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  fs::path root() const { return tmp_.path(); }

  // Writes `bytes` at `rel` below the temp folder, creating the folders on the way.
  fs::path put(const fs::path& rel, const std::string& bytes) {
    const fs::path path = root() / rel;
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, so CRLF endings, a BOM and invalid bytes reach the
    // parser exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Returns the keys in the map's own order, so the tests can check ordering and not just
  // contents.
  static std::vector<std::string> keys(const Json& map) {
    std::vector<std::string> out;
    for (const auto& item : map.items()) out.push_back(item.key());
    return out;
  }

  core::files::TempDir tmp_;
  fs::path saved_cwd_;
};

TEST_F(GlossaryFilesTest, BuiltinsAloneWithoutReferenceFiles) {
  // 48 titles, starting with "asin" and ending with "trafficPercentage".
  EXPECT_EQ(BUILTIN_FIELD_TITLES.size(), 48u);
  EXPECT_EQ(BUILTIN_FIELD_TITLES.begin().key(), "asin");
  EXPECT_EQ(BUILTIN_FIELD_TITLES["keywords"], "关键词");
  EXPECT_EQ(BUILTIN_FIELD_TITLES["trafficPercentage"], "流量占比");

  put("file.txt", "x");
  // A missing root, a file root and an empty folder all give exactly the built-in titles, in the
  // built-in order.
  for (const fs::path& given : {root() / "missing", root() / "file.txt", root()}) {
    const Json got = load_field_glossary(given);
    EXPECT_EQ(keys(got), keys(BUILTIN_FIELD_TITLES)) << given;
    EXPECT_EQ(got, BUILTIN_FIELD_TITLES) << given;
  }
}

TEST_F(GlossaryFilesTest, TablesFirstThenBuiltinsThatWin) {
  // The file holds a header row, a separator row, an override of "asin", a shared cell and a
  // repeat of "zeta". It adds three new keys: zeta, alpha and beta.
  put("fields.md",
      "# Fields\n\n| 字段 | 说明 |\n|---|---|\n| zeta | 第一个 |\n| asin | 自定义ASIN |\n"
      "| alpha/beta | 共用 |\n| zeta | 重复 |\n");
  const Json got = load_field_glossary(root());
  const std::vector<std::string> k = keys(got);
  // An ASSERT rather than an EXPECT, so the five-key slice below cannot run past the end.
  ASSERT_EQ(k.size(), 48u + 3u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 5),
            (std::vector<std::string>{"zeta", "asin", "alpha", "beta", "sku"}));
  EXPECT_EQ(got["zeta"], "第一个");
  // The table's "自定义ASIN" is replaced by the built-in title, while "asin" keeps its position from
  // the table.
  EXPECT_EQ(got["asin"], "ASIN");
  EXPECT_EQ(got["beta"], "共用");
  EXPECT_EQ(k.back(), "trafficPercentage");
}

TEST_F(GlossaryFilesTest, WalkOrderAndWhatIsRead) {
  put("z.md", "| shared | root file |\n");
  // "shared" appears again one level deeper, and the root file z.md wins because the root level is
  // read first.
  put("a/a.md", "| shared | sub file |\n| subOnly | 子目录 |\n");
  // Level by level: the shallow file in "z" is read before the deeper one below "b".
  put("b/c/deep.md", "| level | deep |\n");
  put("z/shallow.md", "| level | shallow |\n");
  // Hidden folders and files are walked like any others.
  put(".hidden/h.md", "| hiddenDir | 隐藏目录 |\n");
  put(".h.md", "| hiddenFile | 隐藏文件 |\n");
  put("notes.txt", "| txtField | ignored |\n");
  put("UPPER.MD", "| upperField | ignored |\n");
  // Code fences are not recognised, so a row inside one is still read.
  put("fence.md", "```\n| fenced | 代码块 |\n```\n");
  // Checks that invalid bytes do not stop the read, that a CRLF ending leaves the row intact, and
  // that U+2028 separates lines, so the "two" row parses.
  put("bytes.md", std::string("| fo\xff", 5) + "o | de\xfe" +
                      "sc |\r\n| crlf | ok |\r\n"
                      "| sep | one |\u2028| two | 二 |\n");
  // The BOM sits before the first "|", so only the second row counts.
  put("bom.md", "\xEF\xBB\xBF| bomFirst | x |\n| bomSecond | y |\n");

  const Json got = _load_markdown_tables(root());
  EXPECT_EQ(got.value("shared", ""), "root file");
  EXPECT_EQ(got.value("subOnly", ""), "子目录");
  EXPECT_EQ(got.value("level", ""), "shallow");
  EXPECT_EQ(got.value("hiddenDir", ""), "隐藏目录");
  EXPECT_EQ(got.value("hiddenFile", ""), "隐藏文件");
  EXPECT_EQ(got.value("fenced", ""), "代码块");
  EXPECT_EQ(got.value("foo", ""), "desc");
  EXPECT_EQ(got.value("crlf", ""), "ok");
  EXPECT_EQ(got.value("two", ""), "二");
  EXPECT_EQ(got.value("bomSecond", ""), "y");
  EXPECT_FALSE(got.contains("txtField"));
  EXPECT_FALSE(got.contains("upperField"));
  EXPECT_FALSE(got.contains("bomFirst"));
  // Root entries (sorted by name) come first.
  EXPECT_EQ(keys(got).front(), "hiddenFile");

  // Neither a file root nor a missing root is an error; both give an empty map.
  EXPECT_TRUE(_load_markdown_tables(root() / "notes.txt").empty());
  EXPECT_TRUE(_load_markdown_tables(root() / "missing").empty());
}

TEST_F(GlossaryFilesTest, SymbolicLinks) {
  put("outside/dir/inside.md", "| viaDirLink | 不读 |\n");
  put("outside/file.txt", "| viaFileLink | 读 |\n");
  put("ref/real.md", "| real | 真 |\n");
  fs::create_directory_symlink(root() / "outside" / "dir", root() / "ref" / "linked");
  fs::create_symlink(root() / "outside" / "file.txt", root() / "ref" / "link.md");

  const Json got = _load_markdown_tables(root() / "ref");
  // The entries in ref sort as link.md, linked, real.md. The file link is read under its link
  // name, and the folder link is passed over.
  EXPECT_EQ(keys(got), (std::vector<std::string>{"viaFileLink", "real"}));

  // A root given as a link to a folder is walked.
  fs::create_directory_symlink(root() / "ref", root() / "ref-link");
  // The root link is walked because is_directory follows links.
  EXPECT_EQ(_load_markdown_tables(root() / "ref-link"), got);
}

TEST_F(GlossaryFilesTest, UnreadableMatchedEntryEndsTheCall) {
  put("ok.md", "| fine | 好 |\n");
  fs::create_directories(root() / "folder.md");
  // The folder named "folder.md" fails with EISDIR, which surfaces as the generic OSError.
  EXPECT_THROW(load_field_glossary(root()), OSError);
  fs::remove(root() / "folder.md");

  fs::create_symlink(root() / "gone.txt", root() / "dangling.md");
  // The dangling link fails stat, then fails open with ENOENT.
  EXPECT_THROW(load_field_glossary(root()), FileNotFoundError);
  fs::remove(root() / "dangling.md");
  // Once the bad entries are gone, the same root loads normally.
  EXPECT_EQ(load_field_glossary(root()).value("fine", ""), "好");
}

// Opening a FIFO for reading waits for a writer; such entries are passed over, also when
// reached through a link.
TEST_F(GlossaryFilesTest, OnlyRegularFilesAreRead) {
  put("a.md", "| before | 前 |\n");
  put("z.md", "| after | 后 |\n");
  // If pipe.md or the link to it were opened as a regular file, the call below could block. The
  // test finishing with both neighbours read shows that both were passed over.
  ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(root() / "pipe.md", root() / "link-to-pipe.md");
  const Json got = load_field_glossary(root());
  EXPECT_EQ(got.value("before", ""), "前");
  EXPECT_EQ(got.value("after", ""), "后");
}

TEST_F(GlossaryFilesTest, PermissionsSkipFoldersButNotFiles) {
  // Permission bits do not stop the superuser, so the checks below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put("ok.md", "| fine | 好 |\n");
  put("locked/hidden.md", "| locked | 锁 |\n");
  // The folder cannot be listed, so its file is skipped without an error.
  fs::permissions(root() / "locked", fs::perms::none);
  const Json got = _load_markdown_tables(root());
  EXPECT_TRUE(got.contains("fine"));
  EXPECT_FALSE(got.contains("locked"));
  // Access is restored so the temp folder can be removed afterwards.
  fs::permissions(root() / "locked", fs::perms::owner_all);

  const fs::path secret = put("secret.md", "| s | x |\n");
  // An unreadable matched file fails its open with EACCES, which ends the whole call.
  fs::permissions(secret, fs::perms::none);
  EXPECT_THROW(load_field_glossary(root()), PermissionError);
  fs::permissions(secret, fs::perms::owner_all);

  // An existence test that fails for lack of permission on a folder above.
  put("closed/inner/x.md", "| a | b |\n");
  fs::permissions(root() / "closed", fs::perms::none);
  // Here path_exists on the given root fails with EACCES on "closed" and throws instead of
  // reporting absence.
  EXPECT_THROW(load_field_glossary(root() / "closed" / "inner"), PermissionError);
  fs::permissions(root() / "closed", fs::perms::owner_all);
}

TEST_F(GlossaryFilesTest, DiscoveryBelowWorkingDirectoryAndItsParent) {
  const fs::path rel = fs::path("tmp") / "fernhill-kit" / "src" / "fernhill_kit" / "reference";
  const fs::path cwd = root() / "outer" / "work";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  // Neither candidate exists yet, so the result is only the built-in titles.
  EXPECT_EQ(_discover_reference_root(), std::nullopt);
  EXPECT_EQ(load_field_glossary(), BUILTIN_FIELD_TITLES);

  // Only the candidate below the parent of the working directory exists at this point.
  put("outer" / rel / "p.md", "| fromParent | 上级 |\n");
  EXPECT_EQ(_discover_reference_root(), root() / "outer" / rel);
  EXPECT_EQ(load_field_glossary().value("fromParent", ""), "上级");

  // The first candidate wins over the second, even when it is a file.
  put("outer/work" / rel, "not a folder");
  EXPECT_EQ(_discover_reference_root(), cwd / rel);
  EXPECT_EQ(load_field_glossary(), BUILTIN_FIELD_TITLES);
  fs::remove(cwd / rel);
  // With both candidates now folders, the one below the working directory is used and the parent's
  // tables are never read.
  put("outer/work" / rel / "w.md", "| fromCwd | 当前 |\n");
  const Json got = load_field_glossary();
  EXPECT_TRUE(got.contains("fromCwd"));
  EXPECT_FALSE(got.contains("fromParent"));

  // A given root is never replaced by a discovered one.
  EXPECT_EQ(load_field_glossary(root() / "missing"), BUILTIN_FIELD_TITLES);
}

TEST_F(GlossaryFilesTest, RemovedWorkingDirectory) {
  const fs::path cwd = root() / "gone";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  fs::remove(cwd);
  // getcwd fails with ENOENT because the working directory was removed.
  EXPECT_THROW(load_field_glossary(), FileNotFoundError);
  // A given root skips discovery, so the removed working directory causes no error.
  EXPECT_EQ(load_field_glossary(root()), BUILTIN_FIELD_TITLES);  // cwd not needed
}

}  // namespace
}  // namespace quorix::seller_sprite::export_::field_glossary
