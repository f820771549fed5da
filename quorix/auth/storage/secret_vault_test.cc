#include "quorix/auth/storage/secret_vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "quorix/core/files.h"
#include "quorix/core/keyring.h"
#include "quorix/core/log.h"
#include "quorix/core/timefmt.h"
#include "quorix/testing/processes.h"

namespace quorix::auth::storage::secret_vault {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
namespace keyring = quorix::core::keyring;
using namespace std::chrono_literals;
using quorix::testing::in_processes;

// A credential store in memory that can also fail, refuse or answer late.
class FakeStore : public keyring::Backend {
 public:
  enum class Mode { kOk, kNoBackend, kFail };
  void set_password(const std::string& s, const std::string& a, const std::string& v) override {
    ++write_attempts;
    if (int d = write_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    wait_and_check();
    std::lock_guard lock(mu);
    if (cancelled) return;
    items[s + "/" + a] = v;
    ++writes;
  }
  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    if (int d = read_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    wait_and_check();
    std::lock_guard lock(mu);
    ++reads;
    auto it = items.find(s + "/" + a);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  bool delete_password(const std::string& s, const std::string& a) override {
    wait_and_check();
    std::lock_guard lock(mu);
    return items.erase(s + "/" + a) > 0;
  }
  std::optional<std::string> item() {
    std::lock_guard lock(mu);
    auto it = items.find("quorix-auth/credentials");
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& v) {
    std::lock_guard lock(mu);
    items["quorix-auth/credentials"] = v;
  }

  std::mutex mu;
  std::map<std::string, std::string> items;
  std::atomic<Mode> mode{Mode::kOk};
  std::atomic<int> delay_ms{0};        // every call
  std::atomic<int> write_delay_ms{0};  // writes only: a store that answers reads
  std::atomic<int> read_delay_ms{0};   // reads only: a store that answers writes
  std::atomic<bool> cancelled{false};  // a late write after the test ended is dropped
  std::atomic<int> in_store{0}, most_in_store{0};
  std::atomic<int> write_attempts{0};  // writes that reached the store, finished or not
  int reads = 0, writes = 0;

 private:
  void wait_and_check() {
    const int now = ++in_store;
    for (int m = most_in_store.load(); now > m && !most_in_store.compare_exchange_weak(m, now);) {
    }
    if (int d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    --in_store;
    if (mode == Mode::kNoBackend) throw keyring::NoKeyringError("no store here");
    if (mode == Mode::kFail) throw keyring::KeyringError("store refused");
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    store_ = std::make_shared<FakeStore>();
    keyring::set_backend(store_);
    auto logger = quorix::core::log::get("quorix.auth.storage");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    logger->sinks().push_back(sink_);
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    store_->cancelled = true;
    keyring::set_library_missing_for_testing(false);
    // Calls abandoned by a test end before the next test starts.
    while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);
    keyring::set_backend(nullptr);
    auto logger = quorix::core::log::get("quorix.auth.storage");
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(old_level_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path config_dir() const { return home_.path() / ".config" / "quorix"; }
  std::string logged() const { return log_.str(); }

  files::TempDir home_;
  files::TempDir folder_;
  std::shared_ptr<FakeStore> store_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum old_level_ = spdlog::level::warn;
  std::optional<std::string> old_home_;
};

TEST_F(VaultTest, FolderVaultUsesOnlyTheEncryptedFile) {
  const fs::path dir = folder_.path() / "user" / "creds";
  SecretVault v(dir);
  EXPECT_FALSE(v.use_keyring());
  EXPECT_EQ(v.base_dir(), dir);
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_TRUE(fs::exists(dir / ".key"));
  EXPECT_EQ(v.load(), std::nullopt);
  v.save_session("sid-1", "a@b.c", "2099-01-01T00:00:00+00:00");
  EXPECT_EQ(store_->item(), std::nullopt);
  EXPECT_EQ(store_->reads, 0);
  EXPECT_EQ(mode_of(dir / "credentials.bin"), 0600);
  EXPECT_EQ((*v.load())["session_id"], "sid-1");
  // The file holds no plaintext.
  EXPECT_EQ(files::read_file(dir / "credentials.bin").find("sid-1"), std::string::npos);
  // Another vault on the folder reads the same document.
  EXPECT_EQ((*SecretVault(dir).load())["email"], "a@b.c");
}

TEST_F(VaultTest, EmptyFolderMeansConfigDirWithoutKeyring) {
  SecretVault v(fs::path(""));
  EXPECT_FALSE(v.use_keyring());
  EXPECT_EQ(v.base_dir(), config_dir());
  EXPECT_EQ(mode_of(config_dir()), 0700);
  v.save_token("zem", "jwt", 60);
  EXPECT_EQ(store_->item(), std::nullopt);
  EXPECT_TRUE(fs::exists(config_dir() / "credentials.bin"));
}

TEST_F(VaultTest, DefaultVaultKeepsConfigDirModeAndMakesKey) {
  files::make_dirs(config_dir(), 0755);
  files::set_mode(config_dir(), 0755);
  SecretVault v;
  EXPECT_TRUE(v.use_keyring());
  EXPECT_EQ(mode_of(config_dir()), 0755);
  EXPECT_TRUE(fs::exists(config_dir() / ".key"));
}

TEST_F(VaultTest, FileAtFolderPathIsRefused) {
  const fs::path p = folder_.path() / "occupied";
  files::write_new_file(p, "x");
  try {
    SecretVault v(p);
    FAIL() << "no error";
  } catch (const quorix::OSError& e) {
    EXPECT_EQ(e.code(), EEXIST);
    EXPECT_EQ(std::string(e.what()), "配置文件路径被非目录文件占用: " + p.string() +
                                         "\n请手动删除该文件后重试: rm \"" + p.string() + "\"");
  }
  EXPECT_EQ(files::read_file(p), "x");
  EXPECT_FALSE(fs::exists(folder_.path() / ".key"));
}

TEST_F(VaultTest, DefaultVaultStoresTheDocumentTextInTheKeyring) {
  SecretVault v;
  v.save_session("sid-会", "u@x.y", "2099-01-01T00:00:00+00:00", "dev-1");
  EXPECT_EQ(store_->item(),
            "{\"session_id\": \"sid-\\u4f1a\", \"email\": \"u@x.y\", \"session_expires_at\": "
            "\"2099-01-01T00:00:00+00:00\", \"tokens\": {}, \"device_code\": \"dev-1\"}");
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  EXPECT_EQ((*v.load())["session_id"], "sid-会");
  // A file left by an earlier fallback is older than what the store now takes: it goes.
  SecretVault(fs::path("")).save_token("old", "x", 1);
  v.save_token("zem", "j", 10);
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  EXPECT_EQ((*v.load())["tokens"]["zem"]["jwt"], "j");
}

TEST_F(VaultTest, KeyringItemContents) {
  SecretVault file_only{fs::path("")};
  file_only.save_session("from-file", "f@x", "");
  SecretVault v;
  struct Case {
    std::string item;
    std::optional<std::string> session;  // nullopt: load gives none
    bool logs_failure;
  };
  for (const Case& c : std::vector<Case>{
           {"", "from-file", false},
           {"[1, 2]", "from-file", true},
           {"not json", "from-file", true},
           {"null", std::nullopt, false},
           {"{\"session_id\": \"from-item\"}", "from-item", false},
       }) {
    SCOPED_TRACE(c.item);
    log_.str("");
    store_->put(c.item);
    auto doc = v.load();
    if (c.session) {
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ((*doc)["session_id"], *c.session);
    } else {
      EXPECT_EQ(doc, std::nullopt);
    }
    EXPECT_EQ(logged().find("Keychain 读取失败，降级到文件存储: ") != std::string::npos,
              c.logs_failure);
  }
}

TEST_F(VaultTest, StoreFailuresFallBackToTheFile) {
  SecretVault v;
  for (auto mode : {FakeStore::Mode::kNoBackend, FakeStore::Mode::kFail}) {
    SCOPED_TRACE(static_cast<int>(mode));
    log_.str("");
    store_->mode = mode;
    v.save_session("sid-secret-value", "e@x", "");
    EXPECT_TRUE(fs::exists(config_dir() / "credentials.bin"));
    EXPECT_EQ((*v.load())["session_id"], "sid-secret-value");
    const bool quiet = mode == FakeStore::Mode::kNoBackend;
    EXPECT_EQ(logged().empty(), quiet) << logged();
    if (!quiet) {
      EXPECT_NE(logged().find("Keychain 写入失败，降级到文件存储: store refused"),
                std::string::npos);
    }
    // The item the store may still hold is older: loads read the file until the store
    // takes a save again.
    EXPECT_TRUE(fs::exists(config_dir() / ".credentials.keyring-stale"));
    EXPECT_EQ(store_->reads, 0);
    EXPECT_EQ(logged().find("sid-secret-value"), std::string::npos);
    v.clear();
  }
  store_->mode = FakeStore::Mode::kOk;
  v.save_session("back", "e@x", "");
  EXPECT_FALSE(fs::exists(config_dir() / ".credentials.keyring-stale"));
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  EXPECT_EQ((*v.load())["session_id"], "back");
}

TEST_F(VaultTest, SilentStoreFallsBackAfterThreeSeconds) {
  SecretVault v;
  v.save_session("old-sid", "e@x", "");
  store_->delay_ms = 6000;
  const int attempts = store_->write_attempts;
  auto start = std::chrono::steady_clock::now();
  v._save(Json{{"session_id", "new-sid"}});
  store_->cancelled = true;  // the abandoned write never lands
  // The write was handed to the store and waited for (not turned away because the previous,
  // finished write still seemed to run), and the wait was the full bound.
  EXPECT_EQ(store_->write_attempts, attempts + 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_NE(logged().find("Keychain 写入超时（3s），降级到文件存储"), std::string::npos);
  EXPECT_TRUE(fs::exists(config_dir() / "credentials.bin"));
  while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);

  // A silent read with no newer document in the file: the file after three seconds.
  fs::remove(config_dir() / ".credentials.keyring-stale");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ((*v.load())["session_id"], "new-sid");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_NE(logged().find("Keychain 读取超时（3s），降级到文件存储"), std::string::npos);
}

// The store answers reads at once but never finishes a write in time.
TEST_F(VaultTest, LoadNeverReturnsADocumentOlderThanTheLastSaveOrClear) {
  SecretVault v;
  v.save_session("old-sid", "e@x", "");
  store_->write_delay_ms = 4000;

  v.save_session("new-sid", "e@x", "");  // falls back after three seconds
  EXPECT_EQ((*v.load())["session_id"], "new-sid");
  EXPECT_EQ((*SecretVault().load())["session_id"], "new-sid");
  // The first write still runs: the next ones go to the file at once, not to the store.
  v.save_token("zem", "jwt-1", 60);
  EXPECT_EQ((*v.load())["tokens"]["zem"]["jwt"], "jwt-1");
  v.clear();
  EXPECT_EQ(v.load(), std::nullopt);

  // The abandoned write lands late (or, on a slow machine, the clear's delete came after it:
  // then an older document is put back by hand); the store is not trusted until a save
  // reaches it.
  while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);
  if (store_->item().value_or("").find("new-sid") == std::string::npos) {
    store_->put("{\"session_id\": \"new-sid\"}");
  }
  EXPECT_EQ(v.load(), std::nullopt);
  store_->write_delay_ms = 0;
  v.save_session("third-sid", "e@x", "");
  EXPECT_EQ((*v.load())["session_id"], "third-sid");
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
}

// A finished call gives its place back before its caller sees the result, so the caller's
// next write is never turned away as if the last one still ran; one that still runs is.
TEST_F(VaultTest, StoreCallPlacesAreFreeOnceACallHasEnded) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(_keyring_call([i] { return i; }, true).status, "ok") << i;
    ASSERT_EQ(_keyring_call([i] { return i; }).status, "ok") << i;
    ASSERT_EQ(detail::running_store_calls(), 0) << i;
  }
  auto write = detail::StoreCallSlot::take(true);
  ASSERT_TRUE(write.has_value());
  EXPECT_FALSE(detail::StoreCallSlot::take(true).has_value());
  EXPECT_EQ(_keyring_call([] { return 1; }, true).status, "busy");
  EXPECT_EQ(_keyring_call([] { return 1; }).status, "ok");  // reads are counted apart
  write->release();
  EXPECT_EQ(_keyring_call([] { return 1; }, true).status, "ok");
}

// More readers at once than may call the store: the later ones wait for a place instead of
// falling back to a file that does not hold the document (which would sign the user out).
TEST_F(VaultTest, ManyReadersOfAnAnsweringStoreAllSeeTheDocument) {
  SecretVault v;
  v.save_session("sid", "e@x", "");
  ASSERT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  store_->delay_ms = 50;
  store_->most_in_store = 0;
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      auto doc = v.load();
      if (doc && (*doc)["session_id"] == "sid") ++seen;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen, 12);
  EXPECT_LE(store_->most_in_store.load(), 4);
}

TEST_F(VaultTest, StalledStoreHoldsABoundedNumberOfThreads) {
  SecretVault v;
  v.save_session("sid", "e@x", "");
  store_->delay_ms = 3500;
  store_->most_in_store = 0;
  std::atomic<int> failed_saves{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&v, &failed_saves, i] {
      if (i % 3 == 0) {
        try {
          v.save_token("k" + std::to_string(i), "j", 60);
        } catch (const quorix::TimeoutError&) {
          ++failed_saves;
        }
      } else {
        (void)v.load();
      }
    });
  }
  for (auto& t : callers) t.join();
  // At most four reads and one write at a time, however many callers wait.
  EXPECT_LE(store_->most_in_store.load(), 5);
  while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);
  store_->delay_ms = 0;
  // No save went ahead without the store's document, so the session is still there.
  EXPECT_EQ(failed_saves, 4);
  Json doc = *v.load();
  EXPECT_EQ(doc["session_id"], "sid");
  EXPECT_EQ(doc["tokens"], Json::object());
}

