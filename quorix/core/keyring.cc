#include "quorix/core/keyring.h"

#include <libsecret/secret.h>

#include <mutex>

namespace quorix::core::keyring {
namespace {

const SecretSchema* schema() {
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
  if (err->domain != G_DBUS_ERROR) return false;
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
  std::string message = std::string(what) + ": " + (err && err->message ? err->message : "?");
  const bool none = err && means_no_service(err);
  if (err) g_error_free(err);
  if (none) throw NoKeyringError(message);
  throw KeyringError(message);
}

// Fails with NoKeyringError when there is no session bus to reach a Secret Service on.
void require_session_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string message =
        std::string("no D-Bus session bus: ") + (err && err->message ? err->message : "?");
    if (err) g_error_free(err);
    throw NoKeyringError(message);
  }
  g_object_unref(bus);
}

class SecretServiceBackend : public Backend {
 public:
  void set_password(const std::string& service, const std::string& account,
                    const std::string& secret) override {
    require_session_bus();
    GError* err = nullptr;
    const std::string label = service + " / " + account;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.c_str(), nullptr, &err, "service", service.c_str(),
                                    "account", account.c_str(), nullptr)) {
      raise(err, "cannot store secret");
    }
  }

  std::optional<std::string> get_password(const std::string& service,
                                          const std::string& account) override {
    require_session_bus();
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    if (err) {
      if (found) secret_password_free(found);
      raise(err, "cannot read secret");
    }
    if (!found) return std::nullopt;
    std::string value(found);
    secret_password_free(found);
    return value;
  }

  bool delete_password(const std::string& service, const std::string& account) override {
    require_session_bus();
    GError* err = nullptr;
    const gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err) raise(err, "cannot delete secret");
    return removed;
  }
};

// Leaked on purpose: a thread abandoned by a timed-out caller may still use it at exit.
struct State {
  std::mutex mutex;
  std::shared_ptr<Backend> current;
};
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<Backend> secret_service_backend() {
  static auto* b = new std::shared_ptr<Backend>(std::make_shared<SecretServiceBackend>());
  return *b;
}

std::shared_ptr<Backend> backend() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.current ? s.current : secret_service_backend();
}

void set_backend(std::shared_ptr<Backend> replacement) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.current = std::move(replacement);
}

void set_password(const std::string& service, const std::string& account,
                  const std::string& secret) {
  backend()->set_password(service, account, secret);
}

std::optional<std::string> get_password(const std::string& service, const std::string& account) {
  return backend()->get_password(service, account);
}

bool delete_password(const std::string& service, const std::string& account) {
  return backend()->delete_password(service, account);
}

}  // namespace quorix::core::keyring
