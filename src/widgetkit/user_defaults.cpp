/*
 * Keeps key-value pairs of JSON texts, either in memory or in one JSON file. Set and Remove both
 * go through the virtual Update, so locking is dealt with in one place per implementation. The
 * file version locks, loads all entries, applies the change and replaces the whole file. Its Get
 * takes no lock and relies on that replacement being atomic to see either the old or the new
 * content.
 */
#include "widgetkit/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "json/value.h"
#include "json/writer.h"
#include "widgetkit/files.h"

namespace ow::widgetkit {

Result<void> UserDefaults::Set(std::string_view key, std::string json_text) {
  return Update(key, [&](std::optional<std::string>) { return std::optional(json_text); });
}

Result<void> UserDefaults::Remove(std::string_view key) {
  return Update(key, [](std::optional<std::string>) { return std::optional<std::string>(); });
}

std::optional<std::string> MemoryUserDefaults::Get(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> MemoryUserDefaults::Update(
    std::string_view key,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  std::optional<std::string> cur;
  if (it != values_.end()) cur = it->second;
  // Runs with mu_ held, so `change` must not call back into this object: the mutex is not
  // recursive. This also keeps `it` valid for the erase below.
  auto next = change(std::move(cur));
  if (next) {
    values_[std::string(key)] = std::move(*next);
  } else if (it != values_.end()) {
    values_.erase(it);
  }
  return Ok();
}

namespace {

constexpr uint64_t kMaxDefaultsBytes = 16 << 20;

using Entries = std::map<std::string, std::string, std::less<>>;

// Loads the file's members as JSON texts. `garbled` is set when the file
// exists but is not a JSON object.
Entries Load(const std::filesystem::path& file, bool* garbled) {
  Entries out;
  *garbled = false;
  auto text = ReadWholeFile(file, kMaxDefaultsBytes);
  // A file that does not exist yet is simply empty; any other read error counts as garbled.
  if (!text.ok()) {
    *garbled = CodeOr(text.error(), "") != "no_such_file";
    return out;
  }
  auto v = json::Value::Parse(*text);
  if (!v.ok() || v->kind() != json::Value::Kind::kObject) {
    *garbled = true;
    return out;
  }
  // Values are written out again from the parsed tree, so their spacing may differ from what was
  // in the file.
  for (const auto& [k, member] : v->as_object()) {
    std::string s;
    json::Writer w(&s);
    json::WriteValue(w, member);
    out[k] = std::move(s);  // a repeated key keeps its last value
  }
  return out;
}

// Waits for an exclusive lock and holds it until destruction, when closing the descriptor releases
// it. Each object opens the file itself, so flock also keeps apart two stores within one process.
// O_CLOEXEC stops a program started meanwhile from inheriting the descriptor and prolonging the
// lock.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p) {
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> FileUserDefaults::Get(std::string_view key) {
  bool garbled = false;
  Entries e = Load(file_, &garbled);
  auto it = e.find(key);
  if (it == e.end()) return std::nullopt;
  return it->second;
}

Result<void> FileUserDefaults::Update(
    std::string_view key,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change) {
  std::lock_guard<std::mutex> guard(mu_);
  // The directory must exist before the lock file can be created in it.
  OW_RETURN_IF_ERROR(MakeDirectories(file_.parent_path()));
  // The lock sits on a side file because the data file is replaced on each write; a lock on it
  // would stay with the old file while the next writer locked the new one.
  FileLock lock(file_.string() + ".lock");
  if (!lock.ok())
    return Error::Coded("write_failed", Error::Plain("cannot lock " + file_.string()));
  bool garbled = false;
  Entries e = Load(file_, &garbled);
  // Must happen before the write below, which would replace the old content.
  if (garbled) {
    std::error_code ec;
    std::filesystem::rename(file_, file_.string() + ".corrupt", ec);
  }
  auto it = e.find(key);
  std::optional<std::string> cur;
  if (it != e.end()) cur = it->second;
  auto next = change(std::move(cur));
  if (next) {
    // Only valid JSON is stored, so the file stays one parseable object.
    if (!json::Value::Parse(*next).ok()) {
      return Error::Coded("invalid_value", Error::Plain(std::string(key)));
    }
    e[std::string(key)] = std::move(*next);
  } else if (it != e.end()) {
    e.erase(it);
  }
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [k, v] : e) {
    w.Key(k);
    // Each value is already JSON, either loaded from the parsed file or checked above, so it goes
    // in without quoting.
    w.Raw(v);
  }
  w.EndObject();
  return WriteFileAtomic(file_, out, 0600);
}

std::optional<std::filesystem::path> DefaultsFileFor(std::string_view extension_id) {
  auto base = XdgConfigHome();
  if (!base) return std::nullopt;
  return *base / "ostrelo-widget-host" / "defaults" / (std::string(extension_id) + ".json");
}

}  // namespace ow::widgetkit
