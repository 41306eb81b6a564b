/*
 * Turns decoding failures into plain errors. The decoders pass a chain of path segments and a type
 * name; these functions render the chain as text and place it after the kind or number that did
 * not fit.
 */
#include "json/bind.h"

#include <charconv>

namespace ow::json::internal {

std::string RenderPath(const PathSeg* path) {
  std::vector<const PathSeg*> segs;
  // The chain runs from leaf to root, so it is gathered first and written backwards.
  for (const PathSeg* p = path; p != nullptr; p = p->parent) segs.push_back(p);
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    const PathSeg* s = *it;
    if (s->is_index) {
      out += '[';
      out += std::to_string(s->index);
      out += ']';
    } else {
      // A leading name takes no dot: records, 2, fields gives records[2].fields.
      if (!out.empty()) out += '.';
      out += s->name;
    }
  }
  return out;
}

namespace {
std::string Target(const PathSeg* path, std::string_view type) {
  // No path means the top-level value, named by its type alone.
  if (path == nullptr) return std::string(type);
  return Quote(RenderPath(path)) + " (" + std::string(type) + ")";
}
}  // namespace

Error TypeError(Kind got, const PathSeg* path, std::string_view type) {
  return Error::Plain("json: cannot decode " + std::string(KindName(got)) + " into " +
                      Target(path, type));
}

Error NumberError(std::string_view number, const PathSeg* path, std::string_view type) {
  return Error::Plain("json: cannot decode number " + std::string(number) + " into " +
                      Target(path, type));
}

Error Base64Error(const PathSeg* path) {
  return Error::Plain("json: cannot decode string into " + Target(path, "base64 bytes") +
                      ": invalid base64 text");
}

std::string IntText(int64_t v) { return std::to_string(v); }
std::string UintText(uint64_t v) { return std::to_string(v); }
std::string DoubleText(double v) {
  std::string out;
  AppendDouble(&out, v);
  return out;
}

}  // namespace ow::json::internal
