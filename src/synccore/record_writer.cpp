#include "synccore/record_writer.h"

#include <array>
#include <cstring>

#include "json/writer.h"

namespace ow::synccore::internal {

namespace {

// A string in canonical form. Text that needs no escaping (printable ASCII
// without the quotation mark, the backslash and "<", ">", "&") is copied as it
// is; anything else goes through the canonical writer.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether every byte of `s` is plain, eight bytes at a time: a byte is
// flagged when it is below 0x20, at or above 0x80, or one of the five bytes
// that need escaping.
bool PlainText(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t flagged = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Below 0x20: the byte minus 0x20 borrows into its high bit (bytes with
    // the high bit set are flagged anyway).
    flagged |= ((w - kOnes * 0x20) | w) & kHigh;
    flagged |= zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
               zero_byte(w ^ (kOnes * '<')) | zero_byte(w ^ (kOnes * '>')) |
               zero_byte(w ^ (kOnes * '&'));
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!kPlainByte[static_cast<unsigned char>(p[i])]) return false;
  }
  return flagged == 0;
}

void AppendString(std::string* out, std::string_view s) {
  if (!PlainText(s)) {
    json::AppendQuoted(out, s);
    return;
  }
  const size_t at = out->size();
  out->resize(at + s.size() + 2);
  char* d = out->data() + at;
  d[0] = '"';
  std::memcpy(d + 1, s.data(), s.size());
  d[s.size() + 1] = '"';
}

// Writes into a buffer sized beforehand; every text is plain.
struct Cursor {
  char* at;
  void Put(std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void Put(char c) { *at++ = c; }
  void Quoted(std::string_view s) {
    *at++ = '"';
    Put(s);
    *at++ = '"';
  }
};

// Appends to a string, escaping texts that need it.
struct Appender {
  std::string* out;
  void Put(std::string_view s) { out->append(s); }
  void Put(char c) { out->push_back(c); }
  void Quoted(std::string_view s) { AppendString(out, s); }
};

constexpr std::string_view kVersionId = "{\"id\":";
constexpr std::string_view kVersionValue = ",\"value\":";
constexpr std::string_view kVersionAuthor = ",\"author\":";
constexpr std::string_view kSourceId = ",\"source\":{\"id\":";
constexpr std::string_view kSourceName = ",\"name\":";
constexpr std::string_view kSourcePlatform = ",\"platform\":";
constexpr std::string_view kRecordId = "{\"id\":";
constexpr std::string_view kRecordKind = ",\"kind\":";
constexpr std::string_view kRecordFields = ",\"fields\":{";

// The encoded size of `r` when every text in it is plain, or 0 when some
// text needs escaping. Clears *sorted when a version list is out of order.
size_t PlainRecordSize(const Record& r, bool* sorted) {
  auto text = [](std::string_view s, size_t* size) {
    *size += s.size() + 2;
    return PlainText(s);
  };
  size_t size = kRecordId.size() + kRecordKind.size() + kRecordFields.size() + 2;
  if (!text(r.id, &size) || !text(r.kind, &size)) return 0;
  for (const auto& [name, list] : r.fields) {
    // name, ':', '[' ... ']' and a separator
    size += 4;
    if (!text(name, &size)) return 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const Version& v = list[i];
      if (i > 0 && !(list[i - 1].id < v.id)) *sorted = false;
      size += kVersionId.size() + kVersionValue.size() + kVersionAuthor.size() + 2;
      if (!text(v.id, &size) || !text(v.value, &size) || !text(v.author, &size)) return 0;
      if (v.source) {
        size += kSourceId.size() + kSourceName.size() + kSourcePlatform.size() + 1;
        if (!text(v.source->id, &size) || !text(v.source->name, &size) ||
            !text(v.source->platform, &size)) {
          return 0;
        }
      }
    }
  }
  return size;
}

// The canonical JSON of a record (the same bytes json::Encode writes), without
// the generic binding's overhead: the digest encodes every version of a view.
template <typename Sink>
void WriteRecord(Sink& out, const Record& r) {
  out.Put(kRecordId);
  out.Quoted(r.id);
  out.Put(kRecordKind);
  out.Quoted(r.kind);
  out.Put(kRecordFields);
  bool first_field = true;
  for (const auto& [name, list] : r.fields) {
    if (!first_field) out.Put(',');
    first_field = false;
    out.Quoted(name);
    out.Put(':');
    out.Put('[');
    for (size_t i = 0; i < list.size(); ++i) {
      const Version& v = list[i];
      if (i > 0) out.Put(',');
      out.Put(kVersionId);
      out.Quoted(v.id);
      out.Put(kVersionValue);
      out.Quoted(v.value);
      out.Put(kVersionAuthor);
      out.Quoted(v.author);
      if (v.source) {
        out.Put(kSourceId);
        out.Quoted(v.source->id);
        out.Put(kSourceName);
        out.Quoted(v.source->name);
        out.Put(kSourcePlatform);
        out.Quoted(v.source->platform);
        out.Put('}');
      }
      out.Put('}');
    }
    out.Put(']');
  }
  out.Put('}');
  out.Put('}');
}

}  // namespace

namespace {

// Appends the record's JSON; with `need_sorted`, a record with a version
// list out of order is not written and false is returned.
bool AppendRecord(std::string* out, const Record& r, bool need_sorted) {
  // Records whose texts are all plain (nearly all) are sized first and
  // written in one go; the others take the escaping path.
  bool sorted = true;
  const size_t size = PlainRecordSize(r, &sorted);
  if (need_sorted && !sorted) return false;
  if (size == 0) {
    if (need_sorted && !VersionsSorted(r)) return false;
    Appender appender{out};
    WriteRecord(appender, r);
    return true;
  }
  const size_t at = out->size();
  out->resize(at + size);
  Cursor cursor{out->data() + at};
  WriteRecord(cursor, r);
  // The size counted a separator per field and per version; the ones not
  // written (before the first of each) are cut off.
  out->resize(static_cast<size_t>(cursor.at - out->data()));
  return true;
}

}  // namespace

void AppendRecordJSON(std::string* out, const Record& r) { (void)AppendRecord(out, r, false); }

bool AppendSortedRecordJSON(std::string* out, const Record& r) {
  return AppendRecord(out, r, true);
}

bool VersionsSorted(const Record& r) {
  for (const auto& [name, list] : r.fields) {
    for (size_t i = 1; i < list.size(); ++i) {
      if (!(list[i - 1].id < list[i].id)) return false;
    }
  }
  return true;
}

}  // namespace ow::synccore::internal
