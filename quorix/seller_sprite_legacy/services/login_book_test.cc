/*
 * Tests the login book against FakeStore, an in-memory store installed as the keyring backend,
 * with HOME pointed at the test's temporary folder. Each test builds books on <tmp>/base through
 * book() and reads the file back through file_text to check exact bytes, order and modes.
 * FakeStore can be told to throw NoKeyringError or a plain KeyringError per operation, which
 * drives the error-mapping tests. One test forks writers to exercise the lock, and the last runs
 * against a real Secret Service only when QUORIX_TEST_KEYRING is set.
 */
#include "quorix/seller_sprite_legacy/services/login_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "quorix/config.h"
#include "quorix/core/files.h"
#include "quorix/core/keyring.h"
#include "quorix/seller_sprite_legacy/domain/exceptions.h"
#include "quorix/testing/processes.h"

namespace quorix::seller_sprite_legacy::services::login_book {
namespace {

namespace fs = std::filesystem;
using domain::exceptions::InvalidCollectOptionError;
using domain::exceptions::SellerSpriteDependencyError;
namespace keyring = core::keyring;

// This must match the text _validate_name throws, since messages are compared exactly.
const char* kBadName = "账号名称只能包含字母、数字、下划线和中划线";

// A store that keeps secrets in memory and can be told to fail.
class FakeStore : public keyring::Backend {
 public:
  // no_store throws NoKeyringError, which the book maps to SellerSpriteDependencyError; other
  // throws the base KeyringError, which only delete_ maps.
  enum class Fail { none, no_store, other };
  Fail fail_set = Fail::none, fail_get = Fail::none, fail_delete = Fail::none;
  // Keyed by (service, account), so tests can look up {"quorix-seller-sprite", "account:<name>"}
  // directly.
  std::map<std::pair<std::string, std::string>, std::string> items;

  void set_password(const std::string& s, const std::string& a, const std::string& p) override {
    raise(fail_set);
    items[{s, a}] = p;
  }
  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    raise(fail_get);
    auto it = items.find({s, a});
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Each operation raises its configured failure before touching items, so a failing call changes
  // nothing in the store.
  bool delete_password(const std::string& s, const std::string& a) override {
    raise(fail_delete);
    return items.erase({s, a}) > 0;
  }

 private:
  static void raise(Fail f) {
    if (f == Fail::no_store) throw keyring::NoKeyringError("no secret service");
    if (f == Fail::other) throw keyring::KeyringError("collection is locked");
  }
};

class LoginBookTest : public ::testing::Test {
 protected:
  // HOME is saved for TearDown and redirected to the temporary folder; the linked-folder test
  // relies on this for CONFIG_DIR.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    old_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", dir_.path().c_str(), 1);
    store_ = std::make_shared<FakeStore>();
    keyring::set_backend(store_);
  }
  void TearDown() override {
    // The backend and the library-missing flag are reset so that no later test inherits a fake or
    // a missing library.
    keyring::set_backend(nullptr);
    keyring::set_library_missing_for_testing(false);
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  // Each call builds a new book, which also creates the folder or sets its mode again.
  SellerSpriteLoginBook book() { return SellerSpriteLoginBook(dir_.path() / "base"); }
  std::string file_text() { return core::files::read_file(book().meta_path); }

  core::files::TempDir dir_;
  std::optional<std::string> old_home_;
  std::shared_ptr<FakeStore> store_;
};

// Returns what() of an E thrown by f, or "<no error>" when nothing is thrown. Any other exception
// type propagates and fails the test.
template <class E, class F>
std::string message_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(LoginBookTest, NameRule) {
  auto b = book();
  for (std::string good : {"main", "shop_01", "店铺-2", "A-B_C", "Main", "١٢٣"}) {
    EXPECT_NO_THROW(b._validate_name(good)) << good;
  }
  // Covers the empty name, names of separators only, space, dot, slash, ".." and a trailing byte
  // that is not valid UTF-8.
  for (std::string bad : {"", "-", "_-_", "a b", "a.b", "a/b", "..", "a\xff"}) {
    EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b._validate_name(bad); }), kBadName)
        << bad;
  }
}

