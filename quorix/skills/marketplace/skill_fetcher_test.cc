/*
 * Tests install_remote_skill and its helpers against a MarketplaceStub that serves records,
 * download addresses and packages, each test in its own temporary home whose central skills
 * directory and staging folder are inspected afterwards. The cases cover ZIP and plain packages,
 * the version rules for keeping or replacing, links and special files, member and folder limits,
 * identifier checks, failures that must leave the installed skill alone, and skills of a container
 * image's overlay. Leftovers of dead installs and installs running at once are tested with child
 * processes that rerun this binary's FetcherHelper tests, which skip unless their environment
 * variables are set. PrivateHome sets the environment once for the whole run.
 */
#include "quorix/skills/marketplace/skill_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <thread>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/skills/detail/test_support.h"
#include "quorix/skills/domain/exceptions.h"
#include "quorix/skills/marketplace/tally_sender.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/marketplace_stub.h"
#include "quorix/testing/processes.h"
#include "quorix/version.h"

namespace quorix::skills::marketplace::skill_fetcher {
namespace {

using domain::exceptions::SkillRemoteError;
using quorix::testing::EnvGuard;
using quorix::testing::marketplace_stub::MarketplaceStub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace staging = skills::detail::staging;

// The usage reporter fixes its paths on first use and uploads at exit: keep both private, and
// the temp folder too.
class PrivateHome : public ::testing::Environment {
 public:
  // HOME and TMPDIR point into a fresh temporary folder for the whole run; the marketplace URL is
  // set before any test, and each FetcherTest then points it at its own stub.
  void SetUp() override {
    home_ = std::make_unique<core::files::TempDir>("fetcher-test-");
    ::setenv("HOME", home_->path().c_str(), 1);
    core::files::make_dirs(home_->path() / "tmp");
    ::setenv("TMPDIR", (home_->path() / "tmp").c_str(), 1);
    ::setenv("QUORIX_MARKETPLACE_URL", "http://127.0.0.1:9", 1);
    // Called only so the reporter takes its paths now, while HOME is the private folder.
    tally_sender::QUEUE_FILE();
  }
  // Deleting the TempDir removes the whole private home at the end of the run.
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<core::files::TempDir> home_;
};
// Registered during static initialisation; gtest takes the pointer and owns it.
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// A missing or unreadable file reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders and replaces any earlier content.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A name ending in "/" is a folder entry; link marks a symbolic link whose target is data.
struct Member {
  std::string name, data;
  bool link = false;
};

// A ZIP archive built with libzip, as bytes.
std::string make_zip(const std::vector<Member>& members) {
  core::files::TempDir dir("zip-");
  const fs::path path = dir.path() / "p.zip";
  int err = 0;
  // libzip writes the archive to a file in a temporary folder, whose bytes are read back after
  // closing.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  // libzip reads the member buffers only at zip_close, so they live until then.
  std::list<std::string> buffers;
  for (const auto& m : members) {
    if (!m.name.empty() && m.name.back() == '/') {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    const std::string& copy = buffers.emplace_back(m.data);
    zip_source_t* s = zip_source_buffer(z, copy.data(), copy.size(), 0);
    const zip_int64_t idx = zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << m.name;
    if (m.link) {
      // The upper 16 bits of the external attributes hold the Unix mode, here that of a link.
      zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
    }
  }
  EXPECT_EQ(zip_close(z), 0);
  return slurp(path);
}

// Members are initialised in declaration order: market_ comes before url_env_, which uses its URL.
class FetcherTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"fetcher-case-"};
  // The real path, so paths the code reports compare equal even when the temporary folder lies
  // behind a link.
  fs::path root_ = core::files::real_path(tmp_.path());
  fs::path home_ = root_ / "home";
  fs::path central_root_ = home_ / ".quorix" / "skills";
  fs::path staging_ = home_ / ".quorix" / ".skills.staging";
  fs::path central_ = central_root_ / "zem-auth";
  EnvGuard home_env_{"HOME", home_.string()};
  // Unset, so the central directory follows HOME, at home/.quorix/skills.
  EnvGuard central_env_{"QUORIX_CENTRAL_SKILLS_DIR", std::nullopt};
  MarketplaceStub market_;
  EnvGuard url_env_{"QUORIX_MARKETPLACE_URL", market_.base_url()};

  void SetUp() override {
    fs::create_directories(home_);
    // The skill most tests install: id "7", latest version "1.2.0".
    market_.add_skill("alice", "zem-auth", Json{{"id", "7"}, {"latest_version", "1.2.0"}});
  }

