/*
 * Decodes snapshot JSON in one forward pass, handing tasks to the sink instead of storing them.
 * Two kinds of failure are kept apart: a false return means the JSON or its source broke and ends
 * the run, while a wrong type or missing key is noted and reading goes on, so the last occurrence
 * of a key decides and a later JSON error takes precedence. Root() collects the members and
 * Check() judges them in a fixed order. A second pass over the tasks follows when they were read
 * under an unknown or different locale.
 */
#include "widgets/snapshot_decoder.h"

#include <cmath>
#include <optional>

#include "widgets/snapshot_members.h"

namespace ow::widgets {

namespace {

Error Corrupt(std::string what) {
  return Error::Coded("corrupt_file", Error::Plain(std::move(what)));
}

Error TypeError(std::string_view key, std::string_view want) {
  return Corrupt("key \"" + std::string(key) + "\" is not " + std::string(want));
}

Error Missing(std::string_view key) { return Corrupt("missing key \"" + std::string(key) + "\""); }

// What the last occurrence of a member held.
enum class Got : uint8_t { kAbsent, kValue, kNull, kWrongType, kWrongElement };

// Reads a value of the JSON type `want` with `read`; null and other types are
// read past and reported in `got`. False only on a JSON error.
template <typename F>
bool Typed(JsonStream& in, JsonType want, Got* got, F&& read) {
  JsonType t;
  if (!in.Peek(&t)) return false;
  if (t == want) {
    *got = Got::kValue;
    // `got` is set before this call because StringList() may change it to kWrongElement while
    // reading.
    return read();
  }
  *got = t == JsonType::kNull ? Got::kNull : Got::kWrongType;
  // Reading past the value leaves the stream ready for the next member, so a type mismatch does
  // not derail the rest.
  return in.Skip();
}

bool StringList(JsonStream& in, std::vector<std::string>* out, Got* got) {
  if (!in.BeginArray()) return false;
  out->clear();
  for (;;) {
    bool end;
    if (!in.NextElement(&end)) return false;
    if (end) return true;
    JsonType t;
    if (!in.Peek(&t)) return false;
    if (t != JsonType::kString) {
      *got = Got::kWrongElement;
      // The list is still read to its end: ["a", 1, "b"] collects a and b, but kWrongElement makes
      // the whole row fail.
      if (!in.Skip()) return false;
      continue;
    }
    out->emplace_back();
    if (!in.ReadString(&out->back())) return false;
  }
}

template <typename Row>
bool Member(JsonStream& in, const RowMember<Row>& m, Row* row, Got* got) {
  // The cases follow the order of the alternatives in the variant `field`; Clear() relies on the
  // same order, so both must change together.
  switch (m.field.index()) {
    case 0: {
      std::string& s = row->*std::get<0>(m.field);
      return Typed(in, JsonType::kString, got, [&] { return in.ReadString(&s); });
    }
    case 1: {
      bool& b = row->*std::get<1>(m.field);
      return Typed(in, JsonType::kBool, got, [&] { return in.ReadBool(&b); });
    }
    case 2: {
      std::optional<std::string>& s = row->*std::get<2>(m.field);
      return Typed(in, JsonType::kString, got, [&] {
        if (!s) s.emplace();
        return in.ReadString(&*s);
      });
    }
    default: {
      std::optional<std::vector<std::string>>& l = row->*std::get<3>(m.field);
      return Typed(in, JsonType::kArray, got, [&] {
        if (!l) l.emplace();
        return StringList(in, &*l, got);
      });
    }
  }
}

// Resets the member to its default: what an absent optional member reads as.
template <typename Row>
void Clear(const RowMember<Row>& m, Row* row) {
  switch (m.field.index()) {
    case 0:
      (row->*std::get<0>(m.field)).clear();
      break;
    case 1:
      row->*std::get<1>(m.field) = false;
      break;
    case 2:
      (row->*std::get<2>(m.field)).reset();
      break;
    default:
      (row->*std::get<3>(m.field)).reset();
      break;
  }
}

// Decodes one object into `row` by `members`; the first member in error (in
// table order) goes to `problem`. False only on a JSON error.
template <typename Row, size_t N>
bool DecodeRow(JsonStream& in, const RowMember<Row> (&members)[N], Row* row,
               std::optional<Error>* problem) {
  Got got[N] = {};
  if (!in.BeginObject()) return false;
  for (;;) {
    std::string_view key;
    bool end;
    if (!in.NextMember(&key, &end)) return false;
    if (end) break;
    size_t i = 0;
    // Sizes are compared first, so an empty key in the file is ruled out against a non-empty table
    // key before key[0] is read.
    while (i < N && (members[i].key.size() != key.size() || members[i].key[0] != key[0] ||
                     members[i].key != key)) {
      ++i;
    }
    if (i == N) {
      if (!in.Skip()) return false;
      continue;
    }
    // The last occurrence of a key decides: a string followed by null ends as kNull, although the
    // row holds the string until the loop below reports or clears it.
    got[i] = Got::kAbsent;
    if (!Member(in, members[i], row, &got[i])) return false;
  }
  for (size_t i = 0; i < N; ++i) {
    const RowMember<Row>& m = members[i];
    switch (got[i]) {
      case Got::kValue:
        break;
      case Got::kAbsent:
      case Got::kNull:
        if (MemberRequired(m)) {
          if (!*problem) *problem = Missing(m.key);
        } else {
          // Rows are reused, so without this an omitted optional member would show the previous
          // row's value.
          Clear(m, row);
        }
        break;
      case Got::kWrongType:
        if (!*problem) *problem = TypeError(m.key, MemberWant(m));
        break;
      case Got::kWrongElement:
        if (!*problem) *problem = TypeError(m.key, "a list of strings");
        break;
    }
  }
  return true;
}

// A list of rows: each object is decoded by `members` and handed to `take`
// while the list is sound; the first row in error goes to `problem`.
template <typename Row, size_t N, typename F>
bool RowList(JsonStream& in, const RowMember<Row> (&members)[N], const char* not_object,
             std::optional<Error>* problem, F&& take) {
  if (!in.BeginArray()) return false;
  // One row serves the whole list. This works because take() runs only after DecodeRow() has read
  // or cleared each member; a row left half filled by an error is not handed on.
  Row row;
  for (;;) {
    bool end;
    if (!in.NextElement(&end)) return false;
    if (end) return true;
    JsonType t;
    if (!in.Peek(&t)) return false;
    if (t != JsonType::kObject) {
      if (!*problem) *problem = Corrupt(not_object);
      if (!in.Skip()) return false;
      continue;
    }
    std::optional<Error> row_problem;
    // After the first problem rows are still parsed but no longer taken, so a later syntax error
    // is found and reported instead. Rows before the problem are already with the sink.
    if (!DecodeRow(in, members, &row, &row_problem)) return false;
    if (row_problem) {
      if (!*problem) *problem = std::move(row_problem);
    } else if (!*problem) {
      take(row);
    }
  }
}

struct Int64Member {
  Got got = Got::kAbsent;
  int64_t value = 0;
};

bool ReadInt64(JsonStream& in, Int64Member* m) {
  JsonNumber n;
  if (!Typed(in, JsonType::kNumber, &m->got, [&] { return in.ReadNumber(&n); })) return false;
  if (m->got != Got::kValue) return true;
  // A number written with a fraction or exponent is accepted when it is a
  // whole number within range, as the platform decoder does.
  if (n.kind == JsonNumber::Kind::kInt) {
    m->value = n.i;
  } else if (n.kind == JsonNumber::Kind::kDouble && std::trunc(n.d) == n.d &&
             n.d >= -9223372036854775808.0 && n.d < 9223372036854775808.0) {
    // The upper bound is exclusive because 9223372036854775808.0 is 2^63, one more than an int64_t
    // holds, and the cast would be undefined. 1000.0 gives 1000; 1.5 fails the trunc test.
    m->value = static_cast<int64_t>(n.d);
  } else {
    m->got = Got::kWrongType;
  }
  return true;
}

std::optional<Error> CheckInt64(const Int64Member& m, std::string_view key) {
  if (m.got == Got::kAbsent || m.got == Got::kNull) return Missing(key);
  if (m.got != Got::kValue) return TypeError(key, "a 64-bit integer");
  return std::nullopt;
}

class Decoder {
 public:
  Decoder(TaskSink* sink) : sink_(sink) {}