// Each call fails at its first bad argument, in the order name, username, password. Because these
// checks come before the lock, the file is never created and the store stays empty.
TEST_F(LoginBookTest, ArgumentErrorsComeInOrderAndTouchNothing) {
  auto b = book();
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.save("a b", "u", ""); }), kBadName);
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.save("main", "", ""); }),
            "必须提供卖家精灵用户名");
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.save("main", "u", ""); }),
            "必须提供卖家精灵密码");
  EXPECT_FALSE(fs::exists(b.meta_path));
  EXPECT_TRUE(store_->items.empty());
}

TEST_F(LoginBookTest, ConstructorPlacesTheBookAndCreatesOnlyAPrivateFolder) {
  auto b = book();
  EXPECT_EQ(b.base_dir, dir_.path() / "base" / "seller_sprite");
  EXPECT_EQ(b.meta_path, b.base_dir / "accounts.json");
  EXPECT_EQ(core::files::get_mode(b.base_dir), std::optional<mode_t>(0700));
  EXPECT_FALSE(fs::exists(b.meta_path));
  EXPECT_EQ(b.list(), Json::array());
  // An absent optional and an empty path must both fall back to CONFIG_DIR.
  for (auto base : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    SellerSpriteLoginBook d(base);
    EXPECT_EQ(d.base_dir, config::CONFIG_DIR() / "seller_sprite");
  }
}

TEST_F(LoginBookTest, LinkedFoldersWorkAndNewParentsAreOrdinary) {
  // With umask 022, newly created parents come out 0755. That shows only the book's own folder is
  // made 0700.
  const mode_t old_mask = ::umask(022);
  // ~/.config is a link into a dotfiles tree; the book's own folder is a link too.
  const fs::path dotfiles = dir_.path() / "dotfiles";
  fs::create_directories(dotfiles / "config");
  fs::create_directories(dotfiles / "books");
  fs::permissions(dotfiles / "books", fs::perms(0755));
  fs::create_symlink(dotfiles / "config", dir_.path() / ".config");
  fs::create_directories(config::CONFIG_DIR());
  fs::create_symlink(dotfiles / "books", config::CONFIG_DIR() / "seller_sprite");
  SellerSpriteLoginBook linked;
  linked.save("main", "u", "p");
  EXPECT_TRUE(fs::is_symlink(config::CONFIG_DIR() / "seller_sprite"));
  // The link stays a link, and the folder it points to, created as 0755, is set to 0700.
  EXPECT_EQ(core::files::get_mode(dotfiles / "books"), std::optional<mode_t>(0700));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dotfiles / "books" / "accounts.json")));

  SellerSpriteLoginBook fresh(dir_.path() / "new" / "base");
  EXPECT_EQ(core::files::get_mode(dir_.path() / "new"), std::optional<mode_t>(0755));
  EXPECT_EQ(core::files::get_mode(dir_.path() / "new" / "base"), std::optional<mode_t>(0755));
  EXPECT_EQ(core::files::get_mode(fresh.base_dir), std::optional<mode_t>(0700));
  ::umask(old_mask);
}

TEST_F(LoginBookTest, WritersInSeveralProcessesLoseNoLogin) {
  auto b = book();
  // A temporary left by a killed writer goes with the next write.
  core::files::write_new_file(b.base_dir / ".accounts.json.0123abcd.tmp", "{}");
  // Each process saves 15 names and deletes the ones at i = 4, 9 and 14, keeping 12. Across 4
  // processes that makes 48 names, and a lost update would show fewer.
  constexpr int kProcesses = 4, kEach = 15;
  EXPECT_TRUE(quorix::testing::in_processes(kProcesses, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      book().save(name, "user", "pw");
      if (i % 5 == 4) book().delete_(name);
    }
  }));
  const Json all = b.list();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcesses * (kEach - kEach / 5)));
  // The leftover matches the ".accounts.json." prefix and ".tmp" suffix, so the first locked write
  // removes it.
  EXPECT_FALSE(fs::exists(b.base_dir / ".accounts.json.0123abcd.tmp"));
}

