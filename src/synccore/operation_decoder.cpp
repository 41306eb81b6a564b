#include "synccore/operation_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/shared_optional.h"
#include "base/shared_text.h"
#include "json/bind.h"

namespace ow::synccore {

namespace {

using json::Kind;
using json::internal::Node;

// The texts of one change payload, made in shared blocks (they are dropped
// together with the payload's operations). Texts that repeat (record
// identifiers, kinds, field names, sources) are made once per payload: a
// payload names a few records, each with its fields in a row, so the most
// recent ones are kept and searched from the newest, without hashing; most
// look-ups end at the first entry.
class PayloadTexts {
 public:
  // A payload's texts take at most about twice its JSON (each text adds a
  // header and a NUL; its quotes, name and separators are dropped), so a small
  // payload gets a small block rather than one that stays alive, mostly empty,
  // as long as any of its texts does.
  explicit PayloadTexts(size_t json_bytes)
      : arena_(std::clamp<size_t>(2 * json_bytes + 64, 256, kArenaBlock)) {}

  SharedText Make(std::string_view text) { return arena_.Make(text); }
  SharedText Record(std::string_view text) { return records_.Get(text, arena_); }
  SharedText Name(std::string_view text) { return names_.Get(text, arena_); }
  SharedText Source(std::string_view text) { return sources_.Get(text, arena_); }
  // `source`, or the same value of an earlier operation of the payload
  // (operations of one change nearly always share their source).
  SharedOptional<synccore::Source> Share(synccore::Source source) {
    if (!(last_source_ == source)) last_source_ = std::move(source);
    return last_source_;
  }

 private:
  template <size_t kSize>
  class Recent {
   public:
    SharedText Get(std::string_view text, SharedTextArena& arena) {
      if (text.empty()) return SharedText();
      for (size_t n = 0, i = newest_; n < count_; ++n, i = (i + kSize - 1) % kSize) {
        if (texts_[i].size() == text.size() &&
            std::memcmp(texts_[i].data(), text.data(), text.size()) == 0) {
          return texts_[i];
        }
      }
      newest_ = (newest_ + 1) % kSize;
      if (count_ < kSize) ++count_;
      return texts_[newest_] = arena.Make(text);
    }

   private:
    std::array<SharedText, kSize> texts_;
    size_t newest_ = kSize - 1;
    size_t count_ = 0;
  };

  static constexpr size_t kArenaBlock = 16384;

  SharedTextArena arena_;
  Recent<2> records_;
  Recent<16> names_;  // kinds and field names
  Recent<4> sources_;
  SharedOptional<synccore::Source> last_source_;
};

// Reads a string member the way the generic binding does for a document it
// would accept: a string is taken as it is, null leaves the default.
template <typename Make>
bool ReadText(const Node& n, SharedText* out, Make make) {
  const Kind k = n.kind();
  if (k == Kind::kString) {
    *out = make(n.string_value());
    return true;
  }
  return k == Kind::kNull;
}

// A source written with exactly the canonical member names, each once.
bool ReadSource(const Node& n, SharedOptional<Source>* out, PayloadTexts& texts) {
  const Kind k = n.kind();
  if (k == Kind::kNull) return true;
  if (k != Kind::kObject) return false;
  Source source;
  unsigned seen = 0;
  bool ok = true;
  (void)n.ForEachMember([&](std::string_view key, const Node& child) -> Result<void> {
    unsigned bit;
    SharedText* field;
    if (key == "id") {
      bit = 1, field = &source.id;
    } else if (key == "name") {
      bit = 2, field = &source.name;
    } else if (key == "platform") {
      bit = 4, field = &source.platform;
    } else {
      ok = false;
      return Error::Plain("");
    }
    if ((seen & bit) != 0 ||
        !ReadText(child, field, [&](std::string_view t) { return texts.Source(t); })) {
      ok = false;
      return Error::Plain("");
    }
    seen |= bit;
    return Ok();
  });
  if (ok) *out = texts.Share(std::move(source));
  return ok;
}

// The operation list as the engine writes it: an array of objects whose
// members carry exactly the canonical names, each at most once, with values
// of the expected types. For such a document the lenient rules of the generic
// binding (names matched without regard to case, the last repeat wins,
// unknown members ignored) have nothing to decide, so reading the members
// directly gives the same operations. Anything else returns false and the
// caller decodes the text the generic way, which also gives its exact errors.
bool ReadCanonicalOperations(const Node& root, size_t json_bytes, std::vector<Operation>* out) {
  if (root.kind() != Kind::kArray) return false;
  out->reserve(root.size_hint());
  PayloadTexts texts(json_bytes);
  auto make = [&](std::string_view t) { return texts.Make(t); };
  auto record = [&](std::string_view t) { return texts.Record(t); };
  auto name = [&](std::string_view t) { return texts.Name(t); };
  bool ok = true;
  (void)root.ForEachElement([&](const Node& element) -> Result<void> {
    if (element.kind() != Kind::kObject) {
      ok = false;
      return Error::Plain("");
    }
    Operation& op = out->emplace_back();
    unsigned seen = 0;
    return element.ForEachMember([&](std::string_view key, const Node& child) -> Result<void> {
      unsigned bit = 0;
      bool read = false;
      switch (key.size()) {
        case 2:
          if (key == "id") bit = 1, read = ReadText(child, &op.id, make);
          break;
        case 4:
          if (key == "kind") bit = 4, read = ReadText(child, &op.kind, name);
          break;
        case 5:
          if (key == "field") {
            bit = 8, read = ReadText(child, &op.field, name);
          } else if (key == "value") {
            bit = 16, read = ReadText(child, &op.value, make);
          }
          break;
        case 6:
          if (key == "record") {
            bit = 2, read = ReadText(child, &op.record, record);
          } else if (key == "source") {
            bit = 64, read = ReadSource(child, &op.source, texts);
          }
          break;
        case 8:
          if (key == "replaces") {
            bit = 32;
            const Kind k = child.kind();
            if (k == Kind::kNull) {
              read = true;
            } else if (k == Kind::kArray) {
              std::vector<SharedText> list;
              list.reserve(child.size_hint());
              read = true;
              (void)child.ForEachElement([&](const Node& item) -> Result<void> {
                if (item.kind() != Kind::kString) {
                  read = false;
                  return Error::Plain("");
                }
                list.push_back(texts.Make(item.string_value()));
                return Ok();
              });
              op.replaces = std::move(list);
            }
          }
          break;
      }
      if (bit == 0 || !read || (seen & bit) != 0) {
        ok = false;
        return Error::Plain("");
      }
      seen |= bit;
      return Ok();
    });
  });
  return ok;
}

}  // namespace

Result<std::vector<Operation>> DecodeOperations(std::string_view text) {
  {
    json::internal::Document doc;
    Result<Node> root = doc.Parse(text);
    if (root.ok()) {
      std::vector<Operation> ops;
      if (ReadCanonicalOperations(*root, text.size(), &ops)) return ops;
    }
  }
  return json::Decode<std::vector<Operation>>(text);
}

Result<std::any> DecodeOperationBatch(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto ops = DecodeOperations(text);
  if (!ops.ok()) return std::move(ops).error();
  return std::any(
      OperationBatch(std::make_shared<const std::vector<Operation>>(std::move(ops).value())));
}

}  // namespace ow::synccore
