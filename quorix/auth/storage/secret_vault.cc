#include "quorix/auth/storage/secret_vault.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/keyring.h"
#include "quorix/core/log.h"
#include "quorix/core/timefmt.h"

namespace quorix::auth::storage::secret_vault {
namespace fs = std::filesystem;
namespace files = quorix::core::files;
namespace keyring = quorix::core::keyring;
namespace timefmt = quorix::core::timefmt;

namespace detail {

bool KEYRING_AVAILABLE() { return keyring::available(); }

namespace {
// Leaked on purpose: a thread abandoned by a timed-out caller frees its slot at any time,
// exit included.
std::mutex& slots_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Told whenever a place comes free.
std::condition_variable& slots_freed() {
  static auto* c = new std::condition_variable;
  return *c;
}
int g_running_mutations = 0;  // guarded by slots_mutex()
int g_running_reads = 0;      // guarded by slots_mutex()
constexpr int kMaxRunningReads = 4;
}  // namespace

int running_store_calls() {
  std::lock_guard lock(slots_mutex());
  return g_running_mutations + g_running_reads;
}

std::optional<StoreCallSlot> StoreCallSlot::take(bool mutation,
                                                 std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(slots_mutex());
  if (mutation) {
    // A write still running could land after a newer one and bring an old document back.
    if (g_running_mutations > 0) return std::nullopt;
    ++g_running_mutations;
    return StoreCallSlot(&g_running_mutations);
  }
  // Readers of a store that answers wait their turn; only a stalled store turns them away.
  if (!slots_freed().wait_for(lock, wait, [] { return g_running_reads < kMaxRunningReads; })) {
    return std::nullopt;
  }
  ++g_running_reads;
  return StoreCallSlot(&g_running_reads);
}

StoreCallSlot::StoreCallSlot(StoreCallSlot&& other) noexcept
    : counter_(std::exchange(other.counter_, nullptr)) {}

void StoreCallSlot::release() {
  if (counter_ == nullptr) return;
  {
    std::lock_guard lock(slots_mutex());
    --*counter_;
    counter_ = nullptr;
  }
  slots_freed().notify_all();
}

}  // namespace detail

namespace {

spdlog::logger& logger() {
  static auto l = quorix::core::log::get("quorix.auth.storage");
  return *l;
}

// One line, ", " and ": " separators, every non-ASCII character as a \u escape.
std::string document_text(const Json& data) { return quorix::core::json::dump(data); }

Json document_or_empty(const std::optional<Json>& doc) {
  return doc && doc->is_object() ? *doc : Json::object();
}

// True for a member that is present, a non-empty text and not equal to `value`.
bool differs(const Json& doc, const char* key, const std::string& value) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return !s.empty() && s != value;
  }
  // Any other stored value that is not empty counts as different.
  return !(it->is_boolean() && !it->get<bool>()) && !(it->is_number() && it->get<double>() == 0) &&
         !(it->is_array() && it->empty()) && !(it->is_object() && it->empty());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(p, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw quorix::OSError("cannot check " + p.string() + ": " + ec.message(), ec.value());
  }
  return present;
}

void remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw quorix::OSError("cannot remove " + p.string() + ": " + ec.message(), ec.value());
  }
}

// Creates the (empty, private) marker unless it is there already.
void mark_store_stale(const fs::path& marker) {
  try {
    files::write_new_file(marker, "", 0600);
  } catch (const quorix::OSError& e) {
    if (e.code() != EEXIST) throw;
  }
}

// The file's document; nullopt for JSON null. Throws Undecodable for data that was read
// whole but does not decrypt or parse; every other error (reading included) passes on.
struct Undecodable {};
std::optional<Json> decode_file(const crypto::Crypto& c, const fs::path& path) {
  const std::string data = files::read_regular_file(path);
  Json doc;
  try {
    doc = quorix::core::json::parse(c.decrypt(data));
  } catch (const crypto::InvalidTag&) {
    throw Undecodable{};
  } catch (const quorix::ValueError&) {  // not UTF-8, unusable key, malformed JSON
    throw Undecodable{};
  }
  if (doc.is_object()) return doc;
  if (doc.is_null()) return std::nullopt;
  throw Undecodable{};
}

}  // namespace

