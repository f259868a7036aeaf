#include "report/model.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "base/pool.hpp"
#include "report/index.hpp"

namespace km::report {

std::string_view toneText(Tone t) {
  switch (t) {
    case Tone::Ok:
      return "ok";
    case Tone::Warn:
      return "warn";
    case Tone::Crit:
      return "crit";
    case Tone::Muted:
      return "muted";
    case Tone::None:
      break;
  }
  return "";
}

// ---- Cell -------------------------------------------------------------------

void Cell::setExternal(const char* p, uint32_t len, Mode m) {
  // The pointer takes bytes 0-7 and the length bytes 8-11, which fills the 12-byte buffer exactly
  // with 64-bit pointers. What raw_ held before is overwritten, not freed, so a cell that owns
  // text must be released first.
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + sizeof p, &len, sizeof len);
  setMode(m);
}

// Leaves the mode and the pointer as they were. Callers must therefore overwrite both at once, as
// move assignment does, or be ending the cell's life; a second call would free the same text
// twice.
void Cell::release() {
  if (mode() == kOwned) {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    delete[] p;
  }
}

Cell Cell::copyLong(std::string_view s, Tone t) {
  // Texts longer than 4 GiB do not occur in a report; cut rather than wrap.
  size_t n = std::min<size_t>(s.size(), std::numeric_limits<uint32_t>::max());
  // copy() comes here only for texts over 12 bytes, so n is never zero. The bytes have no
  // terminating zero; text() relies on the stored length.
  char* p = new char[n];
  std::memcpy(p, s.data(), n);
  Cell c;
  c.setExternal(p, static_cast<uint32_t>(n), kOwned);
  c.setTone(t);
  return c;
}

Cell Cell::borrowLong(std::string_view s, Tone t) {
  size_t n = std::min<size_t>(s.size(), std::numeric_limits<uint32_t>::max());
  Cell c;
  // With kBorrowed, copies of the cell share this pointer and release() leaves it alone.
  c.setExternal(s.data(), static_cast<uint32_t>(n), kBorrowed);
  c.setTone(t);
  return c;
}

Cell& Cell::setOffset(int32_t off) {
  constexpr int32_t kMax = (1 << 17) - 1;
  // Bits 14-31 hold 18 signed bits, so the clamp keeps the value within ±131071; 200000 becomes
  // 131071 instead of turning negative. An offset of -18000 is shifted up by 14 here, and the
  // signed right shift in offset() brings back -18000. The mask keeps the low 14 bits: tone, unit,
  // number flag, mode and inline length.
  off = std::clamp(off, -kMax, kMax);
  meta_ = (meta_ & ((1u << 14) - 1)) | (static_cast<uint32_t>(off) << 14);
  return *this;
}

// The raw bytes are copied first, which is enough for inline and borrowed text. For owned text
// this briefly duplicates the pointer, so setExternal() replaces it with a new buffer; otherwise
// both cells would delete the same one.
Cell::Cell(const Cell& o) : meta_(o.meta_), num_(o.num_) {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  if (o.mode() == kOwned) {
    std::string_view s = o.text();
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    setExternal(p, static_cast<uint32_t>(s.size()), kOwned);
  }
}

Cell::Cell(Cell&& o) noexcept : meta_(o.meta_), num_(o.num_) {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  // The heap text now belongs to this cell, so the source must stop being kOwned or its destructor
  // would free it too. Mode inline with length 0 makes the source read as empty text; its tone and
  // number stay. Inline and borrowed sources are left unchanged.
  if (o.mode() == kOwned) o.setMode(kInline), o.meta_ &= ~(15u << 10);
}

