// The configuration schema a widget declares (parameters with titles and
// defaults, enumerations with display names, entities filled by a string
// query) and the values a placed widget carries. The host builds its editor
// from the schema and hands the values back to the extension untouched.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ow::widgetkit {

// One configuration or intent parameter value. Entities are carried by their
// identifiers (a single entity as a string, a list of entities as a list).
using ConfigValue =
    std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>>;
// Parameter values by parameter name.
using ConfigValues = std::map<std::string, ConfigValue, std::less<>>;

struct EnumCase {
  std::string raw;      // persisted form
  std::string display;  // English display name (also the string-table key)
};

struct EnumType {
  std::string name;             // type name in code, e.g. "WidgetCollection"
  std::string display;          // type display name, e.g. "Collection"
  std::vector<EnumCase> cases;  // in editor order
};

enum class ParameterKind { kEnum, kBool, kInt, kString, kEntity, kEntityList };

struct Parameter {
  std::string name;   // key in ConfigValues
  std::string title;  // English title (also the string-table key)
  ParameterKind kind = ParameterKind::kString;
  std::string enum_type;    // kEnum: name of the EnumType
  std::string entity_type;  // kEntity/kEntityList: entity type name, e.g. "TagEntity"
  ConfigValue default_value;
};

struct IntentSchema {
  std::string name;                   // e.g. "CollectionIntent"
  std::string title;                  // e.g. "Task collection"
  std::vector<Parameter> parameters;  // in the order of the editor's summary line
  std::vector<EnumType> enums;
};

// An entity offered by a query (e.g. a tag in a tag picker).
struct Entity {
  std::string id;
  std::string title;
};

// Values as JSON text: {"name": value, ...}; monostate is written as null.
std::string EncodeConfigValues(const ConfigValues& values);
// The code of a widget configuration that cannot be read (the sync core's
// "invalid_config" is a sync configuration that cannot be used).
inline constexpr char kInvalidWidgetConfig[] = "invalid_widget_config";

// Parses a JSON object of parameter values. Strings, booleans, integers and
// lists of strings are kept; an entity given as {"id": ...} is reduced to its
// identifier; anything else is a kInvalidWidgetConfig error naming the member.
Result<ConfigValues> DecodeConfigValues(std::string_view json);

// Typed lookups; nullptr when absent or of another type.
const std::string* GetString(const ConfigValues& v, std::string_view name);
const bool* GetBool(const ConfigValues& v, std::string_view name);
const int64_t* GetInt(const ConfigValues& v, std::string_view name);
const std::vector<std::string>* GetList(const ConfigValues& v, std::string_view name);

}  // namespace ow::widgetkit
