/*
 * Converts private network configurations between YAML text and NodeConfig, and checks them for
 * use. Decoding is strict: it walks the parsed tree with a list of known keys per mapping, and
 * helpers throw a DecodeError that DecodeNodeConfig turns into an error result. Validation is a
 * separate step, which ParseNodeConfig runs after decoding, so stored documents can be decoded
 * without it. Timestamps are parsed and printed here with integer calendar arithmetic, always
 * ending in UTC.
 */
#include "p2p/nodeconf/node_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <sstream>

#include "objecttree/account_keys.h"
#include "p2p/address_errors.h"
#include "p2p/transport.h"

namespace ow::p2p::nodeconf {
namespace {

using Clock = std::chrono::system_clock;

constexpr char kInvalidConfig[] = "invalid private network configuration";
// Times 10^9 this is 9.0e18 nanoseconds, below the int64_t limit of about 9.22e18, with room for
// the fraction added afterwards. It allows about 285 years either side of 1970.
constexpr int64_t kMaxSeconds = 9'000'000'000;

// Decoding failures carry the reason and, when known, the line of the node.
struct DecodeError {
  std::string why;
};

// yaml-cpp counts lines from 0, people from 1. A node without a position adds nothing to the
// message.
std::string Where(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return " at line " + std::to_string(m.line + 1);
}

// Throws through the yaml-cpp iteration and the callbacks. DecodeNodeConfig holds the matching
// catch, so the decoding helpers must run inside its first try block.
[[noreturn]] void Fail(const std::string& why, const YAML::Node& n) {
  throw DecodeError{why + Where(n)};
}

// A null value, as in "id:" with nothing after it, counts as empty. Numbers and booleans pass too,
// as the text written in the document.
std::string Scalar(const YAML::Node& n, const char* key) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) Fail(std::string("\"") + key + "\" must be a string", n);
  return n.Scalar();
}

std::vector<std::string> Strings(const YAML::Node& n, const char* key) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) Fail(std::string("\"") + key + "\" must be a list of strings", n);
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) Fail(std::string("\"") + key + "\" must be a list of strings", item);
    out.push_back(item.Scalar());
  }
  return out;
}

// Calls `member(key, value)` for each entry of the map `n`; refuses keys
// outside `known` and repeated keys.
template <typename F>
void ForEachMember(const YAML::Node& n, const char* what, std::initializer_list<const char*> known,
                   F member) {
  // An empty document ends here and decodes to a configuration without nodes, which
  // ValidateNodeConfig later refuses for its missing roles.
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(std::string(what) + " must be a mapping", n);
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) Fail(std::string(what) + " has a key that is not a string", kv.first);
    const std::string& key = kv.first.Scalar();
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) ==
        known.end()) {
      Fail("unknown key \"" + key + "\" in " + what, kv.first);
    }
    // Without this a repeated scalar key would silently overwrite the first value, and a repeated
    // "nodes" would append to the list.
    if (!seen.insert(key).second) Fail("repeated key \"" + key + "\" in " + what, kv.first);
    member(key, kv.second);
  }
}

NodeEntry DecodeNode(const YAML::Node& n) {
  NodeEntry node;
  // ForEachMember lets null pass as an empty mapping, so an empty list item has to be refused
  // before it.
  if (n.IsNull()) Fail("node entry must be a mapping", n);
  ForEachMember(n, "node entry", {"peerId", "addresses", "types"},
                [&](const std::string& key, const YAML::Node& v) {
                  if (key == "peerId") {
                    node.peer_id = Scalar(v, "peerId");
                  } else if (key == "addresses") {
                    node.addresses = Strings(v, "addresses");
                  } else {
                    // The last branch stands for "types" because the known list admits no other
                    // key; a new key needs its own branch as well as its place in the list.
                    node.types = Strings(v, "types");
                  }
                });
  return node;
}

