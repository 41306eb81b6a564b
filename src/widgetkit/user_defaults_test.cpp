/*
 * Tests the file-backed store: values outlive the instance that wrote them, damaged files are kept
 * aside, bad values are refused and parallel writers do not overwrite each other.
 */
#include "widgetkit/user_defaults.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/value.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::widgetkit {
namespace {

using ::ow::testing::HasCode;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

TEST(FileUserDefaultsTest, StoresValuesAcrossInstances) {
  TempDir dir;
  // "sub" does not exist yet, so the first Set has to create it.
  auto file = dir / "sub" / "ext.json";
  {
    FileUserDefaults d(file);
    EXPECT_FALSE(d.Get("k").has_value());
    ASSERT_THAT(d.Set("k", "[\"a\"]"), IsOk());
    ASSERT_THAT(d.Set("n", "3"), IsOk());
    ASSERT_THAT(d.Remove("n"), IsOk());
  }
  // A new instance has nothing in memory, so what it returns must come from the file.
  FileUserDefaults again(file);
  EXPECT_EQ(again.Get("k"), "[\"a\"]");
  EXPECT_FALSE(again.Get("n").has_value());
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileUserDefaultsTest, GarbledFileReadsEmptyAndIsSetAsideOnWrite) {
  TempDir dir;
  auto file = dir / "ext.json";
  // Cut off in the middle of the array, so it does not parse.
  WriteFile(file, "{\"k\": [1, 2");
  FileUserDefaults d(file);
  EXPECT_FALSE(d.Get("k").has_value());
  ASSERT_THAT(d.Set("k", "true"), IsOk());
  EXPECT_EQ(d.Get("k"), "true");
  EXPECT_EQ(ReadFile(dir / "ext.json.corrupt"), "{\"k\": [1, 2");
}

TEST(FileUserDefaultsTest, RejectsValuesThatAreNotJSON) {
  TempDir dir;
  FileUserDefaults d(dir / "ext.json");
  EXPECT_THAT(d.Set("k", "not json"), HasCode("invalid_value"));
}

TEST(FileUserDefaultsTest, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  auto file = dir / "ext.json";
  // An absent value counts as 0, so the first update stores "1".
  auto bump = [](std::optional<std::string> cur) {
    int64_t n = 0;
    if (cur) n = json::Value::Parse(*cur)->as_int();
    return std::optional(std::to_string(n + 1));
  };
  std::vector<std::thread> threads;
  // Separate instances stand for separate processes sharing the lock file.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      FileUserDefaults d(file);
      // A failed ASSERT returns from this lambda only, ending one thread's loop while the others
      // carry on.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(d.Update("count", bump).ok());
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 25 updates; two overlapping read-modify-writes would leave a smaller number.
  EXPECT_EQ(FileUserDefaults(file).Get("count"), "100");
}

}  // namespace
}  // namespace ow::widgetkit
