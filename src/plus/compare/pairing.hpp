#pragma once
// Which record of an earlier scan is which record of a later one. Records are
// the same object when they have the same origin and managed-object
// reference; a record without a reference is matched by origin and name
// instead. So a renamed VM pairs with itself, and only records that have no
// partner count as added or removed.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace km::plus::compare {

// The parts of a key joined by a byte that no name or reference holds.
std::string joinKey(std::string_view a, std::string_view b);

// Records waiting for a partner, by key, each key's records in the order
// they were added; a record taken under one key is skipped under the others.
// Each key holds a chain through `next_` rather than a container of its own,
// since most keys hold one record and there are hundreds of thousands.
class Waiting {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  explicit Waiting(size_t expected = 0) { byKey_.reserve(expected); }
  void add(std::string key, size_t i);
  // The first record under `key` whose `taken` flag is clear, or kNone.
  size_t take(const std::string& key, const std::vector<bool>& taken);

 private:
  struct Chain {
    size_t head = kNone;
    size_t tail = kNone;
  };
  std::unordered_map<std::string, Chain> byKey_;
  std::vector<size_t> next_;  // by record: the next record under its key
};

// How one record is recognised. `ref` is empty when the record has none.
struct Identity {
  std::string origin;
  std::string ref;
  std::string name;
};

struct Pairing {
  static constexpr size_t kNone = Waiting::kNone;

  // For each record of the later scan, the index of its partner in the
  // earlier one, or kNone when it was added.
  std::vector<size_t> partner;
  // Records of the earlier scan without a partner, in their order.
  std::vector<size_t> removed;
};

// Pairs first by (origin, ref), then the rest by (origin, name) where at
// least one side of a pair has no ref. Duplicate keys pair in order.
Pairing pairUp(std::span<const Identity> before, std::span<const Identity> after);

}  // namespace km::plus::compare