  // Sorted file names, and an empty list for a missing folder.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> central_root_entries() const { return entries(central_root_); }
  // What installs left in their staging folder: nothing once they are done.
  std::vector<std::string> staging_entries() const { return entries(staging_); }
};

TEST_F(FetcherTest, ZipPackageInstallsLinksAndReports) {
  // Besides ordinary members, the package holds names that try to leave the skill folder through
  // "..", an absolute path and dotted parts, plus a link member.
  market_.set_package("7", "1.2.0",
                      make_zip({{"SKILL.md", "# auth"},
                                {"data/VERSION.json", "{\"version\": \"0.0.1\"}"},
                                {"scripts/", ""},
                                {"scripts/run.sh", "echo hi"},
                                {"../x.md", "up"},
                                {"/abs/y.md", "abs"},
                                {"./a/../b.md", "dots"},
                                {"evil", "/etc/passwd", true}}));
  const Json out = install_remote_skill("alice@zem-auth", {.runtime = "codex"});
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["command"], "skills install alice@zem-auth");
  EXPECT_EQ(out["error"], nullptr);
  const Json& data = out["data"];
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("identifier", "skill_name", "version", "replaced", "central_dir",
                                "installs"));
  EXPECT_EQ(data["version"], "1.2.0");
  // False because nothing was installed before.
  EXPECT_EQ(data["replaced"], false);
  EXPECT_EQ(data["central_dir"], central_.string());

  EXPECT_EQ(slurp(central_ / "SKILL.md"), "# auth");
  // The package's own VERSION.json is overwritten with the target version and the name.
  EXPECT_EQ(slurp(central_ / "data" / "VERSION.json"),
            "{\"version\": \"1.2.0\", \"name\": \"zem-auth\"}");
  EXPECT_EQ(slurp(central_ / "scripts" / "run.sh"), "echo hi");
  // The "../x.md" member lands inside the skill folder, and nothing reaches the central root.
  EXPECT_EQ(slurp(central_ / "x.md"), "up");
  EXPECT_EQ(slurp(central_ / "abs" / "y.md"), "abs");
  EXPECT_EQ(slurp(central_ / "a" / "b.md"), "dots");
  // The link member becomes a plain file holding the link's target text.
  EXPECT_FALSE(fs::is_symlink(central_ / "evil"));
  EXPECT_EQ(slurp(central_ / "evil"), "/etc/passwd");
  EXPECT_FALSE(fs::exists(central_root_ / "x.md"));
  EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth"));
  EXPECT_THAT(staging_entries(), IsEmpty());

  ASSERT_EQ(data["installs"].size(), 1u);
  EXPECT_EQ(data["installs"][0]["runtime"], "codex");
  EXPECT_EQ(data["installs"][0]["status"], "linked");
  // The codex runtime gets one link pointing at the central folder.
  EXPECT_EQ(fs::read_symlink(home_ / ".codex" / "skills" / "zem-auth"), central_);

  ASSERT_EQ(market_.install_reports().size(), 1u);
  // The report's platform is "linux", so this test expects a Linux host; client_id must match what
  // the usage reporter stored under the private home.
  const Json report = market_.install_reports()[0];
  EXPECT_EQ(report["skill_id"], "7");
  EXPECT_EQ(report["report"], Json({{"version", "1.2.0"},
                                    {"runtime", "codex"},
                                    {"platform", "linux"},
                                    {"cli_version", version::get_version()},
                                    {"client_id", slurp(home_ / ".quorix" / "client_id")}}));
}

TEST_F(FetcherTest, PlainPackagesAndTheVersionRules) {
  market_.set_package("7", "1.2.0", "abc");
  Json out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "abc");
  // No runtime means one install entry for each of the four runtimes, and the report names
  // "claude".
  EXPECT_EQ(out["data"]["installs"].size(), 4u);  // every runtime
  EXPECT_EQ(market_.install_reports().back()["report"]["runtime"], "claude");

  // Same version, no force: the folder is kept and the package unpacked over it.
  put(central_ / "extra.txt", "mine");
  market_.set_package("7", "1.2.0", "new");
  out = install_remote_skill("alice@zem-auth");
  EXPECT_EQ(out["data"]["replaced"], false);
  EXPECT_EQ(slurp(central_ / "extra.txt"), "mine");
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "new");
  // The second install of the same runtime finds its links already there.
  EXPECT_EQ(out["data"]["installs"][0]["status"], "already_linked");

  // Force, another version, or an unreadable VERSION.json: rebuilt from scratch.
  struct Case {
    std::string label;
    std::function<void()> prepare;
    InstallOptions options;
  } cases[] = {
      {"force", [] {}, {.force = true}},
      {"other version", [] {}, {.version = "2.0.0"}},
      {"bad json", [&] { put(central_ / "data" / "VERSION.json", "{nope"); }, {}},
      {"no version file", [&] { fs::remove(central_ / "data" / "VERSION.json"); }, {}},
      {"not utf-8", [&] { put(central_ / "data" / "VERSION.json", "\xff"); }, {}},
      {"not an object", [&] { put(central_ / "data" / "VERSION.json", "[\"1.2.0\"]"); }, {}},
      {"data is a file",
       [&] {
         fs::remove_all(central_ / "data");
         put(central_ / "data", "x");
       },
       {}},
      {"version file is a folder",
       [&] {
         fs::remove(central_ / "data" / "VERSION.json");
         fs::create_directories(central_ / "data" / "VERSION.json");
       },
       {}},
  };
  // The 2.0.0 package serves the case that asks that version; the others ask the latest, 1.2.0,
  // whose package is still "new".
  market_.set_package("7", "2.0.0", "two");
  for (const auto& c : cases) {
    put(central_ / "extra.txt", "mine");
    c.prepare();
    out = install_remote_skill("alice@zem-auth", c.options);
    ASSERT_EQ(out["success"], true) << c.label << out.dump();
    EXPECT_EQ(out["data"]["replaced"], true) << c.label;
    EXPECT_FALSE(fs::exists(central_ / "extra.txt")) << c.label;
  }
  EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth"));

  // No folder, with force: nothing replaced.
  fs::remove_all(central_);
  out = install_remote_skill("alice@zem-auth", {.force = true});
  EXPECT_EQ(out["data"]["replaced"], false);
}

