#include "inventory/decode.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "inventory/fields.hpp"
#include "inventory/memory_budget.hpp"

namespace km::inventory {

const base::ErrorId errNotObject{"not a scan: expected a JSON object"};
const base::ErrorId errNotArray{"not a scan: expected a JSON array"};

namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// Field tables. Each record's field list (fields.hpp) is walked once over a
// sample record to learn every field's key, kind and offset, so the reader can
// find a field by its folded key and write it through a plain pointer.

enum class Kind : uint8_t { Str, Int, Bool, OptBool, Time, Record, RecordList, StrList, Map };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Str:
      return "text";
    case Kind::Int:
      return "integer";
    case Kind::Bool:
    case Kind::OptBool:
      return "boolean";
    case Kind::Time:
      return "time";
    case Kind::Record:
      return "object";
    case Kind::RecordList:
    case Kind::StrList:
      return "list";
    case Kind::Map:
      return "map";
  }
  return "?";
}

struct RecordDesc;

// Type-erased operations on a List<record>.
struct ListOps {
  void* (*append)(void* list);
  void (*start)(void* list);   // empty but present
  void (*absent)(void* list);  // never filled
  size_t (*size)(const void* list);
  size_t (*capacity)(const void* list);
  void (*reserve)(void* list, size_t n);
  // Blocks of a large top-level list's later elements (see Handler::slotFor).
  void* (*newBlock)(size_t n);  // an empty list with room for n
  void (*freeBlock)(void* block);
  void* (*data)(void* block);  // its storage
  // Appends the blocks' elements to the list, which has room for them all,
  // freeing each block once it is moved.
  void (*gather)(void* list, std::vector<void*>& blocks);
  void (*resize)(void* list, size_t n);
  // Exchanges the records of two lists (both stay present).
  void (*swap)(void* a, void* b);
  size_t elemSize;
  const RecordDesc* elem;
};

struct FieldDesc {
  std::string_view key;
  Kind kind = Kind::Str;
  uint8_t budget = 0;  // top-level lists: which element budget applies
  uint32_t offset = 0;
  const RecordDesc* sub = nullptr;  // Record
  const ListOps* ops = nullptr;     // RecordList
};

// Longest field key is well under this; a longer name cannot match.
constexpr size_t kMaxKey = 32;

