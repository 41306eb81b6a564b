/*
 * Converts the widget's settings between typed values and named parameters, describes those
 * parameters for an editor, and looks up tags for the pickers. Constant tables indexed by
 * enumerator supply the raw strings, labels and schema cases, which keeps parsing, writing and the
 * schema in step. Parameter values enter through ConfigurationFromValues and leave through
 * ValuesFromConfiguration under the same names. The tag lookups start from TagQuery::All(), which
 * reads the snapshot anew on each call.
 */
#include "widgets/configuration.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "widgets/dates.h"
#include "widgets/snapshot.h"

namespace ow::widgets {

namespace {

// `raw` is the persisted form, `display` the label. Both view string literals, so they stay valid
// for the whole run.
struct Case {
  std::string_view raw, display;
};

// Rows must stand in the order of the enumerators, since Parse casts a row number to the enum and
// RawValue indexes by it: "upcoming" is row 2, and so is kUpcoming. Changing a raw string makes
// values already stored under it fall back to the default.
constexpr std::array<Case, 5> kCollections{{{"all", "All tasks"},
                                            {"today", "Today"},
                                            {"upcoming", "Upcoming"},
                                            {"overdue", "Overdue"},
                                            {"undated", "No due date"}}};
// Same order as kCollections; only the first text differs, "Tasks" instead of "All tasks".
constexpr std::array<std::string_view, 5> kCollectionTitles{"Tasks", "Today", "Upcoming", "Overdue",
                                                            "No due date"};
// A new enumerator needs its own row and a larger array size, here as in the other tables.
constexpr std::array<Case, 3> kTagMatches{
    {{"any", "Any selected tag"}, {"all", "All selected tags"}, {"untagged", "Untagged tasks"}}};
constexpr std::array<Case, 2> kSortOrders{{{"dueDate", "Due date"}, {"title", "Title"}}};
constexpr std::array<Case, 3> kSeparators{
    {{"relative", "Relative dates"}, {"date", "Calendar dates"}, {"none", "None"}}};

// Matches exactly, including case: "today" gives kToday, "Today" gives nothing. E cannot be
// deduced from the table, so the caller must name the enum that belongs to it.
template <typename E, size_t N>
std::optional<E> Parse(const std::array<Case, N>& cases, std::string_view raw) {
  for (size_t i = 0; i < N; ++i) {
    if (cases[i].raw == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Copies the views into strings owned by the result and keeps the table's order.
template <size_t N>
widgetkit::EnumType Enum(std::string name, std::string display, const std::array<Case, N>& cases) {
  widgetkit::EnumType t{std::move(name), std::move(display), {}};
  for (const auto& c : cases) t.cases.push_back({std::string(c.raw), std::string(c.display)});
  return t;
}

}  // namespace

// The index is not checked, here or in the functions below, so `v` must be one of the declared
// enumerators.
std::string_view RawValue(WidgetCollection v) { return kCollections[static_cast<size_t>(v)].raw; }
std::string_view RawValue(WidgetTagMatch v) { return kTagMatches[static_cast<size_t>(v)].raw; }
std::string_view RawValue(WidgetSortOrder v) { return kSortOrders[static_cast<size_t>(v)].raw; }
std::string_view RawValue(WidgetDateSeparators v) {
  return kSeparators[static_cast<size_t>(v)].raw;
}
std::string_view DisplayName(WidgetCollection v) {
  return kCollections[static_cast<size_t>(v)].display;
}
std::string_view DisplayName(WidgetTagMatch v) {
  return kTagMatches[static_cast<size_t>(v)].display;
}
std::string_view DisplayName(WidgetSortOrder v) {
  return kSortOrders[static_cast<size_t>(v)].display;
}
std::string_view DisplayName(WidgetDateSeparators v) {
  return kSeparators[static_cast<size_t>(v)].display;
}
std::string_view CollectionTitle(WidgetCollection v) {
  return kCollectionTitles[static_cast<size_t>(v)];
}

std::optional<WidgetCollection> ParseCollection(std::string_view raw) {
  return Parse<WidgetCollection>(kCollections, raw);
}
std::optional<WidgetTagMatch> ParseTagMatch(std::string_view raw) {
  return Parse<WidgetTagMatch>(kTagMatches, raw);
}
std::optional<WidgetSortOrder> ParseSortOrder(std::string_view raw) {
  return Parse<WidgetSortOrder>(kSortOrders, raw);
}
std::optional<WidgetDateSeparators> ParseDateSeparators(std::string_view raw) {
  return Parse<WidgetDateSeparators>(kSeparators, raw);
}

// Duplicates stay: tags {"a", "b"} with tag "a" give {"a", "b", "a"}.
std::vector<std::string> WidgetConfiguration::SelectedTagIDs() const {
  std::vector<std::string> out = tags;
  if (tag) out.push_back(*tag);
  return out;
}

namespace {

// Writes `*out` only after a successful parse, so the caller's initial value serves as the
// default.
template <typename E>
void ReadEnum(const widgetkit::ConfigValues& values, std::string_view name,
              std::optional<E> (*parse)(std::string_view), E* out, const widgetkit::Logger* log) {
  auto it = values.find(name);
  // A missing entry and an explicit monostate both mean "not set" and are not logged.
  if (it == values.end() || std::holds_alternative<std::monostate>(it->second)) return;
  const auto* s = std::get_if<std::string>(&it->second);
  // A value of another type ends up like an unknown string: no result, and the same log line.
  std::optional<E> v = s ? parse(*s) : std::nullopt;
  if (v) {
    *out = *v;
  } else if (log) {
    log->Error("Unknown value for \"" + std::string(name) + "\"; using the default");
  }
}

}  // namespace

// Starts from the member initialisers of WidgetConfiguration, which are the defaults for whatever
// is not overwritten below.
WidgetConfiguration ConfigurationFromValues(const widgetkit::ConfigValues& values,
                                            const widgetkit::Logger* log) {
  WidgetConfiguration c;
  ReadEnum(values, "collection", &ParseCollection, &c.collection, log);
  ReadEnum(values, "tagMatch", &ParseTagMatch, &c.tag_match, log);
  ReadEnum(values, "sortOrder", &ParseSortOrder, &c.sort_order, log);
  ReadEnum(values, "dateSeparators", &ParseDateSeparators, &c.date_separators, log);
  // An empty identifier counts as no tag chosen.
  if (const auto* t = widgetkit::GetString(values, "tag"); t && !t->empty()) c.tag = *t;
  if (const auto* l = widgetkit::GetList(values, "tags")) c.tags = *l;
  // Tests the pointer, not the value, so a stored false is applied and not taken for a missing
  // one.
  if (const auto* b = widgetkit::GetBool(values, "showTagIcons")) c.show_tag_icons = *b;
  return c;
}

// The names must match those read by ConfigurationFromValues. An absent tag and an empty tag list
// are left out, which reads back as the same defaults; the other parameters are written even at
// their default.
widgetkit::ConfigValues ValuesFromConfiguration(const WidgetConfiguration& c) {
  widgetkit::ConfigValues v;
  // Stored as std::string because ReadEnum accepts only that type.
  v["collection"] = std::string(RawValue(c.collection));
  if (c.tag) v["tag"] = *c.tag;
  if (!c.tags.empty()) v["tags"] = c.tags;
  v["tagMatch"] = std::string(RawValue(c.tag_match));
  v["sortOrder"] = std::string(RawValue(c.sort_order));
  v["showTagIcons"] = c.show_tag_icons;
  v["dateSeparators"] = std::string(RawValue(c.date_separators));
  return v;
}

// Parameter names must agree with the two functions above, and the defaults repeat the
// initialisers of WidgetConfiguration, so a change to one needs the same change in the other.
widgetkit::IntentSchema CollectionIntentSchema() {
  using widgetkit::Parameter;
  using widgetkit::ParameterKind;
  widgetkit::IntentSchema s;
  s.name = "CollectionIntent";
  s.title = "Task collection";
  // The type name in each enum parameter refers to the entry of the same name in s.enums below.
  s.parameters = {
      Parameter{"collection", "Collection", ParameterKind::kEnum, "WidgetCollection", "",
                std::string("all")},
      Parameter{"tag", "Tag", ParameterKind::kEntity, "", "TagEntity", std::monostate{}},
      Parameter{"tags", "Additional tags", ParameterKind::kEntityList, "", "TagEntity",
                std::monostate{}},
      Parameter{"tagMatch", "Tag matching", ParameterKind::kEnum, "WidgetTagMatch", "",
                std::string("any")},
      Parameter{"sortOrder", "Sort order", ParameterKind::kEnum, "WidgetSortOrder", "",
                std::string("dueDate")},
      Parameter{"showTagIcons", "Show tag icons", ParameterKind::kBool, "", "", true},
      Parameter{"dateSeparators", "Date separators", ParameterKind::kEnum, "WidgetDateSeparators",
                "", std::string("relative")},
  };
  // Built from the tables the parsers use, so each raw value offered here is one they accept.
  s.enums = {Enum("WidgetCollection", "Collection", kCollections),
             Enum("WidgetTagMatch", "Tag matching", kTagMatches),
             Enum("WidgetSortOrder", "Sort order", kSortOrders),
             Enum("WidgetDateSeparators", "Date separators", kSeparators)};
  return s;
}

// Returns the snapshot's tags sorted by name in the user's locale, or an empty list when the
// snapshot has none.
std::vector<TagEntity> TagQuery::All() const {
  // Only the tag list is needed: no task is kept.
  // The tag pickers need no task.
  struct NoTasks final : TaskSink {
    void Begin(std::string_view) override {}
    bool Add(const TaskRow&) override { return false; }
  } no_tasks;
  TaskSnapshot snap = ReadSnapshot(dir_, log_, locale_, &no_tasks);
  std::vector<TagEntity> out;
  if (snap.tags) {
    for (const auto& t : *snap.tags) out.push_back({t.id, t.name});
  }
  Collation coll(locale_, Strength::kDefault);
  // The stable sort keeps tags whose names compare equal in snapshot order, so the pickers don't
  // shuffle them between calls.
  std::stable_sort(out.begin(), out.end(), [&](const TagEntity& a, const TagEntity& b) {
    return coll.Compare(a.name, b.name) < 0;
  });
  return out;
}

// The result follows the name order of All(), not the order of `ids`. With a named "Work" and b
// named "Home", ids {"a", "b", "a"} give b, then a. Identifiers without a tag are dropped
// silently.
std::vector<TagEntity> TagQuery::EntitiesFor(const std::vector<std::string>& ids) const {
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::unordered_set<std::string> seen;
  std::vector<TagEntity> out;
  for (auto& t : All()) {
    // The second test keeps only the first tag of each identifier, should the snapshot repeat one.
    if (wanted.contains(t.id) && seen.insert(t.id).second) out.push_back(std::move(t));
  }
  return out;
}

// Filters All() and so keeps its name order; unlike EntitiesFor, it does not drop repeated
// identifiers.
std::vector<TagEntity> TagQuery::EntitiesMatching(std::string_view text) const {
  std::vector<TagEntity> out;
  for (auto& t : All()) {
    // All() returned a fresh list, so its elements can be moved out.
    if (ContainsIgnoringCase(t.name, text)) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ow::widgets
