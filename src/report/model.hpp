#pragma once
// The report records: a report is an Overview plus 30 views; a view is a
// table of display-ready cells whose rows build their detail on demand.
//
// Memory matters here: the largest report holds tens of millions of cells,
// so a Cell is 24 bytes. Its text is stored inline when it has at most 12
// bytes, borrowed when it points at text that outlives the report (a string
// literal or a string of the inventory the report was built from, which the
// report keeps alive), and owned on the heap otherwise. Tone, unit, the
// "has a number" flag and the date offset share one 32-bit word.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace km::report {

// How a value should be coloured. Written as "ok", "warn", "crit", "muted"
// or left out (None).
enum class Tone : uint8_t { None = 0, Ok, Warn, Crit, Muted };
std::string_view toneText(Tone t);

// How a cell's number is read (never serialised; the workbook writer uses it).
enum Unit : uint8_t {
  UnitNone = 0,
  UnitCount = 1,
  UnitBytes = 2,
  UnitMB = 3,
  UnitMHz = 4,
  UnitMbps = 5,
  UnitPercent = 6,
  UnitRatio = 7,
  UnitDays = 8,
  UnitDate = 9,  // seconds since 1970 UTC; offset() holds the zone offset
};

// "count", "bytes", "mb", "mhz", "mbps", "percent", "ratio", "days", "date";
// empty for UnitNone.
std::string_view unitWord(Unit u);

// A compile-time string literal: texts that can be borrowed for ever.
struct Lit {
  template <size_t N>
  consteval Lit(const char (&s)[N]) : s(s, N - 1) {}  // NOLINT(implicit)
  std::string_view s;
};

// The placeholder for an unknown value: "—" (U+2014).
inline constexpr std::string_view kDash = "\u2014";

// One table cell: text ("—" for unknown in engine-built rows), a tone and an
// optional number with its unit. Copying copies owned text; borrowed and
// inline text copy for free.
class Cell {
 public:
  // Empty text, no tone, no number (the empty leading cell).
  Cell() { std::memset(raw_, 0, sizeof raw_); }
  ~Cell() { release(); }
  Cell(const Cell& o);
  Cell(Cell&& o) noexcept;
  Cell& operator=(const Cell& o);
  Cell& operator=(Cell&& o) noexcept;

  // A cell holding its own copy of `s` (inline up to 12 bytes).
  static Cell copy(std::string_view s, Tone t = Tone::None) {
    if (s.size() <= sizeof(raw_)) return inlined(s, t);
    return copyLong(s, t);
  }
  // A cell holding `s` without copying. The caller guarantees that the bytes
  // outlive every copy of the cell: a literal, or a string of the inventory
  // the report is built from. Prefer the checked forms of format.hpp.
  static Cell borrow(std::string_view s, Tone t = Tone::None) {
    if (s.size() <= sizeof(raw_)) return inlined(s, t);
    return borrowLong(s, t);
  }
  // A literal: never copied.
  static Cell lit(Lit s, Tone t = Tone::None) { return borrow(s.s, t); }

  std::string_view text() const {
    if (mode() == kInline) return std::string_view(raw_, (meta_ >> 10) & 15u);
    const char* p;
    uint32_t len;
    std::memcpy(&p, raw_, sizeof p);
    std::memcpy(&len, raw_ + sizeof p, sizeof len);
    return std::string_view(p, len);
  }
  Tone tone() const { return static_cast<Tone>(meta_ & 7u); }
  Unit unit() const { return static_cast<Unit>((meta_ >> 3) & 15u); }
  bool hasNum() const { return (meta_ >> 7) & 1u; }
  // The number; 0 when there is none.
  double num() const { return num_; }
  // For UnitDate: the zone offset of the shown date, seconds east of UTC.
  int32_t offset() const { return static_cast<int32_t>(meta_) >> 14; }

  Cell& setTone(Tone t) {
    meta_ = (meta_ & ~7u) | static_cast<uint32_t>(t);
    return *this;
  }
  Cell& setNum(double n, Unit u) {
    num_ = n == 0 ? 0.0 : n;  // no -0 in JSON
    meta_ = (meta_ & ~(15u << 3)) | (static_cast<uint32_t>(u) << 3) | (1u << 7);
    return *this;
  }
  // Sets the unit without a number (a text cell with a unit is not made by
  // the engine, but the unit may be read back).
  Cell& setUnit(Unit u) {
    meta_ = (meta_ & ~(15u << 3)) | (static_cast<uint32_t>(u) << 3);
    return *this;
  }
  Cell& clearNum() {
    num_ = 0;
    meta_ &= ~(1u << 7);
    return *this;
  }
  // Offsets are limited to about ±36 hours (zones span ±26).
  Cell& setOffset(int32_t off);

