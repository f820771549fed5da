/*
 * Exercises the packaging functions against real folders built in a temporary directory. Each test
 * lays out templates with put and the fixture's skill helper, then checks listings, manifest
 * decisions, pruning results and collected file pairs. The fixture points HOME into the temporary
 * folder and clears the three packaging variables plus the profile variable, so defaults are
 * reproducible and restored after each test.
 */
#include "quorix/skills/packaging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quorix/core/files.h"
#include "quorix/testing/env_guard.h"

namespace quorix::skills::packaging {
namespace {

using quorix::testing::EnvGuard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Creates the parent folders and writes `data` in binary mode, so the bytes land in the file
// exactly as given.
void put(const fs::path& p, const std::string& data = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class PackagingTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"packaging-test-"};
  // Resolved, so paths built from it compare equal to paths the code under test resolves.
  fs::path root_ = core::files::real_path(tmp_.path());
  fs::path home_ = root_ / "home";
  // HOME inside the temporary folder makes ~ expansion and the default central directory
  // predictable.
  EnvGuard home_env_{"HOME", home_.string()};
  // nullopt unsets the variable for the test's duration.
  EnvGuard central_env_{"QUORIX_CENTRAL_SKILLS_DIR", std::nullopt};
  EnvGuard templates_env_{"QUORIX_BUILTIN_TEMPLATES_DIR", std::nullopt};
  EnvGuard profile_env_{"QUORIX_SKILL_PROFILE", std::nullopt};

