#include "json/node.h"

#include <simdjson.h>

#include <mutex>
#include <optional>
#include <vector>

#include "json/utf8.h"

namespace ow::json::internal {

namespace {

// Parsers are expensive to set up for large texts: their buffers (several
// times the text's size) are fresh pages that the kernel must fault in on
// every parse. Idle parsers therefore wait in a small process-wide pool. A
// parser is kept only while it fits texts of at most kRetainLimit bytes, so
// the pool holds at most a few hundred megabytes of address space, of which
// only the pages a parse touched are resident.
constexpr size_t kRetainLimit = size_t{16} << 20;
constexpr size_t kPoolSize = 2;

class ParserPool {
 public:
  // An idle parser (preferring one that already fits `size` bytes), or a new one.
  simdjson::dom::parser* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto best = idle_.begin();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
          if ((*it)->capacity() >= size) {
            best = it;
            break;
          }
        }
        simdjson::dom::parser* p = *best;
        idle_.erase(best);
        return p;
      }
    }
    return new simdjson::dom::parser();
  }

  void Give(simdjson::dom::parser* p) {
    if (p->capacity() <= kRetainLimit) {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kPoolSize) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

  void Release() {
    std::vector<simdjson::dom::parser*> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone.swap(idle_);
    }
    for (auto* p : gone) delete p;
  }

 private:
  std::mutex mu_;
  std::vector<simdjson::dom::parser*> idle_;  // GUARDED_BY(mu_)
};

ParserPool& Pool() {
  static ParserPool* pool = new ParserPool();  // never destroyed: used until exit
  return *pool;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexQuad(std::string_view s, size_t i) {  // four hex digits at s[i..]; -1 if not
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!IsHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// True when the digits of an integer literal (no sign) exceed `limit`
// (a digit string of the same width as the largest allowed value).
bool DigitsAbove(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// Rewrites what the lenient reader accepts but simdjson rejects, keeping the
// meaning: bytes that do not begin a valid UTF-8 sequence become U+FFFD, a
// lone UTF-16 surrogate escape becomes \ufffd, and an integer literal beyond
// the 64-bit ranges gets ".0" so that it reads as a double. Returns nothing
// when there was nothing to rewrite.
std::optional<std::string> Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool changed = false;
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x80) {
      const size_t len = UTF8SequenceLength(s.substr(i));
      if (len == 0) {
        out.append("\xEF\xBF\xBD", 3);
        changed = true;
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == 'u') {
          const int cu = HexQuad(s, i + 2);
          if (cu >= 0xD800 && cu <= 0xDBFF) {
            const int low =
                (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? HexQuad(s, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              out.append(s.substr(i, 12));
              i += 12;
            } else {
              out.append("\\ufffd", 6);
              changed = true;
              i += 6;
            }
            continue;
          }
          if (cu >= 0xDC00 && cu <= 0xDFFF) {
            out.append("\\ufffd", 6);
            changed = true;
            i += 6;
            continue;
          }
        }
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + (c == '-');
      const size_t digits_begin = j;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      const std::string_view digits = s.substr(digits_begin, j - digits_begin);
      bool integer = true;
      while (j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E' || s[j] == '+' ||
                              s[j] == '-' || (s[j] >= '0' && s[j] <= '9'))) {
        integer = false;
        ++j;
      }
      out.append(s.substr(i, j - i));
      if (integer && !digits.empty() &&
          DigitsAbove(digits, c == '-' ? "9223372036854775808" : "18446744073709551615")) {
        out.append(".0", 2);
        changed = true;
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

Error ParseError(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY:
      return Error::Plain("json: empty text");
    case simdjson::DEPTH_ERROR:
      return Error::Plain("json: nesting deeper than 1024 levels");
    case simdjson::CAPACITY:
      return Error::Plain("json: text too large");
    case simdjson::MEMALLOC:
      return Error::Plain("json: out of memory");
    default:
      return Error::Plain("json: malformed text", Error::Plain(simdjson::error_message(e)));
  }
}

}  // namespace

void Document::ParserDeleter::operator()(simdjson::dom::parser* p) const { Pool().Give(p); }

Document::Document() = default;
Document::~Document() = default;

Result<Node> Document::Parse(std::string_view text) {
  if (!parser_) parser_.reset(Pool().Take(text.size()));
  simdjson::error_code err = parser_->parse(text.data(), text.size(), true).error();
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR ||
      err == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> repaired = Repair(text)) {
      err = parser_->parse(repaired->data(), repaired->size(), true).error();
    }
  }
  if (err) return ParseError(err);
  const simdjson::dom::document& doc = parser_->doc;
  return Node(doc.tape.get(), doc.string_buf.get(), 1);
}

void Node::AppendCanonical(std::string* out) const {
  Writer w(out);
  struct Emit {
    Writer& w;
    void operator()(const Node& n) {
      switch (n.kind()) {
        case Kind::kNull:
          w.Null();
          break;
        case Kind::kBool:
          w.Bool(n.bool_value());
          break;
        case Kind::kInt:
          w.Int(n.int_value());
          break;
        case Kind::kUint:
          w.Uint(n.uint_value());
          break;
        case Kind::kDouble:
          w.Double(n.double_value());
          break;
        case Kind::kString:
          w.String(n.string_value());
          break;
        case Kind::kArray:
          w.BeginArray();
          (void)n.ForEachElement([&](const Node& e) -> Result<void> {
            (*this)(e);
            return Ok();
          });
          w.EndArray();
          break;
        case Kind::kObject:
          w.BeginObject();
          (void)n.ForEachMember([&](std::string_view k, const Node& e) -> Result<void> {
            w.Key(k);
            (*this)(e);
            return Ok();
          });
          w.EndObject();
          break;
      }
    }
  };
  Emit{w}(*this);
}

Value Node::ToValue() const {
  switch (kind()) {
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value::OfBool(bool_value());
    case Kind::kInt:
      return Value::OfInt(int_value());
    case Kind::kUint:
      return Value::OfUint(uint_value());
    case Kind::kDouble:
      return Value::OfDouble(double_value());
    case Kind::kString:
      return Value::OfString(std::string(string_value()));
    case Kind::kArray: {
      Value::Array a;
      a.reserve(size_hint());
      (void)ForEachElement([&](const Node& e) -> Result<void> {
        a.push_back(e.ToValue());
        return Ok();
      });
      return Value::OfArray(std::move(a));
    }
    case Kind::kObject: {
      Value::Object o;
      o.reserve(size_hint());
      (void)ForEachMember([&](std::string_view k, const Node& e) -> Result<void> {
        o.emplace_back(std::string(k), e.ToValue());
        return Ok();
      });
      return Value::OfObject(std::move(o));
    }
  }
  return Value();
}

}  // namespace ow::json::internal

namespace ow::json {
void ReleaseParserMemory() { internal::Pool().Release(); }
}  // namespace ow::json