TEST_F(LoginBookTest, SaveGetListDeleteKeepOrderAndNeverShowThePasswordInTheFile) {
  auto b = book();
  EXPECT_EQ(b.save("b", "user-b", "pw-b").dump(), R"({"name":"b","username":"user-b"})");
  b.save("a", " ", "pw-a");
  b.save("b", "user-b2", "pw-b2");
  // The file holds JSON indented by two spaces with no trailing newline. Re-saving "b" keeps it
  // first, and a username of a single space is kept because only empty values are refused.
  EXPECT_EQ(file_text(),
            "{\n  \"b\": {\n    \"username\": \"user-b2\"\n  },\n  \"a\": {\n    "
            "\"username\": \" \"\n  }\n}");
  EXPECT_EQ(core::files::get_mode(b.meta_path), std::optional<mode_t>(0600));
  EXPECT_EQ(b.list().dump(), R"([{"name":"b","username":"user-b2"},{"name":"a","username":" "}])");
  EXPECT_EQ(b.get("b").dump(), R"({"name":"b","username":"user-b2","password":"pw-b2"})");
  EXPECT_EQ((store_->items[{"quorix-seller-sprite", "account:b"}]), "pw-b2");

  EXPECT_TRUE(b.delete_("b"));
  EXPECT_EQ(b.list().dump(), R"([{"name":"a","username":" "}])");
  EXPECT_FALSE(store_->items.count({"quorix-seller-sprite", "account:b"}));
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.get("b"); }),
            "卖家精灵账号 `b` 不存在，请先执行 account save");
}

TEST_F(LoginBookTest, ExtraMembersSurviveOtherSavesAndDeleteOfAnUnknownNameKeepsTheFile) {
  auto b = book();
  core::files::write_file(b.meta_path, R"({"x": {"username": "ux", "note": "keep"}, "e": {}})");
  b.save("y", "uy", "py");
  // The "note" member of x survives because save replaces only the entry it names.
  EXPECT_EQ(core::json::read_file(b.meta_path).dump(),
            R"({"x":{"username":"ux","note":"keep"},"e":{},"y":{"username":"uy"}})");
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.get("e"); }),
            "卖家精灵账号 `e` 不存在，请先执行 account save");
  EXPECT_EQ(b.list()[1].dump(), R"({"name":"e","username":null})");

  store_->items[{"quorix-seller-sprite", "account:ghost"}] = "left";
  core::files::set_mode(b.meta_path, 0640);
  std::string before = file_text();
  // The book does not hold "ghost", so the file text and its 0640 mode stay as they were, while
  // the stray store item is still removed.
  EXPECT_FALSE(b.delete_("ghost"));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(core::files::get_mode(b.meta_path), std::optional<mode_t>(0640));
  EXPECT_FALSE(store_->items.count({"quorix-seller-sprite", "account:ghost"}));
}

TEST_F(LoginBookTest, UnreadableBooksReadAsEmptyButAreNeverOverwritten) {
  auto b = book();
  // Loose reading shows every one of these texts as an empty book.
  for (std::string text : {"", "[]", "null", "{broken", "\xef\xbb\xbf{}"}) {
    core::files::write_file(b.meta_path, text);
    EXPECT_EQ(b.list(), Json::array()) << text;
    EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.get("main"); }),
              "卖家精灵账号 `main` 不存在，请先执行 account save");
  }
  // A file that may still hold logins is not replaced by a one-entry book, and the password
  // is not stored either.
  for (std::string text : {"{broken", "[{\"main\": 1}]", "\xff\xfe"}) {
    core::files::write_file(b.meta_path, text);
    EXPECT_THROW(b.save("main", "u", "p"), JsonDecodeError) << text;
    EXPECT_EQ(file_text(), text);
    EXPECT_TRUE(store_->items.empty());
  }
  // Files that hold nothing are simply replaced.
  core::files::write_file(b.meta_path, "null");
  b.save("main", "u", "p");
  EXPECT_EQ(b.list().size(), 1u);
}

