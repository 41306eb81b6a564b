/*
 * Checks the atomic JSON writer on real temporary directories: one test covers encoding, file
 * modes and replacement, the other stops a write at each successive step and looks at what
 * survives. Both write the same small struct, whose binding must stand in a namespace enclosing
 * the primary template and so splits the test namespace in two.
 */
#include "synccore/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fault_files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

struct Health {
  bool confirmed = false;
  std::string note;
  std::optional<std::vector<std::string>> list;
};

}  // namespace
}  // namespace ow::synccore

// Must come before the tests, whose AtomicJSON calls would otherwise instantiate the unspecialised
// template.
template <>
struct ow::json::Binding<ow::synccore::Health> {
  using T = ow::synccore::Health;
  static constexpr auto fields = std::make_tuple(
      Member("confirmed", &T::confirmed), Member("note", &T::note), Member("list", &T::list));
};

namespace ow::synccore {
namespace {

using ::ow::testing::FaultFiles;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;

uint32_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file-type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicJSON, WritesCanonicalJsonOwnerOnlyAndReplaces) {
  TempDir dir;
  auto path = dir / "state" / "native-active.json";
  // "state" does not exist yet, so this write must create it as well; its mode is checked below.
  ASSERT_THAT(AtomicJSON(path, Health{true, "a<b", std::nullopt}), IsOk());
  EXPECT_EQ(ReadFile(path), R"({"confirmed":true,"note":"a\u003cb","list":null})");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path.parent_path()), 0700u);

  // An empty list must encode as [], apart from the null of an absent one.
  ASSERT_THAT(AtomicJSON(path, Health{false, "", std::vector<std::string>{}}), IsOk());
  EXPECT_EQ(ReadFile(path), R"({"confirmed":false,"note":"","list":[]})");
  EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"native-active.json"});
}

// Every mutating step fails in turn, then power is lost: the target holds the
// old or the new text in full, and at most one stray ".sync-" file is left.
TEST(AtomicJSON, CrashAtEveryStepKeepsOldOrNew) {
  const std::string old_text = R"({"confirmed":false,"note":"old","list":null})";
  const std::string new_text = R"({"confirmed":true,"note":"new","list":null})";
  // If a write takes k mutating steps, turns 1 to k crash and turn k + 1 runs through, which ends
  // the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto path = dir / "sync-health.json";
    // Written through the real files, so its steps do not count towards n.
    ASSERT_THAT(AtomicJSON(path, Health{false, "old", std::nullopt}), IsOk());
    FaultFiles files(platform::PosixFiles());
    files.CrashAt(n);
    Result<void> result = AtomicJSON(path, Health{true, "new", std::nullopt}, files);
    bool fired = files.fired();
    ASSERT_THAT(files.DropUnsynced(), IsOk());
    std::string now = ReadFile(path);
    if (!fired) {
      EXPECT_THAT(result, IsOk());
      EXPECT_EQ(now, new_text);  // success means durable
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"sync-health.json"});
      break;
    }
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(now == old_text || now == new_text) << now;
    size_t strays = 0;
    for (const std::string& name : Names(dir.path())) {
      if (name.starts_with(".sync-")) ++strays;
    }
    EXPECT_LE(strays, 1u);
    ASSERT_LT(n, 50) << "the write never completed";
  }
}

}  // namespace
}  // namespace ow::synccore
