// The OS credential store: one secret per (service, account).
//
// On Linux this is the Secret Service (gnome-keyring, KWallet) over the D-Bus session bus,
// reached through libsecret, which is opened when the store is first used (not linked), so
// that a machine without it loses the store alone. Secrets go into the default collection.
//
//   keyring::set_password("quorix-auth", "credentials", text);
//   std::optional<std::string> s = keyring::get_password("quorix-auth", "credentials");
//   bool removed = keyring::delete_password("quorix-auth", "credentials");
//
// Errors: LibraryMissingError when libsecret cannot be loaded; NoKeyringError (its base)
// when this machine has no store to talk to (no D-Bus session bus, or no Secret Service on
// it); KeyringError for every other failure (locked or refused
// collection, D-Bus failure). NoKeyringError derives from KeyringError, so catch it first
// when the two cases need different handling. No message ever contains a secret.
//
// Every call blocks until the store answers; a store waiting on an unlock prompt can block
// for a long time, so callers that must not hang run calls on a thread they can abandon
// (the backend object is shared, so such a thread keeps it alive).
//
// Tests replace the store with set_backend() (an in-memory, failing or slow Backend), and
// make the library missing with set_library_missing_for_testing().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quorix/core/errors.h"

namespace quorix::core::keyring {

// Any failure of the credential store.
class KeyringError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// No credential store is set up on this machine (or none is reachable from this process).
class NoKeyringError : public KeyringError {
 public:
  using KeyringError::KeyringError;
};

// The credential-store library (libsecret) cannot be loaded on this machine.
class LibraryMissingError : public NoKeyringError {
 public:
  using NoKeyringError::NoKeyringError;
};

// One credential store. Implementations are safe to call from several threads.
class Backend {
 public:
  virtual ~Backend() = default;
  // Stores `secret`, replacing any earlier secret of (service, account).
  virtual void set_password(const std::string& service, const std::string& account,
                            const std::string& secret) = 0;
  // The secret, or nullopt when nothing is stored.
  virtual std::optional<std::string> get_password(const std::string& service,
                                                  const std::string& account) = 0;
  // Removes the secret; false when nothing was stored.
  virtual bool delete_password(const std::string& service, const std::string& account) = 0;
};

// The Secret Service backend (libsecret).
std::shared_ptr<Backend> secret_service_backend();

// The backend in use: the one given to set_backend, else the Secret Service.
std::shared_ptr<Backend> backend();
// Replaces the backend for the whole process (tests); nullptr restores the Secret Service.
void set_backend(std::shared_ptr<Backend> replacement);
// Whether the store can be used at all: a replaced backend is set, or libsecret loads
// (it is opened on the first call).
bool available();
// Tests: true makes libsecret missing (and ignores a replaced backend) until set false.
void set_library_missing_for_testing(bool missing);

// The operations of backend().
void set_password(const std::string& service, const std::string& account,
                  const std::string& secret);
std::optional<std::string> get_password(const std::string& service, const std::string& account);
bool delete_password(const std::string& service, const std::string& account);

}  // namespace quorix::core::keyring