  // `complete` adds the two files validation demands of an admitted skill; false leaves an empty
  // folder.
  fs::path skill(const fs::path& templates, const std::string& name, bool complete = true) {
    fs::create_directories(templates / name);
    if (complete) {
      put(templates / name / "SKILL.md", "# " + name);
      put(templates / name / "data" / "VERSION.json", "{\"version\": \"1.0.0\"}");
    }
    return templates / name;
  }
};

TEST_F(PackagingTest, DirectoriesFollowTheEnvironmentAtEveryCall) {
  // With the override unset, the default sits under the fixture's HOME.
  EXPECT_EQ(get_central_skills_dir(), home_ / ".quorix" / "skills");
  {
    // Surrounding whitespace is trimmed before the leading ~ expands to HOME.
    EnvGuard e("QUORIX_CENTRAL_SKILLS_DIR", "  ~/store \t");
    EXPECT_EQ(get_central_skills_dir(), home_ / "store");
  }
  {
    // Whitespace only counts as unset.
    EnvGuard e("QUORIX_CENTRAL_SKILLS_DIR", "   ");
    EXPECT_EQ(get_central_skills_dir(), home_ / ".quorix" / "skills");
  }
  {
    EnvGuard e("QUORIX_CENTRAL_SKILLS_DIR", "skills-test");
    // A relative value is returned as given, not resolved.
    EXPECT_EQ(get_central_skills_dir(), fs::path("skills-test"));
  }
  {
    // A ~ that is not at the start is left alone.
    EnvGuard e("QUORIX_CENTRAL_SKILLS_DIR", "/a/~/b");
    EXPECT_EQ(get_central_skills_dir(), fs::path("/a/~/b"));
  }
  {
    EnvGuard e("QUORIX_BUILTIN_TEMPLATES_DIR", (root_ / "missing").string());
    EXPECT_EQ(get_builtin_templates_dir(), root_ / "missing");
    // A missing root lists as empty rather than failing.
    EXPECT_THAT(list_template_dirs(), IsEmpty());
  }
  // Without an override: the "templates" folder beside the library, which the build makes.
  const fs::path builtin = get_builtin_templates_dir();
  EXPECT_EQ(builtin.filename(), "templates");
  EXPECT_TRUE(builtin.is_absolute());
  // The path must come from the shared object holding the code, checked by its file name beside
  // the folder.
  EXPECT_TRUE(fs::exists(builtin.parent_path() / "libquorix_skills_packaging.so"));
  EXPECT_TRUE(fs::is_directory(builtin));
}

TEST_F(PackagingTest, ListTemplateDirsKeepsFoldersAndLinksToFoldersSorted) {
  const fs::path t = root_ / "templates";
  for (const char* n : {"b", "a", "C", "__pycache__", ".hidden"}) fs::create_directories(t / n);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", t / "linked");
  fs::create_symlink(root_ / "nowhere", t / "dangling");
  put(t / "manifest.json", "{}");
  // Byte order puts ".hidden", "C" and "__pycache__" before lower-case names; no name is filtered
  // out, and the dangling link and manifest.json are not folders.
  EXPECT_THAT(list_template_dirs(t), ElementsAre(t / ".hidden", t / "C", t / "__pycache__", t / "a",
                                                 t / "b", t / "linked"));
  // A root that exists but is a file fails in the listing.
  EXPECT_THROW(list_template_dirs(t / "manifest.json"), OSError);
}

TEST_F(PackagingTest, ProfilesAndProfileKeys) {
  // With QUORIX_SKILL_PROFILE unset, the built-in default "dev" is used.
  EXPECT_EQ(current_profile(), "dev");
  EXPECT_EQ(current_profile("internal"), "internal");
  {
    EnvGuard e("QUORIX_SKILL_PROFILE", " binary-full \n");
    EXPECT_EQ(current_profile(), "binary-full");
  }
  // Profiles are case-sensitive: "Binary-Full" is kept as read and is unknown to the table.
  EnvGuard e("QUORIX_SKILL_PROFILE", "Binary-Full");
  EXPECT_EQ(current_profile(), "Binary-Full");
  try {
    _profile_key(current_profile(), "binary");
    FAIL();
  } catch (const SkillReleaseManifestError& err) {
    EXPECT_STREQ(err.what(), "未知 Skill 构建 profile: Binary-Full");
  }
  // The bypass wins even for an artefact no profile supports.
  EXPECT_EQ(_profile_key("internal", "whatever"), std::nullopt);
  EXPECT_EQ(_profile_key("package-release", "built_archive"), "built_archive");
  EXPECT_EQ(_profile_key("binary-full", "binary"), "binary_full");
  try {
    _profile_key("binary-minimal", "source_archive");
    FAIL();
  } catch (const SkillReleaseManifestError& err) {
    EXPECT_STREQ(err.what(), "profile 'binary-minimal' 不支持产物类型 'source_archive'");
  }
  try {
    _profile_key("binary-minimal", "it's");
    FAIL();
  } catch (const SkillReleaseManifestError& err) {
    // The apostrophe in the artefact switches quote_repr to double quotes.
    EXPECT_STREQ(err.what(), "profile 'binary-minimal' 不支持产物类型 \"it's\"");
  }
}

TEST_F(PackagingTest, LoadManifestErrors) {
  const fs::path t = root_ / "t";
  fs::create_directories(t);
  const std::string path = (t / "manifest.json").string();
  auto message = [&] {
    try {
      load_release_manifest(t);
    } catch (const SkillReleaseManifestError& err) {
      return std::string(err.what());
    }
    return std::string("no error");
  };
  // No manifest yet: the message carries the full path.
  EXPECT_EQ(message(), "未找到 Skill 发版清单: " + path);
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{", "Skill 发版清单 JSON 无效: " + path},
      {"\xef\xbb\xbf{\"skills\": {}}", "Skill 发版清单 JSON 无效: " + path},
      {"[]", "Skill 发版清单根节点必须是对象"},
      {"{\"skills\": []}", "Skill 发版清单必须包含 skills 对象"},
      {"{\"other\": 1}", "Skill 发版清单必须包含 skills 对象"},
  };
  for (const auto& c : cases) {
    put(t / "manifest.json", c.text);
    EXPECT_EQ(message(), c.message) << c.text;
  }
  // Of the two "skills" keys the later wins, and unrelated keys such as "x" survive in the
  // returned root.
  put(t / "manifest.json", "{\"skills\": {\"a\": 1}, \"skills\": {\"b\": 2}, \"x\": null}");
  const Json m = load_release_manifest(t);
  EXPECT_EQ(m["skills"], Json({{"b", 2}}));
  EXPECT_TRUE(m.contains("x"));
  put(t / "manifest.json", "{\"skills\": {\"a\": \"\xff\"}}");
  // This input must fail as a ValueError; SkillReleaseManifestError would also satisfy the check,
  // being one.
  EXPECT_THROW(load_release_manifest(t), ValueError);
}

TEST_F(PackagingTest, SkillAllowedFlagTable) {
  const Json manifest = Json::parse(R"({
    "default": {"binary": true},
    "skills": {
      "off": {"binary": false}, "plain": {}, "word": {"binary": "no"},
      "array": [1], "zero": {"binary": 0}, "nul": {"binary": null}
    }})");
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {{"off", false},  {"plain", true}, {"word", true},   {"array", true},
               {"zero", false}, {"nul", false},  {"unknown", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        skill_allowed(c.name,
                      {.profile = "binary-minimal", .artifact = "binary", .manifest = manifest}),
        c.allowed)
        << c.name;
  }
  Json no_default = manifest;
  no_default.erase("default");
  // Without "default" the fallback is false, so "plain" is excluded.
  EXPECT_FALSE(skill_allowed(
      "plain", {.profile = "binary-minimal", .artifact = "binary", .manifest = no_default}));
  Json bad_default = manifest;
  bad_default["default"] = nullptr;
  // A null default is not an object and raises TypeError.
  EXPECT_THROW(
      skill_allowed("plain",
                    {.profile = "binary-minimal", .artifact = "binary", .manifest = bad_default}),
      TypeError);
  // Bypass profiles read nothing; an empty map loads from the folder, and a missing manifest
  // is reported before an unknown profile.
  EXPECT_TRUE(skill_allowed("x", {.profile = "dev", .artifact = "nope", .templates_dir = root_}));
  const fs::path t = root_ / "t";
  fs::create_directories(t);
  try {
    // The empty object forces a load from `t`, which has no manifest yet, so that error comes
    // before "bogus" is looked up.
    skill_allowed(
        "x",
        {.profile = "bogus", .artifact = "binary", .manifest = Json::object(), .templates_dir = t});
    FAIL();
  } catch (const SkillReleaseManifestError& err) {
    EXPECT_THAT(err.what(), ::testing::StartsWith("未找到 Skill 发版清单: "));
  }
  put(t / "manifest.json", R"({"skills": {"x": {"binary": 1}}})");
  // Once the file exists, the empty map is replaced by it and its flag 1 admits "x".
  EXPECT_TRUE(skill_allowed("x", {.profile = "binary-minimal",
                                  .artifact = "binary",
                                  .manifest = Json::object(),
                                  .templates_dir = t}));
}