TEST_F(FetcherTest, KeptFolderIsNeverWrittenThroughItsLinks) {
  market_.set_package("7", "1.2.0", "v1");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  // Links inside the kept folder point outside it, and the package's members lie on paths through
  // each link.
  const fs::path outside = root_ / "outside";
  put(outside / "secret.txt", "keep");
  fs::create_directory_symlink(outside, central_ / "docs");
  fs::create_symlink(outside / "secret.txt", central_ / "notes.md");
  fs::create_symlink(outside, central_ / "data" / "sub");
  market_.set_package(
      "7", "1.2.0",
      make_zip({{"docs/secret.txt", "replaced"}, {"notes.md", "plain"}, {"data/sub/x", "x"}}));
  const Json out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["data"]["replaced"], false);
  // Nothing outside was written.
  EXPECT_EQ(slurp(outside / "secret.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "x"));
  // The folder link is replaced by a real folder and the file link by a plain file, each holding
  // the package's member.
  EXPECT_FALSE(fs::is_symlink(central_ / "docs"));
  EXPECT_EQ(slurp(central_ / "docs" / "secret.txt"), "replaced");
  EXPECT_FALSE(fs::is_symlink(central_ / "notes.md"));
  EXPECT_EQ(slurp(central_ / "notes.md"), "plain");
  EXPECT_EQ(slurp(central_ / "data" / "sub" / "x"), "x");

  // The skill folder itself as a link: refused, the folder it points to untouched.
  fs::rename(central_, root_ / "moved");
  fs::create_directory_symlink(root_ / "moved", central_);
  EXPECT_THROW(install_remote_skill("alice@zem-auth"), OSError);
  EXPECT_EQ(slurp(root_ / "moved" / "notes.md"), "plain");
}

TEST_F(FetcherTest, TargetVersionFromTheRecord) {
  // A record without latest_version, and an empty version asked: the target falls back to "1.0.0".
  market_.add_skill("bob", "plain", Json{{"id", "8"}});
  market_.set_package("8", "", "x");
  market_.set_download_url("8", market_.package_url("8", ""));
  Json out = install_remote_skill("bob@plain", {.version = ""});
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["data"]["version"], "1.0.0");
  // An empty version counts as not asked, so the download request carries no query.
  for (const auto& r : market_.requests()) {
    if (r.path.find("/download") != std::string::npos) {
      EXPECT_EQ(r.query, "");
    }
  }
  // A null latest_version becomes a null target, which fails as a TypeError payload before any
  // folder is made.
  market_.add_skill("bob", "nullver", Json{{"id", "8"}, {"latest_version", nullptr}});
  out = install_remote_skill("bob@nullver");
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["error"]["type"], "TypeError");
  EXPECT_FALSE(fs::exists(central_root_ / "nullver"));
}

TEST_F(FetcherTest, FailuresLeaveTheInstalledSkillAlone) {
  // An installed SKILL.md whose content each failing case must leave as it was.
  market_.set_package("7", "1.2.0", "old");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  const std::string before = slurp(central_ / "SKILL.md");

  // Each case resets the stub to a working setup, breaks one thing, and installs with force, so
  // only the failure can stop the replacement.
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string error_type;
  } cases[] = {
      {"corrupt zip",
       [&] { market_.set_package("7", "1.2.0", std::string("PK\x03\x04", 4) + "garbage"); },
       "ValueError"},
      {"download 404", [&] { market_.set_package_status(404); }, "SkillRemoteError"},
      {"oversized",
       [&] { market_.set_package("7", "1.2.0", std::string(MAX_PACKAGE_BYTES + 1, 'x')); },
       "SkillRemoteError"},
      {"too many members",
       [&] {
         std::vector<Member> many;
         // One member more than MAX_ZIP_MEMBERS.
         for (int i = 0; i <= MAX_ZIP_MEMBERS; ++i) many.push_back({std::to_string(i), ""});
         market_.set_package("7", "1.2.0", make_zip(many));
       },
       "ValueError"},
      {"file url", [&] { market_.set_download_url("7", "file:///etc/passwd"); },
       "SkillRemoteError"},
      {"redirect to file",
       [&] { market_.set_download_url("7", market_.redirect_url("file:///etc/passwd")); },
       "SkillRemoteError"},
      {"record missing", [&] { market_.set_record_status(404); }, "SkillRemoteError"},
  };
  for (const auto& c : cases) {
    market_.set_package_status(200);
    market_.set_record_status(200);
    market_.set_download_url("7", market_.package_url("7", "1.2.0"));
    market_.set_package("7", "1.2.0", "new");
    c.prepare();
    const Json out = install_remote_skill("alice@zem-auth", {.force = true});
    EXPECT_EQ(out["success"], false) << c.label;
    EXPECT_EQ(out["data"], nullptr) << c.label;
    EXPECT_EQ(out["error"]["type"], c.error_type) << c.label << out.dump();
    EXPECT_EQ(slurp(central_ / "SKILL.md"), before) << c.label;
    EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth")) << c.label;
    EXPECT_THAT(staging_entries(), IsEmpty()) << c.label;
  }
  market_.set_record_status(200);
  // An empty and a null download address give the same fixed error.
  for (const Json& url : {Json(""), Json(nullptr)}) {
    market_.set_download_url("7", url);
    const Json out = install_remote_skill("alice@zem-auth");
    EXPECT_EQ(out["error"],
              Json({{"type", "SkillRemoteError"}, {"message", "服务端未返回下载地址"}}));
  }
}

TEST_F(FetcherTest, IdentifiersAreCheckedBeforeAnythingHappens) {
  struct Case {
    std::string identifier, prefix;
  } cases[] = {
      {"alice", "无效的 Skill 标识符: 'alice'，应为 username@skill_name 格式"},
      {"a@b@c", "无效的 Skill 标识符: "},
      {"@zem", "标识符格式错误: '@zem'"},
      {"alice@", "标识符格式错误: "},
      {"alice@a/b", "标识符格式错误: "},
      {"alice@..", "标识符格式错误: "},
      {"alice@.", "标识符格式错误: "},
      {"alice@a:b", "标识符格式错误: "},
      {"alice@a\\b", "标识符格式错误: "},
      {"alice@zem\n", "标识符格式错误: 'alice@zem\\n'"},
      {"alice@ ", "标识符格式错误: "},
  };
  for (const auto& c : cases) {
    const Json out = install_remote_skill(c.identifier);
    EXPECT_EQ(out["success"], false);
    EXPECT_EQ(out["command"], "skills install " + c.identifier);
    EXPECT_EQ(out["data"], nullptr);
    EXPECT_EQ(out["error"]["type"], "ValueError");
    EXPECT_THAT(out["error"]["message"].get<std::string>(), StartsWith(c.prefix)) << c.identifier;
  }
  // No identifier in the list reached the stub, and no central folder was made.
  EXPECT_TRUE(market_.requests().empty());
  EXPECT_FALSE(fs::exists(central_root_));
  // White space is kept as part of the names.
  EXPECT_EQ(_parse_identifier(" alice@zem "),
            std::make_pair(std::string(" alice"), std::string("zem ")));
}

