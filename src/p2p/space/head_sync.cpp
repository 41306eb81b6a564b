/*
 * Finds the ids on which two element sets differ by exchanging range fingerprints, and encodes and
 * decodes the messages that carry them. Reconcile drives the initiator: each message is encoded,
 * handed to the responder callback, and the decoded reply goes to Initiator::Process until all
 * ranges are skipped. Both sides answer through ProcessRanges; the difference list, passed by the
 * initiator alone, decides how an id list is treated. Ranges carry just their upper bound, so they
 * must be handled in order, each starting where the previous one ended.
 */
#include "p2p/space/head_sync.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "space.pb.h"

namespace ow::p2p::space {
namespace {

constexpr char kMalformed[] = "malformed head sync message";

using Sum = std::array<uint64_t, 4>;

// Limb 0 is the least significant. The carry out of limb 3 is dropped, which makes the sum modulo
// 2^256.
Sum Add(const Sum& a, const Sum& b) {
  Sum out;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast must come before the addition: two full limbs plus a carry reach 2^65 - 1, and
    // 64-bit arithmetic would lose the top bit.
    unsigned __int128 s = (unsigned __int128)a[i] + b[i] + carry;
    out[i] = uint64_t(s);
    carry = s >> 64;
  }
  return out;
}

// Subtraction modulo 2^256, the inverse of Add. Prefix sums wrap, so a later one may be
// numerically smaller than an earlier one and the difference still comes out right.
Sum Sub(const Sum& a, const Sum& b) {
  Sum out;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t d = a[i] - b[i] - borrow;
    // Equal limbs also underflow when a borrow comes in: 0 - 0 - 1 gives 2^64 - 1 and must borrow
    // again.
    borrow = (a[i] < b[i] || (a[i] == b[i] && borrow)) ? 1 : 0;
    out[i] = d;
  }
  return out;
}

// Both peers must hash identical bytes, so the id length is written as four little-endian bytes
// whatever the host order: id "ab" starts 02 00 00 00 61 62.
Sum ItemHash(const Element& e) {
  std::string buf;
  buf.reserve(4 + e.id.size() + e.hash.size());
  uint32_t len = uint32_t(e.id.size());
  for (int i = 0; i < 4; ++i) buf.push_back(char(len >> (8 * i)));
  buf.append(e.id);
  buf.append(reinterpret_cast<const char*>(e.hash.data()), e.hash.size());
  uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), digest);
  Sum s;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    // Reads from byte 7 down to 0, so the first digest byte of each group becomes the limb's
    // lowest.
    for (int j = 7; j >= 0; --j) v = (v << 8) | digest[i * 8 + j];
    s[i] = v;
  }
  return s;
}

// The shortest bound b with prev < b <= next.
std::string Between(const std::string& prev, const std::string& next) {
  // Keeps the common prefix plus one byte of next: "tree-19" and "tree-2" give "tree-2", "apple"
  // and "banana" give "b". It relies on prev < next, which ensures next has a byte at position i.
  size_t i = 0;
  while (i < prev.size() && i < next.size() && prev[i] == next[i]) ++i;
  return next.substr(0, i + 1);
}

class Writer {
 public:
  explicit Writer(HeadSyncMessage* out) : out_(out) {}
  void Emit(Range r) {
    // Adjacent skips merge by moving the upper bound, since the lower one is implied. A message
    // that agrees throughout shrinks to a single range.
    if (r.mode == Range::Mode::kSkip && !out_->ranges.empty() &&
        out_->ranges.back().mode == Range::Mode::kSkip) {
      out_->ranges.back().upper = std::move(r.upper);
      out_->ranges.back().unbounded = r.unbounded;
      return;
    }
    out_->ranges.push_back(std::move(r));
  }
  void Skip(const Range& in) { Emit(Bounded(in, Range::Mode::kSkip)); }
  // Copies the bounds and nothing else, so the incoming fingerprint and elements never leak into
  // the answer.
  static Range Bounded(const Range& in, Range::Mode mode) {
    Range r;
    r.upper = in.upper;
    r.unbounded = in.unbounded;
    r.mode = mode;
    return r;
  }

 private:
  HeadSyncMessage* out_;
};

// An empty slice still emits a list, which tells the peer that this side has nothing in the range.
void List(const ElementSet& mine, size_t begin, size_t end, const Range& in, Writer& w) {
  Range r = Writer::Bounded(in, Range::Mode::kIdList);
  r.elements.assign(mine.elements().begin() + long(begin), mine.elements().begin() + long(end));
  w.Emit(std::move(r));
}