// Folds a member name for matching against the (ASCII) field keys under
// Unicode simple case folding. Only ASCII letters, KELVIN SIGN (folds to k)
// and LATIN SMALL LETTER LONG S (folds to s) can match an ASCII key; any
// other non-ASCII character means no field matches.
bool foldKey(std::string_view in, char* out, size_t& n) {
  n = 0;
  for (size_t i = 0; i < in.size();) {
    if (n == kMaxKey) return false;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
    } else if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x84 &&
               static_cast<unsigned char>(in[i + 2]) == 0xAA) {
      out[n++] = 'k';
      i += 3;
    } else if (c == 0xC5 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xBF) {
      out[n++] = 's';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Byte comparison of short texts, without a library call.
bool sameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

uint32_t hashKey(std::string_view k) {
  uint32_t h = 2166136261u;
  for (char c : k) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

struct RecordDesc {
  const char* name = "";
  std::vector<FieldDesc> fields;
  std::vector<std::string> folded;  // lower-case key per field
  static constexpr size_t kSlots = 128;
  std::array<int16_t, kSlots> slots{};  // open addressing: field index + 1, 0 empty
  bool ordered = true;                  // no two keys fold alike: match() may compare bytes

  void index() {
    slots.fill(0);
    folded.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      char buf[kMaxKey];
      size_t n;
      foldKey(fields[i].key, buf, n);
      folded[i].assign(buf, n);
      for (size_t j = 0; j < i; ++j)
        if (folded[j] == folded[i]) ordered = false;
      size_t s = hashKey(folded[i]) & (kSlots - 1);
      while (slots[s]) s = (s + 1) & (kSlots - 1);
      slots[s] = static_cast<int16_t>(i + 1);
    }
  }

  // The field a member name selects. Scan files spell the members of a
  // record in the order of its field list, so the field after the one last
  // matched (`next`) is tried first: a name equal to its key byte for byte
  // selects it, as find() would when no two keys fold alike.
  const FieldDesc* match(std::string_view name, uint16_t& next) const {
    if (ordered && next < fields.size()) {
      std::string_view k = fields[next].key;
      if (k.size() == name.size() && sameBytes(k.data(), name.data(), k.size())) return &fields[next++];
    }
    const FieldDesc* fd = find(name);
    if (fd) next = static_cast<uint16_t>(fd - fields.data() + 1);
    return fd;
  }

  const FieldDesc* find(std::string_view name) const {
    char buf[kMaxKey];
    size_t n;
    if (!foldKey(name, buf, n)) return nullptr;
    std::string_view k(buf, n);
    for (size_t s = hashKey(k) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      int16_t i = slots[s];
      if (!i) return nullptr;
      if (folded[i - 1] == k) return &fields[i - 1];
    }
  }
};

template <Record T>
const RecordDesc& descOf();

template <Record T>
const ListOps& listOpsOf() {
  static const ListOps ops{
      [](void* l) -> void* {
        auto& list = *static_cast<List<T>*>(l);
        list.emplace_back();
        return &list.back();
      },
      [](void* l) {
        auto& list = *static_cast<List<T>*>(l);
        list.clear();
        list.markFilled();
      },
      [](void* l) { static_cast<List<T>*>(l)->setAbsent(); },
      [](const void* l) { return static_cast<const List<T>*>(l)->size(); },
      [](const void* l) { return static_cast<const List<T>*>(l)->capacity(); },
      [](void* l, size_t n) { static_cast<List<T>*>(l)->reserve(n); },
      [](size_t n) -> void* {
        auto block = std::make_unique<List<T>>();
        block->reserve(n);
        return block.release();
      },
      [](void* b) { delete static_cast<List<T>*>(b); },
      [](void* b) -> void* { return static_cast<List<T>*>(b)->data(); },
      [](void* l, std::vector<void*>& blocks) {
        auto& list = *static_cast<List<T>*>(l);
        for (void*& b : blocks) {
          std::unique_ptr<List<T>> block(static_cast<List<T>*>(b));
          b = nullptr;
          std::move(block->begin(), block->end(), std::back_inserter(list));
        }
        blocks.clear();
      },
      [](void* l, size_t n) { static_cast<List<T>*>(l)->resize(n); },
      [](void* a, void* b) { static_cast<List<T>*>(a)->swap(*static_cast<List<T>*>(b)); },
      sizeof(T),
      &descOf<T>(),
  };
  return ops;
}

template <class T>
class Collector {
 public:
  Collector(T& sample, RecordDesc& d) : base_(reinterpret_cast<char*>(&sample)), d_(d) {}

  void operator()(std::string_view k, std::string& f, bool = false) { add(k, &f, Kind::Str); }
  void operator()(std::string_view k, int64_t& f, bool = false) { add(k, &f, Kind::Int); }
  void operator()(std::string_view k, bool& f, bool = false) { add(k, &f, Kind::Bool); }
  void operator()(std::string_view k, std::optional<bool>& f, bool = false) { add(k, &f, Kind::OptBool); }
  void operator()(std::string_view k, base::Time& f, bool = false) { add(k, &f, Kind::Time); }
  void operator()(std::string_view k, List<std::string>& f, bool = false) { add(k, &f, Kind::StrList); }
  void operator()(std::string_view k, std::map<std::string, std::string>& f, bool = false) {
    add(k, &f, Kind::Map);
  }
  template <Record R>
  void operator()(std::string_view k, R& f, bool = false) {
    add(k, &f, Kind::Record).sub = &descOf<R>();
  }
  template <Record R>
  void operator()(std::string_view k, List<R>& f, bool = false) {
    FieldDesc& fd = add(k, &f, Kind::RecordList);
    fd.ops = &listOpsOf<R>();
    fd.sub = fd.ops->elem;
  }

 private:
  FieldDesc& add(std::string_view k, void* p, Kind kind) {
    FieldDesc fd;
    fd.key = k;
    fd.kind = kind;
    fd.offset = static_cast<uint32_t>(static_cast<char*>(p) - base_);
    d_.fields.push_back(fd);
    return d_.fields.back();
  }
  char* base_;
  RecordDesc& d_;
};

template <class T>
const char* recordName() {
  if constexpr (std::is_same_v<T, Inventory>)
    return "scan";
  else if constexpr (std::is_same_v<T, Source>)
    return "source";
  else if constexpr (std::is_same_v<T, VM>)
    return "VM";
  else if constexpr (std::is_same_v<T, Host>)
    return "host";
  else
    return "record";
}

// Element budgets of the top-level lists.
enum Budget : uint8_t { kBudgetVMs, kBudgetHosts, kBudgetClusters, kBudgetSources, kBudgetOther, kBudgets };
constexpr std::array<size_t, kBudgets> kBudgetLimit = {kMaxVMs, kMaxHosts, kMaxClusters, kMaxSources,
                                                       kMaxOtherRecords};

template <Record T>
const RecordDesc& descOf() {
  static const RecordDesc d = [] {
    RecordDesc d;
    d.name = recordName<T>();
    T sample{};
    Collector<T> c(sample, d);
    fields(sample, c);
    if constexpr (std::is_same_v<T, Inventory>) {
      for (auto& f : d.fields) {
        if (f.key == "vms")
          f.budget = kBudgetVMs;
        else if (f.key == "hosts")
          f.budget = kBudgetHosts;
        else if (f.key == "clusters")
          f.budget = kBudgetClusters;
        else if (f.key == "sources")
          f.budget = kBudgetSources;
        else
          f.budget = kBudgetOther;
      }
    }
    d.index();
    return d;
  }();
  return d;
}

// The heap block a text occupies beyond its own record (none while it fits
// the string's inline buffer).
int64_t textHeap(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? heapBlock(s.capacity() + 1) : 0;
}

// A map member: the tree node with its key and value.
constexpr size_t kMapNode = 4 * sizeof(void*) + sizeof(std::pair<const std::string, std::string>);

// Text as read: invalid UTF-8 becomes U+FFFD.
void assignText(std::string& dst, std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  if (any < 0x80 || base::utf8::valid(s))
    dst.assign(s.data(), s.size());
  else
    dst = base::utf8::sanitize(s);
}

// ---------------------------------------------------------------------------
// The parser's handler: follows the document with a stack of frames and
// writes each value straight into its record.

// A top-level list holds this many records before the next go to blocks.
constexpr size_t kSpill = 65536;
// Records of one block: past glibc's largest heap block (32 MiB).
size_t blockSize(const ListOps* ops) { return (size_t{32} << 20) / ops->elemSize + 1; }

// Maps the whole pages of [at, at + bytes) as if written, their contents
// untouched; on the pool in pieces when `parallel`. Older kernels lack the
// advice: the first writes then map the pages.
void populate(const void* at, size_t bytes, bool parallel) {
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(page - 1);
  if (to <= from) return;
  size_t piece = parallel ? size_t{4} << 20 : to - from;
  base::parallelFor((to - from + piece - 1) / piece, 1, [&](size_t begin, size_t end) {
    uintptr_t a = from + begin * piece, b = std::min<uintptr_t>(to, from + end * piece);
    (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  });
}

enum class FrameKind : uint8_t { Top, Object, RecordArray, StringArray, Map, SkipObject, SkipArray };

struct Frame {
  FrameKind kind;
  bool topList = false;  // a top-level list: its own elements are not nested elements
  uint8_t budget = 0;
  const RecordDesc* desc = nullptr;  // Top/Object: the record; RecordArray: the element
  char* target = nullptr;            // record, list or map
  const ListOps* ops = nullptr;      // RecordArray
  const FieldDesc* field = nullptr;  // Top/Object: field of the value that follows (null: ignored)
  uint16_t next = 0;                 // Top/Object: the field expected next
};

class Handler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  Inventory inv;
  std::optional<base::Error> err;
  bool complete = false;  // the top-level value has been read
  // Set at every step of the reader: the byte count the input may reach.
  int64_t limit = kStepBytes;
  int64_t fed = 0;
  // What the records built so far occupy, counted against `budget`.
  MemoryBudget* budget = nullptr;
  int64_t taken = 0;

  // Every top-level member whose value is an array, in order: its field
  // (null when the name selects none). Kept only when set.
  std::vector<const FieldDesc*>* topArrays = nullptr;

  Handler() { frames_.reserve(16); }

  // Reads a document that is one array: the elements of the top-level list
  // `fd`, into this handler's inventory, counted as that list's elements.
  // ... into the n records from `slots` on, which are zero records.
  void listOnly(const FieldDesc* fd, char* slots, size_t n) {
    placed_ = slots;
    placedLeft_ = n;
    Frame f{FrameKind::Top};
    f.desc = &descOf<Inventory>();
    f.target = reinterpret_cast<char*>(&inv);
    f.field = fd;
    frames_.push_back(f);
  }
  int64_t nested() const { return nested_; }
  size_t counted(uint8_t b) const { return counts_[b]; }
  ~Handler() {
    json::error_code ec;
    settle(ec);
    dropSpill();
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Waits for the list being joined (see slotFor), if any, and gives back
  // the blocks it freed. False, with `err` set, when the join failed.
  bool settle(json::error_code& ec) {
    if (!joining_) return true;
    std::optional<base::Error> failed;
    try {
      joining_->wait();
    } catch (const std::exception& e) {
      failed = base::Error(fmt::format("read scan file: {}", e.what()));
    }
    joining_.reset();
    for (void* b : joined_)
      if (b) joinedOps_->freeBlock(b);
    joined_.clear();
    charge(ec, -joinedBytes_);
    joinedBytes_ = 0;
    if (failed) return fail(ec, std::move(*failed));
    return true;
  }

  // Frees the blocks of a list that was not read to its end.
  void dropSpill() {
    prefaulting_.reset();
    for (void* b : spill_)
      if (b) spillOps_->freeBlock(b);
    spill_.clear();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (frames_.empty()) {
      step();
      Frame f{FrameKind::Top};
      f.desc = &descOf<Inventory>();
      f.target = reinterpret_cast<char*>(&inv);
      frames_.push_back(f);
      return true;
    }
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return push(FrameKind::SkipObject);
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (!fd) return push(FrameKind::SkipObject);
        if (p.kind == FrameKind::Top && fd->kind == Kind::RecordList) return fail(ec, errNotArray);
        char* at = p.target + fd->offset;
        if (fd->kind == Kind::Record) {
          Frame f{FrameKind::Object};
          f.desc = fd->sub;
          f.target = at;
          frames_.push_back(f);
          return true;
        }
        if (fd->kind == Kind::Map) {
          Frame f{FrameKind::Map};
          f.target = at;
          frames_.push_back(f);
          return true;
        }
        return mismatch(ec, "object", fd);
      }
      case FrameKind::RecordArray: {
        if (!element(ec, p)) return false;
        Frame f{FrameKind::Object};
        f.desc = p.desc;
        f.target = static_cast<char*>(slotFor(ec, p));
        if (!f.target) return false;
        frames_.push_back(f);
        return true;
      }
      case FrameKind::StringArray:
      case FrameKind::Map:
        return mismatchText(ec, "object");
    }
    return true;
  }

  bool on_object_end(size_t, json::error_code&) {
    frames_.pop_back();
    if (frames_.empty()) {
      step();
      complete = true;
      return true;
    }
    return after();
  }

  bool on_array_begin(json::error_code& ec) {
    if (frames_.empty()) return fail(ec, errNotObject);
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return push(FrameKind::SkipArray);
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (p.kind == FrameKind::Top && topArrays) topArrays->push_back(fd);
        if (!fd) return push(FrameKind::SkipArray);
        char* at = p.target + fd->offset;
        if (fd->kind == Kind::RecordList) {
          fd->ops->start(at);
          Frame f{FrameKind::RecordArray};
          f.topList = p.kind == FrameKind::Top;
          f.budget = fd->budget;
          f.desc = fd->sub;
          f.ops = fd->ops;
          f.target = at;
          if (f.topList) {
            counting_ = true;
            countObjects_ = false;
            step();
          }
          frames_.push_back(f);
          return true;
        }
        if (fd->kind == Kind::StrList) {
          auto& l = *reinterpret_cast<List<std::string>*>(at);
          l.clear();
          l.markFilled();
          Frame f{FrameKind::StringArray};
          f.target = at;
          frames_.push_back(f);
          return true;
        }
        return mismatch(ec, "array", fd);
      }
      case FrameKind::RecordArray:
        if (!element(ec, p)) return false;
        return mismatchElem(ec, "array", p);
      case FrameKind::StringArray:
      case FrameKind::Map:
        return mismatchText(ec, "array");
    }
    return true;
  }

  bool on_array_end(size_t, json::error_code& ec) {
    bool top = frames_.back().topList;
    if (top && !spill_.empty() && !join(ec, frames_.back())) return false;
    frames_.pop_back();
    if (top) step();  // reading the closing bracket
    return after();
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, size_t, json::error_code& ec) {
    std::string_view k(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(k);
      k = key_;
    }
    bool ok = key(ec, k);
    key_.clear();
    return ok;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    // A top-level string is refused once it is complete, as a token.
    if (!frames_.empty() && !ignored()) str_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    std::string_view v(s.data(), s.size());
    if (!str_.empty()) {
      str_.append(v);
      v = str_;
    }
    bool ok = string(ec, v);
    str_.clear();
    return ok;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(int64_t v, json::string_view, json::error_code& ec) { return integer(ec, v, true); }
  bool on_uint64(uint64_t v, json::string_view, json::error_code& ec) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return integer(ec, 0, false);
    return integer(ec, static_cast<int64_t>(v), true);
  }
  bool on_double(double, json::string_view, json::error_code& ec) { return integer(ec, 0, false); }

  bool on_bool(bool b, json::error_code& ec) {
    if (frames_.empty()) return fail(ec, errNotObject);
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return true;
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (!fd) return after();
        if (p.kind == FrameKind::Top && fd->kind == Kind::RecordList) return fail(ec, errNotArray);
        char* at = p.target + fd->offset;
        if (fd->kind == Kind::Bool)
          *reinterpret_cast<bool*>(at) = b;
        else if (fd->kind == Kind::OptBool)
          *reinterpret_cast<std::optional<bool>*>(at) = b;
        else
          return mismatch(ec, "boolean", fd);
        return after();
      }
      case FrameKind::RecordArray:
        if (!element(ec, p)) return false;
        return mismatchElem(ec, "boolean", p);
      case FrameKind::StringArray:
      case FrameKind::Map:
        return mismatchText(ec, "boolean");
    }
    return true;
  }

  bool on_null(json::error_code& ec) {
    if (frames_.empty()) {
      // An empty inventory, which then fails the version check.
      complete = true;
      return true;
    }
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return true;
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (!fd) return after();
        char* at = p.target + fd->offset;
        switch (fd->kind) {
          case Kind::OptBool:
            reinterpret_cast<std::optional<bool>*>(at)->reset();
            break;
          case Kind::RecordList:
            fd->ops->absent(at);
            break;
          case Kind::StrList:
            reinterpret_cast<List<std::string>*>(at)->setAbsent();
            break;
          case Kind::Map:
            reinterpret_cast<std::map<std::string, std::string>*>(at)->clear();
            break;
          default:
            break;  // null leaves other fields unchanged
        }
        return after();
      }
      case FrameKind::RecordArray:
        if (!element(ec, p)) return false;
        if (!slotFor(ec, p)) return false;  // a null element is a zero record
        return after();
      case FrameKind::StringArray: {
        auto& l = *reinterpret_cast<List<std::string>*>(p.target);
        if (!roomFor(ec, l)) return false;
        l.emplace_back();
        return true;
      }
      case FrameKind::Map: {
        std::string* v = mapValue(ec, p);
        if (!v) return false;
        return text(ec, *v, {});
      }
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool fail(json::error_code& ec, base::Error e) {
    if (!err) err = std::move(e);
    ec = json::error::exception;
    return false;
  }

  bool mismatch(json::error_code& ec, const char* what, const FieldDesc* fd) {
    return fail(ec, base::Error(fmt::format("cannot read a JSON {} into the {} field \"{}\" of a {}", what,
                                            kindName(fd->kind), fd->key, frames_.back().desc->name)));
  }
  bool mismatchElem(json::error_code& ec, const char* what, const Frame& p) {
    return fail(ec, base::Error(fmt::format("cannot read a JSON {} as a {} record", what, p.desc->name)));
  }
  bool mismatchText(json::error_code& ec, const char* what) {
    return fail(ec, base::Error(fmt::format("cannot read a JSON {} as text", what)));
  }

  // Counts n more bytes of records (fewer when negative).
  bool charge(json::error_code& ec, int64_t n) {
    if (n > 0 && (taken + n > kDecodedSlack + kDecodedPerFileByte * fed || !budget->take(n)))
      return fail(ec, errScanTooLarge);
    if (n < 0) budget->give(-n);
    taken += n;
    return true;
  }

  // Room for one more element, the list's growth counted before it happens:
  // while the elements move, the old block and the new one are both held.
  bool grow(json::error_code& ec, size_t size, size_t cap, size_t elemSize, void* list,
            void (*reserve)(void*, size_t)) {
    if (size < cap) return true;
    size_t next = cap ? cap * 2 : 1;
    if (!charge(ec, heapBlock(next * elemSize))) return false;
    reserve(list, next);
    return cap == 0 || charge(ec, -heapBlock(cap * elemSize));
  }
  // A new element of a record list. Once a top-level list holds kSpill
  // records, the next ones go to blocks of their own instead of making the
  // list grow (each growth moves every record and touches a fresh block
  // twice the size); when the list ends the list takes room for all and the
  // blocks are moved in, on the pool while the reader goes on. A block is
  // larger than any the allocator keeps in its heap, so that its memory goes
  // back to the system as soon as it is freed.
  void* slotFor(json::error_code& ec, const Frame& p) {
    if (placed_ && p.topList) {
      if (!placedLeft_) return fail(ec, base::Error("more records than expected")), nullptr;
      --placedLeft_;
      char* at = placed_;
      placed_ += p.ops->elemSize;
      return at;
    }
    if (!p.topList || (spill_.empty() && p.ops->size(p.target) < kSpill)) {
      if (!grow(ec, p.ops->size(p.target), p.ops->capacity(p.target), p.ops->elemSize, p.target,
                p.ops->reserve))
        return nullptr;
      return p.ops->append(p.target);
    }
    size_t block = blockSize(p.ops);
    if (spill_.empty() || p.ops->size(spill_.back()) == block) {
      // The block, and its records' room in the joined list: while the
      // list is joined, both are held.
      if (!charge(ec, 2 * heapBlock(block * p.ops->elemSize))) return nullptr;
      spill_.push_back(nullptr);
      spill_.back() = p.ops->newBlock(block);
      spillOps_ = p.ops;
      prefault(spill_.back(), block * p.ops->elemSize, p.ops);
    }
    return p.ops->append(spill_.back());
  }

  // Has the pages of a new block mapped by a task while the reader fills it
  // from the front: the page faults of tens of megabytes leave the reader's
  // thread. The block's contents are not touched (the kernel maps pages as
  // if written), so the reader may reach a page first.
  void prefault(void* block, size_t bytes, const ListOps* ops) {
    if (base::Pool::shared().parallelism() <= 1) return;
    if (!prefaulting_) prefaulting_.emplace();
    prefaulting_->run([at = ops->data(block), bytes] { populate(at, bytes, false); });
  }

  // The end of a list that has blocks: room for every record in the list,
  // and the blocks moved in by a task of their own.
  bool join(json::error_code& ec, const Frame& p) {
    if (!settle(ec)) return false;  // one join at a time
    prefaulting_.reset();
    size_t total = p.ops->size(p.target);
    for (void* b : spill_) total += p.ops->size(b);
    int64_t blocks = static_cast<int64_t>(spill_.size()) * heapBlock(blockSize(p.ops) * p.ops->elemSize);
    int64_t freed = heapBlock(p.ops->capacity(p.target) * p.ops->elemSize) + blocks;
    // The blocks' room is counted already (slotFor).
    if (!charge(ec, heapBlock(total * p.ops->elemSize) - blocks)) return false;
    joinedBytes_ = freed;
    joinedOps_ = p.ops;
    joined_ = std::move(spill_);
    spill_.clear();
    joining_.emplace();
    joining_->run([ops = p.ops, list = p.target, total, this] {
      ops->reserve(list, total);
      // The joined list's pages are mapped on all cores first.
      if (base::Pool::shared().parallelism() > 1) populate(ops->data(list), total * ops->elemSize, true);
      ops->gather(list, joined_);
    });
    return true;
  }

  bool roomFor(json::error_code& ec, List<std::string>& l) {
    return grow(ec, l.size(), l.capacity(), sizeof(std::string), &l,
                [](void* v, size_t n) { static_cast<List<std::string>*>(v)->reserve(n); });
  }

  // Stores a text, counting the change of its heap block.
  bool text(json::error_code& ec, std::string& dst, std::string_view v) {
    int64_t before = textHeap(dst);
    assignText(dst, v);
    return charge(ec, textHeap(dst) - before);
  }

  // The value of the map member named by the last key, a new member counted.
  std::string* mapValue(json::error_code& ec, const Frame& p) {
    auto& m = *reinterpret_cast<std::map<std::string, std::string>*>(p.target);
    auto [it, added] = m.try_emplace(mapKey_);
    if (added && !charge(ec, heapBlock(kMapNode) + textHeap(it->first))) return nullptr;
    return &it->second;
  }

  // A new step of the reader: it may pull another 16 MiB from here.
  void step() { limit = fed + kStepBytes; }

  bool push(FrameKind k) {
    frames_.push_back(Frame{k});
    return true;
  }

  // The value now being read is ignored (unknown name or inside one).
  bool ignored() const {
    const Frame& p = frames_.back();
    return p.kind == FrameKind::SkipArray || p.kind == FrameKind::SkipObject ||
           ((p.kind == FrameKind::Top || p.kind == FrameKind::Object) && !p.field);
  }

  // Called at the start of every value below the top-level object: counts it
  // when it is an element of a nested array.
  bool value(json::error_code& ec) {
    const Frame& p = frames_.back();
    bool inArray = p.kind == FrameKind::RecordArray || p.kind == FrameKind::StringArray ||
                   p.kind == FrameKind::SkipArray;
    if (inArray && counting_ && !p.topList) return count(ec);
    if (p.kind == FrameKind::Top) {
      // A top-level member that is not a list: arrays and objects count.
      if (!p.field || p.field->kind != Kind::RecordList) {
        counting_ = true;
        countObjects_ = true;
      }
    }
    return true;
  }

  bool count(json::error_code& ec) {
    if (++nested_ > kMaxNested) return fail(ec, errScanTooLarge);
    return true;
  }

  // Before each element of a top-level list: its element budget.
  bool element(json::error_code& ec, Frame& p) {
    if (!p.topList) return true;
    if (counts_[p.budget] >= kBudgetLimit[p.budget]) return fail(ec, errScanTooLarge);
    ++counts_[p.budget];
    return true;
  }

  // After a whole value: a top-level member or a top-level list element ends a step.
  bool after() {
    Frame& p = frames_.back();
    if (p.kind == FrameKind::Top) {
      counting_ = false;
      countObjects_ = false;
      step();
    } else if (p.topList) {
      step();
    }
    return true;
  }

  bool key(json::error_code& ec, std::string_view k) {
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::Top: {
        step();
        if (members_ >= kMaxMembers) return fail(ec, errScanTooLarge);
        ++members_;
        const FieldDesc* fd = p.desc->match(k, p.next);
        if (fd && fd->kind == Kind::RecordList) {
          uint32_t bit = 1u << (fd - p.desc->fields.data());
          if (seenLists_ & bit) return fail(ec, errScanTooLarge);
          seenLists_ |= bit;
        }
        p.field = fd;
        return true;
      }
      case FrameKind::Object:
        if (countObjects_ && !count(ec)) return false;
        p.field = p.desc->match(k, p.next);
        return true;
      case FrameKind::Map:
        if (countObjects_ && !count(ec)) return false;
        assignText(mapKey_, k);
        return true;
      case FrameKind::SkipObject:
        if (countObjects_ && !count(ec)) return false;
        return true;
      default:
        return true;
    }
  }

  bool string(json::error_code& ec, std::string_view v) {
    if (frames_.empty()) return fail(ec, errNotObject);
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return true;
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (!fd) return after();
        if (p.kind == FrameKind::Top && fd->kind == Kind::RecordList) return fail(ec, errNotArray);
        char* at = p.target + fd->offset;
        if (fd->kind == Kind::Str) {
          if (!text(ec, *reinterpret_cast<std::string*>(at), v)) return false;
        } else if (fd->kind == Kind::Time) {
          // Many records of a scan share a time (the collection's, a
          // template's): the last text read is not parsed again.
          if (v.size() != lastTimeSize_ || std::memcmp(v.data(), lastTimeText_, v.size()) != 0) {
            auto t = base::Time::parseRFC3339(v);
            if (!t) return fail(ec, base::Error::wrap(fmt::format("field \"{}\"", fd->key), t.error()));
            lastTime_ = *t;
            lastTimeSize_ = kNoTime;
            if (v.size() <= sizeof lastTimeText_) {
              std::memcpy(lastTimeText_, v.data(), v.size());
              lastTimeSize_ = v.size();
            }
          }
          *reinterpret_cast<base::Time*>(at) = lastTime_;
        } else {
          return mismatch(ec, "string", fd);
        }
        return after();
      }
      case FrameKind::RecordArray:
        if (!element(ec, p)) return false;
        return mismatchElem(ec, "string", p);
      case FrameKind::StringArray: {
        auto& l = *reinterpret_cast<List<std::string>*>(p.target);
        if (!roomFor(ec, l)) return false;
        return text(ec, l.emplace_back(), v);
        return true;
      }
      case FrameKind::Map:
        std::string* to = mapValue(ec, p);
        return to && text(ec, *to, v);
        return true;
    }
    return true;
  }

  // An integral number in the int64 range (ok) or any other number.
  bool integer(json::error_code& ec, int64_t v, bool ok) {
    if (frames_.empty()) return fail(ec, errNotObject);
    if (!value(ec)) return false;
    Frame& p = frames_.back();
    switch (p.kind) {
      case FrameKind::SkipObject:
      case FrameKind::SkipArray:
        return true;
      case FrameKind::Top:
      case FrameKind::Object: {
        const FieldDesc* fd = p.field;
        if (!fd) return after();
        if (p.kind == FrameKind::Top && fd->kind == Kind::RecordList) return fail(ec, errNotArray);
        if (fd->kind != Kind::Int) return mismatch(ec, "number", fd);
        if (!ok)
          return fail(ec, base::Error(fmt::format("field \"{}\" of a {} takes an integer in the 64-bit range",
                                                  fd->key, p.desc->name)));
        *reinterpret_cast<int64_t*>(p.target + fd->offset) = v;
        return after();
      }
      case FrameKind::RecordArray:
        if (!element(ec, p)) return false;
        return mismatchElem(ec, "number", p);
      case FrameKind::StringArray:
      case FrameKind::Map:
        return mismatchText(ec, "number");
    }
    return true;
  }

  std::vector<Frame> frames_;
  // Records placed ahead of the read (listOnly), and how many are left.
  char* placed_ = nullptr;
  size_t placedLeft_ = 0;
  // The blocks of the top-level list being read (slotFor).
  std::vector<void*> spill_;
  const ListOps* spillOps_ = nullptr;
  // A list being joined with its blocks, and what the blocks took.
  std::optional<base::TaskGroup> joining_;
  std::optional<base::TaskGroup> prefaulting_;  // of the blocks being filled
  std::vector<void*> joined_;
  const ListOps* joinedOps_ = nullptr;
  int64_t joinedBytes_ = 0;
  std::string key_, str_, mapKey_;
  // The last time read and its text (none while the size is kNoTime).
  static constexpr size_t kNoTime = std::numeric_limits<size_t>::max();
  base::Time lastTime_;
  char lastTimeText_[40] = {};
  size_t lastTimeSize_ = kNoTime;
  int64_t members_ = 0;
  int64_t nested_ = 0;
  uint32_t seenLists_ = 0;
  bool counting_ = false;      // inside a top-level value: nested elements count
  bool countObjects_ = false;  // ... and object members count too
  std::array<size_t, kBudgets> counts_{};
};