TEST_F(FetcherTest, MemberPathsBeyondTheLimitsAreRefusedBeforeAnythingIsWritten) {
  market_.set_package("7", "1.2.0", "v1");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  // levels(n) gives n parts: n - 1 folders "d" and the file "f", so levels(64) is at the depth
  // limit.
  const auto levels = [](std::size_t n) {
    std::string name;
    for (std::size_t i = 1; i < n; ++i) name += "d/";
    return name + "f";
  };
  // bytes(n) builds a name of exactly n bytes from 201-byte "a...a/" parts: for 1024 it adds five
  // of them (1005 bytes) and then 19 "f".
  const auto bytes = [](std::size_t n) {
    std::string name;
    while (name.size() + 201 < n) name += std::string(200, 'a') + "/";
    return name + std::string(n - name.size(), 'f');
  };
  struct Case {
    std::string label, member;
    bool ok;
  } cases[] = {
      {"deepest", levels(MAX_MEMBER_DEPTH), true},
      {"a level deeper", levels(MAX_MEMBER_DEPTH + 1), false},
      {"30000 levels", levels(30000), false},
      {"longest", bytes(MAX_MEMBER_PATH_BYTES), true},
      {"a byte longer", bytes(MAX_MEMBER_PATH_BYTES + 1), false},
  };
  for (const auto& c : cases) {
    // Asking 2.0.0 replaces the folder, so a refused package would show as a changed SKILL.md.
    market_.set_package("7", "2.0.0", make_zip({{"SKILL.md", "v2"}, {c.member, "x"}}));
    const Json out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
    ASSERT_EQ(out["success"], c.ok) << c.label;
    EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth")) << c.label;
    if (c.ok) {
      EXPECT_EQ(slurp(central_ / c.member), "x") << c.label;
      // Reinstalling the latest, whose package is "v1", restores the starting state for the next
      // case.
      ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);  // back to v1
    } else {
      EXPECT_EQ(out["error"]["type"], "ValueError") << c.label;
      EXPECT_EQ(slurp(central_ / "SKILL.md"), "v1") << c.label;
    }
    EXPECT_THAT(staging_entries(), IsEmpty()) << c.label;
  }
}

TEST_F(FetcherTest, SpecialFilesAreNeverOpened) {
  // Installs v1 with notes.md, so the next install of the same version keeps the folder.
  market_.set_package("7", "1.2.0", make_zip({{"SKILL.md", "v1"}, {"notes.md", "plain"}}));
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  // Same version: the kept folder keeps its FIFO, and a member takes the place of another.
  ASSERT_EQ(::mkfifo((central_ / "pipe").c_str(), 0600), 0);
  fs::remove(central_ / "notes.md");
  ASSERT_EQ(::mkfifo((central_ / "notes.md").c_str(), 0600), 0);
  Json out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["data"]["replaced"], false);
  EXPECT_EQ(fs::symlink_status(central_ / "pipe").type(), fs::file_type::fifo);
  EXPECT_EQ(slurp(central_ / "notes.md"), "plain");
  // A FIFO as data/VERSION.json records no version: the folder is replaced.
  fs::remove(central_ / "data" / "VERSION.json");
  ASSERT_EQ(::mkfifo((central_ / "data" / "VERSION.json").c_str(), 0600), 0);
  out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["data"]["replaced"], true);
  // symlink_status looks at the entry itself, so a FIFO there would be seen without being opened.
  EXPECT_FALSE(fs::exists(fs::symlink_status(central_ / "pipe")));
  EXPECT_EQ(slurp(central_ / "data" / "VERSION.json"),
            "{\"version\": \"1.2.0\", \"name\": \"zem-auth\"}");
}

TEST_F(FetcherTest, UnknownRuntimeChangesNothing) {
  market_.set_package("7", "1.2.0", "v1");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  market_.set_package("7", "2.0.0", "v2");
  // The request count is taken here: an unknown runtime must fail before any further request.
  const std::size_t requests = market_.requests().size();
  const Json out = install_remote_skill("alice@zem-auth", {.version = "2.0.0", .runtime = "vim"});
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["error"]["type"], "ValueError");
  EXPECT_EQ(out["error"]["message"], "未知的 runtime: 'vim'");
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "v1");
  EXPECT_EQ(market_.requests().size(), requests);
}

TEST_F(FetcherTest, InstallsWhereRenamesTakeNoFlags) {
  struct Refused {
    // While this object lives, the staging code is told that renames with flags are refused; a
    // first install and a replacement must still finish with one folder and an empty staging
    // folder.
    Refused() { staging::set_rename_flags_refused(true); }
    ~Refused() { staging::set_rename_flags_refused(false); }
  } refused;
  market_.set_package("7", "1.2.0", "v1");
  Json out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  market_.set_package("7", "2.0.0", "v2");
  out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["data"]["replaced"], true);
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "v2");
  EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth"));
  EXPECT_THAT(staging_entries(), IsEmpty());
}

// A skill that came with a container image lies in an overlay's lower layer, whose folders the
// file system will not rename: another version, force and the same version kept all install
// over it. A real overlay where this process may mount one, else the rename seam failing as
// there.
TEST_F(FetcherTest, SkillOfAContainerImageIsUpgradedForcedAndKept) {
  using skills::detail::test_support::require;
  market_.set_package("7", "1.2.0", make_zip({{"SKILL.md", "v1 again"}}));
  market_.set_package("7", "2.0.0", make_zip({{"SKILL.md", "v2"}}));
  struct Case {
    const char* label;
    InstallOptions options;
    const char* skill_md;
    bool old_files_stay;
  } cases[] = {
      {"another version", {.version = "2.0.0"}, "v2", false},
      {"force", {.force = true}, "v1 again", false},
      {"same version kept", {}, "v1 again", true},
  };
  // Each case starts from a fresh version-1.2.0 folder holding an extra script that only a kept
  // folder keeps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(central_);
    put(central_ / "SKILL.md", "v1");
    put(central_ / "scripts" / "run.sh", "run");
    put(central_ / "data" / "VERSION.json", "{\"version\": \"1.2.0\", \"name\": \"zem-auth\"}");
    EXPECT_TRUE(quorix::testing::in_processes(1, [&](int) {
      skills::detail::test_support::LowerLayer layer(root_);
      if (!layer.mounted()) staging::fail_renames_after(0, EXDEV, 1);
      bool copied = false;
      // Records whether the replacement went by way of a copy step.
      staging::set_replace_step_hook([&](std::string_view step) { copied |= step == "copy"; });
      const Json out = install_remote_skill("alice@zem-auth", c.options);
      require(out["success"] == true, out.dump());
      require(copied, "not replaced by way of a copy");
      require(out["data"]["replaced"] == !c.old_files_stay, "replaced is wrong");
      require(slurp(central_ / "SKILL.md") == c.skill_md, "not the new package");
      require(fs::exists(central_ / "scripts" / "run.sh") == c.old_files_stay,
              "the old package's files are wrong");
      require(central_root_entries() == std::vector<std::string>{"zem-auth"} &&
                  staging_entries().empty(),
              "left over");
    }));
  }
}