// Answers a differing range with its elements when there are at most 16, otherwise with 16
// fingerprints over nearly equal buckets. With 100 elements, per is 6 and extra is 4: four buckets
// of 7 and twelve of 6.
void Split(const ElementSet& mine, size_t begin, size_t end, const Range& in, Writer& w) {
  const size_t n = end - begin;
  if (n <= kIdListThreshold) return List(mine, begin, end, in, w);
  const size_t per = n / kBuckets, extra = n % kBuckets;
  size_t at = begin;
  for (size_t k = 0; k < kBuckets; ++k) {
    size_t next = at + per + (k < extra ? 1 : 0);
    Range r;
    r.mode = Range::Mode::kFingerprint;
    r.fingerprint = mine.FingerprintOf(at, next);
    // The last bucket takes over the incoming bound, so the buckets together cover exactly the
    // range that was asked about.
    if (k + 1 == kBuckets) {
      r.upper = in.upper;
      r.unbounded = in.unbounded;
    } else {
      // At least 17 elements are left here, so no bucket is empty and both next - 1 and next are
      // valid indexes.
      r.upper = Between(mine.elements()[next - 1].id, mine.elements()[next].id);
    }
    w.Emit(std::move(r));
    at = next;
  }
}

// Merges two id-ordered lists without duplicates, as the decoder and ElementSet provide them. The
// smaller id exists on one side only; equal ids are compared by hash.
void Compare(const std::vector<Element>& theirs, const ElementSet& mine, size_t begin, size_t end,
             std::vector<Difference>* diffs) {
  const auto& m = mine.elements();
  size_t i = 0, j = begin;
  while (i < theirs.size() || j < end) {
    // The end tests come first, so neither list is read past its end.
    if (j == end || (i < theirs.size() && theirs[i].id < m[j].id)) {
      diffs->push_back({theirs[i++].id, Difference::Kind::kTheirsOnly});
    } else if (i == theirs.size() || m[j].id < theirs[i].id) {
      diffs->push_back({m[j++].id, Difference::Kind::kMineOnly});
    } else {
      if (theirs[i].hash != m[j].hash) diffs->push_back({m[j].id, Difference::Kind::kChanged});
      ++i;
      ++j;
    }
  }
}

// Answers every range of `in` from `mine`. The initiator records what the
// responder's lists tell it; the responder lists its own elements back.
HeadSyncMessage ProcessRanges(const ElementSet& mine, const HeadSyncMessage& in,
                              std::vector<Difference>* initiator_diffs) {
  HeadSyncMessage out;
  out.space_id = in.space_id;
  Writer w(&out);
  size_t budget = kReplyBudget;
  size_t begin = 0;
  for (const Range& r : in.ranges) {
    // Keeps end from falling below begin if bounds do not rise, as could happen in a message that
    // did not come through the decoder. FingerprintOf and the size subtractions need begin <= end.
    size_t end = std::max(begin, mine.LowerBound(r.upper, r.unbounded));
    switch (r.mode) {
      case Range::Mode::kSkip:
        w.Skip(r);
        break;
      case Range::Mode::kFingerprint:
        if (mine.FingerprintOf(begin, end) == r.fingerprint) {
          w.Skip(r);
        } else {
          Split(mine, begin, end, r, w);
        }
        break;
      case Range::Mode::kIdList:
        // The responder's list settles the range for the initiator, hence the skip. On the
        // responder's side the received elements are not examined; the list is a request for its
        // own.
        if (initiator_diffs) {
          Compare(r.elements, mine, begin, end, initiator_diffs);
          w.Skip(r);
        } else if (end - begin > kMaxIdList) {
          Split(mine, begin, end, r, w);
        } else if (end - begin <= budget) {
          // Four lists of 4096 use up the whole 16384; a further non-empty one is deferred as a
          // fingerprint.
          budget -= end - begin;
          List(mine, begin, end, r, w);
        } else {
          // Over this reply's budget: the fingerprint brings the range back
          // in the next round.
          Range f = Writer::Bounded(r, Range::Mode::kFingerprint);
          f.fingerprint = mine.FingerprintOf(begin, end);
          w.Emit(std::move(f));
        }
        break;
    }
    // Moves on for skipped ranges too, otherwise the next range would include their elements.
    begin = end;
  }
  return out;
}

bool AllSkipped(const HeadSyncMessage& m) {
  return std::all_of(m.ranges.begin(), m.ranges.end(),
                     [](const Range& r) { return r.mode == Range::Mode::kSkip; });
}

}  // namespace