// A change needs the document the store holds: when the store's read gets no answer in
// time (a stalled store, or one waiting on an unlock prompt), the change fails and writes
// nothing, so neither the file nor the stale marker can hide the stored session.
TEST_F(VaultTest, ChangeWithoutTheStoresAnswerFailsAndWritesNothing) {
  SecretVault v;
  v.save_session("sid", "e@x", "2030-01-01T00:00:00+00:00");
  v.save_token("zem", "jwt-0", 60);
  const std::optional<std::string> item = store_->item();
  ASSERT_TRUE(item.has_value());
  struct Case {
    const char* name;
    bool writes_stall_too;
    std::function<void()> change;
  } cases[] = {
      {"save_token", false, [&] { v.save_token("brask", "jwt-1", 60); }},
      {"remove_token", false, [&] { v.remove_token("zem"); }},
      {"save_session", true, [&] { v.save_session("sid", "e@x", "2031-01-01T00:00:00+00:00"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->read_delay_ms = 3500;
    if (c.writes_stall_too) store_->delay_ms = 3500;
    const int attempts = store_->write_attempts;
    try {
      c.change();
      ADD_FAILURE() << "the change went ahead";
    } catch (const quorix::TimeoutError& e) {
      EXPECT_STREQ(e.what(), "Keychain 读取超时（3s）");
    }
    EXPECT_EQ(store_->write_attempts, attempts);
    EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
    EXPECT_FALSE(fs::exists(v.stale_marker_path()));
    store_->read_delay_ms = 0;
    store_->delay_ms = 0;
    while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(store_->item(), item);
    EXPECT_EQ((*v.load())["email"], "e@x");
  }
}

TEST_F(VaultTest, UnreadableFileIsRemoved) {
  const fs::path dir = folder_.path();
  auto make = [&] {
    SecretVault(dir).save_session("s", "e", "");
    return files::read_file(dir / "credentials.bin");
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const fs::path bin = dir / "credentials.bin";
  for (const Case& c : std::vector<Case>{
           {"flipped byte",
            [&] {
              std::string d = make();
              d[20] ^= 1;
              files::write_file_atomic(bin, d);
            }},
           {"cut short", [&] { files::write_file_atomic(bin, make().substr(0, 30)); }},
           {"empty", [&] { files::write_file_atomic(bin, (make(), "")); }},
           {"other key",
            [&] {
              make();
              fs::remove(dir / ".key");
              SecretVault{dir};  // makes a new key
            }},
           {"not an object",
            [&] {
              make();
              crypto::Crypto c(dir / ".key");
              files::write_file_atomic(bin, c.encrypt("[1]"));
            }},
       }) {
    SCOPED_TRACE(c.name);
    c.damage();
    SecretVault v(dir);
    EXPECT_EQ(v.load(), std::nullopt);
    EXPECT_FALSE(fs::exists(bin));
    fs::remove(dir / ".key");
  }
  // JSON null in the file: none, and the file stays.
  crypto::Crypto c(dir / ".key");
  files::write_file_atomic(bin, c.encrypt("null"));
  EXPECT_EQ(SecretVault(dir).load(), std::nullopt);
  EXPECT_TRUE(fs::exists(bin));
}

TEST_F(VaultTest, SaveSessionKeepsOrDropsTokens) {
  struct Case {
    const char* name;
    Json stored;
    bool keeps_tokens;
  };
  const Json tokens = {{"zem", {{"jwt", "j"}, {"expires_at", "x"}, {"saved_at", 1}}}};
  for (const Case& c : std::vector<Case>{
           {"same session", {{"session_id", "S"}, {"email", "a@b"}, {"tokens", tokens}}, true},
           {"other session", {{"session_id", "T"}, {"email", "a@b"}, {"tokens", tokens}}, false},
           {"email case", {{"session_id", "S"}, {"email", "A@b"}, {"tokens", tokens}}, false},
           {"no session stored", {{"tokens", tokens}}, true},
           {"empty stored values",
            {{"session_id", ""}, {"email", nullptr}, {"tokens", tokens}},
            true},
       }) {
    SCOPED_TRACE(c.name);
    SecretVault v(folder_.path());
    v._save(c.stored);
    v.save_session("S", "a@b", "2099-01-01T00:00:00Z");
    Json doc = *v.load();
    EXPECT_EQ(doc["tokens"], c.keeps_tokens ? tokens : Json::object());
    EXPECT_EQ(doc["session_expires_at"], "2099-01-01T00:00:00Z");
  }
}

TEST_F(VaultTest, DeviceCodeAndKeyOrder) {
  SecretVault v(folder_.path());
  v.save_session("S", "e", "", "dc-1");
  v.save_session("S2", "e", "");
  Json doc = *v.load();
  EXPECT_EQ(doc["device_code"], "dc-1");
  v.save_session("S2", "e", "", "");
  doc = *v.load();
  EXPECT_EQ(doc["device_code"], "");
  std::vector<std::string> keys;
  for (auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "email", "session_expires_at", "tokens",
                                            "device_code"}));
  // Unknown keys survive, and new keys go to the end.
  v._save(Json{{"extra", 1}, {"email", "e"}});
  v.save_session("S", "e", "x");
  keys.clear();
  doc = *v.load();
  for (auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"extra", "email", "session_id", "session_expires_at",
                                            "tokens"}));
}