// As in DecodeNode, the final branch takes the one known key left, here "epoch". Null values leave
// the field at its default.
NodeConfig DecodeDocument(const YAML::Node& root) {
  NodeConfig config;
  ForEachMember(root, "configuration",
                {"id", "networkId", "fileNetworkId", "nodes", "creationTime", "epoch"},
                [&](const std::string& key, const YAML::Node& v) {
                  if (key == "id") {
                    config.id = Scalar(v, "id");
                  } else if (key == "networkId") {
                    config.network_id = Scalar(v, "networkId");
                  } else if (key == "fileNetworkId") {
                    config.file_network_id = Scalar(v, "fileNetworkId");
                  } else if (key == "nodes") {
                    if (v.IsNull()) return;
                    if (!v.IsSequence()) Fail("\"nodes\" must be a list", v);
                    for (const YAML::Node& item : v) config.nodes.push_back(DecodeNode(item));
                  } else if (key == "creationTime") {
                    if (v.IsNull()) return;
                    if (!v.IsScalar()) Fail("\"creationTime\" must be a timestamp", v);
                    auto t = ParseTimestamp(v.Scalar());
                    if (!t.ok()) Fail("\"creationTime\" must be a timestamp", v);
                    config.creation_time = *t;
                  } else {
                    if (v.IsNull()) return;
                    const std::string s = v.IsScalar() ? v.Scalar() : std::string();
                    uint64_t epoch = 0;
                    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), epoch);
                    // Each test catches a different case: a list or mapping became an empty
                    // string, "-1" and values past 64 bits set ec, and "12x" stops before the end
                    // of the text.
                    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
                      Fail("\"epoch\" must be an unsigned integer", v);
                    }
                    config.epoch = epoch;
                  }
                });
  return config;
}

// Reads and drops the events of one document, to find out whether another
// document follows.
class Discard final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Reads exactly `n` digits at `pos`. It checks the length itself, so callers may pass a position
// at or past the end, and `out` is untouched on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March and later the -3 is added modulo 2^32, which gives the right month index. For
  // 1970-01-01 the year is 1969, yoe 369, the month index 10 and doy 306; doe is then 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based year and 400-year eras of 146097 days.
// Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is 1 January; the last line adds the
// year back for January and February.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool NodeEntry::HasRole(std::string_view role) const {
  return std::find(types.begin(), types.end(), role) != types.end();
}

// Accepts a bare date, taken as midnight, or a date with a time, an optional fraction and an
// optional zone. Without a zone the time is read as UTC.
Result<Clock::time_point> ParseTimestamp(std::string_view s) {
  const Error bad = Error::Plain("invalid timestamp");
  int year, month, day;
  // The order matters: the size is known to be at least 10 before s[4] and s[7] are read.
  if (!Digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day)) {
    return bad;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return bad;
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return bad;
  int64_t seconds = DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400;
  int64_t nanos = 0;
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return bad;
    ++pos;
    int hh, mm, ss;
    // YAML allows a one-digit hour.
    size_t hlen = (pos + 1 < s.size() && s[pos + 1] == ':') ? 1 : 2;
    if (!Digits(s, pos, hlen, &hh)) return bad;
    pos += hlen;
    if (pos >= s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, &mm)) return bad;
    pos += 3;
    if (pos >= s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, &ss)) return bad;
    pos += 3;
    // Second 60 is allowed for leap seconds and runs on into the next minute, so 23:59:60 becomes
    // midnight of the next day.
    if (hh > 23 || mm > 59 || ss > 60) return bad;
    seconds += hh * 3600 + mm * 60 + ss;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
        if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return bad;
      // Scales a short fraction up to nanoseconds: ".5" gives 5, then eight more zeros make
      // 500000000.
      for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        // The offset's hour may have one digit when it ends the text or a colon follows, as in
        // "+5" or "+5:30". "+0530" is refused, since the minutes need the colon.
        size_t olen = (pos + 1 >= s.size() || s[pos + 1] == ':') ? 1 : 2;
        if (!Digits(s, pos, olen, &oh)) return bad;
        pos += olen;
        if (pos < s.size() && s[pos] == ':') {
          if (!Digits(s, pos + 1, 2, &om)) return bad;
          pos += 3;
        }
        if (oh > 23 || om > 59) return bad;
        // An offset ahead of UTC is subtracted: 01:00:00+02:00 on 1 January is 23:00:00Z on 31
        // December.
        seconds -= sign * (oh * 3600 + om * 60);
      } else {
        return bad;
      }
    }
    if (pos != s.size()) return bad;
  }
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return bad;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Prints UTC with as much of the fraction as is not zero, in a form that ParseTimestamp reads
// back.
std::string FormatTimestamp(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow, here and for the days below.
  // Half a second before 1970 gives secs 0 and frac -500000000, corrected to -1 and 500000000; the
  // result is 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // A nonzero fraction has a digit other than 0, so stripping the trailing zeros stops before the
  // dot.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// Checks form, not meaning: the result may name another network or lack nodes. A failure in the
// first document keeps its reason as the cause under kInvalidConfig; trouble after it is reported
// as more than one configuration.
Result<NodeConfig> DecodeNodeConfig(std::string_view yaml) {
  const std::string text(yaml);
  NodeConfig config;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Discard first;
    parser.HandleNextDocument(first);
    // Load takes the first document and ignores what follows, which is why the second pass below
    // is needed.
    YAML::Node root = YAML::Load(text);
    config = DecodeDocument(root);
  } catch (const DecodeError& e) {
    return Error::Plain(kInvalidConfig, Error::Plain(e.why));
  } catch (const YAML::Exception& e) {
    return Error::Plain(kInvalidConfig, Error::Plain(e.what()));
  }
  // Reading a further document must reach the end of the input.
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Discard skip;
    parser.HandleNextDocument(skip);
    // The parser starts over on the same text, so the first call skips the document already
    // decoded. Another document, or text that does not parse, gets the same answer.
    if (parser.HandleNextDocument(skip)) {
      return Error::Plain("expected exactly one network configuration");
    }
  } catch (const YAML::Exception&) {
    return Error::Plain("expected exactly one network configuration");
  }
  return config;
}

