/*
 * Implements the credential-store calls declared in keyring.h on top of libsecret, which is loaded
 * with dlopen and bound into one LibSecret table the first time it is needed. Each public call
 * fetches backend(), which is the replacement given to set_backend or else a process-wide
 * SecretServiceBackend. That backend checks that a session bus exists, then calls the bound
 * libsecret function. A GError from libsecret becomes NoKeyringError or KeyringError through
 * raise(). The shared state is g_lib, written under g_bind_mutex; the g_missing test flag, which
 * redirects lib() to a library name that cannot load; and State, which holds the replacement under
 * its own mutex.
 */
#include "quorix/core/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <atomic>
#include <mutex>

namespace quorix::core::keyring {
namespace {

// libsecret is opened when the store is first used, not linked: a machine without it loses
// the credential store alone, and the modules that can do without it still load.
struct LibSecret {
  // Each pointer takes its type from the header declaration, so the casts in bind_symbol match the
  // real signatures.
  decltype(&::secret_password_store_sync) store;
  decltype(&::secret_password_lookup_sync) lookup;
  decltype(&::secret_password_clear_sync) clear;
  decltype(&::secret_password_free) free_password;
  decltype(&::g_error_free) error_free;
  decltype(&::g_bus_get_sync) bus_get;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
};

constexpr const char* kLibraryName = "libsecret-1.so.0";
// Looked up in place of kLibraryName while a test makes the library missing.
constexpr const char* kMissingLibraryName = "libquorix-no-such-libsecret.so";

std::mutex g_bind_mutex;
std::atomic<bool> g_missing{false};
// Set once, under g_bind_mutex, by the first successful binding; kept for the life of the
// process, like the library (an abandoned call may still use it at exit).
const LibSecret* g_lib = nullptr;

template <class F>
void bind_symbol(void* handle, const char* name, F& out) {
  // A missing symbol is reported as LibraryMissingError, so an incomplete library is handled like
  // an absent one.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw LibraryMissingError(std::string("credential-store library lacks ") + name);
  }
  out = reinterpret_cast<F>(symbol);
}

// The bound library; LibraryMissingError when it cannot be loaded.
const LibSecret& lib() {
  // Serialises the first binding so that concurrent callers do not allocate two LibSecret tables.
  std::lock_guard lock(g_bind_mutex);
  const bool missing = g_missing.load();
  // The bound table is reused only outside missing mode. With g_missing set, every call tries to
  // open kMissingLibraryName and fails, even after a real binding.
  if (g_lib && !missing) return *g_lib;
  const char* name = missing ? kMissingLibraryName : kLibraryName;
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than inside
  // a later call.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw LibraryMissingError(std::string("credential-store library not loaded: ") +
                              (error ? error : name));
  }
  // The GLib and GIO functions come from libsecret's own dependencies.
  LibSecret l{};
  bind_symbol(handle, "secret_password_store_sync", l.store);
  bind_symbol(handle, "secret_password_lookup_sync", l.lookup);
  bind_symbol(handle, "secret_password_clear_sync", l.clear);
  bind_symbol(handle, "secret_password_free", l.free_password);
  bind_symbol(handle, "g_error_free", l.error_free);
  bind_symbol(handle, "g_bus_get_sync", l.bus_get);
  bind_symbol(handle, "g_object_unref", l.object_unref);
  bind_symbol(handle, "g_dbus_error_quark", l.dbus_error_quark);
  g_lib = new LibSecret(l);
  return *g_lib;
}

