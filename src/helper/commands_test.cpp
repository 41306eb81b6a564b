/*
 * Tests command parsing, listing and reading against real files in a temporary directory.
 * CommandText builds a valid command, and the cases then spoil one property at a time, such as its
 * length, file type or size, so that a refusal can be traced to that property. The last tests
 * replace or link the directory itself to show which one the operations reach.
 */
#include "helper/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::helper {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;

// The identifiers are pasted in unescaped, so they must not contain quotes or backslashes. The
// "title" member has no counterpart in Command, so the tests that expect success also show that
// unknown members are accepted.
std::string CommandText(const std::string& id, const std::string& task, bool completed = true) {
  return R"({"version":1,"id":")" + id + R"(","action":"complete","taskId":")" + task +
         R"(","completed":)" + (completed ? "true" : "false") + R"(,"title":""})";
}

// Exactly 16 characters, the shortest identifier allowed; kTask sits on the same lower bound.
const std::string kID = "0123456789abcdef";
const std::string kTask(16, 't');

TEST(CommandsTest, IdentifierPattern) {
  // Lengths 16 and 128 are the inclusive bounds; 15 and 129 below fall just outside them.
  EXPECT_TRUE(ValidIdentifier(std::string(16, '-')));
  EXPECT_TRUE(ValidIdentifier(std::string(128, 'A')));
  EXPECT_FALSE(ValidIdentifier(std::string(15, 'a')));
  EXPECT_FALSE(ValidIdentifier(std::string(129, 'a')));
  EXPECT_FALSE(ValidIdentifier("0123456789abcde_"));
  // At 17 characters the length is fine, so the line feed itself must be refused. Some regular
  // expression engines let "$" match before a final line feed; this check must not.
  EXPECT_FALSE(ValidIdentifier("0123456789abcdef\n"));
}

TEST(CommandsTest, ParsesValidCommandsLeniently) {
  // Member names match whatever their case, and the unknown "other" is ignored. The values stay
  // strict, as the next test shows with "Complete".
  Result<Command> c = ParseCommand(
      R"({"VERSION":1,"Id":"0123456789abcdef","action":"complete","TASKID":"tttttttttttttttt",)"
      R"("completed":false,"other":{}})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->id, kID);
  EXPECT_EQ(c->task_id, kTask);
  EXPECT_FALSE(c->completed);
}

TEST(CommandsTest, RejectsInvalidCommands) {
  // The first three texts are not a JSON object at all. Among the rest, a missing version stays at
  // its default 0 and fails the version check, while "1" and 1.0 must not pass for the integer 1.
  // The identifiers miss their bounds by one: 15 characters for both, and 129 for the task.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"version":2,"id":"0123456789abcdef","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"version":"1","id":"0123456789abcdef","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"version":1.0,"id":"0123456789abcdef","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"id":"0123456789abcdef","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"version":1,"id":"0123456789abcde","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"version":1,"id":"0123456789abcde_","action":"complete","taskId":"tttttttttttttttt"})",
      R"({"version":1,"id":"0123456789abcdef","action":"Complete","taskId":"tttttttttttttttt"})",
      R"({"version":1,"id":"0123456789abcdef","action":"complete","taskId":"ttttttttttttttt"})",
      R"({"version":1,"id":"0123456789abcdef","action":"complete","taskId":")" +
          std::string(129, 't') + R"("})",
      R"({"version":1,"id":"0123456789abcdef","action":"complete","taskId":"tttttttttttttttt",)"
      R"("completed":"true"})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ParseCommand(text).ok()) << text;
}

TEST(CommandsTest, ListsOnlyRegularJsonFilesInByteOrder) {
  TempDir dir;
  WriteFile(dir / "b.json", CommandText(kID, kTask));
  WriteFile(dir / "a.json", CommandText(kID, kTask));
  // The suffix comparison is case-sensitive, so this valid command is not listed.
  WriteFile(dir / "c.JSON", CommandText(kID, kTask));
  WriteFile(dir / "d.json.rejected", "x");
  WriteFile(dir / "target", CommandText(kID, kTask));
  std::filesystem::create_directory(dir / "e.json");
  // The target is a regular file with valid content, so only the link itself can be the reason for
  // leaving this name out.
  std::filesystem::create_symlink(dir / "target", dir / "f.json");
  ASSERT_EQ(::mkfifo((dir / "g.json").c_str(), 0600), 0);
  Result<std::vector<std::string>> names = ListCommandFiles(dir.path());
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.json", "b.json"}));
  // With a limit of 1 the first name in sorted order survives, although "b.json" was created
  // first.
  EXPECT_EQ(*ListCommandFiles(dir.path(), 1), std::vector<std::string>{"a.json"});
  EXPECT_FALSE(ListCommandFiles(dir / "missing").ok());
}

