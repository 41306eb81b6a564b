// The record model of the sync core: operations, the versions they leave in
// records, and the projected view of a workspace.
//
// An Operation sets one field of one record to a text value and names the
// earlier operations on that field which it supersedes. Folding operations
// gives Records whose fields keep every version nobody has superseded yet,
// sorted by operation identifier; the version with the smallest identifier is
// the field's value on every replica.
//
// All types are plain values with a json::Binding that yields the canonical
// JSON form (members in declaration order, "source" left out when absent, an
// absent "replaces" list as null and an empty one as []). Nothing here does
// input or output except RandomID(), which reads the system random source.
// Thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/flat_map.h"
#include "base/shared_optional.h"
#include "base/shared_text.h"
#include "json/bind.h"

namespace ow::synccore {

// The device and program that made an edit.
struct Source {
  SharedText id;        // 16 to 128 bytes
  SharedText name;      // display name, at most 64 code points, no control characters
  SharedText platform;  // one of Config::platforms, exactly

  bool operator==(const Source&) const = default;
};

// One edit: sets `field` of record `record` (of kind `kind`) to `value`.
struct Operation {
  SharedText id;      // unique identifier chosen by the writer, 16 to 128 bytes
  SharedText record;  // identifier of the edited record, 16 to 128 bytes
  SharedText kind;    // the record's kind; a record never changes kind
  SharedText field;   // name of the field set
  SharedText value;   // new value, always text; at most 128000 bytes of UTF-8
  // Identifiers of earlier operations on the same record, kind and field that
  // this one supersedes (at most 1000). Absent and empty are distinct: the
  // canonical form writes null for the first and [] for the second.
  SharedOptional<std::vector<SharedText>> replaces;
  SharedOptional<Source> source;  // left out of the JSON form when absent

  bool operator==(const Operation&) const = default;
};

// One surviving value of a field.
struct Version {
  SharedText id;                  // identifier of the operation that wrote it
  SharedText value;               // the operation's value
  SharedText author;              // user name under which the writing change was signed
  SharedOptional<Source> source;  // the operation's (shared); left out when absent

  bool operator==(const Version&) const = default;
};

// A record's fields by name, each with its surviving versions. The names
// usually share the text of the operation that first wrote the field.
using Fields = FlatMap<SharedText, std::vector<Version>>;

// A record as the projection builds it. Invariants kept by the projection: a
// field without versions is absent from `fields`; each list is sorted
// ascending by Version::id (bytewise) and holds each identifier once.
struct Record {
  std::string id;
  std::string kind;
  Fields fields;

  // The winning value of `field`: the value of the version with the smallest
  // identifier (bytewise), or the empty text when the field has no version.
  // The reference stays valid while this record is neither changed nor
  // destroyed.
  const SharedText& Value(std::string_view field) const;

  bool operator==(const Record&) const = default;
};

// One projected workspace.
struct View {
  std::vector<Record> records;  // sorted ascending by Record::id, bytewise
  int64_t changes = 0;          // number of distinct accepted operations
  std::string user;             // the local user's name

  bool operator==(const View&) const = default;
};

// True exactly when the canonical JSON texts of `a` and `b` are identical
// byte for byte. All seven members take part: an absent `replaces` differs
// from an empty one, an absent `source` from a present one.
bool SameOperation(const Operation& a, const Operation& b);

// 24 bytes of the system's cryptographic random source as 48 lower-case
// hexadecimal digits. Aborts the process when the random source fails.
std::string RandomID();

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::Source> {
  static constexpr auto fields = std::make_tuple(
      Member("id", &ow::synccore::Source::id), Member("name", &ow::synccore::Source::name),
      Member("platform", &ow::synccore::Source::platform));
};

template <>
struct ow::json::Binding<ow::synccore::Operation> {
  static constexpr auto fields =
      std::make_tuple(Member("id", &ow::synccore::Operation::id),
                      Member("record", &ow::synccore::Operation::record),
                      Member("kind", &ow::synccore::Operation::kind),
                      Member("field", &ow::synccore::Operation::field),
                      Member("value", &ow::synccore::Operation::value),
                      Member("replaces", &ow::synccore::Operation::replaces),
                      Member("source", &ow::synccore::Operation::source, kOmitEmpty));
};

template <>
struct ow::json::Binding<ow::synccore::Version> {
  static constexpr auto fields = std::make_tuple(
      Member("id", &ow::synccore::Version::id), Member("value", &ow::synccore::Version::value),
      Member("author", &ow::synccore::Version::author),
      Member("source", &ow::synccore::Version::source, kOmitEmpty));
};

template <>
struct ow::json::Binding<ow::synccore::Record> {
  static constexpr auto fields = std::make_tuple(Member("id", &ow::synccore::Record::id),
                                                 Member("kind", &ow::synccore::Record::kind),
                                                 Member("fields", &ow::synccore::Record::fields));
};

template <>
struct ow::json::Binding<ow::synccore::View> {
  static constexpr auto fields = std::make_tuple(Member("records", &ow::synccore::View::records),
                                                 Member("changes", &ow::synccore::View::changes),
                                                 Member("user", &ow::synccore::View::user));
};
