/*
 * Matches records of two scans one to one by joined text keys. pairUp() runs a pass over
 * references and then one over names, with Waiting handing out the later records of a key in the
 * order they were added. The taken flags belong to the caller, who must set one after each
 * successful take().
 */
#include "plus/compare/pairing.hpp"

#include <string_view>

namespace km::plus::compare {

// The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise give
// the same key.
std::string joinKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + 1 + b.size());
  k.append(a);
  k.push_back('\x1f');
  k.append(b);
  return k;
}

// A record has a single link in next_, so it may be added only once to one Waiting.
void Waiting::add(std::string key, size_t i) {
  if (next_.size() <= i) next_.resize(i + 1, kNone);
  next_[i] = kNone;
  auto [it, fresh] = byKey_.try_emplace(std::move(key));
  Chain& c = it->second;
  // The chain is empty either because the key is new or because take() has used it up; both start
  // it afresh.
  if (c.head == kNone) {
    c.head = c.tail = i;
  } else {
    next_[c.tail] = i;
    c.tail = i;
  }
}

// The head moves past taken records for good, so no record is visited twice, but a taken flag must
// not be cleared again.
size_t Waiting::take(const std::string& key, const std::vector<bool>& taken) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return kNone;
  Chain& c = it->second;
  while (c.head != kNone && taken[c.head]) c.head = next_[c.head];
  if (c.head == kNone) return kNone;
  size_t i = c.head;
  c.head = next_[i];
  return i;
}

Pairing pairUp(std::span<const Identity> before, std::span<const Identity> after) {
  Pairing p;
  p.partner.assign(after.size(), Waiting::kNone);
  std::vector<bool> taken(after.size(), false);
  std::vector<bool> paired(before.size(), false);

  Waiting byRef(after.size());
  for (size_t j = 0; j < after.size(); ++j)
    if (!after[j].ref.empty()) byRef.add(joinKey(after[j].origin, after[j].ref), j);
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].ref.empty()) continue;
    size_t j = byRef.take(joinKey(before[i].origin, before[i].ref), taken);
    if (j == Waiting::kNone) continue;
    taken[j] = true;
    paired[i] = true;
    p.partner[j] = i;
  }

  // By name: a record without a ref takes any partner of that name (one
  // without a ref first); a record with a ref only one without.
  Waiting noRef, withRef;
  for (size_t j = 0; j < after.size(); ++j) {
    if (taken[j]) continue;
    (after[j].ref.empty() ? noRef : withRef).add(joinKey(after[j].origin, after[j].name), j);
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (paired[i]) continue;
    std::string key = joinKey(before[i].origin, before[i].name);
    size_t j = noRef.take(key, taken);
    // Two records that both have refs are never paired by name. A VM "web" with ref vm-1 earlier
    // and vm-2 later is one removed and one added, not a change.
    if (j == Waiting::kNone && before[i].ref.empty()) j = withRef.take(key, taken);
    if (j == Waiting::kNone) {
      p.removed.push_back(i);
      continue;
    }
    taken[j] = true;
    paired[i] = true;
    p.partner[j] = i;
  }
  return p;
}

}  // namespace km::plus::compare
