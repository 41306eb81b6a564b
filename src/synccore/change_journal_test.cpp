/*
 * Takes marks at different moments and checks what Since() lists for them, when it returns
 * nullopt, and how both change once kMaxKept is passed.
 */
#include "synccore/change_journal.h"

#include <gtest/gtest.h>

#include <string>

namespace ow::synccore {
namespace {

using Ids = std::vector<std::string_view>;

TEST(ChangeJournalTest, ListsWhatWasNotedSinceAMark) {
  ChangeJournal j;
  const ChangeJournal::Mark start = j.Now();
  EXPECT_EQ(j.Since(start), Ids{});
  j.Note("a");
  const ChangeJournal::Mark after_a = j.Now();
  j.Note("b");
  j.Note("a");
  EXPECT_EQ(j.Since(start), (Ids{"a", "b", "a"}));
  EXPECT_EQ(j.Since(after_a), (Ids{"b", "a"}));
  EXPECT_EQ(j.Since(j.Now()), Ids{});
}

TEST(ChangeJournalTest, UnknownMarks) {
  ChangeJournal j;
  j.Note("a");
  const ChangeJournal::Mark mark = j.Now();

  ChangeJournal other;
  EXPECT_EQ(other.Since(mark), std::nullopt) << "another journal's mark";
  EXPECT_EQ(j.Since({mark.journal, mark.position + 1}), std::nullopt) << "a mark from the future";
  // A default mark carries journal 0, which no journal has, since numbering starts at 1.
  EXPECT_EQ(j.Since({}), std::nullopt) << "no journal";

  ChangeJournal copy = j;
  EXPECT_EQ(copy.Since(mark), std::nullopt) << "a copy diverges: it is a new journal";

  ChangeJournal moved = std::move(copy);
  const ChangeJournal::Mark moved_mark = moved.Now();
  moved.Note("z");
  // The journal number and position 0 in moved_mark survive this move too, so z, noted after it,
  // is found.
  ChangeJournal target = std::move(moved);
  EXPECT_EQ(target.Since(moved_mark), Ids{"z"}) << "a moved journal keeps its marks";

  j.Reset();
  EXPECT_EQ(j.Since(mark), std::nullopt) << "after a reset";
}

TEST(ChangeJournalTest, DropsTheOldestPastItsBound) {
  ChangeJournal j;
  const ChangeJournal::Mark start = j.Now();
  for (size_t i = 0; i < ChangeJournal::kMaxKept; ++i) j.Note("r" + std::to_string(i));
  const ChangeJournal::Mark full = j.Now();
  EXPECT_EQ(j.Since(start)->size(), ChangeJournal::kMaxKept);
  // The journal is exactly full, so this note empties it first and base_ becomes 8192: start, at
  // 0, falls below that, while full, at 8192, still gets the one new identifier.
  j.Note("last");
  EXPECT_EQ(j.Since(start), std::nullopt);
  EXPECT_EQ(j.Since(full), Ids{"last"});
}

}  // namespace
}  // namespace ow::synccore
