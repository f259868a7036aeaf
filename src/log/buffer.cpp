/*
 * Keeps recent log records in memory as short text and serves them in pages. BufferHandler::handle
 * flattens the attributes, cuts long text, stores the entry and then forwards the original, uncut
 * record. A reader polls since with the next value of its last page.
 */
#include "log/buffer.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "log/text.hpp"
#include "log/text_handler.hpp"

namespace km::log {

namespace {
constexpr size_t kMaxText = 2000;

bool needsQuote(std::string_view s) {
  return s.empty() || s.find_first_of(" \"=\t\n") != std::string_view::npos;
}

}  // namespace

void writeEntry(base::JsonWriter& w, const Entry& e) {
  w.beginObject();
  w.key("seq");
  w.u64(e.seq);
  w.member("time", e.time);
  w.member("level", e.level);
  w.member("msg", e.msg);
  w.member("attrs", e.attrs);
  w.endObject();
}

void Buffer::add(Entry e) {
  std::lock_guard lock(mu_);
  // Numbering under the lock keeps ring order and number order the same; a number set by the
  // caller is overwritten.
  e.seq = next_++;
  if (ring_.size() < kCapacity) {
    ring_.push_back(std::move(e));
    return;
  }
  ring_[head_] = std::move(e);
  head_ = (head_ + 1) % kCapacity;
}

Buffer::Page Buffer::since(uint64_t after, size_t max) const {
  std::lock_guard lock(mu_);
  Page p;
  size_t n = ring_.size();
  for (size_t i = 0; i < n && p.entries.size() < max; ++i) {
    // While the ring fills, head_ is 0 and this is plain index i. Once full, head_ is the oldest
    // slot: with head_ 4999, the walk goes 4999, 0, 1 and so on.
    const Entry& e = ring_[(head_ + i) % n];
    if (e.seq > after) p.entries.push_back(e);
  }
  if (!p.entries.empty()) {
    p.next = p.entries.back().seq;
  } else {
    // With no entries to return, next is the last number given, but never below what the caller
    // passed: after 7 with next_ 5 gives 7.
    p.next = std::max(after, next_ - 1);
  }
  return p;
}

std::string cutText(std::string s) {
  if (s.size() <= kMaxText) return s;
  // The cut may fall a little short of the limit to keep a character whole. The three-byte
  // ellipsis is added on top of it.
  s.resize(base::utf8::truncateBytes(s, kMaxText).size());
  s.append("\xE2\x80\xA6");
  return s;
}

void writeAttr(std::string& text, const std::string& groupPrefix, const Attr& a) {
  if (a.key.empty() && std::holds_alternative<std::monostate>(a.value)) return;
  if (const Group* g = std::get_if<Group>(&a.value)) {
    // A group without a key inlines its members.
    std::string prefix = a.key.empty() ? groupPrefix : groupPrefix + a.key + ".";
    for (const Attr& m : *g) writeAttr(text, prefix, m);
    return;
  }
  std::string v = cutText(valueText(a.value));
  text.push_back(' ');
  text.append(groupPrefix);
  text.append(a.key);
  text.push_back('=');
  if (needsQuote(v)) {
    base::appendQuoted(text, v);
  } else {
    text.append(v);
  }
}

void BufferHandler::handle(const Record& record) {
  std::string attrs;
  for (const Attr& a : record.attrs) writeAttr(attrs, "", a);
  Entry e;
  e.time = record.time;
  e.level = levelName(record.level);
  e.msg = cutText(record.message);
  e.attrs = cutText(std::string(base::trimUnicodeSpace(attrs)));
  buffer_->add(std::move(e));
  // The level test applies to the next handler only. A debug record is already in the buffer here,
  // even when the terminal starts at info.
  if (next_ && next_->enabled(record.level)) next_->handle(record);
}

Logger appLogger(std::shared_ptr<Buffer> buffer, bool verbose) {
  auto text = TextHandler::toStderr(verbose ? Level::Debug : Level::Info);
  return Logger(std::make_shared<BufferHandler>(std::move(buffer), std::move(text)));
}

}  // namespace km::log