  Result<DecodedSnapshot> Run(ByteSource* source, const ReopenSource& reopen, size_t window) {
    JsonStream in(source, window);
    JsonType t;
    if (!in.Peek(&t)) return StreamError(in);
    if (t != JsonType::kObject) {
      // A top-level array or number is still read to the end, so a text that is also malformed
      // reports its JSON error rather than the one below.
      if (!in.Skip() || !in.Finish()) return StreamError(in);
      return Corrupt("top level is not an object");
    }
    if (!Root(in) || !in.Finish()) return StreamError(in);
    // Must come before the replay, which depends on a `tasks` array having been seen and on the
    // locale being a string.
    OW_RETURN_IF_ERROR(Check());
    // Locale fr, then tasks: known and equal, no replay. Tasks, then locale: replay. Locale en,
    // tasks, locale fr: the two differ, so replay.
    if (!tasks_locale_known_ || tasks_locale_ != locale_) {
      // The tasks went by before the locale they are ordered in: once more.
      OW_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> again, reopen(tasks_offset_));
      JsonStream replay(again.get(), window);
      // Tasks() calls Begin() again and restarts the count, which discards the first pass. Reading
      // stops at the end of the array, inside the root object, hence no Finish() here.
      if (!Tasks(replay, locale_)) return StreamError(replay);
      if (tasks_problem_) return *tasks_problem_;
    }
    DecodedSnapshot out;
    TaskSnapshot& s = out.snapshot;
    s.version = version_.value;
    s.revision = revision_.value;
    s.locale = std::move(locale_);
    // Absent or null tags leave the optional without a value; an empty array gives a list with no
    // rows.
    if (tags_got_ == Got::kValue) s.tags = std::move(tags_);
    s.is_available = true;
    out.shown = shown_;
    return out;
  }