TEST_F(VaultTest, SaveTokenWritesEntry) {
  namespace timefmt = quorix::core::timefmt;
  SecretVault v(folder_.path());
  const double before = timefmt::unix_now();
  v.save_token("zem", "jwt-1", 3600);
  Json doc = *v.load();
  EXPECT_EQ(doc.size(), 1u);
  const Json& e = doc["tokens"]["zem"];
  std::vector<std::string> keys;
  for (auto& [k, _] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jwt", "expires_at", "saved_at"}));
  EXPECT_EQ(e["jwt"], "jwt-1");
  const auto exp = timefmt::parse_iso8601(e["expires_at"].get<std::string>());
  ASSERT_TRUE(exp && exp->has_offset);
  EXPECT_TRUE(e["expires_at"].get<std::string>().ends_with("+00:00"));
  const double exp_s = std::chrono::duration<double>(exp->utc.time_since_epoch()).count();
  EXPECT_NEAR(exp_s, before + 3600, 2.0);
  EXPECT_TRUE(e["saved_at"].is_number_integer());
  EXPECT_NEAR(e["saved_at"].get<double>(), before, 2.0);

  // A lifetime without a calendar date is refused and leaves the document as it was.
  for (std::int64_t huge : {std::int64_t{1} << 62, -(std::int64_t{1} << 62)}) {
    EXPECT_THROW(v.save_token("zem", "jwt-x", huge), quorix::ValueError);
  }
  EXPECT_EQ((*v.load())["tokens"]["zem"]["jwt"], "jwt-1");

  v.save_token("zem", "jwt-2", 0);
  const Json doc2 = *v.load();
  const Json& e2 = doc2["tokens"]["zem"];
  EXPECT_EQ(e2["jwt"], "jwt-2");
  const auto exp2 = timefmt::parse_iso8601(e2["expires_at"].get<std::string>());
  EXPECT_NEAR(std::chrono::duration<double>(exp2->utc.time_since_epoch()).count(),
              timefmt::unix_now(), 2.0);
}

TEST_F(VaultTest, RemoveTokenAndClear) {
  const fs::path dir = folder_.path();
  SecretVault v(dir);
  EXPECT_FALSE(v.remove_token("zem"));
  EXPECT_FALSE(fs::exists(dir / "credentials.bin"));
  v.save_token("zem", "j", 10);
  EXPECT_FALSE(v.remove_token("brask"));
  EXPECT_TRUE(v.remove_token("zem"));
  EXPECT_EQ((*v.load())["tokens"], Json::object());

  const std::string key = files::read_file(dir / ".key");
  v.clear();
  v.clear();  // nothing stored: no error
  EXPECT_FALSE(fs::exists(dir / "credentials.bin"));
  EXPECT_EQ(v.load(), std::nullopt);
  EXPECT_EQ(files::read_file(dir / ".key"), key);
  v.save_token("zem", "again", 10);
  EXPECT_EQ((*SecretVault(dir).load())["tokens"]["zem"]["jwt"], "again");
}

TEST_F(VaultTest, ClearRemovesTheKeyringItem) {
  SecretVault v;
  v.save_session("s", "e", "");
  ASSERT_TRUE(store_->item().has_value());
  v.clear();
  EXPECT_EQ(store_->item(), std::nullopt);
  v.clear();  // nothing there: logged, not raised
  EXPECT_NE(logged().find("Keychain 清除失败（可能无存储记录）: "), std::string::npos);
}

TEST_F(VaultTest, ConcurrentReaderNeverLosesTheCredentials) {
  const fs::path dir = folder_.path();
  SecretVault writer(dir);
  writer.save_session("sid", "e", "");
  std::atomic<bool> stop{false};
  std::thread t([&] {
    for (int i = 0; !stop; ++i) writer.save_token("zem", "jwt-" + std::to_string(i), 100);
  });
  SecretVault reader(dir);
  int misses = 0;
  for (int i = 0; i < 300; ++i) {
    auto doc = reader.load();
    if (!doc || (*doc)["session_id"] != "sid") ++misses;
  }
  stop = true;
  t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_TRUE(fs::exists(dir / "credentials.bin"));
}

TEST_F(VaultTest, WithoutTheStoreLibraryTheFileServes) {
  keyring::set_library_missing_for_testing(true);
  SecretVault v;
  EXPECT_FALSE(v.use_keyring());
  v.save_session("sid", "e@x", "");
  keyring::set_library_missing_for_testing(false);
  EXPECT_EQ(store_->item(), std::nullopt);
  EXPECT_TRUE(fs::exists(config_dir() / "credentials.bin"));
  EXPECT_EQ((*v.load())["session_id"], "sid");
}

TEST_F(VaultTest, ReadErrorsPassOnAndTheFileStays) {
  const fs::path dir = folder_.path();
  const fs::path bin = dir / "credentials.bin";
  SecretVault v(dir);
  v.save_session("sid", "e", "");
  const std::string good = files::read_file(bin);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  for (const Case& c : std::vector<Case>{
           {"a folder", [&] { fs::create_directory(bin); }},
           {"a FIFO", [&] { ASSERT_EQ(::mkfifo(bin.c_str(), 0600), 0); }},
           {"a link to a document",
            [&] {
              files::write_new_file(dir / "elsewhere", good);
              fs::create_symlink(dir / "elsewhere", bin);
            }},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(bin);
    c.make();
    EXPECT_THROW(v.load(), quorix::OSError);
    EXPECT_TRUE(fs::exists(fs::symlink_status(bin)));
  }
  fs::remove(bin);
  files::write_new_file(bin, good);

  // Out of descriptors, in a child process: the error passes on, the file stays.
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    int rc = 3;
    try {
      v.load();
      rc = 1;
    } catch (const quorix::OSError& e) {
      rc = e.code() == EMFILE ? 0 : 2;
    } catch (...) {
      rc = 4;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files::read_file(bin), good);
  EXPECT_EQ((*v.load())["session_id"], "sid");
}

TEST_F(VaultTest, SavesFromSeveralProcessesAreAllKept) {
  const fs::path dir = folder_.path();
  SecretVault(dir).save_session("sid", "e", "");
  files::write_new_file(dir / ".credentials.bin.0011223344556677.tmp", "x");
  files::write_new_file(dir / ".key.tmp-deadbeef", "y");
  constexpr int kProcesses = 4, kEach = 12;
  EXPECT_TRUE(in_processes(kProcesses, [&](int p) {
    SecretVault v(dir);
    for (int i = 0; i < kEach; ++i) {
      v.save_token("p" + std::to_string(p) + "-" + std::to_string(i), "jwt", 60);
    }
  }));
  const Json doc = *SecretVault(dir).load();
  EXPECT_EQ(doc["session_id"], "sid");
  EXPECT_EQ(doc["tokens"].size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_FALSE(fs::exists(dir / ".credentials.bin.0011223344556677.tmp"));
  EXPECT_FALSE(fs::exists(dir / ".key.tmp-deadbeef"));
}

TEST_F(VaultTest, ClearRacingTokenSavesIsNeverUndone) {
  const fs::path dir = folder_.path();
  for (int round = 0; round < 3; ++round) {
    SecretVault(dir).save_session("sid", "e", "");
    EXPECT_TRUE(in_processes(2, [&](int p) {
      SecretVault v(dir);
      if (p == 1) {
        v.save_token("warm-up", "jwt", 60);
        v.clear();
        return;
      }
      for (int i = 0; i < 30; ++i) v.save_token("k" + std::to_string(i), "jwt", 60);
    }));
    // Every save either came before the sign-out (and went with it) or after it.
    auto doc = SecretVault(dir).load();
    if (doc) {
      EXPECT_FALSE(doc->contains("session_id")) << doc->dump();
    }
  }
}

TEST_F(VaultTest, LinkedFoldersWorkButFilesAreNeverWrittenThroughLinks) {
  const mode_t old_mask = ::umask(022);
  // ~/.config/quorix is a link into a dotfiles tree.
  const fs::path real = folder_.path() / "dotfiles" / "quorix";
  fs::create_directories(real);
  fs::permissions(real, fs::perms(0755));
  fs::create_directories(home_.path() / ".config");
  fs::create_symlink(real, config_dir());
  SecretVault(fs::path("")).save_session("sid", "e", "");
  EXPECT_EQ(mode_of(real), 0700);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / "credentials.bin")));
  store_->mode = FakeStore::Mode::kNoBackend;
  EXPECT_EQ((*SecretVault().load())["session_id"], "sid");

  // A credentials file that is a link is replaced, not written through.
  const fs::path victim = folder_.path() / "victim";
  files::write_new_file(victim, "keep");
  fs::remove(real / "credentials.bin");
  fs::create_symlink(victim, real / "credentials.bin");
  SecretVault file_only(fs::path(""));
  EXPECT_THROW(file_only.save_token("zem", "j", 60), quorix::OSError);  // not read through
  file_only._save(Json{{"session_id", "new"}});
  EXPECT_EQ(files::read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(real / "credentials.bin"));
  EXPECT_EQ((*file_only.load())["session_id"], "new");

  // New parents on the way are ordinary folders; the credential folder alone is private.
  SecretVault(folder_.path() / "n1" / "n2");
  EXPECT_EQ(mode_of(folder_.path() / "n1"), 0755);
  EXPECT_EQ(mode_of(folder_.path() / "n1" / "n2"), 0700);
  ::umask(old_mask);
}