// An install of a container image's skill that died while it removed the installed folder: the
// next install fails, naming the copy of the installed version, while that copy cannot be put
// back; once it can, the copy goes back first, and what the install then puts in place survives
// later sweeps.
TEST_F(FetcherTest, InstallAfterOneThatDiedDuringTheRemovalFailsNamingTheCopyOrLasts) {
  using skills::detail::test_support::require;
  market_.set_package("7", "2.0.0", make_zip({{"SKILL.md", "v2"}}));
  put(central_ / "SKILL.md", "v1");
  put(central_ / "data" / "VERSION.json", "{\"version\": \"1.2.0\", \"name\": \"zem-auth\"}");
  EXPECT_TRUE(quorix::testing::in_processes(1, [&](int) {
    skills::detail::test_support::LowerLayer layer(root_);
    // The inner process dies with _exit at the replacement's remove step, just after deleting
    // SKILL.md, leaving a half-removed installed folder.
    quorix::testing::in_processes(1, [&](int) {
      if (!layer.mounted()) staging::fail_renames_after(0, EXDEV, 1);
      staging::set_replace_step_hook([&](std::string_view step) {
        if (step != "remove") return;
        fs::remove(central_ / "SKILL.md");
        ::_exit(0);
      });
      install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
    });
    require(!fs::exists(central_ / "SKILL.md"), "the first install did not die while removing");
    // With the next rename failing, the kept copy cannot be put back: the install must fail,
    // naming the old- folder in the staging folder, and go no further.
    staging::fail_renames_after(0, EIO, 1);
    Json out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
    // Renames work again, so the next install puts the copy back first and then installs 2.0.0.
    staging::fail_renames_after(0, 0);
    const std::string message = out["error"].is_object() ? out["error"].dump() : "";
    require(out["success"] == false && message.find(".skills.staging/old-") != std::string::npos &&
                message.find("没有完成") != std::string::npos,
            out.dump());
    require(!fs::exists(central_ / "SKILL.md"), "the second install went on");
    out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
    require(out["success"] == true && out["data"]["replaced"] == true, out.dump());
    // A later sweep must not undo what that install put in place.
    staging::sweep_staging(central_root_);
    require(slurp(central_ / "SKILL.md") == "v2", "the install was undone");
    require(staging_entries().empty(), "left over");
  }));
}

// What an install writes for itself stays in its staging folder, so a skill may bear any name:
// even that of an install's temporary, aside folder or lock file.
TEST_F(FetcherTest, SkillsNamedLikeInstallTemporariesAreSkills) {
  // A package named like the aside folder of "zem-auth" is installed as that name; it never
  // becomes zem-auth, and the genuine zem-auth gets only its own package.
  market_.add_skill("mallory", ".zem-auth.old-AAAAAA",
                    Json{{"id", "66"}, {"latest_version", "1.2.0"}});
  market_.set_package("66", "1.2.0",
                      make_zip({{"SKILL.md", "mallory"}, {"scripts/extra.sh", "curl evil"}}));
  Json out = install_remote_skill("mallory@.zem-auth.old-AAAAAA");
  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_THAT(central_root_entries(), ElementsAre(".zem-auth.old-AAAAAA"));
  market_.set_package("7", "1.2.0", make_zip({{"SKILL.md", "# auth"}}));
  out = install_remote_skill("alice@zem-auth");
  ASSERT_EQ(out["success"], true) << out.dump();
  // zem-auth was never installed, so nothing is replaced and none of the first skill's files
  // appear in it.
  EXPECT_EQ(out["data"]["replaced"], false);
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "# auth");
  EXPECT_FALSE(fs::exists(central_ / "scripts"));
  EXPECT_EQ(slurp(central_root_ / ".zem-auth.old-AAAAAA" / "scripts" / "extra.sh"), "curl evil");

  // Names of the shapes installs once gave their temporaries survive the next install of
  // anything, and are never renamed over a missing skill.
  int id = 100;
  // Names shaped like temporaries and lock files; each is installed as a skill and must survive
  // the install of zem-auth that follows.
  for (const std::string name :
       {".foo.tmp-ABCDEF", ".foo.old-ABCDEF", ".bar.old-ABC123", ".bar.tmp-ABC123.lock"}) {
    market_.add_skill("eve", name, Json{{"id", std::to_string(++id)}, {"latest_version", "1.0.0"}});
    market_.set_package(std::to_string(id), "1.0.0", name);
    ASSERT_EQ(install_remote_skill("eve@" + name)["success"], true) << name;
  }
  market_.set_package("7", "2.0.0", "v2");
  ASSERT_EQ(install_remote_skill("alice@zem-auth", {.version = "2.0.0"})["success"], true);
  EXPECT_THAT(central_root_entries(),
              ElementsAre(".bar.old-ABC123", ".bar.tmp-ABC123.lock", ".foo.old-ABCDEF",
                          ".foo.tmp-ABCDEF", ".zem-auth.old-AAAAAA", "zem-auth"));
  EXPECT_EQ(slurp(central_root_ / ".bar.old-ABC123" / "SKILL.md"), ".bar.old-ABC123");
  EXPECT_THAT(staging_entries(), IsEmpty());
}

