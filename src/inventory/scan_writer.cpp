/*
 * Turns an inventory into JSON by having each record name its own fields: record opens an object
 * and hands the writer itself to fields, which calls it back with keys and values, and the
 * overload chosen by the value's type writes them. Nested records and lists of records lead back
 * into record, so the recursion follows the shape of the data.
 */
#include "inventory/scan_writer.hpp"

#include <map>
#include <optional>

#include "inventory/fields.hpp"

namespace km::inventory {
namespace {

class FieldWriter {
 public:
  explicit FieldWriter(base::JsonWriter& w) : w_(w) {}

  // The omit flag matters only for text, maps and lists. The other overloads accept and ignore it,
  // so a 0 or false is still written.
  void operator()(std::string_view k, const std::string& v, bool omit = false) {
    if (omit && v.empty()) return;
    w_.key(k);
    w_.str(v);
  }
  void operator()(std::string_view k, int64_t v, bool = false) {
    w_.key(k);
    w_.i64(v);
  }
  void operator()(std::string_view k, bool v, bool = false) {
    w_.key(k);
    w_.boolean(v);
  }
  void operator()(std::string_view k, const std::optional<bool>& v, bool = false) {
    if (!v) return;
    w_.key(k);
    w_.boolean(*v);
  }
  void operator()(std::string_view k, const base::Time& v, bool = false) {
    w_.key(k);
    w_.time(v);
  }
  void operator()(std::string_view k, const std::map<std::string, std::string>& m, bool omit = false) {
    if (omit && m.empty()) return;
    w_.key(k);
    w_.beginObject();
    for (const auto& [mk, mv] : m) {  // std::map orders keys bytewise
      w_.key(mk);
      w_.str(mv);
    }
    w_.endObject();
  }
  template <Record T>
  void operator()(std::string_view k, const T& r, bool = false) {
    w_.key(k);
    record(r);
  }
  template <class T>
  void operator()(std::string_view k, const List<T>& l, bool omit = false) {
    if (omit && l.empty()) return;
    w_.key(k);
    // A list that is not present becomes null, while a present but empty one becomes [], unless
    // omit has already dropped it.
    if (!l.present()) {
      w_.null();
      return;
    }
    w_.beginArray();
    for (const T& e : l) {
      // Ends a long list early once the writer has stopped; endArray still runs, so begin and end
      // calls stay paired.
      if (w_.stopped()) break;
      if constexpr (std::is_same_v<T, std::string>)
        w_.str(e);
      else
        record(e);
    }
    w_.endArray();
  }

  template <Record T>
  void record(const T& r) {
    w_.beginObject();
    fields(r, *this);
    w_.endObject();
  }

 private:
  base::JsonWriter& w_;
};

}  // namespace

void WriteScanFile(const Inventory& inv, base::JsonWriter& w) {
  FieldWriter fw(w);
  fw.record(inv);
  w.finish();
}

std::string EncodeScanFile(const Inventory& inv) {
  std::string out;
  {
    base::JsonWriter w(out);
    WriteScanFile(inv, w);
  }
  return out;
}

}  // namespace km::inventory