json::parse_options parseOptions() {
  json::parse_options o;
  // Deeper than any scan file needs, shallow enough for a thread's stack.
  o.max_depth = 512;
  o.allow_invalid_utf8 = true;  // replaced by U+FFFD as the values are stored
  return o;
}

// Bytes handed to the parser at a time, so that the step budget is
// re-armed close to where each step begins.
constexpr size_t kSlice = 64 * 1024;

}  // namespace

struct ScanDecoder::Impl {
  json::basic_parser<Handler> parser{parseOptions()};
  std::optional<base::Error> err;
  bool finished = false;
  MemoryBudget own;

  explicit Impl(MemoryBudget* shared) { h().budget = shared ? shared : &own; }
  // The records are handed on or freed by now; what they took goes back.
  ~Impl() {
    json::error_code ec;
    h().settle(ec);
    h().dropSpill();
    h().budget->give(h().taken);
  }

  Handler& h() { return parser.handler(); }

  int64_t allowance() { return h().limit - h().fed; }

  base::Status failWith(base::Error e) {
    err = std::move(e);
    return base::fail(*err);
  }

  base::Status parseError(const json::error_code& ec) {
    if (h().err) return failWith(*h().err);
    if (ec == json::error::incomplete) return failWith(base::Error("unexpected end of JSON input"));
    return failWith(base::Error(fmt::format("invalid JSON: {}", ec.message())));
  }