ElementSet::ElementSet(std::vector<Element> elements) {
  // The sort must be stable: equal ids stay in input order, so the overwrite below leaves the last
  // one given.
  std::stable_sort(elements.begin(), elements.end(),
                   [](const Element& a, const Element& b) { return a.id < b.id; });
  // A repeated id keeps its last element.
  for (auto& e : elements) {
    if (!elements_.empty() && elements_.back().id == e.id) {
      elements_.back() = std::move(e);
    } else {
      elements_.push_back(std::move(e));
    }
  }
  // One entry more than there are elements, so the sum of [begin, end) is prefix_[end] -
  // prefix_[begin], even for an empty set.
  prefix_.resize(elements_.size() + 1);
  prefix_[0] = Sum{};
  for (size_t i = 0; i < elements_.size(); ++i) {
    prefix_[i + 1] = Add(prefix_[i], ItemHash(elements_[i]));
  }
}

size_t ElementSet::LowerBound(std::string_view bound, bool unbounded) const {
  if (unbounded) return elements_.size();
  return size_t(std::lower_bound(elements_.begin(), elements_.end(), bound,
                                 [](const Element& e, std::string_view b) { return e.id < b; }) -
                elements_.begin());
}

// Needs begin <= end <= size(). Empty ranges hash a zero sum and a zero count, so two sides with
// nothing in a range agree.
Fingerprint ElementSet::FingerprintOf(size_t begin, size_t end) const {
  Sum s = Sub(prefix_[end], prefix_[begin]);
  uint8_t buf[40];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) buf[i * 8 + j] = uint8_t(s[i] >> (8 * j));
  }
  uint64_t count = end - begin;
  for (int j = 0; j < 8; ++j) buf[32 + j] = uint8_t(count >> (8 * j));
  uint8_t digest[32];
  SHA256(buf, sizeof buf, digest);
  Fingerprint fp;
  std::memcpy(fp.data(), digest, fp.size());
  return fp;
}

HeadSyncMessage Respond(const ElementSet& mine, const HeadSyncMessage& message) {
  return ProcessRanges(mine, message, nullptr);
}

// Holds a reference to mine, which must outlive the initiator.
Initiator::Initiator(std::string space_id, const ElementSet& mine)
    : space_id_(std::move(space_id)), mine_(mine) {}

// Sends a fingerprint at any size, even for an empty set, so the opening message has the same
// length for a given space id.
HeadSyncMessage Initiator::Start() {
  HeadSyncMessage m;
  m.space_id = space_id_;
  Range r;
  r.unbounded = true;
  r.mode = Range::Mode::kFingerprint;
  r.fingerprint = mine_.FingerprintOf(0, mine_.size());
  m.ranges.push_back(std::move(r));
  return m;
}

// Differences accumulate in diffs_ across replies, so replies must be passed in as they arrive. A
// result made up of skips has nothing left to ask and ends the exchange.
std::optional<HeadSyncMessage> Initiator::Process(const HeadSyncMessage& reply) {
  HeadSyncMessage next = ProcessRanges(mine_, reply, &diffs_);
  next.space_id = space_id_;
  if (AllSkipped(next)) return std::nullopt;
  return next;
}

std::vector<Difference> Initiator::differences() const {
  // Works on a copy. If an id was recorded twice, sorting by kind makes the lowest enumerator
  // survive: kTheirsOnly before kMineOnly before kChanged.
  std::vector<Difference> out = diffs_;
  std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) {
    return a.id != b.id ? a.id < b.id : int(a.kind) < int(b.kind);
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Difference& a, const Difference& b) { return a.id == b.id; }),
            out.end());
  return out;
}

std::string EncodeHeadSync(const HeadSyncMessage& message) {
  pb::HeadSyncMessage m;
  m.set_space_id(message.space_id);
  for (const Range& r : message.ranges) {
    pb::HeadSyncRange* pr = m.add_ranges();
    // The decoder refuses an unbounded range that has an upper bound, so the field stays unset.
    if (!r.unbounded) pr->set_upper(r.upper);
    pr->set_unbounded(r.unbounded);
    switch (r.mode) {
      case Range::Mode::kSkip:
        pr->set_mode(pb::SKIP);
        break;
      case Range::Mode::kFingerprint:
        pr->set_mode(pb::FINGERPRINT);
        pr->set_fingerprint(r.fingerprint.data(), r.fingerprint.size());
        break;
      case Range::Mode::kIdList:
        pr->set_mode(pb::ID_LIST);
        for (const Element& e : r.elements) {
          pb::HeadSyncElement* pe = pr->add_elements();
          pe->set_id(e.id);
          pe->set_hash(e.hash.data(), e.hash.size());
        }
        break;
    }
  }
  return m.SerializeAsString();
}