const SecretSchema* schema() {
  // Items carry two string attributes. The entry with a nullptr name ends the attribute list.
  static const SecretSchema s = {"io.quorix.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// True for D-Bus errors that mean nobody serves the Secret Service on this bus.
bool means_no_service(const GError* err) {
  // Errors outside the D-Bus domain, such as a locked or refused collection, are never treated as
  // a missing service.
  if (err->domain != lib().dbus_error_quark()) return false;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void raise(GError* err, const char* what) {
  // The message is copied out before err is freed. A null err yields "?" and a plain KeyringError.
  std::string message = std::string(what) + ": " + (err && err->message ? err->message : "?");
  // Classified before error_free, because means_no_service reads err.
  const bool none = err && means_no_service(err);
  if (err) lib().error_free(err);
  if (none) throw NoKeyringError(message);
  throw KeyringError(message);
}

// Fails with NoKeyringError when there is no session bus to reach a Secret Service on.
void require_session_bus() {
  GError* err = nullptr;
  const LibSecret& l = lib();
  // Checked first so that a machine without a session bus gets NoKeyringError before libsecret is
  // asked anything.
  GDBusConnection* bus = l.bus_get(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string message =
        std::string("no D-Bus session bus: ") + (err && err->message ? err->message : "?");
    if (err) l.error_free(err);
    throw NoKeyringError(message);
  }
  // g_bus_get_sync hands back a reference that the caller owns. Dropping it here keeps the
  // reference count balanced.
  l.object_unref(bus);
}

class SecretServiceBackend : public Backend {
 public:
  void set_password(const std::string& service, const std::string& account,
                    const std::string& secret) override {
    require_session_bus();
    GError* err = nullptr;
    // For example, "quorix-auth" and "credentials" give the label "quorix-auth / credentials".
    const std::string label = service + " / " + account;
    // The attribute varargs end with nullptr. A false return comes with err set, which raise turns
    // into an exception.
    if (!lib().store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                     &err, "service", service.c_str(), "account", account.c_str(), nullptr)) {
      raise(err, "cannot store secret");
    }
  }

  std::optional<std::string> get_password(const std::string& service,
                                          const std::string& account) override {
    require_session_bus();
    GError* err = nullptr;
    // A lookup that finds nothing returns nullptr with err still null, and that case becomes
    // nullopt below.
    gchar* found = lib().lookup(schema(), nullptr, &err, "service", service.c_str(), "account",
                                account.c_str(), nullptr);
    // The error is tested rather than found, because a null result alone is a normal miss.
    if (err) {
      if (found) lib().free_password(found);
      raise(err, "cannot read secret");
    }
    if (!found) return std::nullopt;
    // The secret is copied before free_password releases libsecret's buffer.
    std::string value(found);
    lib().free_password(found);
    return value;
  }

  bool delete_password(const std::string& service, const std::string& account) override {
    require_session_bus();
    GError* err = nullptr;
    const gboolean removed = lib().clear(schema(), nullptr, &err, "service", service.c_str(),
                                         "account", account.c_str(), nullptr);
    if (err) raise(err, "cannot delete secret");
    // Removed is false with no error when no item matched.
    return removed;
  }
};

// Leaked on purpose: a thread abandoned by a timed-out caller may still use it at exit.
struct State {
  std::mutex mutex;
  // Null means the Secret Service backend is used.
  std::shared_ptr<Backend> current;
};
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<Backend> secret_service_backend() {
  // Allocated on the first call and never destroyed, so every caller shares one instance and each
  // returned copy keeps it alive.
  static auto* b = new std::shared_ptr<Backend>(std::make_shared<SecretServiceBackend>());
  return *b;
}

std::shared_ptr<Backend> backend() {
  // In missing mode any replacement is bypassed, so calls reach lib() and raise
  // LibraryMissingError.
  if (g_missing.load()) return secret_service_backend();
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A copy is taken under the lock, so a concurrent set_backend cannot destroy a backend that a
  // caller is still using.
  return s.current ? s.current : secret_service_backend();
}

bool available() {
  if (g_missing.load()) return false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A replacement counts as available without loading libsecret.
    if (s.current) return true;
  }
  try {
    // Performs the binding; only LibraryMissingError is treated as unavailable.
    lib();
    return true;
  } catch (const LibraryMissingError&) {
    return false;
  }
}

void set_library_missing_for_testing(bool missing) { g_missing.store(missing); }

void set_backend(std::shared_ptr<Backend> replacement) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.current = std::move(replacement);
}

void set_password(const std::string& service, const std::string& account,
                  const std::string& secret) {
  // Each call resolves backend() anew, so set_backend takes effect from the next call.
  backend()->set_password(service, account, secret);
}

std::optional<std::string> get_password(const std::string& service, const std::string& account) {
  return backend()->get_password(service, account);
}

bool delete_password(const std::string& service, const std::string& account) {
  return backend()->delete_password(service, account);
}

}  // namespace quorix::core::keyring
