// Structs shaped like the sync core's records (which live above this module),
// with their bindings: the common material of the JSON benchmark and fuzzer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/bind.h"

namespace ow::json::shapes {

// The innermost of the nested records: a View holds Records, these hold Versions, and a Version
// may hold a Source. The defaulted comparisons go member by member, so two whole Views can be
// compared with one ==.
struct Source {
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const Source&) const = default;
};

struct Version {
  std::string id;
  std::string value;
  std::string author;
  std::optional<Source> source;
  bool operator==(const Version&) const = default;
};

struct Record {
  std::string id;
  std::string kind;
  std::map<std::string, std::vector<Version>> fields;
  bool operator==(const Record&) const = default;
};

struct View {
  std::vector<Record> records;
  // Without the initialiser a default-constructed View would hold an indeterminate number, and
  // comparing it would be undefined.
  int64_t changes = 0;
  std::string user;
  bool operator==(const View&) const = default;
};

}  // namespace ow::json::shapes

namespace ow::json {
// The specialisations reopen ow::json because they must be declared in a namespace that encloses
// the primary template. The tuple, not the struct, lists what is bound: a member added above but
// not here still compiles.
template <>
struct Binding<shapes::Source> {
  static constexpr auto fields =
      std::make_tuple(Member("id", &shapes::Source::id), Member("name", &shapes::Source::name),
                      Member("platform", &shapes::Source::platform));
};
template <>
struct Binding<shapes::Version> {
  // Only the optional source carries a flag; the other members are bound plainly.
  static constexpr auto fields =
      std::make_tuple(Member("id", &shapes::Version::id), Member("value", &shapes::Version::value),
                      Member("author", &shapes::Version::author),
                      Member("source", &shapes::Version::source, kOmitEmpty));
};
template <>
struct Binding<shapes::Record> {
  static constexpr auto fields =
      std::make_tuple(Member("id", &shapes::Record::id), Member("kind", &shapes::Record::kind),
                      Member("fields", &shapes::Record::fields));
};
template <>
struct Binding<shapes::View> {
  static constexpr auto fields = std::make_tuple(Member("records", &shapes::View::records),
                                                 Member("changes", &shapes::View::changes),
                                                 Member("user", &shapes::View::user));
};
}  // namespace ow::json