Cell& Cell::operator=(const Cell& o) {
  if (this != &o) {
    // The copy is allocated before the old text is released, so a failed allocation leaves this
    // cell as it was.
    Cell tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Cell& Cell::operator=(Cell&& o) noexcept {
  if (this != &o) {
    // Must come before raw_ is overwritten, since the old pointer is stored there. The self-check
    // above keeps a cell from freeing the text it is about to take.
    release();
    std::memcpy(raw_, o.raw_, sizeof raw_);
    meta_ = o.meta_;
    num_ = o.num_;
    if (o.mode() == kOwned) o.setMode(kInline), o.meta_ &= ~(15u << 10);
  }
  return *this;
}

// ---- DetailFn ---------------------------------------------------------------

namespace {
// A closure shared by copies of a DetailFn. The count starts at 1 for the DetailFn that creates
// it.
struct Owned {
  std::atomic<long> refs{1};
  std::function<std::vector<Section>()> fn;
};
}  // namespace

DetailFn::DetailFn(std::function<std::vector<Section>()> f) {
  // An empty function leaves fn_ null, so the detail tests false and calling it gives an empty
  // list.
  if (!f) return;
  auto* o = new Owned;
  o->fn = std::move(f);
  // This address doubles as the mark that args_[0] is a counted Owned; retain() and drop() test
  // for it. With any other function the arguments are plain pointers that are not freed here.
  fn_ = &callOwned;
  args_[0] = o;
}

std::vector<Section> DetailFn::callOwned(const Args& p) { return static_cast<const Owned*>(p[0])->fn(); }

void DetailFn::retain() const {
  if (fn_ == &callOwned) static_cast<Owned*>(const_cast<void*>(args_[0]))->refs.fetch_add(1);
}

void DetailFn::drop() {
  if (fn_ == &callOwned) {
    auto* o = static_cast<Owned*>(const_cast<void*>(args_[0]));
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (o->refs.fetch_sub(1) == 1) delete o;
  }
  fn_ = nullptr;
}

DetailFn& DetailFn::operator=(const DetailFn& o) {
  if (this != &o) {
    // Takes the new reference before giving up the old one. If both sides already share a closure
    // with count 2, it goes to 3 and back to 2.
    o.retain();
    drop();
    fn_ = o.fn_;
    args_ = o.args_;
  }
  return *this;
}

DetailFn& DetailFn::operator=(DetailFn&& o) noexcept {
  if (this != &o) {
    drop();
    fn_ = o.fn_;
    args_ = o.args_;
    // The reference changes hands without touching the count; a null fn_ keeps the source's
    // destructor from dropping it.
    o.fn_ = nullptr;
  }
  return *this;
}

DetailFn fixed(std::vector<Section> sections) {
  // Each call returns a fresh copy of the captured sections, so a caller may change its result
  // freely.
  return DetailFn(std::function<std::vector<Section>()>([s = std::move(sections)] { return s; }));
}

std::vector<Section> leadingSection(std::vector<Section> sections, std::string_view title) {
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].Title == title) {
      // Rotating just this range moves one section and keeps the order of the others: A, B, C, D
      // with C wanted becomes C, A, B, D.
      std::rotate(sections.begin(), sections.begin() + static_cast<ptrdiff_t>(i),
                  sections.begin() + static_cast<ptrdiff_t>(i) + 1);
      break;
    }
  }
  return sections;
}

// ---- Lead, View, Report -----------------------------------------------------

Cell Lead::at(int64_t i) const {
  // The last start that is not greater than i.
  auto it = std::upper_bound(Starts.begin(), Starts.end(), i);
  // Starts must be ascending. With starts 0, 5, 9 and i = 6, the search stops at 9 (index 2), so k
  // is 1 and the second value applies. A row before the first start has no run.
  if (it == Starts.begin()) return Cell();
  size_t k = static_cast<size_t>(it - Starts.begin()) - 1;
  if (k >= Values.size()) return Cell();
  return Values[k];
}

std::string_view unitWord(Unit u) {
  switch (u) {
    case UnitCount:
      return "count";
    case UnitBytes:
      return "bytes";
    case UnitMB:
      return "mb";
    case UnitMHz:
      return "mhz";
    case UnitMbps:
      return "mbps";
    case UnitPercent:
      return "percent";
    case UnitRatio:
      return "ratio";
    case UnitDays:
      return "days";
    case UnitDate:
      return "date";
    case UnitNone:
      break;
  }
  return {};
}

std::vector<Unit> View::ColumnUnits() const {
  const size_t lead = Lead ? 1 : 0;
  std::vector<Unit> units(Columns.size() + lead, UnitNone);
  if (Lead) {
    for (const Cell& c : Lead->Values)
      if (c.hasNum()) {
        units[0] = c.unit();
        break;
      }
  }
  // Counts the columns still without a unit, so the scan ends as soon as each has one. A column
  // without numbers makes it run through all rows.
  size_t missing = Columns.size();
  std::vector<bool> found(Columns.size(), false);
  for (size_t i = 0; i < Rows.size() && missing > 0; ++i) {
    const auto& cells = Rows[i].Cells;
    // Rows may be shorter or longer than Columns; surplus cells are ignored.
    for (size_t j = 0; j < cells.size() && j < Columns.size(); ++j) {
      if (found[j] || !cells[j].hasNum()) continue;
      found[j] = true;
      units[j + lead] = cells[j].unit();
      --missing;
    }
  }
  return units;
}

