// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything
// in it when the object goes away. For tests only.
#pragma once

#include <filesystem>
#include <string>

namespace ow::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
// Writes a whole file, replacing it; aborts the test binary on failure.
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace ow::testing
