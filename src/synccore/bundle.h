// Bundle: a workspace as the sync service describes it to a signed-in user.
//
// JSON (canonical writer, members in this order):
//   {"user": text, "key": base64 of the private signing key,
//    "acl": [{"payload", "id"}...] (the access list's root first),
//    "root": {"rawChange", "id"} (the workspace's root change),
//    "members": {account text: user name}}
// The key is a secret: the sign-in state keeps it in the credential store,
// never in a plain file or a database row. Plain value; thread-compatible.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "json/bind.h"
#include "objecttree/access_list.h"
#include "objecttree/raw_change.h"

namespace ow::synccore {

struct Bundle {
  std::string user;  // the local user's name in the workspace
  // The user's Ed25519 private signing key in the object-tree key encoding.
  json::Bytes key;
  // Raw access-list records; the first is the access list's root.
  std::vector<objecttree::RawAclRecordWithId> acl;
  // The root change; its identifier identifies the workspace.
  objecttree::RawChangeWithId root;
  // Account text -> user name: who may write, and under which name.
  std::map<std::string, std::string> members;

  bool operator==(const Bundle& o) const {
    auto acl_equal = [](const auto& a, const auto& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].payload != b[i].payload || a[i].id != b[i].id) return false;
      }
      return true;
    };
    return user == o.user && key == o.key && acl_equal(acl, o.acl) &&
           root.raw_change == o.root.raw_change && root.id == o.root.id && members == o.members;
  }
};

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::Bundle> {
  using T = ow::synccore::Bundle;
  static constexpr auto fields =
      std::make_tuple(Member("user", &T::user), Member("key", &T::key), Member("acl", &T::acl),
                      Member("root", &T::root), Member("members", &T::members));
};