std::vector<std::string> View::Header() const {
  std::vector<std::string> h;
  h.reserve(Columns.size() + 1);
  if (Lead) h.push_back(Lead->Column);
  h.insert(h.end(), Columns.begin(), Columns.end());
  return h;
}

std::span<const Cell> View::RowCells(size_t i, std::vector<Cell>& buffer) const {
  const auto& cells = Rows[i].Cells;
  // Without a lead the span points into the row itself and the buffer is untouched. With one it
  // points into the buffer, so it holds only until the next call that reuses that buffer.
  if (!Lead) return cells;
  buffer.resize(cells.size() + 1);
  buffer[0] = Lead->at(static_cast<int64_t>(i));
  std::copy(cells.begin(), cells.end(), buffer.begin() + 1);
  return buffer;
}

// ---- Report -----------------------------------------------------------------

struct Report::Slot {
  View view;
  // Kept apart from view.Rows so that the row count is known before the rows are made.
  int64_t count = 0;
  Fill fill;  // empty once the rows are made
  // A once_flag can be neither copied nor moved, so slots live behind unique_ptr. That also keeps
  // the address of a view stable while views_ grows.
  std::once_flag once;
};

// These are defaulted here rather than in the header because destroying the slots needs the
// complete Slot type.
Report::Report() = default;
Report::~Report() = default;
Report::Report(Report&&) noexcept = default;
Report& Report::operator=(Report&&) noexcept = default;

void Report::add(View v) {
  auto s = std::make_unique<Slot>();
  // Must be read before the view is moved away on the next line.
  s->count = static_cast<int64_t>(v.Rows.size());
  s->view = std::move(v);
  // Since fill is empty here, built() calling it would throw std::bad_function_call; using up the
  // flag prevents that.
  std::call_once(s->once, [] {});  // nothing left to make
  // views_.size() is the index the slot gets from the push_back below. An earlier view of the same
  // ID keeps its place and is still reachable by index, but lookups by ID now find this one.
  byID_.insert_or_assign(s->view.ID, views_.size());
  views_.push_back(std::move(s));
}

void Report::addOnRequest(View head, int64_t count, Fill fill) {
  auto s = std::make_unique<Slot>();
  s->view = std::move(head);
  s->count = count;
  s->fill = std::move(fill);
  byID_.insert_or_assign(s->view.ID, views_.size());
  views_.push_back(std::move(s));
}

const View& Report::built(Slot& s) const {
  // If fill throws, the flag stays unset, the exception reaches the caller and the next request
  // runs fill again.
  std::call_once(s.once, [&s] {
    s.fill(s.view);
    s.fill = nullptr;  // drops what it held (the index)
  });
  return s.view;
}

const View& Report::viewAt(size_t i) const { return built(*views_[i]); }

const View* Report::view(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &viewAt(it->second);
}

void Report::buildAll() const {
  base::TaskGroup tasks;
  // Capturing s by reference works because it names an element of views_, which outlives the
  // tasks: wait() comes before the return.
  for (const auto& s : views_) tasks.run([this, &s] { built(*s); });
  tasks.wait();
}

std::vector<View> Report::takeViews() {
  // Rows must exist before the views are moved out, because the slots and their fill functions are
  // destroyed below. References obtained earlier from view() or viewAt() end there too.
  buildAll();
  std::vector<View> out;
  out.reserve(views_.size());
  for (auto& s : views_) out.push_back(std::move(s->view));
  views_.clear();
  byID_.clear();
  return out;
}

std::optional<std::vector<Section>> Report::RowDetail(std::string_view id, int64_t i) const {
  const View* v = view(id);
  // view() has already built the rows, so i is checked against the real row count, not the
  // announced one.
  if (!v || i < 0 || i >= static_cast<int64_t>(v->Rows.size())) return std::nullopt;
  return v->Rows[static_cast<size_t>(i)].Detail();
}

std::vector<Summary> Report::Summaries() const {
  std::vector<Summary> out;
  out.reserve(views_.size());
  // The head of a view is never written after it was added, so it may be
  // read while its rows are being made.
  for (const auto& s : views_) {
    const View& v = s->view;
    // Uses the stored count, not Rows.size(), because another thread may be filling Rows right
    // now.
    out.push_back(Summary{v.ID, v.Group, v.Label, v.Tab, s->count, v.Collected, !v.Partial.empty()});
  }
  return out;
}

// ---- JSON -------------------------------------------------------------------

