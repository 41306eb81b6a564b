// Small helpers over the SQLite C API shared by the sync database and the
// sync server's store: error values, binding, column reading and a guard
// that resets a cached statement. Stateless; thread-compatible.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ow::synccore::sqlite {

// "sqlite: <what>" with SQLite's own message as the cause.
inline Error SqlError(sqlite3* db, const std::string& what) {
  return Error::Plain("sqlite: " + what, Error::Plain(db ? sqlite3_errmsg(db) : "out of memory"));
}

inline Error Closed() { return Error::Plain("sqlite: database is closed"); }

// Resets a cached statement (and clears its bindings) when it goes out of scope.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

inline void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
inline void BindBlob(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_blob(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
inline void BindBlob(sqlite3_stmt* s, int i, std::span<const uint8_t> v) {
  sqlite3_bind_blob(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
inline std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
// The column's bytes (blob or text) as a string.
inline std::string ColumnBytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}
// The column's bytes where SQLite holds them: valid until the statement
// steps, resets or is finalised.
inline std::string_view ColumnView(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string_view(static_cast<const char*>(p), size_t(n)) : std::string_view();
}
inline std::vector<uint8_t> ColumnBlob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
  int n = sqlite3_column_bytes(s, i);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

}  // namespace ow::synccore::sqlite