  friend bool operator==(const Cell& a, const Cell& b) {
    return a.text() == b.text() && a.tone() == b.tone() && a.unit() == b.unit() && a.hasNum() == b.hasNum() &&
           a.num() == b.num() && a.offset() == b.offset();
  }

 private:
  // meta_ bits: 0-2 tone, 3-6 unit, 7 has number, 8-9 storage mode,
  // 10-13 inline length, 14-31 date offset (signed).
  enum Mode : uint32_t { kInline = 0, kBorrowed = 1, kOwned = 2 };
  Mode mode() const { return static_cast<Mode>((meta_ >> 8) & 3u); }
  void setMode(Mode m) { meta_ = (meta_ & ~(3u << 8)) | (static_cast<uint32_t>(m) << 8); }
  void setExternal(const char* p, uint32_t len, Mode m);
  static Cell inlined(std::string_view s, Tone t) {
    Cell c;
    if (!s.empty()) std::memcpy(c.raw_, s.data(), s.size());
    c.meta_ = static_cast<uint32_t>(t) | (static_cast<uint32_t>(s.size()) << 10);
    return c;
  }
  static Cell copyLong(std::string_view s, Tone t);
  static Cell borrowLong(std::string_view s, Tone t);
  void release();

  alignas(8) char raw_[12];  // inline text, or a pointer and a 32-bit length
  uint32_t meta_ = 0;
  double num_ = 0;
};
static_assert(sizeof(Cell) == 24);

struct Field {
  std::string Label;  // "k"
  std::string Value;  // "v"
  report::Tone Tone = Tone::None;
};

// Where a section leads: a view with a filter and sort (as the browser's
// address carries them).
struct SectionLink {
  std::string View;
  std::string Query;
  std::string Sort;
};

// One block of a row detail: label/value fields or a small table.
struct Section {
  std::string Title;
  std::vector<Field> Fields;
  std::vector<std::string> Columns;
  std::vector<std::vector<Cell>> Rows;
  std::string Empty;
  std::optional<SectionLink> Link = {};
};

// A row's detail function: a plain function of up to three pointers, so that
// rows carry no heap allocation, or (rarely) an owned closure. Run every time
// it is asked; nothing is cached. Copyable and safe to call from many
// threads at once.
class DetailFn {
 public:
  using Args = std::array<const void*, 3>;
  using Fn = std::vector<Section> (*)(const Args&);

  DetailFn() = default;
  DetailFn(Fn fn, const void* a, const void* b = nullptr, const void* c = nullptr)
      : fn_(fn), args_{a, b, c} {}
  // An owned closure (heap, reference counted).
  explicit DetailFn(std::function<std::vector<Section>()> f);
  DetailFn(const DetailFn& o) : fn_(o.fn_), args_(o.args_) { retain(); }
  DetailFn(DetailFn&& o) noexcept : fn_(o.fn_), args_(o.args_) { o.fn_ = nullptr; }
  DetailFn& operator=(const DetailFn& o);
  DetailFn& operator=(DetailFn&& o) noexcept;
  ~DetailFn() { drop(); }

  explicit operator bool() const { return fn_ != nullptr; }
  std::vector<Section> operator()() const { return fn_ ? fn_(args_) : std::vector<Section>{}; }

  // A detail that calls F(a, b, c) with the referenced objects, which must
  // outlive the report (index, inventory records). No allocation.
  //   DetailFn::of<&myDetail>(ix, vm)  with  std::vector<Section> myDetail(const Index&, const VM&)
  template <auto F, class... A>
  requires(sizeof...(A) <= 3) static DetailFn of(const A&... a) {
    return DetailFn(&trampoline<F, A...>, static_cast<const void*>(&a)...);
  }

 private:
  template <auto F, class... A, size_t... I>
  static std::vector<Section> call(const Args& p, std::index_sequence<I...>) {
    return F(*static_cast<const A*>(p[I])...);
  }
  template <auto F, class... A>
  static std::vector<Section> trampoline(const Args& p) {
    return call<F, A...>(p, std::index_sequence_for<A...>{});
  }
  static std::vector<Section> callOwned(const Args& p);
  void retain() const;
  void drop();

  Fn fn_ = nullptr;
  Args args_{};
};

// fixed(sections): a detail returning the given, already built sections.
DetailFn fixed(std::vector<Section> sections);

// Moves the first section at position two or later whose title is `title`
// to the front; unchanged when there is none.
std::vector<Section> leadingSection(std::vector<Section> sections, std::string_view title);

struct Row {
  std::vector<Cell> Cells;
  DetailFn detail;

  // Runs the detail function; an empty list when the row has none.
  std::vector<Section> Detail() const { return detail(); }
};

// A row from its detail and cells, moved in without copies:
//   rows.push_back(makeRow(vmDetailFn(ix, vm), refCell(vm.Name), intCell(vm.VCPU)));
template <class... C>
Row makeRow(DetailFn detail, C&&... cells) {
  Row r;
  r.Cells.reserve(sizeof...(C));
  (r.Cells.push_back(std::forward<C>(cells)), ...);
  r.detail = std::move(detail);
  return r;
}