Result<HeadSyncMessage> DecodeHeadSync(std::span<const uint8_t> bytes) {
  // Checked before parsing, which bounds the work and keeps the size within int for
  // ParseFromArray.
  if (bytes.size() > kMaxHeadSyncBytes) return Error::Plain("head sync message too large");
  pb::HeadSyncMessage m;
  if (!m.ParseFromArray(bytes.data(), int(bytes.size()))) return Error::Plain(kMalformed);
  if (m.space_id().size() > kMaxIdBytes || m.ranges_size() == 0 ||
      size_t(m.ranges_size()) > kMaxRanges) {
    return Error::Plain(kMalformed);
  }
  HeadSyncMessage out;
  out.space_id = m.space_id();
  out.ranges.reserve(size_t(m.ranges_size()));
  size_t elements = 0;
  std::string lower;  // every id of a range is at least the previous upper bound
  for (int i = 0; i < m.ranges_size(); ++i) {
    const pb::HeadSyncRange& pr = m.ranges(i);
    const bool last = i + 1 == m.ranges_size();
    Range r;
    r.unbounded = pr.unbounded();
    // Exactly the last range must be unbounded; together with rising bounds this covers each
    // possible id once.
    if (r.unbounded != last) return Error::Plain(kMalformed);
    if (!r.unbounded) {
      r.upper = pr.upper();
      if (r.upper.size() > kMaxIdBytes || (i > 0 && r.upper <= lower) ||
          (i == 0 && r.upper.empty())) {
        return Error::Plain(kMalformed);
      }
    } else if (!pr.upper().empty()) {
      return Error::Plain(kMalformed);
    }
    switch (pr.mode()) {
      case pb::SKIP:
        r.mode = Range::Mode::kSkip;
        // Fields that the mode does not use must be empty, here and in the cases below.
        if (!pr.fingerprint().empty() || pr.elements_size() != 0) return Error::Plain(kMalformed);
        break;
      case pb::FINGERPRINT:
        r.mode = Range::Mode::kFingerprint;
        // The length must match before the copy, which takes a fixed 16 bytes.
        if (pr.fingerprint().size() != r.fingerprint.size() || pr.elements_size() != 0) {
          return Error::Plain(kMalformed);
        }
        std::memcpy(r.fingerprint.data(), pr.fingerprint().data(), r.fingerprint.size());
        break;
      case pb::ID_LIST: {
        r.mode = Range::Mode::kIdList;
        if (!pr.fingerprint().empty()) return Error::Plain(kMalformed);
        // Counts over the whole message, so the limit cannot be exceeded by spreading elements
        // over many ranges.
        elements += size_t(pr.elements_size());
        if (elements > kMaxElements) return Error::Plain(kMalformed);
        const std::string* prev = nullptr;
        for (const pb::HeadSyncElement& pe : pr.elements()) {
          if (pe.id().size() > kMaxIdBytes || pe.hash().size() != 32) {
            return Error::Plain(kMalformed);
          }
          // Ascending, inside [lower, upper).
          if ((prev && pe.id() <= *prev) || (i > 0 && pe.id() < lower) ||
              (!r.unbounded && pe.id() >= r.upper)) {
            return Error::Plain(kMalformed);
          }
          // Points into m, which outlives the loop, so no id is copied for the order check.
          prev = &pe.id();
          Element e;
          e.id = pe.id();
          std::memcpy(e.hash.data(), pe.hash().data(), 32);
          r.elements.push_back(std::move(e));
        }
        break;
      }
      default:
        return Error::Plain(kMalformed);
    }
    if (!r.unbounded) lower = r.upper;
    out.ranges.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<Difference>> Reconcile(const std::string& space_id, const ElementSet& mine,
                                          const Responder& respond, SyncStats* stats,
                                          int max_rounds) {
  Initiator init(space_id, mine);
  std::optional<HeadSyncMessage> next = init.Start();
  SyncStats local;
  SyncStats& s = stats ? *stats : local;
  while (next) {
    // Tested before sending, against the caller's counter if stats is given, so that must start at
    // zero.
    if (s.round_trips >= max_rounds) return Error::Plain("head sync did not converge");
    std::string request = EncodeHeadSync(*next);
    s.bytes_sent += request.size();
    OW_ASSIGN_OR_RETURN(std::string reply_bytes, respond(request));
    ++s.round_trips;
    s.bytes_received += reply_bytes.size();
    OW_ASSIGN_OR_RETURN(
        HeadSyncMessage reply,
        DecodeHeadSync({reinterpret_cast<const uint8_t*>(reply_bytes.data()), reply_bytes.size()}));
    // A reply for another space would yield meaningless differences, so it is refused before it
    // reaches the initiator.
    if (reply.space_id != space_id) return Error::Plain("head sync answer is for another space");
    next = init.Process(reply);
  }
  return init.differences();
}

// Takes a copy to sort, so the caller's order does not matter. The zero byte keeps {"ab", "c"} and
// {"a", "bc"} apart.
Hash HashOfIds(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string buf;
  for (const auto& id : ids) {
    buf += id;
    buf.push_back('\0');
  }
  Hash h;
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), h.data());
  return h;
}

}  // namespace ow::p2p::space
