// The members of snapshot.json's task and tag objects that the widget reads,
// written down once. The reader decodes by these tables and the tests check
// it against a decoder of the generic JSON tree driven by the same tables, so
// a new field of TaskRow or TagRow is one line here.
//
// The kind of a member follows from its field: std::string and bool are
// required (absent or null is an error), the optional ones read null as
// absent. Members decode in the order of the table, which is also the order
// in which their errors are reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "widgets/snapshot.h"

namespace ow::widgets {

template <typename Row>
struct RowMember {
  using Field = std::variant<std::string Row::*, bool Row::*, std::optional<std::string> Row::*,
                             std::optional<std::vector<std::string>> Row::*>;
  std::string_view key;
  Field field;
};

inline constexpr RowMember<TaskRow> kTaskMembers[] = {
    {"id", &TaskRow::id},
    {"title", &TaskRow::title},
    {"completed", &TaskRow::completed},
    {"dueDate", &TaskRow::due_date},
    {"dueTime", &TaskRow::due_time},
    {"tags", &TaskRow::tags},
};

inline constexpr RowMember<TagRow> kTagMembers[] = {
    {"id", &TagRow::id},
    {"name", &TagRow::name},
    {"color", &TagRow::color},
    {"icon", &TagRow::icon},
};

// What a member's value must be, as error messages name it: "a string",
// "a boolean", "a list".
template <typename Row>
std::string_view MemberWant(const RowMember<Row>& m) {
  switch (m.field.index()) {
    case 0:
    case 2:
      return "a string";
    case 1:
      return "a boolean";
    default:
      return "a list";
  }
}

template <typename Row>
bool MemberRequired(const RowMember<Row>& m) {
  return m.field.index() <= 1;
}

}  // namespace ow::widgets
