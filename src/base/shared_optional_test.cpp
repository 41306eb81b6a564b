#include "base/shared_optional.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ow {
namespace {

using List = SharedOptional<std::vector<int>>;

TEST(SharedOptionalTest, BehavesAsAnOptionalValue) {
  List absent;
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(absent, std::nullopt);

  List empty;
  empty.emplace();
  EXPECT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(empty, absent);  // present and empty is not absent

  List one = std::vector<int>{1};
  EXPECT_EQ(one, std::vector<int>{1});
  EXPECT_NE(one, empty);
  EXPECT_EQ(one, List(std::vector<int>{1}));  // equal values in separate blocks

  one = std::nullopt;
  EXPECT_EQ(one, absent);
  SharedOptional<std::string> text = std::string("a");
  text.emplace(3, 'x');
  EXPECT_EQ(*text, "xxx");
  text.reset();
  EXPECT_FALSE(text);
}

TEST(SharedOptionalTest, CopiesShareUntilOneChanges) {
  List a = std::vector<int>{1, 2};
  List b = a;
  EXPECT_TRUE(b.SharesWith(a));
  b->push_back(3);  // b copies first
  EXPECT_FALSE(b.SharesWith(a));
  EXPECT_EQ(*a, (std::vector<int>{1, 2}));
  EXPECT_EQ(*b, (std::vector<int>{1, 2, 3}));

  // The last holder changes in place.
  List c = std::move(b);
  const int* before = c->data();
  (*c)[0] = 9;
  EXPECT_EQ(c->data(), before);
  EXPECT_FALSE(b.has_value());  // NOLINT: moved-from state is specified
}

TEST(SharedOptionalTest, EmptyListsAreOneSharedValueThatIsNeverChanged) {
  List a;
  a.emplace();
  List b = std::vector<int>{};
  EXPECT_TRUE(a.SharesWith(b));
  a->push_back(1);  // a gets its own list; the shared empty one stays empty
  List c;
  c.emplace();
  EXPECT_TRUE(std::as_const(c)->empty());  // a non-const -> would make it c's own
  EXPECT_TRUE(c.SharesWith(b));
  EXPECT_EQ(*a, std::vector<int>{1});
}

TEST(SharedOptionalTest, CopiesLiveAndDieOnOtherThreads) {
  SharedOptional<std::string> shared = std::string(100, 's');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 1000; ++i) {
        SharedOptional<std::string> local = copy;
        EXPECT_EQ(local->size(), 100u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(*shared, std::string(100, 's'));
}

}  // namespace
}  // namespace ow