SecretVault::SecretVault(std::optional<fs::path> base_dir) {
  _use_keyring = detail::KEYRING_AVAILABLE() && !base_dir.has_value();
  const fs::path config_dir = quorix::config::CONFIG_DIR();
  _dir = base_dir && !base_dir->empty() ? *base_dir : config_dir;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(_dir, ec)) && !fs::is_directory(_dir, ec)) {
    const std::string d = _dir.string();
    throw quorix::OSError(
        "配置文件路径被非目录文件占用: " + d + "\n请手动删除该文件后重试: rm \"" + d + "\"",
        EEXIST);
  }
  files::make_private_dir(_dir, 0700);
  if (base_dir) files::set_dir_mode(_dir, 0700);
  _path = _dir / "credentials.bin";
  // Under the document's lock, so that a save clearing away key temporaries never meets
  // one that is still being made.
  files::FileLock lock = files::FileLock::acquire(lock_path());
  _crypto = std::make_shared<crypto::Crypto>(_dir / ".key");
}

std::optional<Json> SecretVault::load() const { return load_document(Reading::kPlain); }

std::optional<Json> SecretVault::load_document(Reading reading) const {
  // A store item that a fallen-back save or clear superseded is not read.
  if (_use_keyring && !exists_no_follow(stale_marker_path())) {
    bool unanswered = false;
    try {
      auto call = _keyring_call([backend = keyring::backend()] {
        return backend->get_password(detail::KEYRING_SERVICE, detail::KEYRING_ACCOUNT);
      });
      if (call.status == "timeout" || call.status == "busy") {
        unanswered = true;
      } else if (*call.result && !(*call.result)->empty()) {
        Json doc = quorix::core::json::parse(**call.result);
        if (doc.is_object()) return doc;
        if (doc.is_null()) return std::nullopt;
        throw quorix::TypeError("凭据不是 JSON 对象");
      }
    } catch (const keyring::NoKeyringError&) {
    } catch (const std::exception& e) {
      logger().debug("Keychain 读取失败，降级到文件存储: {}", e.what());
    }
    if (unanswered) {
      // The item may hold the session: a change made without it would drop it, and the
      // stale marker of that save would then hide the item too.
      if (reading == Reading::kForUpdate) {
        throw quorix::TimeoutError("Keychain 读取超时（" + std::to_string(detail::KEYRING_TIMEOUT) +
                                   "s）");
      }
      logger().debug("Keychain 读取超时（{}s），降级到文件存储", detail::KEYRING_TIMEOUT);
    }
  }

  if (!exists_no_follow(_path)) return std::nullopt;
  try {
    return decode_file(*_crypto, _path);
  } catch (const Undecodable&) {
  }
  // Read whole and undecodable (wrong key, damaged data, not a document): the user is
  // signed out. Checked again under the lock, so a file that a writer has just put in
  // place is never the one removed.
  if (reading == Reading::kPlain) {
    files::FileLock lock = files::FileLock::acquire(lock_path());
    return load_document(Reading::kLocked);
  }
  remove_if_present(_path);
  return std::nullopt;
}

void SecretVault::_save(const Json& data) const {
  files::FileLock lock = files::FileLock::acquire(lock_path());
  save_locked(data);
}

void SecretVault::save_locked(const Json& data) const {
  const std::string text = document_text(data);
  // Temporaries of writers that were killed halfway.
  files::remove_leftovers(_dir, ".credentials.bin.", ".tmp");
  files::remove_leftovers(_dir, ".key.tmp-");
  if (_use_keyring) {
    try {
      auto call = _keyring_call(
          [backend = keyring::backend(), text] {
            backend->set_password(detail::KEYRING_SERVICE, detail::KEYRING_ACCOUNT, text);
            return true;
          },
          true);
      if (call.status == "ok") {
        // The store holds the newest document: an older file must never be read instead.
        remove_if_present(_path);
        remove_if_present(stale_marker_path());
        return;
      }
      logger().debug("Keychain 写入超时（{}s），降级到文件存储", detail::KEYRING_TIMEOUT);
    } catch (const keyring::NoKeyringError&) {
    } catch (const std::exception& e) {
      logger().debug("Keychain 写入失败，降级到文件存储: {}", e.what());
    }
    // Marked before the file is written: the store's item is older from now on.
    mark_store_stale(stale_marker_path());
  }
  files::write_file_atomic(_path, _crypto->encrypt(text), 0600);
  files::set_mode(_path, 0600);
}