// The real Secret Service (scripts/test provides an unlocked gnome-keyring).
class RealKeyringVault : public VaultTest {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORIX_TEST_KEYRING")) GTEST_SKIP() << "QUORIX_TEST_KEYRING is not set";
    VaultTest::SetUp();
    keyring::set_backend(nullptr);
    SecretVault().clear();
  }
  void TearDown() override {
    if (!std::getenv("QUORIX_TEST_KEYRING")) return;
    keyring::set_backend(nullptr);
    SecretVault().clear();
    VaultTest::TearDown();
  }
};

TEST_F(RealKeyringVault, StoresLoadsAndClears) {
  SecretVault v;
  EXPECT_EQ(v.load(), std::nullopt);
  v.save_session("real-sid", "r@x", "2099-01-01T00:00:00+00:00");
  v.save_token("zem", "real-jwt", 600);
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  auto item = keyring::get_password("quorix-auth", "credentials");
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->find("real-jwt"), std::string::npos);
  Json doc = *SecretVault().load();
  EXPECT_EQ(doc["session_id"], "real-sid");
  EXPECT_EQ(doc["tokens"]["zem"]["jwt"], "real-jwt");
  v.clear();
  EXPECT_EQ(keyring::get_password("quorix-auth", "credentials"), std::nullopt);
  EXPECT_EQ(v.load(), std::nullopt);
}