  // Hands up to one slice to the parser; returns the bytes taken.
  base::Result<size_t> feed(const char* p, size_t n) {
    int64_t allowed = allowance();
    if (allowed <= 0) {
      base::Status s = failWith(errScanTooLarge);
      return base::fail(s.error());
    }
    size_t take = std::min({n, kSlice, static_cast<size_t>(allowed)});
    h().fed += static_cast<int64_t>(take);
    json::error_code ec;
    try {
      parser.write_some(true, p, take, ec);
    } catch (const std::exception& e) {
      base::Status s = failWith(base::Error(fmt::format("read scan file: {}", e.what())));
      return base::fail(s.error());
    }
    if (ec) {
      base::Status s = parseError(ec);
      return base::fail(s.error());
    }
    return take;
  }

  base::Status write(std::string_view chunk) {
    if (err) return base::fail(*err);
    while (!chunk.empty() && !h().complete) {
      auto took = feed(chunk.data(), chunk.size());
      if (!took) return base::fail(took.error());
      chunk.remove_prefix(*took);
    }
    return {};
  }

  base::Result<Inventory> finish() {
    if (err) return base::fail(*err);
    if (finished) return base::fail("scan decoder already finished");
    finished = true;
    if (!h().complete) {
      json::error_code ec;
      try {
        parser.write_some(false, nullptr, 0, ec);
      } catch (const std::exception& e) {
        return base::fail(fmt::format("read scan file: {}", e.what()));
      }
      if (ec) {
        base::Status s = parseError(ec);
        return base::fail(s.error());
      }
      if (!h().complete) return base::fail("unexpected end of JSON input");
    }
    json::error_code ec;
    if (!h().settle(ec)) return base::fail(*h().err);
    Inventory inv = std::move(h().inv);
    if (auto s = inv.Check(); !s) return base::fail(s.error());
    return inv;
  }
};

