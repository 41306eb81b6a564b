// UserDefaults: an extension's own small key-value store. Values are JSON
// texts. Update() is an atomic read-modify-write of one key, so two intents
// running at the same time never lose each other's change.
//
// FileUserDefaults keeps one JSON object per extension in a file owned by the
// host (see docs/widgets.md). It rereads the file on every call (other
// processes of the same extension may have changed it), serialises writers
// with an advisory lock on a side file, and replaces the file atomically. A
// garbled file reads as empty; the next write moves it aside to
// "<name>.corrupt" and starts afresh. Both implementations are thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ow::widgetkit {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The JSON text stored under `key`, absent when there is none.
  virtual std::optional<std::string> Get(std::string_view key) = 0;
  // Calls `change` with the current value and stores what it returns (absent
  // removes the key), all under one lock.
  virtual Result<void> Update(
      std::string_view key,
      const std::function<std::optional<std::string>(std::optional<std::string>)>& change) = 0;

  Result<void> Set(std::string_view key, std::string json_text);
  Result<void> Remove(std::string_view key);
};

class MemoryUserDefaults : public UserDefaults {
 public:
  std::optional<std::string> Get(std::string_view key) override;
  Result<void> Update(
      std::string_view key,
      const std::function<std::optional<std::string>(std::optional<std::string>)>& change) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;  // GUARDED_BY(mu_)
};

class FileUserDefaults : public UserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> Get(std::string_view key) override;
  Result<void> Update(
      std::string_view key,
      const std::function<std::optional<std::string>(std::optional<std::string>)>& change) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mu_;  // serialises this process's writers; the lock file the others
};

// The defaults file of an extension: <config home>/ostrelo-widget-host/defaults/<id>.json.
std::optional<std::filesystem::path> DefaultsFileFor(std::string_view extension_id);

}  // namespace ow::widgetkit