void SecretVault::save_session(const std::string& session_id, const std::string& email,
                               const std::string& expires_at,
                               const std::optional<std::string>& device_code) const {
  files::FileLock lock = files::FileLock::acquire(lock_path());
  Json doc = document_or_empty(load_document(Reading::kForUpdate));
  const bool changed = differs(doc, "session_id", session_id) || differs(doc, "email", email);
  Json tokens = Json::object();
  if (!changed) {
    auto it = doc.find("tokens");
    if (it != doc.end() && !it->is_null()) tokens = *it;
  }
  doc["session_id"] = session_id;
  doc["email"] = email;
  doc["session_expires_at"] = expires_at;
  doc["tokens"] = std::move(tokens);
  if (device_code) doc["device_code"] = *device_code;
  save_locked(doc);
}

void SecretVault::save_token(const std::string& system_key, const std::string& jwt,
                             std::int64_t expires_in) const {
  files::FileLock lock = files::FileLock::acquire(lock_path());
  Json doc = document_or_empty(load_document(Reading::kForUpdate));
  if (!doc.contains("tokens") || !doc["tokens"].is_object()) doc["tokens"] = Json::object();
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::Clock::now());
  // The expiry must be a date of years 1 to 9999; anything further is refused, not wrapped.
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kFirst = -62135596800, kLast = 253402300799;
  if (expires_in < kFirst - now_s || expires_in > kLast - now_s) {
    throw quorix::ValueError("date value out of range");
  }
  const std::string expires_at = timefmt::utc_iso(now + std::chrono::seconds(expires_in));
  const auto saved_at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  doc["tokens"][system_key] =
      Json{{"jwt", jwt}, {"expires_at", expires_at}, {"saved_at", saved_at}};
  save_locked(doc);
}

bool SecretVault::remove_token(const std::string& system_key) const {
  files::FileLock lock = files::FileLock::acquire(lock_path());
  Json doc = document_or_empty(load_document(Reading::kForUpdate));
  Json tokens =
      doc.contains("tokens") && doc["tokens"].is_object() ? doc["tokens"] : Json::object();
  if (!tokens.contains(system_key)) return false;
  tokens.erase(system_key);
  doc["tokens"] = std::move(tokens);
  save_locked(doc);
  return true;
}

void SecretVault::clear() const {
  files::FileLock lock = files::FileLock::acquire(lock_path());
  if (_use_keyring) {
    // Bounded like reads and writes: a store that hangs must not keep a sign-out waiting.
    bool removed_from_store = false;
    try {
      auto call = _keyring_call(
          [backend = keyring::backend()] {
            return backend->delete_password(detail::KEYRING_SERVICE, detail::KEYRING_ACCOUNT);
          },
          true);
      if (call.status != "ok") {
        logger().debug("Keychain 清除失败（可能无存储记录）: {}",
                       "no answer within " + std::to_string(detail::KEYRING_TIMEOUT) + "s");
      } else {
        removed_from_store = true;
        if (!*call.result)
          logger().debug("Keychain 清除失败（可能无存储记录）: {}", "no stored item");
      }
    } catch (const std::exception& e) {
      logger().debug("Keychain 清除失败（可能无存储记录）: {}", e.what());
    }
    // An item the store still holds must not come back as the document.
    if (!removed_from_store) mark_store_stale(stale_marker_path());
  }
  remove_if_present(_path);
}

}  // namespace quorix::auth::storage::secret_vault
