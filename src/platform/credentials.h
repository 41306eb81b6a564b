// CredentialStore: where secrets at rest live (bearer tokens, private signing
// keys), one entry per name. Never a plain file: when the store cannot be
// reached the operation fails, and the caller must not fall back.
//
// SecretServiceStore() talks to the desktop's Secret Service (the login
// keyring) through libsecret. Its items use the schema
// "studio.zarvik.ostrelo.widgets.sync" with two attributes, "service" (the
// store's service name) and "path" (the entry name, by convention the
// absolute path of the database the secret belongs to); they are kept in the
// default collection, labelled "Ostrelo Widgets credentials for <name>".
// It never shows a prompt: a missing service, a missing or locked default
// keyring, a D-Bus failure or an operation taking longer than the time-out
// fails with the code "credential_store_unavailable" (cause: what went
// wrong). Secret values never appear in errors or logs.
//
// MemoryCredentialStore keeps entries in memory, for unit tests.
//
// Implementations are thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ow::platform {

inline constexpr char kCredentialStoreUnavailable[] = "credential_store_unavailable";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the entry `name` with `secret` (any bytes).
  virtual Result<void> Store(std::string_view name, std::string_view secret) = 0;
  // The entry's secret; nullopt when there is no entry.
  virtual Result<std::optional<std::string>> Load(std::string_view name) = 0;
  // Deletes the entry; no entry is success.
  virtual Result<void> Remove(std::string_view name) = 0;
  // Fails as Store(name, ...) would when the store cannot take the entry
  // right now (unreachable, locked); writes nothing. Callers ask before an
  // action that cannot be repeated and whose result must then be stored.
  // By default a Load of the entry.
  virtual Result<void> CheckWritable(std::string_view name) {
    OW_ASSIGN_OR_RETURN(std::optional<std::string> ignored, Load(name));
    (void)ignored;
    return Ok();
  }
};

struct SecretServiceOptions {
  // Value of the "service" attribute; entries of other services are never
  // seen or touched.
  std::string service = "studio.zarvik.ostrelo.widgets.sync";
  // Longest time one operation may take, D-Bus connection included.
  std::chrono::milliseconds timeout{10000};
};

std::unique_ptr<CredentialStore> SecretServiceStore(SecretServiceOptions options = {});

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<void> Store(std::string_view name, std::string_view secret) override;
  Result<std::optional<std::string>> Load(std::string_view name) override;
  Result<void> Remove(std::string_view name) override;
  Result<void> CheckWritable(std::string_view name) override;

  // While set, every operation fails with this error (to test callers'
  // handling of an unreachable store); nullopt restores normal service.
  void FailWith(std::optional<Error> error);
  // Number of entries.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;  // GUARDED_BY(mu_)
  std::optional<Error> failure_;                             // GUARDED_BY(mu_)
};

}  // namespace ow::platform