// An optional leading column holding one value per run of rows.
struct Lead {
  std::string Column;
  std::vector<Cell> Values;
  std::vector<int64_t> Starts;

  // The value of the run containing row i; an empty cell when none.
  Cell at(int64_t i) const;
};

struct View {
  std::string ID;
  std::string Group;
  std::string Label;
  std::string Tab;
  std::string Description;
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  bool Collected = true;
  std::string Note;
  std::string Partial;
  std::optional<report::Lead> Lead;
  // Which of Columns names a row's object (the title of its detail); 0 for
  // the first. Written as "titleColumn" when not 0.
  int TitleColumn = 0;
  // The last `Optional` of Columns are shown only when asked for: hidden in
  // the table until the reader picks them, left out of the view's full CSV
  // and of the workbook unless named. Written as "optional" when not 0.
  size_t Optional = 0;
  // Texts a filter also searches, one per row, not shown in the table (the
  // VMs' addresses and DNS names); empty when the view has none.
  std::vector<std::string> Hidden;

  // The Lead column's header (when there is a lead) followed by Columns.
  std::vector<std::string> Header() const;
  // The cells of row i, with the lead cell first when there is a lead
  // (then written into `buffer`, which is reused and grown). i must be valid.
  std::span<const Cell> RowCells(size_t i, std::vector<Cell>& buffer) const;
  // Per header column: the unit of its first cell with a number (UnitNone
  // when it has none), so that a filter can read "1TiB" or "30d" in it.
  std::vector<Unit> ColumnUnits() const;
};

// One line of the view list.
struct Summary {
  std::string ID;
  std::string Group;
  std::string Label;
  std::string Tab;
  int64_t Count = 0;
  bool Collected = true;
  bool Partial = false;
};

// Defined with the overview (overview.hpp).
struct Overview;
class Index;

// A report: the Overview and the views in registry order (then the views of
// extensions). Immutable to its readers once published; any number of
// threads may read it at once.
//
// A view may be built on first request: the report then holds its head (ID,
// labels, columns, notes), its exact row count and what makes its rows, and
// makes them the first time any reader asks for the view. Concurrent first
// requests make them once (the others wait); the rows never change after.
class Report {
 public:
  // Makes the Rows and Hidden of the view it is given, nothing else.
  using Fill = std::function<void(View&)>;

  std::shared_ptr<const report::Overview> Overview;
  // The index the rows' details read; keeps the inventory alive. Rows borrow
  // text from that inventory and their details point into the index, so a
  // view taken over from another report must keep that report's index alive
  // too: put it in `keep`.
  std::shared_ptr<const Index> index;
  std::vector<std::shared_ptr<const void>> keep;

  Report();
  ~Report();
  Report(Report&&) noexcept;
  Report& operator=(Report&&) noexcept;

  // Appends a built view (a view of the same ID shadows the earlier one).
  void add(View v);
  // Appends a view built on first request: `head` without rows, the number
  // of rows `fill` will make, and `fill` itself.
  void addOnRequest(View head, int64_t count, Fill fill);

  size_t viewCount() const { return views_.size(); }
  // View i (0 <= i < viewCount()), built first if it was not yet.
  const View& viewAt(size_t i) const;
  // The view of `id`, built first if it was not yet; nullptr when unknown.
  const View* view(std::string_view id) const;
  // Builds every view not built yet, on the shared pool. For readers that
  // will read every view, and for measuring the whole build.
  void buildAll() const;
  // Every view, built, moved out; the report is left without views.
  std::vector<View> takeViews();

  // The detail of row i of view `id`; nullopt when the view is unknown or i
  // is out of range.
  std::optional<std::vector<Section>> RowDetail(std::string_view id, int64_t i) const;
  // The view list, with each view's row count; builds nothing.
  std::vector<Summary> Summaries() const;

 private:
  struct Slot;
  const View& built(Slot& s) const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::unique_ptr<Slot>> views_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> byID_;
};

// JSON forms.
void writeJSON(base::JsonWriter& w, const Cell& c);
void writeJSON(base::JsonWriter& w, const Field& f);
void writeJSON(base::JsonWriter& w, const Section& s);
void writeJSON(base::JsonWriter& w, const std::vector<Section>& sections);
void writeJSON(base::JsonWriter& w, const Row& r);
void writeJSON(base::JsonWriter& w, const Lead& l);
void writeJSON(base::JsonWriter& w, const Summary& s);
void writeJSON(base::JsonWriter& w, const View& v);
// The members of a view without the enclosing braces, so that callers can
// append members of their own (the server's "rev").
void writeViewMembers(base::JsonWriter& w, const View& v);

}  // namespace km::report