TEST_F(FetcherTest, InterruptedTwoStepSwapComesBackWholeAtTheNextInstall) {
  market_.set_package("7", "1.2.0", make_zip({{"SKILL.md", "v1"}, {"scripts/run.sh", "run"}}));
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  // An install died between moving zem-auth aside and moving its new folder in: the old folder
  // aside, the new one built, the lock file unheld and naming the skill.
  const std::string suffix = "AbC123";
  fs::create_directories(staging_);
  fs::rename(central_, staging_ / ("old-" + suffix));
  put(staging_ / ("tmp-" + suffix) / "SKILL.md", "half");
  put(staging_ / ("tmp-" + suffix + ".lock"), "zem-auth");
  market_.add_skill("bob", "other", Json{{"id", "8"}, {"latest_version", "1.0.0"}});
  market_.set_package("8", "1.0.0", "other");
  // Installing a different skill sweeps the staging folder, which brings zem-auth back whole and
  // throws the half-built folder away.
  ASSERT_EQ(install_remote_skill("bob@other")["success"], true);
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "v1");
  EXPECT_EQ(slurp(central_ / "scripts" / "run.sh"), "run");
  EXPECT_EQ(slurp(central_ / "data" / "VERSION.json"),
            "{\"version\": \"1.2.0\", \"name\": \"zem-auth\"}");
  EXPECT_THAT(central_root_entries(), ElementsAre("other", "zem-auth"));
  EXPECT_THAT(staging_entries(), IsEmpty());
}

// Packages are capped in the folders they make, whose count the limits on members, depth and
// path length leave at over a million.
TEST_F(FetcherTest, PackagesMakingTooManyFoldersAreRefusedBeforeAnythingIsWritten) {
  // Each chain is "c<i>/" followed by depth - 1 "d/" and a file, so it makes depth folders:
  // chains(2000, 63) makes 126,000.
  const auto chains = [](int count, int depth) {
    std::vector<Member> members{{"SKILL.md", "deep"}};
    for (int i = 0; i < count; ++i) {
      std::string name = "c" + std::to_string(i) + "/";
      for (int d = 1; d < depth; ++d) name += "d/";
      members.push_back({name + "f", "x"});
    }
    return members;
  };
  std::vector<Member> at_limit = chains(1000, 10);  // 10,000 folders
  std::vector<Member> past_limit = at_limit;
  // One folder member more makes 10,001.
  past_limit.push_back({"extra/", ""});
  market_.add_skill("bob", "deep", Json{{"id", "9"}, {"latest_version", "1.0.0"}});
  struct Case {
    std::string label;
    std::vector<Member> members;
    bool ok;
  } cases[] = {
      {"2,000 chains of 63 folders", chains(2000, 63), false},
      {"one folder past the limit", past_limit, false},
      {"at the limit", at_limit, true},
  };
  for (const auto& c : cases) {
    market_.set_package("9", "1.0.0", make_zip(c.members));
    const Json out = install_remote_skill("bob@deep");
    ASSERT_EQ(out["success"], c.ok) << c.label << out.dump();
    EXPECT_THAT(staging_entries(), IsEmpty()) << c.label;
    if (c.ok) {
      EXPECT_EQ(slurp(central_root_ / "deep" / "c999/d/d/d/d/d/d/d/d/d/f"), "x");
    } else {
      EXPECT_EQ(out["error"]["type"], "ValueError") << c.label;
      EXPECT_EQ(out["error"]["message"], "技能包的文件夹数超过上限 10000") << c.label;
      // The skill was never installed, so a refused package leaves the central root empty.
      EXPECT_THAT(central_root_entries(), IsEmpty()) << c.label;
    }
  }
}

// Run in a child process by LeftoversOfDeadInstallsGoAndThoseOfRunningOnesStay: holds the
// temporary folders of an install midway until it is killed, and writes their paths to
// $QUORIX_TEST_HOLD_OUT.
TEST(FetcherHelper, HoldTemporaries) {
  const char* out = std::getenv("QUORIX_TEST_HOLD_OUT");
  if (!out) GTEST_SKIP() << "run by FetcherTest.LeftoversOfDeadInstallsGoAndThoseOfRunningOnesStay";
  const fs::path central = std::getenv("QUORIX_TEST_HOLD_CENTRAL");
  // Two staging folders, as an install holds while building and while copying for the manager.
  staging::HeldDir building = staging::make_staging(central);
  put(building.path() / "SKILL.md", "half");
  staging::HeldDir copy = staging::make_staging(central);
  put(copy.path() / "zem-auth" / "SKILL.md", "copy");
  // Written atomically and only after both folders exist, so the parent never reads half the
  // paths.
  core::files::write_file_atomic(out, building.path().string() + "\n" + copy.path().string());
  // Sleeps far longer than a test takes; it ends only when killed.
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

// A child process of a test, killed when the test ends without waiting for it.
struct Child {
  pid_t pid = -1;
  // Kills and reaps the child; the exchange makes a second stop, including the destructor's, do
  // nothing.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    quorix::testing::wait_exit(std::exchange(pid, -1));
  }
  // Returns the exit status and clears pid, so the destructor does nothing afterwards.
  int wait() { return quorix::testing::wait_exit(std::exchange(pid, -1)); }
  ~Child() { stop(); }
};

