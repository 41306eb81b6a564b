#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ow {
namespace {

TEST(SharedTextTest, CopiesShareOneBufferAndMovesLeaveEmpty) {
  SharedText a = std::string(40, 'x');
  SharedText b = a;
  EXPECT_TRUE(b.SharesWith(a));
  EXPECT_EQ(b.data(), a.data());

  SharedText c = std::move(b);
  EXPECT_TRUE(c.SharesWith(a));
  EXPECT_TRUE(b.empty());  // NOLINT: moved-from state is specified

  c = c;  // self-assignment keeps the text
  EXPECT_EQ(c, std::string(40, 'x'));
  c = "other";
  EXPECT_EQ(a, std::string(40, 'x'));  // the shared buffer is not changed in place
  EXPECT_EQ(c, "other");
}

TEST(SharedTextTest, EmptyTextsAllocateNothingAndAreTerminated) {
  for (const SharedText& t : {SharedText(), SharedText(""), SharedText(std::string())}) {
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(t.SharesWith(SharedText()));
    EXPECT_STREQ(t.c_str(), "");
    EXPECT_NE(t.view().data(), nullptr);
  }
  const SharedText with_nul(std::string_view("a\0b", 3));
  EXPECT_EQ(with_nul.size(), 3u);
  EXPECT_EQ(with_nul.view(), std::string_view("a\0b", 3));
  EXPECT_EQ(with_nul.c_str()[3], '\0');
}

TEST(SharedTextTest, ComparesBytewiseWithEveryKindOfText) {
  struct Case {
    SharedText a;
    std::string b;
    int want;  // sign of a <=> b
  };
  const Case cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"b", "abc", 1},   {"", "", 0},
      {"", "a", -1},     {"\xff", "a", 1},   {"ab", "abc", -1},
  };
  for (const Case& c : cases) {
    const auto sign = [](std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
    EXPECT_EQ(sign(c.a <=> c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(c.a <=> std::string_view(c.b)), c.want);
    EXPECT_EQ(sign(c.a <=> c.b.c_str()), c.want);
    EXPECT_EQ(sign(c.a <=> SharedText(c.b)), c.want);
    EXPECT_EQ(c.a == c.b, c.want == 0);
    EXPECT_EQ(c.b == c.a, c.want == 0);
  }
  std::unordered_set<SharedText> set = {"one", "two"};
  EXPECT_TRUE(set.contains(SharedText("one")));
  EXPECT_EQ(std::hash<SharedText>()("two"), std::hash<std::string_view>()("two"));
}

TEST(SharedTextTest, CopiesOnManyThreadsReleaseTheBufferOnce) {
  // Run under AddressSanitizer or ThreadSanitizer, a lost or doubled release
  // shows as a leak, a double free or a race.
  std::vector<SharedText> origins;
  for (int i = 0; i < 64; ++i) origins.emplace_back("text number " + std::to_string(i) + "...");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&origins] {
      for (int round = 0; round < 2000; ++round) {
        std::vector<SharedText> copies(origins.begin(), origins.end());
        SharedText moved = std::move(copies[round % copies.size()]);
        copies.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(origins[i], "text number " + std::to_string(i) + "...");
}

TEST(SharedTextTest, ArenaTextsOutliveTheArenaAndLongTextsStandAlone) {
  std::vector<SharedText> kept;
  {
    SharedTextArena arena(256);
    for (int i = 0; i < 100; ++i) kept.push_back(arena.Make("text " + std::to_string(i)));
    kept.push_back(arena.Make(""));
    kept.push_back(arena.Make(std::string(200, 'L')));  // more than a quarter of a block
    kept.push_back(arena.Make(std::string(57, 'e')));  // exactly fills what remains, or a new block
  }
  // Texts of one block share it; dropping most of them keeps the rest intact.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(kept[i], "text " + std::to_string(i));
  EXPECT_TRUE(kept[100].empty());
  EXPECT_EQ(kept[101], std::string(200, 'L'));
  EXPECT_EQ(kept[102], std::string(57, 'e'));
  std::vector<SharedText> survivors = {kept[3], kept[99], kept[102]};
  kept.clear();
  EXPECT_EQ(survivors[0], "text 3");
  EXPECT_EQ(survivors[1], "text 99");
  EXPECT_EQ(survivors[2].size(), 57u);
  EXPECT_EQ(survivors[2].c_str()[57], '\0');
  // Reassigning the last reference to a block frees it (AddressSanitizer and
  // leak checks see a block that is freed twice or never).
  for (SharedText& t : survivors) t = "fresh";
  for (const SharedText& t : survivors) EXPECT_EQ(t, "fresh");
}

}  // namespace
}  // namespace ow