ScanDecoder::ScanDecoder(MemoryBudget* budget) : impl_(std::make_unique<Impl>(budget)) {}
ScanDecoder::~ScanDecoder() = default;
base::Status ScanDecoder::Write(std::string_view chunk) { return impl_->write(chunk); }
bool ScanDecoder::Complete() const { return impl_->h().complete; }
base::Result<Inventory> ScanDecoder::Finish() { return impl_->finish(); }
int64_t ScanDecoder::Allowance() const { return impl_->allowance(); }

base::Result<Inventory> Decode(const base::Context& ctx, const ByteSource& src, MemoryBudget* budget) {
  ScanDecoder dec(budget);
  std::vector<char> buf(kSlice);
  while (!dec.Complete()) {
    if (auto e = ctx.err()) return base::fail(*e);
    int64_t allowed = dec.Allowance();
    if (allowed <= 0) return base::fail(errScanTooLarge);
    size_t want = std::min(buf.size(), static_cast<size_t>(allowed));
    auto n = src(buf.data(), want);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    if (auto s = dec.Write(std::string_view(buf.data(), std::min(*n, want))); !s)
      return base::fail(s.error());
  }
  return dec.Finish();
}

base::Result<Inventory> DecodeSequential(std::string_view data) {
  ScanDecoder dec;
  if (auto s = dec.Write(data); !s) return base::fail(s.error());
  return dec.Finish();
}