TEST_F(PackagingTest, SelectedSkillNamesAndValidation) {
  const fs::path t = root_ / "templates";
  skill(t, "a");
  skill(t, "b");
  skill(t, "c");
  skill(t, "incomplete", false);
  skill(t, "byarray");
  fs::create_directories(t / "__pycache__");
  put(t / "manifest.json", R"({
    "default": {"binary_full": true},
    "skills": {
      "a": {"tier": "core", "reason": "r", "binary": true},
      "b": {"tier": "core", "reason": null, "binary": "yes"},
      "c": {"tier": " ", "reason": "   "},
      "incomplete": {"tier": "x", "reason": "y", "source": 1},
      "byarray": [],
      "ghost": {"tier": "x", "reason": "y"}
    }})");
  // binary-minimal reads "binary": a's true and b's "yes" are set; the rest fall to a default
  // without "binary", which is false.
  EXPECT_THAT(
      selected_skill_names({.profile = "binary-minimal", .artifact = "binary", .templates_dir = t}),
      ElementsAre("a", "b"));
  // No profile given and the variable unset give "dev", which admits every folder, __pycache__
  // included.
  EXPECT_THAT(selected_skill_names({.artifact = "binary", .templates_dir = t}),
              ElementsAre("__pycache__", "a", "b", "byarray", "c", "incomplete"));
  // binary-full reads "binary_full", which no entry sets, so the default true admits every folder,
  // byarray included.
  EXPECT_THAT(
      selected_skill_names({.profile = "binary-full", .artifact = "binary", .templates_dir = t}),
      ElementsAre("__pycache__", "a", "b", "byarray", "c", "incomplete"));
  // The unknown profile raises as soon as the first folder is checked.
  EXPECT_THROW(selected_skill_names({.profile = "bogus", .artifact = "binary", .templates_dir = t}),
               SkillReleaseManifestError);
  // b's null reason is not blank; incomplete is admitted through "source" and lacks both files;
  // ghost has no folder and gets no entry checks.
  EXPECT_THAT(validate_release_manifest(t),
              ElementsAre("模板目录未在 manifest 声明: __pycache__",
                          "manifest 声明了不存在的模板目录: ghost",
                          "byarray: manifest 条目必须是对象", "c: reason 不能为空",
                          "c: tier 不能为空", "incomplete: 发版准入 Skill 必须包含 SKILL.md",
                          "incomplete: 发版准入 Skill 必须包含 data/VERSION.json"));

  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  put(empty / "manifest.json", R"({"skills": {}})");
  // No folders means no skill_allowed call, so the unknown profile never raises.
  EXPECT_THAT(selected_skill_names({.profile = "bogus", .artifact = "x", .templates_dir = empty}),
              IsEmpty());
}