TEST_F(LoginBookTest, StoreTroubleIsToldApart) {
  auto b = book();
  b.save("main", "u", "p");
  const std::string before = file_text();

  // A NoKeyringError on set becomes SellerSpriteDependencyError with the original kept as the
  // cause. The file is unchanged because the password is stored before the book is written.
  store_->fail_set = FakeStore::Fail::no_store;
  try {
    b.save("main", "u2", "p2");
    FAIL() << "no error";
  } catch (const SellerSpriteDependencyError& e) {
    EXPECT_STREQ(e.what(), "当前系统 keyring 不可用，无法安全保存卖家精灵密码");
    EXPECT_THROW(std::rethrow_exception(e.cause()), keyring::NoKeyringError);
  }
  EXPECT_EQ(file_text(), before);
  store_->fail_get = FakeStore::Fail::no_store;
  EXPECT_EQ(message_of<SellerSpriteDependencyError>([&] { b.get("main"); }),
            "当前系统 keyring 不可用，无法读取卖家精灵密码");
  // A plain KeyringError is not mapped by set or get and reaches the caller as it is.
  store_->fail_set = store_->fail_get = FakeStore::Fail::other;
  EXPECT_THROW(b.save("main", "u2", "p2"), keyring::KeyringError);
  EXPECT_THROW(b.get("main"), keyring::KeyringError);
  EXPECT_EQ(file_text(), before);

  // A password that stays in the store is reported; the entry is gone all the same.
  store_->fail_delete = FakeStore::Fail::other;
  EXPECT_THROW(b.delete_("main"), SellerSpriteDependencyError);
  EXPECT_EQ(b.list(), Json::array());

  // Where no store serves, nothing can be left in one: delete works as without the library.
  store_->fail_set = FakeStore::Fail::none;
  b.save("main", "u", "p");
  // NoKeyringError on delete is swallowed. The second delete_ returns false because the book no
  // longer holds the name.
  store_->fail_delete = FakeStore::Fail::no_store;
  EXPECT_TRUE(b.delete_("main"));
  EXPECT_FALSE(b.delete_("main"));
  EXPECT_EQ(b.list(), Json::array());
}

TEST_F(LoginBookTest, WithoutTheStoreLibraryOnlyTheBookWorks) {
  auto b = book();
  b.save("main", "u", "p");
  // From here, save and get of a saved name fail with the missing-library message. Get of an
  // unknown name still says "missing" because the book is checked first, and list and delete_ work
  // because _delete_password returns early.
  keyring::set_library_missing_for_testing(true);
  const char* missing = "当前环境缺少 keyring，无法安全保存卖家精灵密码";
  EXPECT_EQ(message_of<SellerSpriteDependencyError>([&] { b.save("other", "u", "p"); }), missing);
  EXPECT_EQ(message_of<SellerSpriteDependencyError>([&] { b.get("main"); }), missing);
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.get("nobody"); }),
            "卖家精灵账号 `nobody` 不存在，请先执行 account save");
  EXPECT_EQ(b.list().size(), 1u);
  EXPECT_TRUE(b.delete_("main"));
  EXPECT_EQ(b.list(), Json::array());
}

// The book entry exists but the store is emptied, so get reports the missing password instead of a
// missing account.
TEST_F(LoginBookTest, MissingPasswordIsReported) {
  auto b = book();
  b.save("main", "u", "p");
  store_->items.clear();
  EXPECT_EQ(message_of<InvalidCollectOptionError>([&] { b.get("main"); }),
            "卖家精灵账号 `main` 缺少密码，请重新执行 account save");
}

// Against the real Secret Service (scripts/test runs the suite under a private D-Bus session
// with an unlocked gnome-keyring and sets QUORIX_TEST_KEYRING).
TEST_F(LoginBookTest, RealSecretServiceRoundTrip) {
  if (!std::getenv("QUORIX_TEST_KEYRING")) GTEST_SKIP() << "QUORIX_TEST_KEYRING is not set";
  // Resetting the backend to nullptr makes the calls reach the real store. The process id in the
  // name keeps parallel runs apart, and the second save checks that a stored password is
  // overwritten.
  keyring::set_backend(nullptr);
  auto b = book();
  const std::string name = "test-" + std::to_string(::getpid());
  b.save(name, "someone@example.com", "第一个密码");
  b.save(name, "someone@example.com", "second password");
  EXPECT_EQ(b.get(name)["password"], "second password");
  EXPECT_EQ(keyring::get_password("quorix-seller-sprite", "account:" + name),
            std::optional<std::string>("second password"));
  EXPECT_TRUE(b.delete_(name));
  EXPECT_EQ(keyring::get_password("quorix-seller-sprite", "account:" + name), std::nullopt);
  // delete_ of a name the book does not hold still clears a stray store item.
  keyring::set_password("quorix-seller-sprite", "account:" + name, "stray");
  EXPECT_FALSE(b.delete_(name));
  EXPECT_EQ(keyring::get_password("quorix-seller-sprite", "account:" + name), std::nullopt);
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::services::login_book