base::Result<Inventory> Decode(std::string_view data) {
  // The structural scan and the placing of the records cost about what one
  // more thread gains: on fewer threads the sequential reader is faster.
  if (data.size() >= kParallelFrom && base::Pool::shared().parallelism() >= kParallelThreads)
    return DecodeParallel(data);
  return DecodeSequential(data);
}

namespace {

// ---------------------------------------------------------------------------
// The parallel reader. A structural scan of the bytes (in pieces, on the
// pool) finds the members of the top-level object and the elements of its
// record lists; the rest of the object, with those lists left empty, is read
// by the sequential reader, and the elements are read in chunks on the pool,
// each chunk as an array of its own, and moved into their lists in order.
// The outcome is kept only when it is certain to be the sequential reader's:
// every piece read without error, and the budgets (elements, nested
// elements, bytes per step, memory) shown to hold at every point the
// sequential reader would check them. Anything else - a damaged file, a
// hostile one, one close to a limit - is read again by the sequential reader,
// whose outcome (and error) is then the answer.

// A structural character at the top two levels of the document.
struct Event {
  size_t pos;
  char c;
  int32_t depth;  // brackets: the depth outside them; others: the depth they are at
};

// Whether the byte at `pos` would be escaped if a string were open there:
// an odd run of backslashes before it.
bool escapedAt(std::string_view d, size_t pos) {
  size_t n = 0;
  while (pos > n && d[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Scans [from, to) starting inside a string or not; with `out`, records the
// events at depth 2 and above (the caller passes the depth at `from`).
template <bool kRecord>
void scanPiece(std::string_view d, size_t from, size_t to, bool& inString, int64_t& depth,
               std::vector<Event>* out) {
  const char* p = d.data();
  size_t i = from;
  if (inString && i < to && escapedAt(d, i)) ++i;
  while (i < to) {
    if (inString) {
      // The next quote or backslash, eight bytes at a time.
      while (i + 8 <= to) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
        uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (hit) {
          i += static_cast<size_t>(std::countr_zero(hit)) / 8;
          break;
        }
        i += 8;
      }
      while (i < to && p[i] != '"' && p[i] != '\\') ++i;
      if (i >= to) break;
      if (p[i] == '\\') {
        i += 2;
        continue;
      }
      inString = false;
      if constexpr (kRecord)
        if (depth == 1) out->push_back({i, '"', 1});
      ++i;
      continue;
    }
    char c = p[i];
    switch (c) {
      case '"':
        inString = true;
        if constexpr (kRecord)
          if (depth == 1) out->push_back({i, '"', 1});
        break;
      case '{':
      case '[':
        if constexpr (kRecord)
          if (depth <= 1) out->push_back({i, c, static_cast<int32_t>(depth)});
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if constexpr (kRecord)
          if (depth <= 1) out->push_back({i, c, static_cast<int32_t>(depth)});
        break;
      case ',':
      case ':':
        if constexpr (kRecord)
          if (depth == 2 ? c == ',' : depth <= 1) out->push_back({i, c, static_cast<int32_t>(depth)});
        break;
      default:
        break;
    }
    ++i;
  }
}

// The events of the whole document, scanned in pieces on the pool.
std::vector<Event> structure(std::string_view d, size_t kPiece) {
  size_t pieces = std::max<size_t>(1, (d.size() + kPiece - 1) / kPiece);
  auto bounds = [&](size_t k) { return std::min(d.size(), k * kPiece); };
  // Whether each piece starts inside a string: the parity of the quotes
  // before it that no backslash escapes (outside strings a JSON text has no
  // backslashes, so this does not depend on where the strings are).
  std::vector<size_t> quotes(pieces);
  base::parallelFor(pieces, 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      size_t n = 0, i = bounds(k);
      const size_t to = bounds(k + 1);
      const char* p = d.data();
      constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full, kOnes = 0x0101010101010101ull;
      // The high bit of each byte of w that equals c.
      auto equal = [](uint64_t w, char c) {
        uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
        return ~(((x & kLow) + kLow) | x | kLow);
      };
      for (; i + 8 <= to; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t q = equal(w, '"');
        if (!q) continue;
        if (!equal(w, '\\') && (i == 0 || p[i - 1] != '\\')) {
          n += static_cast<size_t>(std::popcount(q));
          continue;
        }
        for (size_t j = i; j < i + 8; ++j)
          if (p[j] == '"' && !escapedAt(d, j)) ++n;
      }
      for (; i < to; ++i)
        if (p[i] == '"' && !escapedAt(d, i)) ++n;
      quotes[k] = n;
    }
  });
  std::vector<bool> startIn(pieces);
  for (size_t k = 0, n = 0; k < pieces; n += quotes[k], ++k) startIn[k] = n % 2 == 1;
  // The depth at each piece's start.
  std::vector<int64_t> change(pieces);
  base::parallelFor(pieces, 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      bool in = startIn[k];
      int64_t depth = 0;
      scanPiece<false>(d, bounds(k), bounds(k + 1), in, depth, nullptr);
      change[k] = depth;
    }
  });
  std::vector<int64_t> startDepth(pieces);
  int64_t depth = 0;
  for (size_t k = 0; k < pieces; ++k) {
    startDepth[k] = depth;
    depth += change[k];
  }
  std::vector<std::vector<Event>> found(pieces);
  base::parallelFor(pieces, 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      bool s = startIn[k];
      int64_t dep = startDepth[k];
      scanPiece<true>(d, bounds(k), bounds(k + 1), s, dep, &found[k]);
    }
  });
  std::vector<Event> all;
  size_t n = 0;
  for (auto& f : found) n += f.size();
  all.reserve(n);
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// One top-level record list found by the scan.
struct ListSpan {
  const FieldDesc* field;
  size_t open, close;          // its brackets
  std::vector<size_t> commas;  // between its elements
};