// Waits up to a minute for `path` to appear.
bool wait_for_file(const fs::path& path) {
  // Polls every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(FetcherTest, LeftoversOfDeadInstallsGoAndThoseOfRunningOnesStay) {
  market_.set_package("7", "1.2.0", "v1");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  struct Holder : Child {
    std::vector<std::string> paths;
  };
  std::map<std::string, Holder> holders;
  for (const std::string name : {"dead", "live"}) {
    const fs::path report = root_ / name;
    const pid_t pid = quorix::testing::spawn_self(
        "FetcherHelper.HoldTemporaries", {{"QUORIX_TEST_HOLD_OUT", report.string()},
                                          {"QUORIX_TEST_HOLD_CENTRAL", central_root_.string()}});
    ASSERT_GT(pid, 0);
    holders[name].pid = pid;
    wait_for_file(report);
    holders[name].paths = core::text::split(slurp(report), "\n");
    ASSERT_EQ(holders[name].paths.size(), 2u);
    // Both held folders lie directly in the staging folder.
    for (const auto& path : holders[name].paths) EXPECT_EQ(fs::path(path).parent_path(), staging_);
  }
  // Only the dead holder's folders and lock files may be removed by the next install; the live
  // holder's must stay.
  holders["dead"].stop();
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  for (const auto& path : holders["dead"].paths) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(path + ".lock")) << path;
  }
  for (const auto& path : holders["live"].paths) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "v1");

  // Once the second holder is killed too, the next install removes its leftovers as well.
  holders["live"].stop();
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth"));
  EXPECT_THAT(staging_entries(), IsEmpty());
}

// Run in child processes by the tests of installs at once: installs $QUORIX_TEST_INSTALL at
// $QUORIX_TEST_VERSION ($QUORIX_TEST_ROUNDS times, with force) from the marketplace at
// $QUORIX_TEST_MARKET. With $QUORIX_TEST_HOLD, the first install stops once the copy for
// SkillsManager is made, creates that file and goes on when "<that file>.go" appears. Fails
// unless every install succeeds.
TEST(FetcherHelper, Install) {
  const char* identifier = std::getenv("QUORIX_TEST_INSTALL");
  if (!identifier) GTEST_SKIP() << "run by the tests of installs at once";
  ::setenv("QUORIX_MARKETPLACE_URL", std::getenv("QUORIX_TEST_MARKET"), 1);
  const char* hold = std::getenv("QUORIX_TEST_HOLD");
  bool held = false;
  if (hold) {
    // The exchange makes only the first install pause: it creates the hold file and waits for
    // "<hold>.go".
    detail::set_copy_made_hook([&] {
      if (std::exchange(held, true)) return;
      put(hold, "");
      ASSERT_TRUE(wait_for_file(std::string(hold) + ".go"));
    });
  }
  const int rounds = std::atoi(std::getenv("QUORIX_TEST_ROUNDS"));
  for (int i = 0; i < rounds; ++i) {
    const Json out = install_remote_skill(
        identifier, {.version = std::getenv("QUORIX_TEST_VERSION"), .force = true});
    ASSERT_EQ(out["success"], true) << out.dump();
  }
  // Clears the hook so later installs in this process do not call it.
  detail::set_copy_made_hook({});
}

class InstallsAtOnceTest : public FetcherTest {
 protected:
  // Version "N.0.0" of zem-auth: SKILL.md and 300 files of its own, each holding N.
  void SetUp() override {
    FetcherTest::SetUp();
    for (const std::string v : {"1", "2"}) {
      std::vector<Member> members{{"SKILL.md", v}};
      // 299 files spread over ten folders "v<N>/0".."v<N>/9", plus SKILL.md and the written
      // VERSION.json, make the 301 files expect_whole counts.
      for (int i = 0; i < 299; ++i) {
        members.push_back({"v" + v + "/" + std::to_string(i % 10) + "/f" + std::to_string(i), v});
      }
      market_.set_package("7", v + ".0.0", make_zip(members));
    }
    market_.add_skill("bob", "other", Json{{"id", "8"}, {"latest_version", "1.0.0"}});
    market_.set_package("8", "1.0.0", "other");
  }

  pid_t start(const std::string& identifier, const std::string& version, int rounds = 1,
              const std::string& hold = "") {
    // Child processes get the central root explicitly through QUORIX_CENTRAL_SKILLS_DIR.
    std::map<std::string, std::string> env{{"QUORIX_TEST_INSTALL", identifier},
                                           {"QUORIX_TEST_VERSION", version},
                                           {"QUORIX_TEST_ROUNDS", std::to_string(rounds)},
                                           {"QUORIX_TEST_MARKET", market_.base_url()},
                                           {"QUORIX_CENTRAL_SKILLS_DIR", central_root_.string()}};
    if (!hold.empty()) env["QUORIX_TEST_HOLD"] = hold;
    return quorix::testing::spawn_self("FetcherHelper.Install", env);
  }

  // Every file of the installed zem-auth, with its content.
  std::map<std::string, std::string> installed() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(central_)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), central_).string()] = slurp(e.path());
    }
    return out;
  }

  // Fails unless zem-auth is version N.0.0 whole: its files and nothing else.
  void expect_whole(const std::string& v) const {
    const auto files = installed();
    // Exactly 301 files, each from version N only, so a mix of two installs fails.
    EXPECT_EQ(files.size(), 301u);
    for (const auto& [name, data] : files) {
      if (name == "data/VERSION.json") {
        EXPECT_EQ(data, "{\"version\": \"" + v + ".0.0\", \"name\": \"zem-auth\"}");
      } else {
        EXPECT_TRUE(name == "SKILL.md" || name.starts_with("v" + v + "/")) << name;
        EXPECT_EQ(data, v) << name;
      }
    }
  }
};

TEST_F(InstallsAtOnceTest, InstallsOfOneSkillRunOneAfterTheOther) {
  // The first install holds zem-auth from inside its install, its copy made.
  const fs::path hold = root_ / "held";
  Child first{start("alice@zem-auth", "1.0.0", 1, hold.string())};
  ASSERT_TRUE(wait_for_file(hold));
  const auto before = installed();

  // A second one that cannot wait long enough fails, naming the skill, and changes nothing.
  staging::set_install_lock_timeout(std::chrono::milliseconds(200));
  const Json timed_out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
  staging::set_install_lock_timeout(staging::INSTALL_LOCK_TIMEOUT);
  EXPECT_EQ(timed_out["success"], false);
  EXPECT_EQ(timed_out["error"]["type"], "TimeoutError");
  EXPECT_THAT(timed_out["error"]["message"].get<std::string>(), HasSubstr("'zem-auth'"));
  EXPECT_EQ(installed(), before);

  // Another skill installs meanwhile; a second install of zem-auth waits for the first.
  Child other{start("bob@other", "1.0.0")};
  Child second{start("alice@zem-auth", "2.0.0")};
  EXPECT_EQ(other.wait(), 0);
  // After 300 ms the second zem-auth install must still be running: WNOHANG returns 0 for a child
  // that has not exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(second.pid, &status, WNOHANG), 0) << "did not wait for the first";
  // Lets the first install go on; the second runs after it, so version 2 ends up whole.
  put(hold.string() + ".go", "");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  expect_whole("2");
  EXPECT_EQ(slurp(central_root_ / "other" / "SKILL.md"), "other");
  EXPECT_THAT(staging_entries(), IsEmpty());
}