namespace {

// A cell's JSON appended straight to `out`: the hot path of every view answer.
void appendCell(std::string& out, const Cell& c) {
  out.append("{\"t\":");
  base::appendJsonString(out, c.text());
  if (c.tone() != Tone::None) {
    out.append(",\"tone\":\"");
    out.append(toneText(c.tone()));
    out.push_back('"');
  }
  if (c.hasNum()) {
    out.append(",\"n\":");
    base::appendJsonNumber(out, c.num());
  }
  out.push_back('}');
}

}  // namespace

void writeJSON(base::JsonWriter& w, const Cell& c) {
  std::string s;
  appendCell(s, c);
  w.raw(s);
}

void writeJSON(base::JsonWriter& w, const Field& f) {
  w.beginObject();
  w.member("k", f.Label);
  w.member("v", f.Value);
  if (f.Tone != Tone::None) w.member("tone", toneText(f.Tone));
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Section& s) {
  w.beginObject();
  w.member("title", s.Title);
  // Empty parts are left out of the object; only the title is always written.
  if (!s.Fields.empty()) {
    w.key("fields");
    w.beginArray();
    for (const Field& f : s.Fields) writeJSON(w, f);
    w.endArray();
  }
  if (!s.Columns.empty()) {
    w.key("columns");
    w.beginArray();
    for (const auto& c : s.Columns) w.str(c);
    w.endArray();
  }
  if (!s.Rows.empty()) {
    w.key("rows");
    w.beginArray();
    for (const auto& r : s.Rows) {
      w.beginArray();
      for (const Cell& c : r) writeJSON(w, c);
      w.endArray();
    }
    w.endArray();
  }
  if (!s.Empty.empty()) w.member("empty", s.Empty);
  if (s.Link) {
    w.key("link");
    w.beginObject();
    w.member("view", s.Link->View);
    if (!s.Link->Query.empty()) w.member("query", s.Link->Query);
    if (!s.Link->Sort.empty()) w.member("sort", s.Link->Sort);
    w.endObject();
  }
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const std::vector<Section>& sections) {
  w.beginArray();
  for (const Section& s : sections) writeJSON(w, s);
  w.endArray();
}

void writeJSON(base::JsonWriter& w, const Row& r) {
  // One buffer per thread, and clear() normally keeps its capacity, so writing many rows does not
  // allocate for each. appendCell() never comes back into this function, so the buffer is not
  // reused halfway through a row.
  thread_local std::string s;
  s.clear();
  s.append("{\"cells\":[");
  for (size_t i = 0; i < r.Cells.size(); ++i) {
    if (i) s.push_back(',');
    appendCell(s, r.Cells[i]);
  }
  s.append("]}");
  w.raw(s);
}

void writeJSON(base::JsonWriter& w, const Lead& l) {
  w.beginObject();
  w.member("column", l.Column);
  w.key("values");
  w.beginArray();
  for (const Cell& c : l.Values) writeJSON(w, c);
  w.endArray();
  // Parallel to the values: value k applies from row starts[k] up to the next start.
  w.key("starts");
  w.beginArray();
  for (int64_t s : l.Starts) w.i64(s);
  w.endArray();
  w.endObject();
}

void writeJSON(base::JsonWriter& w, const Summary& s) {
  w.beginObject();
  w.member("id", s.ID);
  w.member("group", s.Group);
  w.member("label", s.Label);
  w.member("tab", s.Tab);
  w.member("count", s.Count);
  w.member("collected", s.Collected);
  if (s.Partial) w.member("partial", true);
  w.endObject();
}

void writeViewMembers(base::JsonWriter& w, const View& v) {
  w.member("id", v.ID);
  w.member("group", v.Group);
  w.member("label", v.Label);
  w.member("tab", v.Tab);
  w.member("description", v.Description);
  w.key("columns");
  w.beginArray();
  for (const auto& c : v.Columns) w.str(c);
  w.endArray();
  w.key("rows");
  w.beginArray();
  for (const Row& r : v.Rows) {
    if (w.stopped()) break;
    writeJSON(w, r);
  }
  w.endArray();
  w.member("collected", v.Collected);
  if (!v.Note.empty()) w.member("note", v.Note);
  if (!v.Partial.empty()) w.member("partial", v.Partial);
  if (v.Lead) {
    w.key("lead");
    writeJSON(w, *v.Lead);
  }
  if (v.TitleColumn > 0) w.member("titleColumn", static_cast<int64_t>(v.TitleColumn));
  if (v.Optional > 0) w.member("optional", static_cast<int64_t>(v.Optional));
}

void writeJSON(base::JsonWriter& w, const View& v) {
  w.beginObject();
  writeViewMembers(w, v);
  w.endObject();
}

}  // namespace km::report