TEST_F(PackagingTest, PruneKeepsAdmittedSkillsAndRemovesJunk) {
  const fs::path src = root_ / "src";
  skill(src, "a");
  skill(src, "b");
  skill(src, "c");
  put(src / "manifest.json", R"({"skills": {"a": {"binary": true}, "b": {"binary": true},
                                            "c": {"binary": false}}})");
  // The target lies below a "__pycache__" folder: only components below it count.
  const fs::path target = root_ / "__pycache__" / "stage" / "templates";
  skill(target, "a");
  put(target / "a" / "mod.pyc");
  // An upper-case suffix and a bare ".pyc" name are not junk.
  put(target / "a" / "MOD.PYC", "kept");
  put(target / "a" / ".pyc", "kept");
  // The nested __pycache__ goes with its outer one.
  put(target / "a" / "__pycache__" / "__pycache__" / "x.py");
  put(target / "a" / "deep" / ".DS_Store");
  skill(target, "c");
  skill(target, "z");  // admitted by nobody: the source has no such folder
  put(target / "README.md");
  put(target / ".DS_Store");
  // A link named after a skill that is not admitted goes as a link; its folder stays.
  const fs::path outside = root_ / "outside";
  put(outside / "keep.txt");
  // "linked" is not declared in the source, so it is unadmitted and removed as a link.
  fs::create_directory_symlink(outside, target / "linked");
  put(outside / "junk.pyc");

  const auto kept = prune_templates_dir(
      target, {.artifact = "binary", .profile = "binary-minimal", .manifest_templates_dir = src});
  // Only "a": "c" is flagged false, "z" and "linked" are unknown to the source, and "b" is
  // admitted but absent from the target.
  EXPECT_THAT(kept, ElementsAre("a"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    left.push_back(fs::relative(e.path(), target).string());
  }
  std::sort(left.begin(), left.end());
  // README.md survives because only folders are pruned; both .DS_Store files are gone while their
  // folder a/deep stays.
  EXPECT_THAT(left, ElementsAre("README.md", "a", "a/.pyc", "a/MOD.PYC", "a/SKILL.md", "a/data",
                                "a/data/VERSION.json", "a/deep"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "junk.pyc"));  // the link was never entered

  // A missing target returns before the profile is read, so "bogus" does not raise.
  EXPECT_THAT(prune_templates_dir(root_ / "missing", {.artifact = "x", .profile = "bogus"}),
              IsEmpty());
  // Dev: junk goes, every skill folder stays.
  const fs::path dev = root_ / "dev";
  skill(dev, "b");
  skill(dev, "a");
  put(dev / "a" / "x.pyo");
  // No profile and the variable unset give "dev": junk goes and the names come back sorted.
  EXPECT_THAT(prune_templates_dir(dev, {.artifact = "binary"}), ElementsAre("a", "b"));
  EXPECT_FALSE(fs::exists(dev / "a" / "x.pyo"));
}

