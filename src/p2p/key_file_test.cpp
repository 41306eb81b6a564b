/*
 * Exercises key files on the real file system, in a temporary directory: creation and reload, then
 * the refusals by mode and by content.
 */
#include "p2p/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::p2p {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;

TEST(KeyFileTest, CreatesOnceThenLoadsTheSameKey) {
  testing::TempDir tmp;
  const auto path = tmp / "keys" / "node.key";
  auto first = LoadOrCreateKeyFile(platform::PosixFiles(), path);
  ASSERT_THAT(first, IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = LoadOrCreateKeyFile(platform::PosixFiles(), path);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Encode(), first->Encode());
}

TEST(KeyFileTest, RefusesOpenModesAndBadContent) {
  testing::TempDir tmp;
  const auto path = tmp / "node.key";
  // The content is valid, so only the mode set next, 0640, can cause the refusal.
  ASSERT_THAT(WriteKeyFile(platform::PosixFiles(), path, objecttree::PrivKey::Generate()), IsOk());
  ::chmod(path.c_str(), 0640);
  EXPECT_THAT(LoadKeyFile(platform::PosixFiles(), path),
              HasMessage("key file is open to other users (chmod 600)"));

  // AAAA is valid base64 but decodes to 3 bytes, far short of a 64-byte key.
  const struct {
    const char* name;
    std::string content;
  } bad[] = {{"not base64", "!!!\n"}, {"short key", "AAAA\n"}, {"empty", ""}};
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    const auto p = tmp / (std::string(tc.name) + ".key");
    testing::WriteFile(p, tc.content);
    ::chmod(p.c_str(), 0600);
    // Mode 0600 was set above so that the mode check passes and the content is reached.
    auto key = LoadKeyFile(platform::PosixFiles(), p);
    ASSERT_FALSE(key.ok());
    // rfind at position 0 tests for a prefix only, so a cause may follow the message.
    EXPECT_EQ(key.error().message().rfind("invalid key file", 0), 0u) << key.error().message();
  }
}

}  // namespace
}  // namespace ow::p2p
