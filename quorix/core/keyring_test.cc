/*
 * Tests the keyring front end: a replaceable backend seam, errors when no credential store or
 * library is present, loading the library only on first use, and round trips against a real store.
 * Helper tests skip unless QUORIX_KEYRING_HELPER is set. Their parent tests rerun this test binary
 * in a child process through spawn_self, with a chosen environment, and expect exit code 0. The
 * child starts with fresh process-wide state, such as loaded libraries and the session bus
 * address. Tests against the user's real store run only when QUORIX_TEST_KEYRING is set.
 */
#include "quorix/core/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorix/core/random.h"
#include "quorix/testing/processes.h"


namespace quorix::core::keyring {
namespace {

// Only the presence of the variable counts, not its value; it gates tests that write to the user's
// actual store.
bool real_keyring_enabled() { return std::getenv("QUORIX_TEST_KEYRING") != nullptr; }

// In-process store keyed by the (service, account) pair; setting the same pair again overwrites
// its value.
class MemoryBackend : public Backend {
 public:
  void set_password(const std::string& s, const std::string& a, const std::string& v) override {
    items[{s, a}] = v;
  }
  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    auto it = items.find({s, a});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  bool delete_password(const std::string& s, const std::string& a) override {
    // erase returns how many entries it removed, so a second delete of the same pair reports
    // false.
    return items.erase({s, a}) > 0;
  }
  std::map<std::pair<std::string, std::string>, std::string> items;
};

TEST(KeyringSeam, ReplacedBackendServesEveryCallUntilRestored) {
  auto mem = std::make_shared<MemoryBackend>();
  set_backend(mem);
  set_password("svc", "acct", "s3cret");
  EXPECT_EQ(get_password("svc", "acct"), "s3cret");
  EXPECT_EQ(get_password("svc", "other"), std::nullopt);
  EXPECT_TRUE(delete_password("svc", "acct"));
  EXPECT_FALSE(delete_password("svc", "acct"));
  // Passing null drops the replacement; the next line expects the default backend back, compared
  // by pointer, so secret_service_backend() must return the same instance each time.
  set_backend(nullptr);
  EXPECT_EQ(backend(), secret_service_backend());
}

TEST(KeyringNoStore, HelperExpectsNoKeyringError) {
  // Meant only for the child that NoSessionBus starts with the helper variable set; in a normal
  // run it skips.
  if (!std::getenv("QUORIX_KEYRING_HELPER")) GTEST_SKIP() << "run by NoSessionBus";
  auto b = secret_service_backend();
  // Calls the backend object directly, so the store's own failure is tested rather than the front
  // end's dispatch.
  EXPECT_THROW(b->get_password("quorix-test", "x"), NoKeyringError);
  EXPECT_THROW(b->set_password("quorix-test", "x", "y"), NoKeyringError);
  EXPECT_THROW(b->delete_password("quorix-test", "x"), NoKeyringError);
}

TEST(KeyringNoStore, NoSessionBusIsToldApart) {
  // The child's session bus address points at a path that does not exist; exit code 0 means all
  // three calls in the helper threw NoKeyringError.
  const int rc = quorix::testing::wait_exit(quorix::testing::spawn_self("KeyringNoStore.HelperExpectsNoKeyringError",
                          {{"QUORIX_KEYRING_HELPER", "1"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorix-bus"}},
                          {"DISPLAY", "WAYLAND_DISPLAY"}));
  EXPECT_EQ(rc, 0);
}

// Scans this process's memory map line by line; true once the libsecret shared object has been
// mapped into the process.
bool libsecret_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libsecret-1.so") != std::string::npos) return true;
  }
  return false;
}

TEST(KeyringLibrary, HelperOpensTheLibraryOnlyAtFirstUse) {
  if (!std::getenv("QUORIX_KEYRING_HELPER")) GTEST_SKIP() << "run by OpenedAtFirstUse";
  // Must run before anything in the child touches the keyring, or the library would already be
  // mapped.
  EXPECT_FALSE(libsecret_mapped());
  EXPECT_TRUE(available());
  EXPECT_TRUE(libsecret_mapped());
}

TEST(KeyringLibrary, OpenedAtFirstUse) {
  // In a fresh process: nothing of libsecret is loaded until the store is first asked for.
  EXPECT_EQ(quorix::testing::wait_exit(quorix::testing::spawn_self(
                "KeyringLibrary.HelperOpensTheLibraryOnlyAtFirstUse", {{"QUORIX_KEYRING_HELPER", "1"}})),
            0);
}

TEST(KeyringLibrary, MissingLibraryIsToldApartAndFailsEveryCall) {
  set_library_missing_for_testing(true);
  // A memory backend is installed so that the failures below come from the missing-library flag
  // and not from the real store.
  set_backend(std::make_shared<MemoryBackend>());  // ignored while the library is missing
  EXPECT_FALSE(available());
  EXPECT_THROW(get_password("svc", "a"), LibraryMissingError);
  EXPECT_THROW(set_password("svc", "a", "s"), LibraryMissingError);
  // delete_password's error is caught as NoKeyringError, so the test relies on LibraryMissingError
  // being usable as one; no throw at all is reported as a failure.
  try {
    delete_password("svc", "a");
    ADD_FAILURE() << "no error";
  } catch (const NoKeyringError& e) {  // callers that only know "no store" treat it so
    EXPECT_NE(std::string(e.what()).find("credential-store library not loaded"), std::string::npos);
  }
  set_library_missing_for_testing(false);
  // With the flag cleared the memory backend serves calls again, so get returns without throwing;
  // the last line restores the default backend for later tests.
  EXPECT_TRUE(available());
  EXPECT_NO_THROW(get_password("svc", "a"));
  set_backend(nullptr);
}

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_keyring_enabled()) GTEST_SKIP() << "QUORIX_TEST_KEYRING is not set";
    // Restores the default backend in case an earlier test left a replacement installed.
    set_backend(nullptr);
  }
  void TearDown() override {
    // Cleanup deletes both accounts the test may have written; KeyringError is swallowed so that a
    // failing store does not fail teardown.
    if (real_keyring_enabled()) {
      try {
        delete_password(service_, "a");
        delete_password(service_, "b");
      } catch (const KeyringError&) {
      }
    }
  }
  // hex(6) adds 12 hex digits, giving each test its own service name so that runs do not meet each
  // other's entries.
  std::string service_ = "quorix-test-" + quorix::core::random::hex(6);
};

TEST_F(RealKeyring, StoresReadsReplacesAndDeletes) {
  EXPECT_EQ(get_password(service_, "a"), std::nullopt);
  // Mixes escaped quotes, an escape sequence and non-ASCII text to check that the stored bytes
  // come back unchanged.
  const std::string secret = "{\"session_id\": \"s\\u4f1a\"} 会话";
  set_password(service_, "a", secret);
  set_password(service_, "b", "other");
  EXPECT_EQ(get_password(service_, "a"), secret);
  set_password(service_, "a", "replaced");
  EXPECT_EQ(get_password(service_, "a"), "replaced");
  EXPECT_EQ(get_password(service_, "b"), "other");
  EXPECT_TRUE(delete_password(service_, "a"));
  EXPECT_EQ(get_password(service_, "a"), std::nullopt);
  EXPECT_FALSE(delete_password(service_, "a"));
  EXPECT_EQ(get_password(service_, "b"), "other");
}

}  // namespace
}  // namespace quorix::core::keyring