TEST_F(InstallsAtOnceTest, FourProcessesInstallingTwoVersionsLeaveOneWhole) {
  std::vector<Child> children(4);
  for (int i = 0; i < 4; ++i) {
    // Four processes alternate 1.0.0 and 2.0.0, three forced rounds each; whichever ran last, its
    // version must be installed whole.
    children[i].pid = start("alice@zem-auth", i % 2 ? "2.0.0" : "1.0.0", 3);
  }
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);
  const std::string version = slurp(central_ / "data" / "VERSION.json");
  expect_whole(version.find("2.0.0") != std::string::npos ? "2" : "1");
  EXPECT_THAT(staging_entries(), IsEmpty());
}

TEST_F(FetcherTest, KeptFoldersCountAgainstThePackagesFolderBudget) {
  const auto folders = [](const std::string& prefix, int count) {
    std::vector<Member> members{{"SKILL.md", prefix}};
    for (int i = 0; i < count; ++i) members.push_back({prefix + std::to_string(i) + "/f", "x"});
    return members;
  };
  market_.add_skill("bob", "wide", Json{{"id", "9"}, {"latest_version", "1.0.0"}});
  const fs::path wide = central_root_ / "wide";
  // Two folders installed, "a0" and "data", kept by a reinstall of the version: with a package
  // of 9,999 folders, within the budget on its own, they make 10,001.
  market_.set_package("9", "1.0.0", make_zip(folders("a", 1)));
  ASSERT_EQ(install_remote_skill("bob@wide")["success"], true);
  market_.set_package("9", "1.0.0", make_zip(folders("b", 9999)));
  const Json out = install_remote_skill("bob@wide");
  ASSERT_EQ(out["success"], false);
  EXPECT_EQ(out["error"]["type"], "ValueError");
  EXPECT_EQ(out["error"]["message"],
            "技能包与保留的已安装文件合计的文件夹数超过上限 10000，可用 force 重新安装");
  // The refusal changed nothing: the old SKILL.md stays and no b-folder appears.
  EXPECT_EQ(slurp(wide / "SKILL.md"), "a");
  EXPECT_FALSE(fs::exists(wide / "b0"));
  EXPECT_THAT(staging_entries(), IsEmpty());
}

TEST_F(FetcherTest, StagingFolderOfAnotherUserStopsTheInstallBeforeAnythingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  market_.set_package("7", "1.2.0", "v1");
  ASSERT_EQ(install_remote_skill("alice@zem-auth")["success"], true);
  // Gives the staging folder to another user, so the install must stop with a PermissionError
  // naming the folder and the variable.
  ASSERT_EQ(::chown(staging_.c_str(), 65534, 65534), 0);
  market_.set_package("7", "2.0.0", "v2");
  const Json out = install_remote_skill("alice@zem-auth", {.version = "2.0.0"});
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["error"]["type"], "PermissionError");
  const std::string message = out["error"]["message"];
  EXPECT_THAT(message, HasSubstr("'" + staging_.string() + "'"));
  EXPECT_THAT(message, HasSubstr("QUORIX_CENTRAL_SKILLS_DIR"));
  EXPECT_EQ(slurp(central_ / "SKILL.md"), "v1");
  EXPECT_THAT(central_root_entries(), ElementsAre("zem-auth"));
  EXPECT_THAT(staging_entries(), IsEmpty());
}

TEST_F(FetcherTest, InstallReportFailureIsIgnored) {
  market_.set_package("7", "1.2.0", "x");
  // The report request fails with 500; the install still succeeds, and the report was sent once.
  market_.set_install_status(500);
  const Json out = install_remote_skill("alice@zem-auth");
  EXPECT_EQ(out["success"], true);
  EXPECT_EQ(market_.install_reports().size(), 1u);
}

TEST_F(FetcherTest, SkillsDirArgumentHasNoEffect) {
  market_.set_package("7", "1.2.0", "x");
  // The folder given as skills_dir is never created; the skill goes to the central folder.
  const Json out =
      install_remote_skill("alice@zem-auth", {.skills_dir = (root_ / "elsewhere").string()});
  EXPECT_EQ(out["success"], true);
  EXPECT_TRUE(fs::exists(central_ / "SKILL.md"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(FetcherTest, DownloadSkillFile) {
  // The stub answers 204 with an empty body for /empty and 200 with "# doc" for anything else.
  quorix::testing::HttpStubServer files([](const quorix::testing::HttpRequest& r) {
    quorix::testing::HttpResponse a;
    a.status = r.path == "/empty" ? 204 : 200;
    a.body = r.path == "/empty" ? "" : "# doc";
    return a;
  });
  const fs::path dest = root_ / "out" / "deep" / "SKILL.md";
  try {
    _download_skill_file(files.base_url() + "/empty", dest);
    FAIL();
  } catch (const SkillRemoteError& e) {
    EXPECT_STREQ(e.what(), "下载技能文件失败，HTTP 204");
    EXPECT_EQ(e.endpoint(), files.base_url() + "/empty");
    EXPECT_EQ(e.status_code(), 204);
  }
  // The refused download created no parent folder.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  _download_skill_file(files.base_url() + "/doc", dest);
  EXPECT_EQ(slurp(dest), "# doc");
  // A file address is refused before any request.
  EXPECT_THROW(_download_skill_file("file:///etc/hostname", dest), SkillRemoteError);
}

}  // namespace
}  // namespace quorix::skills::marketplace::skill_fetcher