// Stops at the first problem, in the order network, nodes, roles. Roles outside the three required
// ones are accepted.
Result<void> ValidateNodeConfig(const NodeConfig& config, std::string_view network_id) {
  if (config.network_id != network_id) return Error::Plain("private network identity mismatch");
  std::set<std::string> peers;
  std::set<std::string> roles;
  for (const NodeEntry& node : config.nodes) {
    // The insert runs only for a well-formed id; its `second` is false when an earlier node had
    // the same one.
    if (!objecttree::PeerKeyFromId(node.peer_id).ok() || !peers.insert(node.peer_id).second) {
      return Error::Plain("invalid or duplicate private network peer");
    }
    if (node.addresses.empty()) return Error::Plain("private network peer has no address");
    for (const std::string& a : node.addresses) {
      if (auto parsed = ParseAddress(a); !parsed.ok()) {
        // Told apart by the message text, so kAddressNeedsHostPort must remain the text
        // ParseAddress fails with.
        return Error::Plain(parsed.error().message() == kAddressNeedsHostPort
                                ? "private network address requires a host and valid port"
                                : "invalid private network transport address");
      }
    }
    // Roles are gathered over all nodes, so one peer may fill all three or each may have its own.
    roles.insert(node.types.begin(), node.types.end());
  }
  for (const char* role : {kRoleCoordinator, kRoleConsensus, kRoleTree}) {
    if (!roles.count(role)) {
      return Error::Plain(std::string("private network is missing a ") + role + " peer");
    }
  }
  return Ok();
}

// The expected id is checked first, so a bad argument is not reported as a mismatch in the
// document.
Result<NodeConfig> ParseNodeConfig(std::string_view yaml, std::string_view network_id) {
  if (!objecttree::DecodeNetworkId(network_id).ok()) {
    return Error::Plain("a valid private network identity is required");
  }
  OW_ASSIGN_OR_RETURN(NodeConfig config, DecodeNodeConfig(yaml));
  OW_RETURN_IF_ERROR(ValidateNodeConfig(config, network_id));
  return config;
}

// Writes the keys in a fixed order and in the form DecodeNodeConfig accepts. Strings are
// double-quoted so that they stay strings: a plain null as an id would be read back as empty.
std::string EncodeNodeConfig(const NodeConfig& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "id" << YAML::Value << YAML::DoubleQuoted << config.id;
  out << YAML::Key << "networkId" << YAML::Value << YAML::DoubleQuoted << config.network_id;
  if (!config.file_network_id.empty()) {
    out << YAML::Key << "fileNetworkId" << YAML::Value << YAML::DoubleQuoted
        << config.file_network_id;
  }
  out << YAML::Key << "nodes" << YAML::Value << YAML::BeginSeq;
  for (const NodeEntry& node : config.nodes) {
    out << YAML::BeginMap;
    out << YAML::Key << "peerId" << YAML::Value << YAML::DoubleQuoted << node.peer_id;
    out << YAML::Key << "addresses" << YAML::Value << YAML::BeginSeq;
    for (const std::string& a : node.addresses) out << YAML::DoubleQuoted << a;
    out << YAML::EndSeq;
    if (!node.types.empty()) {
      out << YAML::Key << "types" << YAML::Value << YAML::BeginSeq;
      for (const std::string& t : node.types) out << YAML::DoubleQuoted << t;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "creationTime" << YAML::Value << FormatTimestamp(config.creation_time);
  // Tests for presence, not value: an epoch of 0 is written, an unset one is left out and stays
  // unset when read back.
  if (config.epoch) out << YAML::Key << "epoch" << YAML::Value << *config.epoch;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace ow::p2p::nodeconf
