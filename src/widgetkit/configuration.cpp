#include "widgetkit/configuration.h"

#include "json/value.h"
#include "json/writer.h"

namespace ow::widgetkit {

// The map is ordered by name, so equal values give identical text whatever order they were
// inserted in.
std::string EncodeConfigValues(const ConfigValues& values) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [name, value] : values) {
    w.Key(name);
    if (const auto* b = std::get_if<bool>(&value)) {
      w.Bool(*b);
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      w.Int(*i);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&value)) {
      w.BeginArray();
      for (const auto& item : *l) w.String(item);
      w.EndArray();
    } else {
      // Only monostate is left once the four other alternatives have been tested.
      w.Null();
    }
  }
  w.EndObject();
  return out;
}

namespace {

Error Invalid(const std::string& name) {
  return Error::Coded(kInvalidWidgetConfig, Error::Plain("bad value for \"" + name + "\""));
}

// An entity written as an object carries its identifier under "id".
const json::Value* EntityID(const json::Value& v) {
  if (v.kind() != json::Value::Kind::kObject) return nullptr;
  const json::Value* id = v.Find("id");
  return id && id->kind() == json::Value::Kind::kString ? id : nullptr;
}

}  // namespace

Result<ConfigValues> DecodeConfigValues(std::string_view text) {
  auto parsed = json::Value::Parse(text);
  if (!parsed.ok()) return Error::Coded(kInvalidWidgetConfig, parsed.error());
  if (parsed->kind() != json::Value::Kind::kObject) {
    return Error::Coded(kInvalidWidgetConfig, Error::Plain("configuration is not a JSON object"));
  }
  ConfigValues out;
  for (const auto& [name, v] : parsed->as_object()) {
    switch (v.kind()) {
      case json::Value::Kind::kNull:
        out[name] = std::monostate{};
        break;
      case json::Value::Kind::kBool:
        out[name] = v.as_bool();
        break;
      case json::Value::Kind::kInt:
        out[name] = v.as_int();
        break;
      case json::Value::Kind::kString:
        out[name] = v.as_string();
        break;
      case json::Value::Kind::kObject:
        if (const json::Value* id = EntityID(v)) {
          out[name] = id->as_string();
          break;
        }
        return Invalid(name);
      case json::Value::Kind::kArray: {
        std::vector<std::string> items;
        for (const auto& item : v.as_array()) {
          if (item.kind() == json::Value::Kind::kString) {
            items.push_back(item.as_string());
          } else if (const json::Value* id = EntityID(item)) {
            items.push_back(id->as_string());
          } else {
            return Invalid(name);
          }
        }
        out[name] = std::move(items);
        break;
      }
      default:
        return Invalid(name);
    }
  }
  return out;
}

namespace {
// The map's transparent comparator lets find take a string_view without building a string. The
// returned pointer refers to the stored value itself, so it must not be used after that entry is
// erased or given a value of another type.
template <typename T>
const T* Get(const ConfigValues& v, std::string_view name) {
  auto it = v.find(name);
  return it == v.end() ? nullptr : std::get_if<T>(&it->second);
}
}  // namespace

const std::string* GetString(const ConfigValues& v, std::string_view name) {
  return Get<std::string>(v, name);
}
const bool* GetBool(const ConfigValues& v, std::string_view name) { return Get<bool>(v, name); }
const int64_t* GetInt(const ConfigValues& v, std::string_view name) {
  return Get<int64_t>(v, name);
}
const std::vector<std::string>* GetList(const ConfigValues& v, std::string_view name) {
  return Get<std::vector<std::string>>(v, name);
}

}  // namespace ow::widgetkit