struct Layout {
  std::vector<ListSpan> lists;
  std::vector<size_t> arrays;  // '[' of every top-level array value
  size_t end = 0;              // the closing brace of the object
  std::vector<size_t> steps;   // points between which each step of the reader lies
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The top-level layout, or none when the events are not those of an
// object whose members are well formed at the top two levels.
std::optional<Layout> layoutOf(std::string_view d, const std::vector<Event>& ev) {
  Layout l;
  size_t i = 0;
  while (i < d.size() && isSpace(d[i])) ++i;
  if (ev.empty() || ev[0].c != '{' || ev[0].depth != 0 || ev[0].pos != i) return std::nullopt;
  l.steps.push_back(0);
  const RecordDesc& top = descOf<Inventory>();
  size_t k = 1;
  auto at = [&](char c, int32_t depth) { return k < ev.size() && ev[k].c == c && ev[k].depth == depth; };
  // An empty object.
  if (at('}', 0)) {
    l.end = ev[k].pos;
    l.steps.push_back(l.end);
    return l;
  }
  for (;;) {
    // "key" :
    if (!at('"', 1)) return std::nullopt;
    size_t keyOpen = ev[k++].pos;
    if (!at('"', 1)) return std::nullopt;
    size_t keyClose = ev[k++].pos;
    l.steps.push_back(keyOpen);
    l.steps.push_back(keyClose);
    if (!at(':', 1)) return std::nullopt;
    ++k;
    // The value.
    if (at('"', 1)) {
      k += 1;
      if (!at('"', 1)) return std::nullopt;
      ++k;
    } else if (at('[', 1)) {
      size_t open = ev[k++].pos;
      l.arrays.push_back(open);
      std::vector<size_t> commas;
      while (at(',', 2)) commas.push_back(ev[k++].pos);
      if (!at(']', 1)) return std::nullopt;
      size_t close = ev[k++].pos;
      // The member's name as the reader sees it.
      const FieldDesc* fd = nullptr;
      json::error_code ec;
      json::value name = json::parse(d.substr(keyOpen, keyClose - keyOpen + 1), ec);
      if (!ec && name.is_string()) fd = top.find(std::string_view(name.get_string()));
      if (fd && fd->kind == Kind::RecordList) {
        l.steps.push_back(open);
        l.steps.insert(l.steps.end(), commas.begin(), commas.end());
        l.steps.push_back(close);
        l.lists.push_back({fd, open, close, std::move(commas)});
      }
    } else if (at('{', 1)) {
      ++k;
      while (at(',', 2)) ++k;
      if (!at('}', 1)) return std::nullopt;
      ++k;
    }
    // , or }
    if (at(',', 1)) {
      l.steps.push_back(ev[k++].pos);
      continue;
    }
    if (at('}', 0)) {
      l.end = ev[k].pos;
      l.steps.push_back(l.end);
      return l;
    }
    return std::nullopt;
  }
}

// The elements of one chunk of a list, read as an array of their own.
struct Chunk {
  size_t list;       // index into Layout::lists
  size_t from, to;   // the bytes of its elements, commas between them included
  size_t elements;   // how many the scan found
  size_t start;      // where it starts in the file
  size_t first = 0;  // its first element's index in the list
  int64_t nested = 0;
  bool ok = false;
  int64_t internals = 0;  // what its records took beyond their list
};

json::parse_options chunkOptions() {
  json::parse_options o = parseOptions();
  // One level less: the chunk's array stands where the object and its list stand.
  o.max_depth -= 1;
  return o;
}

void readChunk(std::string_view d, const FieldDesc* fd, char* slots, Chunk& c) {
  json::basic_parser<Handler> parser{chunkOptions()};
  Handler& h = parser.handler();
  MemoryBudget own(std::numeric_limits<int64_t>::max() / 4);
  h.budget = &own;
  h.fed = std::numeric_limits<int64_t>::max() / 128;  // the file's own rule is checked by the caller
  h.listOnly(fd, slots, c.elements);
  json::error_code ec;
  try {
    parser.write_some(true, "[", 1, ec);
    if (!ec) parser.write_some(true, d.data() + c.from, c.to - c.from, ec);
    if (!ec) parser.write_some(false, "]", 1, ec);
  } catch (const std::exception&) {
    return;
  }
  if (ec || h.err || h.counted(fd->budget) != c.elements) return;
  c.internals = h.taken;
  c.nested = h.nested();
  c.ok = true;
}

// What the sequential reader holds for a top-level list of n records at most,
// while it grows and while it is joined with its blocks.
int64_t listPeak(size_t n, const ListOps* ops) {
  size_t es = ops->elemSize;
  if (n <= kSpill) {
    size_t cap = std::bit_ceil(std::max<size_t>(n, 1));
    return heapBlock(cap * es) + heapBlock(cap / 2 * es);
  }
  size_t block = blockSize(ops);
  int64_t blocks = static_cast<int64_t>((n - kSpill + block - 1) / block);
  int64_t b = heapBlock(block * es);
  int64_t head = heapBlock(kSpill * es);
  return std::max(head + 2 * blocks * b, head + blocks * b + heapBlock(n * es));
}

}  // namespace