TEST(CommandsTest, ReadRefusesLinksPipesAndHugeFiles) {
  TempDir dir;
  WriteFile(dir / "ok.json", CommandText(kID, kTask));
  EXPECT_THAT(ReadCommand(dir / "ok.json"), IsOk());
  std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
  EXPECT_FALSE(ReadCommand(dir / "link.json").ok());
  // The pipe has no writer, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_FALSE(ReadCommand(dir / "pipe.json").ok());  // and does not block
  std::string padded = CommandText(kID, kTask);
  // Spaces after the opening brace leave the JSON valid, so only the size can cause the refusal:
  // 65536 spaces plus the command's own length.
  padded.insert(1, std::string(kMaxCommandBytes, ' '));
  WriteFile(dir / "huge.json", padded);
  EXPECT_FALSE(ReadCommand(dir / "huge.json").ok());
  std::string exact = CommandText(kID, kTask);
  // Pads the text to exactly 65536 bytes, the largest size still accepted.
  exact.insert(1, std::string(kMaxCommandBytes - exact.size(), ' '));
  WriteFile(dir / "exact.json", exact);
  EXPECT_THAT(ReadCommand(dir / "exact.json"), IsOk());
  EXPECT_FALSE(ReadCommand(dir / "missing.json").ok());
}

TEST(CommandsTest, OpenRefusesALinkedDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  // A valid command behind the link, so that the failures below come from the directory and not
  // from the file.
  WriteFile(dir / "real" / "a.json", CommandText(kID, kTask));
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_THAT(CommandDir::Open(dir / "link"), HasMessage("open failed: Not a directory"));
  EXPECT_THAT(ListCommandFiles(dir / "link"), HasMessage("open failed: Not a directory"));
  // ReadCommand opens the parent of the path, here the link, and so fails before it looks at the
  // file.
  EXPECT_THAT(ReadCommand(dir / "link" / "a.json"), HasMessage("open failed: Not a directory"));
  EXPECT_THAT(CommandDir::Open(dir / "missing"),
              HasMessage("open failed: No such file or directory"));
}

// Once open, the directory is the one that was opened: a link swapped in at
// its path later redirects neither reads nor renames nor removals.
TEST(CommandsTest, OpenDirectoryIgnoresALaterSwap) {
  TempDir dir;
  std::filesystem::create_directory(dir / "commands");
  WriteFile(dir / "commands" / "a.json", "garbage");
  WriteFile(dir / "commands" / "b.json", CommandText(kID, kTask));
  Result<CommandDir> d = CommandDir::Open(dir / "commands");
  ASSERT_THAT(d, IsOk());
  std::filesystem::create_directory(dir / "victim");
  // The victim holds the same names, so an operation that went through the path again would find
  // files there and damage them instead of failing.
  WriteFile(dir / "victim" / "a.json", "mine");
  WriteFile(dir / "victim" / "b.json", "mine too");
  std::filesystem::rename(dir / "commands", dir / "moved");
  // From here the old path leads to the victim, while the descriptor in d still refers to the
  // directory now called "moved".
  std::filesystem::create_directory_symlink(dir / "victim", dir / "commands");

  EXPECT_EQ(*d->List(), (std::vector<std::string>{"a.json", "b.json"}));
  // The victim's "b.json" is not valid JSON, so success proves which file was read.
  EXPECT_THAT(d->Read("b.json"), IsOk()) << "reads the opened directory";
  EXPECT_THAT(d->Reject("a.json"), IsOk());
  EXPECT_THAT(d->Remove("b.json"), IsOk());
  EXPECT_TRUE(std::filesystem::exists(dir / "moved" / "a.json.rejected"));
  EXPECT_FALSE(std::filesystem::exists(dir / "moved" / "b.json"));
  EXPECT_EQ(ReadFile(dir / "victim" / "a.json"), "mine");
  EXPECT_EQ(ReadFile(dir / "victim" / "b.json"), "mine too");
  // The victim still has a "b.json", so this error also shows that the second removal looked in
  // the opened directory.
  EXPECT_THAT(d->Remove("b.json"), HasMessage("remove failed: No such file or directory"));
  EXPECT_THAT(d->Read("none.json"), HasMessage("stat failed: No such file or directory"));
}

}  // namespace
}  // namespace ow::helper
