#pragma once
// How far a collection has come: its sections in their order, each waiting,
// running, done or skipped, with the objects retrieved so far and, when known
// in advance, how many there are. The collection writes it on its own task
// while requests read it, so every member is behind one lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km::vsphere {

enum class SectionState { kWaiting, kRunning, kDone, kSkipped };

struct SectionProgress {
  std::string name;
  SectionState state = SectionState::kWaiting;
  uint64_t done = 0;
  std::optional<uint64_t> total;
};

std::string_view stateName(SectionState s);

class ScanProgress {
 public:
  // Lists the sections, all waiting, before the collection begins.
  void plan(const std::vector<std::string_view>& names);
  // The section named starts; total when the count is known beforehand.
  void start(std::string_view name, std::optional<uint64_t> total);
  // Objects retrieved by the running section.
  void add(uint64_t n);
  // The running section ends. A finished section's total is what it found.
  void finish(bool skipped);
  std::vector<SectionProgress> sections() const;

 private:
  mutable std::mutex mu_;
  std::vector<SectionProgress> sections_;
  int running_ = -1;
};

}  // namespace km::vsphere