// Delays calls before handing them to the real store.
class SlowRealStore : public keyring::Backend {
 public:
  void set_password(const std::string& s, const std::string& a, const std::string& v) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms));
    if (!cancelled) real->set_password(s, a, v);
  }
  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(read_delay_ms));
    return real->get_password(s, a);
  }
  bool delete_password(const std::string& s, const std::string& a) override {
    return real->delete_password(s, a);
  }
  std::shared_ptr<keyring::Backend> real = keyring::secret_service_backend();
  std::atomic<int> read_delay_ms{3500};
  std::atomic<int> write_delay_ms{3500};
  std::atomic<bool> cancelled{false};
};

TEST_F(RealKeyringVault, SlowStoreFallsBackToTheFileWithinThreeSeconds) {
  SecretVault v;
  v.save_session("first", "r@x", "");
  auto slow = std::make_shared<SlowRealStore>();
  keyring::set_backend(slow);
  // Silent on everything: the change gives up after 3 s and the stored session stays.
  EXPECT_THROW(v.save_session("second", "other@x", ""), quorix::TimeoutError);
  EXPECT_FALSE(fs::exists(config_dir() / "credentials.bin"));
  while (detail::running_store_calls() > 0) std::this_thread::sleep_for(10ms);
  // Silent on writes only: the write gives up after 3 s and the file takes the document.
  slow->read_delay_ms = 0;
  v.save_session("second", "r@x", "");
  slow->cancelled = true;  // the abandoned write never lands
  EXPECT_TRUE(fs::exists(config_dir() / "credentials.bin"));
  EXPECT_EQ((*v.load())["session_id"], "second");
  keyring::set_backend(nullptr);
  // The store answers again, but its item is older than the file's document.
  EXPECT_EQ((*v.load())["session_id"], "second");
}

}  // namespace
}  // namespace quorix::auth::storage::secret_vault