TEST_F(PackagingTest, PackableFiles) {
  const fs::path d = root_ / "p";
  put(d / ".pyc");
  put(d / "X.PYC");
  put(d / "m.pyc");
  put(d / "m.pyo");
  put(d / ".DS_Store");
  put(d / "__pycache__" / "ok.txt");
  fs::create_symlink(d / ".pyc", d / "link");
  fs::create_symlink(d / "none", d / "dangling");
  // A name that is only ".pyc" has no suffix, upper case does not match, and the link follows to a
  // regular file, so all three are packable.
  EXPECT_TRUE(_is_packable_file(d / ".pyc"));
  EXPECT_TRUE(_is_packable_file(d / "X.PYC"));
  EXPECT_TRUE(_is_packable_file(d / "link"));
  EXPECT_FALSE(_is_packable_file(d / "m.pyc"));
  EXPECT_FALSE(_is_packable_file(d / "m.pyo"));
  EXPECT_FALSE(_is_packable_file(d / ".DS_Store"));
  // A "__pycache__" component anywhere in the path excludes the file.
  EXPECT_FALSE(_is_packable_file(d / "__pycache__" / "ok.txt"));
  // A dangling link and a folder are not regular files.
  EXPECT_FALSE(_is_packable_file(d / "dangling"));
  EXPECT_FALSE(_is_packable_file(d));
}

TEST_F(PackagingTest, CollectSkillDatasOrderAndDestinations) {
  const fs::path t = root_ / "templates";
  skill(t, "zem-feedback");
  put(t / "zem-feedback" / "data" / "a.txt");
  put(t / "zem-feedback" / "scripts" / "run.sh");
  put(t / "zem-feedback" / "a" / "x.txt");
  put(t / "zem-feedback" / "a-b.txt");
  put(t / "zem-feedback" / "skip.pyc");
  put(root_ / "ext" / "inner.txt");
  fs::create_directory_symlink(root_ / "ext", t / "zem-feedback" / "dirlink");
  fs::create_symlink(root_ / "ext" / "inner.txt", t / "zem-feedback" / "filelink");
  skill(t, "other");
  put(t / "manifest.json", R"({"skills": {"zem-feedback": {"binary": true}}})");
  put(t / "notes.txt");

  const std::string s = t.string() + "/zem-feedback/";
  const std::string d = "quorix/skills/templates/zem-feedback";
  // Component-wise order puts "a/x.txt" before "a-b.txt"; dirlink is dropped as a folder link,
  // filelink is kept, and skip.pyc and the top-level notes.txt are never collected.
  EXPECT_THAT(
      collect_skill_datas({.templates_dir = t}),
      ElementsAre(Pair(s + "SKILL.md", d), Pair(s + "a/x.txt", d + "/a"), Pair(s + "a-b.txt", d),
                  Pair(s + "data/VERSION.json", d + "/data"), Pair(s + "data/a.txt", d + "/data"),
                  Pair(s + "filelink", d), Pair(s + "scripts/run.sh", d + "/scripts"),
                  Pair((t / "manifest.json").string(), "quorix/skills/templates")));
  const auto all = collect_skill_datas({.profile = "dev", .templates_dir = t});
  // Under dev both skills are admitted: other's 2 files, zem-feedback's 7 and the manifest make
  // 10, and "other" sorts first.
  EXPECT_EQ(all.size(), 10u);  // other's two files come first
  EXPECT_EQ(all.front().first, t.string() + "/other/SKILL.md");
  // package-release has no "binary" row in the table, so it throws.
  EXPECT_THROW(collect_skill_datas({.profile = "package-release", .templates_dir = t}),
               SkillReleaseManifestError);
  fs::remove(t / "manifest.json");
  // Dev never reads the manifest, so removing it only drops its pair: 9.
  EXPECT_EQ(collect_skill_datas({.profile = "dev", .templates_dir = t}).size(), 9u);
}

TEST_F(PackagingTest, RemoveTreeLeavesLinkTargetsAlone) {
  put(root_ / "target" / "f.txt");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  _remove_tree(root_ / "link");
  // symlink_status checks the link itself, so this proves the link is gone while its target's file
  // remains.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::exists(root_ / "target" / "f.txt"));
}

}  // namespace
}  // namespace quorix::skills::packaging
