/*
 * Tracks which section of a collection is running and how many objects it has retrieved. plan()
 * must come first; start(), add() and finish() then work on one section at a time, through the
 * index running_, which is -1 between sections. Readers get a copy from sections(), so they use it
 * without holding the lock.
 */
#include "vsphere/progress.hpp"

namespace km::vsphere {

std::string_view stateName(SectionState s) {
  switch (s) {
    case SectionState::kWaiting:
      return "waiting";
    case SectionState::kRunning:
      return "running";
    case SectionState::kDone:
      return "done";
    case SectionState::kSkipped:
      return "skipped";
  }
  return "waiting";
}

void ScanProgress::plan(const std::vector<std::string_view>& names) {
  std::lock_guard lk(mu_);
  sections_.clear();
  running_ = -1;
  for (auto n : names) {
    SectionProgress p;
    p.name = std::string(n);
    sections_.push_back(std::move(p));
  }
}

void ScanProgress::start(std::string_view name, std::optional<uint64_t> total) {
  std::lock_guard lk(mu_);
  // Cleared before the search, so a name that was not planned leaves nothing running and the add()
  // and finish() calls after it do nothing.
  running_ = -1;
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].name != name) continue;
    running_ = static_cast<int>(i);
    sections_[i].state = SectionState::kRunning;
    sections_[i].done = 0;
    sections_[i].total = total;
  }
}

void ScanProgress::add(uint64_t n) {
  std::lock_guard lk(mu_);
  if (running_ < 0) return;
  SectionProgress& s = sections_[static_cast<size_t>(running_)];
  s.done += n;
  // A count taken beforehand can be overtaken by objects created since.
  if (s.total && s.done > *s.total) s.total = s.done;
}

void ScanProgress::finish(bool skipped) {
  std::lock_guard lk(mu_);
  if (running_ < 0) return;
  SectionProgress& s = sections_[static_cast<size_t>(running_)];
  s.state = skipped ? SectionState::kSkipped : SectionState::kDone;
  if (skipped)
    s.total.reset();
  else
    s.total = s.done;
  running_ = -1;
}

std::vector<SectionProgress> ScanProgress::sections() const {
  std::lock_guard lk(mu_);
  return sections_;
}

}  // namespace km::vsphere