base::Result<Inventory> DecodeParallel(std::string_view data, const ParallelRead& how) {
  const size_t chunkBytes = std::max<size_t>(how.chunkBytes, 1);
  if (how.used) *how.used = false;
  auto sequential = [&] { return DecodeSequential(data); };
  if (data.size() > static_cast<size_t>(kMaxScanBytes)) return sequential();
  std::vector<Event> ev = structure(data, std::max<size_t>(how.pieceBytes, 1));
  std::optional<Layout> layout = layoutOf(data, ev);
  ev = {};
  if (!layout || layout->lists.empty()) return sequential();
  // A list named twice is refused; each list's records are placed ahead once.
  for (size_t i = 0; i < layout->lists.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (layout->lists[i].field == layout->lists[j].field) return sequential();
  // Each step of the reader lies within three gaps between these points.
  std::sort(layout->steps.begin(), layout->steps.end());
  constexpr size_t kStepRoom = kStepBytes - (size_t{256} << 10);
  for (size_t i = 0; i + 1 < layout->steps.size(); ++i)
    if (layout->steps[std::min(i + 3, layout->steps.size() - 1)] - layout->steps[i] >= kStepRoom)
      return sequential();

  // The rest of the object, its record lists left empty.
  std::string rest;
  {
    size_t from = 0;
    for (const ListSpan& s : layout->lists) {
      rest.append(data.substr(from, s.open + 1 - from));
      from = s.close;
    }
    rest.append(data.substr(from, layout->end + 1 - from));
  }

  // The chunks of every list, in file order.
  std::vector<Chunk> chunks;
  for (size_t li = 0; li < layout->lists.size(); ++li) {
    const ListSpan& s = layout->lists[li];
    // Element boundaries: the bracket, the commas, the bracket.
    std::vector<size_t> cuts;
    cuts.reserve(s.commas.size() + 2);
    cuts.push_back(s.open);
    cuts.insert(cuts.end(), s.commas.begin(), s.commas.end());
    cuts.push_back(s.close);
    bool blank = s.commas.empty();
    for (size_t p = s.open + 1; blank && p < s.close; ++p) blank = isSpace(data[p]);
    if (blank) continue;  // []
    size_t first = 0;
    while (first + 1 < cuts.size()) {
      size_t last = first + 1;
      while (last + 1 < cuts.size() && cuts[last] - cuts[first] < chunkBytes) ++last;
      Chunk c;
      c.list = li;
      c.from = cuts[first] + 1;
      c.to = cuts[last];
      c.elements = last - first;
      c.first = first;
      c.start = cuts[first];
      chunks.push_back(std::move(c));
      first = last;
    }
  }

  // The lists' records, placed ahead so that each chunk reads into its own
  // (their pages mapped on the pool first).
  Inventory out;
  for (const ListSpan& s : layout->lists) {
    size_t n = s.commas.size() + 1;
    void* list = reinterpret_cast<char*>(&out) + s.field->offset;
    s.field->ops->reserve(list, n);
    if (base::Pool::shared().parallelism() > 1)
      populate(s.field->ops->data(list), n * s.field->ops->elemSize, true);
    s.field->ops->resize(list, n);
  }

  // The rest of the object on this thread, the chunks on the pool.
  ScanDecoder master;
  std::vector<const FieldDesc*> arrays;
  master.impl_->h().topArrays = &arrays;
  bool restOk = false;
  {
    base::TaskGroup tasks;
    for (Chunk& c : chunks)
      tasks.run([&data, &c, &out, fd = layout->lists[c.list].field] {
        char* list = reinterpret_cast<char*>(&out) + fd->offset;
        readChunk(data, fd, static_cast<char*>(fd->ops->data(list)) + c.first * fd->ops->elemSize, c);
      });
    restOk = static_cast<bool>(master.Write(rest)) && master.Complete();
    try {
      tasks.wait();
    } catch (const std::exception&) {
      return sequential();
    }
  }
  if (!restOk) return sequential();
  for (const Chunk& c : chunks)
    if (!c.ok) return sequential();
  // The sequential reader takes the same lists for the same members.
  if (arrays.size() != layout->arrays.size()) return sequential();
  {
    size_t li = 0;
    for (size_t a = 0; a < arrays.size(); ++a) {
      if (li < layout->lists.size() && layout->lists[li].open == layout->arrays[a]) {
        if (arrays[a] != layout->lists[li].field) return sequential();
        ++li;
      }
    }
  }
  Handler& top = master.impl_->h();
  json::error_code ec;
  if (!top.settle(ec)) return sequential();

  // The budgets, at every point the sequential reader checks them.
  std::array<size_t, kBudgets> counts{};
  for (uint8_t b = 0; b < kBudgets; ++b) counts[b] = top.counted(b);
  int64_t nested = top.nested();
  const int64_t restTaken = top.taken;
  std::vector<size_t> sizes(layout->lists.size());
  std::vector<int64_t> listInternals(layout->lists.size());
  for (const Chunk& c : chunks) {
    const FieldDesc* fd = layout->lists[c.list].field;
    counts[fd->budget] += c.elements;
    if (counts[fd->budget] > kBudgetLimit[fd->budget]) return sequential();
    nested += c.nested;
    if (nested > kMaxNested) return sequential();
    sizes[c.list] += c.elements;
    listInternals[c.list] += c.internals;
  }
  // Memory: at each element, what the sequential reader holds is at most
  // what was held before its chunk, the records of the whole chunk and the
  // list at its peak so far, and the bytes read by then reach the element's
  // start. Lists finished earlier are counted at their peak.
  {
    int64_t held = restTaken;
    std::vector<size_t> seen(layout->lists.size());
    int64_t finished = 0;
    size_t cur = SIZE_MAX;
    for (const Chunk& c : chunks) {
      const ListSpan& s = layout->lists[c.list];
      const ListOps* ops = s.field->ops;
      if (c.list != cur) {
        if (cur != SIZE_MAX) finished += listPeak(seen[cur], layout->lists[cur].field->ops);
        cur = c.list;
      }
      held += c.internals;
      for (size_t j = 0; j < c.elements; ++j) {
        size_t e = seen[c.list]++;
        size_t at = e == 0 ? s.open : s.commas[e - 1];
        int64_t now = held + finished + listPeak(e + 1, ops);
        if (now > kDecodedSlack + kDecodedPerFileByte * static_cast<int64_t>(at) || now > kMaxDecodedBytes)
          return sequential();
      }
    }
    // The members after the lists: either all records together stay within
    // what the reader allows from the first list on, or the records of the
    // lists up to each took less than the per-byte allowance of their bytes.
    int64_t all = restTaken;
    for (size_t li = 0; li < layout->lists.size(); ++li)
      all += listInternals[li] + listPeak(sizes[li], layout->lists[li].field->ops);
    bool within = all <= kDecodedSlack + kDecodedPerFileByte * static_cast<int64_t>(layout->lists[0].open);
    int64_t took = 0, bytes = 0;
    for (size_t li = 0; !within && li < layout->lists.size(); ++li) {
      const ListSpan& s = layout->lists[li];
      took += listInternals[li] + listPeak(sizes[li], s.field->ops);
      bytes += static_cast<int64_t>(s.close - s.open);
      if (took > kDecodedPerFileByte * bytes) return sequential();
    }
    if (all > kMaxDecodedBytes) return sequential();
  }

  // The records into their lists.
  Inventory inv = std::move(top.inv);
  for (size_t li = 0; li < layout->lists.size(); ++li) {
    const FieldDesc* fd = layout->lists[li].field;
    char* to = reinterpret_cast<char*>(&inv) + fd->offset;
    char* from = reinterpret_cast<char*>(&out) + fd->offset;
    // Elements counted by the scan but read by no chunk: the list was [].
    if (sizes[li] == 0) fd->ops->resize(from, 0);
    fd->ops->swap(to, from);
  }
  if (how.used) *how.used = true;
  if (auto s = inv.Check(); !s) return base::fail(s.error());
  return inv;
}

int64_t countElems(std::string_view raw, bool objects) {
  // Per open bracket: whether it is counted and whether it still awaits its
  // first element.
  struct Open {
    bool counted;
    bool empty;
  };
  std::vector<Open> stack;
  int64_t n = 0;
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ']' || c == '}') {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    if (!stack.empty()) {
      Open& top = stack.back();
      if (top.empty) {
        top.empty = false;
        if (top.counted) ++n;
      } else if (c == ',' && top.counted) {
        ++n;
      }
    }
    if (c == '"')
      inString = true;
    else if (c == '[')
      stack.push_back({true, true});
    else if (c == '{')
      stack.push_back({objects, true});
  }
  return n;
}

}  // namespace km::inventory
