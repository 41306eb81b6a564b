/*
 * Lists, reads, checks and disposes of small JSON files in one directory, working relative to a
 * descriptor that is opened once. List yields names, which Read, Reject and Remove then take, so a
 * name means the same directory throughout. Read bounds the file's size before ParseCommand
 * decodes the text and CheckCommand applies the rules. System failures come back as a short phrase
 * wrapping the reason for the errno value.
 */
#include "helper/commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ow::helper {
namespace {

Error OsError(const char* what, int err) {
  return Error::Plain(what, Error::Plain(std::strerror(err)));
}

// The size test comes first because the subtraction is unsigned and would wrap for a name shorter
// than the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool ValidIdentifier(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text) {
    // Spelled-out ASCII ranges keep the answer independent of the locale, which isalnum would not.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<CommandDir> CommandDir::Open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OsError("open failed", errno);
  return CommandDir(fd);
}

// Leaves -1 behind, so the moved-from object's destructor closes nothing and the descriptor keeps
// a single owner.
CommandDir::CommandDir(CommandDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CommandDir& CommandDir::operator=(CommandDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CommandDir::~CommandDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::string>> CommandDir::List(size_t limit) const {
  // fdopendir takes the descriptor it is given: list through a copy, with
  // its own offset rewound.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("list failed", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return OsError("list failed", err);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return OsError("list failed", err);
      }
      break;
    }
    std::string_view name(e->d_name);
    if (!EndsWith(name, ".json")) continue;
    struct stat st;
    // An entry that vanished since readdir is passed over instead of failing the whole listing.
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the next test.
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // Cut after sorting, so the names kept are the lowest in byte order and not whichever readdir
  // gave first.
  if (names.size() > limit) names.resize(limit);
  return names;
}

Result<Command> CommandDir::Read(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return OsError("stat failed", errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::Plain("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxCommandBytes) {
    return Error::Plain("command file too large");
  }
  // O_NOFOLLOW and O_NONBLOCK: the name may have been replaced by a link or
  // a pipe since the listing.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OsError("read failed", errno);
  struct stat fst;
  // The earlier checks looked at the name; this one looks at the file that was really opened.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return Error::Plain("not a regular file");
  }
  std::string text;
  // One byte beyond the limit tells a file of exactly 65536 bytes from one that grew after its
  // size was checked: the latter fills all 65537.
  text.resize(kMaxCommandBytes + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read failed", err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxCommandBytes) return Error::Plain("command file too large");
  text.resize(got);
  return ParseCommand(text);
}

Result<void> CommandDir::Reject(const std::string& name) const {
  // "a.json" becomes "a.json.rejected", which no longer ends in ".json", so later listings skip
  // it.
  const std::string to = name + kRejectedSuffix;
  if (::renameat(fd_, name.c_str(), fd_, to.c_str()) != 0) return OsError("rename failed", errno);
  return Ok();
}

Result<void> CommandDir::Remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return OsError("remove failed", errno);
  return Ok();
}

Result<std::vector<std::string>> ListCommandFiles(const std::filesystem::path& dir, size_t limit) {
  OW_ASSIGN_OR_RETURN(CommandDir d, CommandDir::Open(dir));
  return d.List(limit);
}

Result<void> CheckCommand(const Command& c) {
  if (c.version != 1) return Error::Plain("unsupported command version");
  if (!ValidIdentifier(c.id)) return Error::Plain("invalid command identifier");
  if (c.action != "complete") return Error::Plain("unknown command action");
  // Only the length is checked here; unlike the command's own identifier, any bytes are accepted.
  if (c.task_id.size() < 16 || c.task_id.size() > 128) {
    return Error::Plain("invalid task identifier");
  }
  return Ok();
}

Result<Command> ParseCommand(std::string_view text) {
  Command c;
  OW_RETURN_IF_ERROR(json::DecodeInto(text, &c));
  OW_RETURN_IF_ERROR(CheckCommand(c));
  return c;
}

Result<Command> ReadCommand(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent, and opening an empty path would fail.
  if (parent.empty()) parent = ".";
  OW_ASSIGN_OR_RETURN(CommandDir d, CommandDir::Open(parent));
  return d.Read(path.filename().string());
}

}  // namespace ow::helper