 private:
  static Error StreamError(const JsonStream& in) {
    if (!in.error().code().empty()) return in.error();  // the source's own error
    return Error::Coded("corrupt_file", in.error());
  }

  bool Root(JsonStream& in) {
    if (!in.BeginObject()) return false;
    for (;;) {
      std::string_view key;
      bool end;
      if (!in.NextMember(&key, &end)) return false;
      if (end) return true;
      bool ok = true;
      if (key == "tasks") {
        // Taken before the value is read, so a reopened source starts at the array itself. A
        // repeated `tasks` overwrites it, keeping it in step with the last list.
        tasks_offset_ = in.Offset();
        tasks_locale_known_ = locale_got_ == Got::kValue;
        tasks_locale_ = locale_;
        ok = Typed(in, JsonType::kArray, &tasks_got_, [&] { return Tasks(in, locale_); });
      } else if (key == "tags") {
        tags_problem_.reset();
        ok = Typed(in, JsonType::kArray, &tags_got_, [&] {
          tags_.clear();
          return RowList(in, kTagMembers, "a tag is not an object", &tags_problem_,
                         [&](const TagRow& tag) { tags_.push_back(tag); });
        });
      } else if (key == "version") {
        ok = ReadInt64(in, &version_);
      } else if (key == "revision") {
        ok = ReadInt64(in, &revision_);
      } else if (key == "locale") {
        ok = Typed(in, JsonType::kString, &locale_got_, [&] { return in.ReadString(&locale_); });
      } else {
        ok = in.Skip();
      }
      if (!ok) return false;
    }
  }

  bool Tasks(JsonStream& in, std::string_view locale) {
    tasks_problem_.reset();
    shown_ = 0;
    sink_->Begin(locale);
    return RowList(in, kTaskMembers, "a task is not an object", &tasks_problem_,
                   [&](const TaskRow& task) { shown_ += sink_->Add(task) ? 1 : 0; });
  }

  Result<void> Check() {
    if (auto e = CheckInt64(version_, "version")) return *e;
    if (auto e = CheckInt64(revision_, "revision")) return *e;
    if (locale_got_ == Got::kAbsent || locale_got_ == Got::kNull) return Missing("locale");
    if (locale_got_ != Got::kValue) return TypeError("locale", "a string");
    if (tasks_got_ == Got::kAbsent || tasks_got_ == Got::kNull) return Missing("tasks");
    if (tasks_got_ != Got::kValue) return TypeError("tasks", "a list");
    if (tasks_problem_) return *tasks_problem_;
    // Tags are optional: absent and null both pass, unlike the members above.
    if (tags_got_ == Got::kWrongType) return TypeError("tags", "a list");
    if (tags_got_ == Got::kValue && tags_problem_) return *tags_problem_;
    return Result<void>();
  }

  TaskSink* sink_;
  Int64Member version_;
  Int64Member revision_;
  Got locale_got_ = Got::kAbsent;
  std::string locale_;
  Got tasks_got_ = Got::kAbsent;
  uint64_t tasks_offset_ = 0;
  // The locale the last tasks list was read with, when one was known.
  bool tasks_locale_known_ = false;
  std::string tasks_locale_;
  std::optional<Error> tasks_problem_;
  int64_t shown_ = 0;
  Got tags_got_ = Got::kAbsent;
  std::vector<TagRow> tags_;
  std::optional<Error> tags_problem_;
};

}  // namespace

Result<DecodedSnapshot> DecodeSnapshotStream(ByteSource* source, const ReopenSource& reopen,
                                             TaskSink* sink, size_t window) {
  // Each call gets a fresh Decoder, since its members gather state over a run and are not reset as
  // a whole.
  return Decoder(sink).Run(source, reopen, window);
}

}  // namespace ow::widgets
