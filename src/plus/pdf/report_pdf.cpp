/*
 * Lays the blocks of a document out on PDF pages and returns the finished file as a string.
 * reportPdf builds the document and runs layOut over it twice, first to learn the page count and
 * then for the real output. The state that blocks share is the vertical position of one PdfWriter:
 * a block reserves room with ensure, draws at y() and moves down by the height it used. Drawing
 * without reserving first could run past the bottom of the page.
 */
#include "plus/pdf/report_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "report/findings.hpp"

namespace km::plus::pdf {

namespace {

using report::Tone;

constexpr Font kTitle{22, true};
constexpr Font kH1{17, true};
constexpr Font kH2{12, true};
constexpr Font kBody{9.5, false};
constexpr Font kSmall{8.5, false};
constexpr Font kSmallBold{8.5, true};
constexpr Font kTiny{7.5, false};

// Has one call operator for each kind of block, chosen by std::visit. partsSeen_ carries over from
// block to block, so a single instance must render the whole document.
class Renderer {
 public:
  explicit Renderer(PdfWriter& w) : w_(w) {}

  void operator()(const Heading& h) {
    // The atTop test avoids leaving an empty page when the writer already stands at the top of
    // one.
    if (h.level == 1) {
      // Each part starts a page; the first follows the title.
      if (partsSeen_++ > 0 && !w_.atTop()) w_.newPage();
      w_.moveDown(w_.text(w_.left(), w_.y(), h.text, kH1, kInk, w_.width()) + 10);
      return;
    }
    // Keep a subheading with the first lines of what follows it.
    w_.ensure(w_.measure(h.text, kH2, w_.width()) + 48);
    // Of the 48 reserved beyond the text, the two gaps here take 6 and 5, which leaves 37 for the
    // content that follows.
    w_.moveDown(6);
    w_.moveDown(w_.text(w_.left(), w_.y(), h.text, kH2, kInk, w_.width()) + 5);
  }

  void operator()(const Paragraph& p) {
    double h = w_.measure(p.text, kBody, w_.width());
    w_.ensure(h);
    w_.text(w_.left(), w_.y(), p.text, kBody, p.muted ? kMuted : kInk, w_.width());
    w_.moveDown(h + 6);
  }

  void operator()(const Figures& f) {
    if (f.kpis.empty()) return;
    constexpr double kGap = 8, kPad = 7;
    double n = static_cast<double>(f.kpis.size());
    // The gaps come off the width before it is shared out: four boxes in a width of 500 get (500 -
    // 24) / 4 = 119 each, with 105 inside the padding.
    double boxW = (w_.width() - kGap * (n - 1)) / n;
    double inner = boxW - 2 * kPad;
    // Every box gets the height of the tallest one, so the row is measured in full before anything
    // is drawn.
    double h = 0;
    for (const report::KPI& k : f.kpis)
      h = std::max(h, w_.measure(k.value, {18, true}, inner) + w_.measure(k.label, kSmallBold, inner) +
                          w_.measure(k.sub, kTiny, inner));
    // The extra 12 is the bar's height of 4 and a gap of 8 between it and the text.
    h += 2 * kPad + 12;
    w_.ensure(h);
    double x = w_.left(), top = w_.y();
    for (const report::KPI& k : f.kpis) {
      w_.fillRect(x, top, boxW, h, {0.965, 0.97, 0.98});
      double y = top + kPad;
      y += w_.text(x + kPad, y, k.value, {18, true}, kInk, inner);
      y += w_.text(x + kPad, y, k.label, kSmallBold, kInk, inner);
      w_.text(x + kPad, y, k.sub, kTiny, kMuted, inner);
      // The breakdown as one stacked bar along the bottom of the box.
      int64_t total = 0;
      for (const report::Part& p : k.parts) total += p.n;
      double bx = x + kPad, by = top + h - kPad - 4;
      // With a total of 0 there is no bar, which also keeps the division below from dividing by
      // zero. Parts of 3 and 1 in an inner width of 105 become 78.75 and 26.25.
      if (total > 0) {
        for (const report::Part& p : k.parts) {
          double pw = inner * static_cast<double>(p.n) / static_cast<double>(total);
          w_.fillRect(bx, by, pw, 4, toneColour(p.tone));
          bx += pw;
        }
      }
      x += boxW + kGap;
    }
    w_.moveDown(h + 10);
  }

  void operator()(const Table& t) {
    if (t.columns.empty()) return;
    constexpr double kRow = 13;
    auto header = [&] {
      drawRow(t, t.columns, {}, kSmallBold, kInk);
      w_.line(w_.left(), w_.y() + kRow - 2, w_.left() + w_.width(), w_.y() + kRow - 2, kRule, 0.7);
      w_.moveDown(kRow);
    };
    // Reserves the header and up to two rows, so that a header is not left alone at the foot of a
    // page. A table with one row asks for 26, one with no rows for 13.
    w_.ensure(kRow * std::min<double>(3, static_cast<double>(t.rows.size()) + 1));
    header();
    for (const auto& row : t.rows) {
      // A true result means a new page was begun, so the column headers are drawn again there.
      if (w_.ensure(kRow)) header();
      drawRow(t, {}, row, kSmall, kInk);
      w_.line(w_.left(), w_.y() + kRow - 2, w_.left() + w_.width(), w_.y() + kRow - 2, kTrack, 0.4);
      w_.moveDown(kRow);
    }
    more(t.more);
    w_.moveDown(6);
  }

  void operator()(const Bars& b) {
    constexpr double kRow = 15;
    // The shares add up to 98%; the rest makes room for the gap of 6 before the text. In a width
    // of 500 the text starts at 366 and ends at 496.
    double labelW = w_.width() * 0.3, barW = w_.width() * 0.42, textW = w_.width() * 0.26;
    for (const Bars::Bar& bar : b.bars) {
      w_.ensure(kRow);
      double x = w_.left(), y = w_.y();
      w_.text(x, y, bar.label, kSmall, kInk, labelW - 6, Fit::Ellipsize);
      double bx = x + labelW;
      w_.fillRect(bx, y + 2, barW, 8, kTrack);
      // A scale of 0 gives an empty bar, and a value above the scale stops at the full track. A
      // value of 30 on a scale of 40 fills 0.75 of it.
      double share = b.scale > 0 ? std::clamp(bar.value / b.scale, 0.0, 1.0) : 0;
      w_.fillRect(bx, y + 2, barW * share, 8, toneColour(bar.tone));
      std::string label = bar.note.empty() ? bar.valueText : bar.valueText + " · " + bar.note;
      w_.text(bx + barW + 6, y, label, kSmall, kInk, textW, Fit::Ellipsize);
      w_.moveDown(kRow);
    }
    more(b.more);
    w_.moveDown(6);
  }

  void operator()(const Meters& m) {
    constexpr double kRow = 24;
    double nameW = w_.width() * 0.31, colW = (w_.width() - nameW) / 3;
    const char* heads[] = {"CPU", "Memory", "Storage"};
    auto header = [&] {
      w_.text(w_.left(), w_.y(), "Cluster", kSmallBold, kInk, nameW);
      for (int i = 0; i < 3; ++i)
        w_.text(w_.left() + nameW + colW * i, w_.y(), heads[i], kSmallBold, kInk, colW);
      w_.moveDown(14);
    };
    // Room for three rows is 72, enough for the header of 14 and two clusters of 24.
    w_.ensure(kRow * 3);
    header();
    for (const report::Capacity& c : m.rows) {
      if (w_.ensure(kRow)) header();
      double x = w_.left(), y = w_.y();
      w_.text(x, y, c.name, kSmallBold, kInk, nameW - 6, Fit::Ellipsize);
      w_.text(x, y + 10.5, c.meta, kTiny, kMuted, nameW - 6, Fit::Ellipsize);
      // The order has to match heads, since both are placed by the same column index.
      int64_t values[] = {c.cpu, c.memory, c.storage};
      for (int i = 0; i < 3; ++i) meter(x + nameW + colW * i, y + 4, colW - 8, values[i]);
      w_.line(x, y + kRow - 3, x + w_.width(), y + kRow - 3, kTrack, 0.4);
      w_.moveDown(kRow);
    }
    more(m.more);
    w_.moveDown(6);
  }

  void operator()(const Risk& r) {
    double inner = w_.width() - 14;
    // Adds up the height of the whole risk, with the same widths as the drawing below, so that it
    // can be kept on one page. The 70 taken off the title's width is the column for the count.
    double h = w_.measure(r.title, {10, true}, inner - 70) + 4;
    for (const std::string& o : r.objects) h += w_.measure(o, kSmall, inner - 8);
    if (!r.more.empty()) h += 12;
    std::string fix = "Suggested fix: " + r.fix;
    h += w_.measure(fix, kSmall, inner) + 10;
    // A risk taller than a page cannot be kept whole, so the request is capped at one page's
    // height. The ensure calls further down then break it between objects.
    w_.ensure(std::min(h, w_.contentHeight()));
    double x = w_.left();
    w_.fillRect(x, w_.y() + 2, 4, 9, toneColour(r.severity));
    double th = w_.text(x + 14, w_.y(), r.title, {10, true}, kInk, inner - 70);
    w_.text(x + 14 + inner - 70, w_.y() + 1, r.count, kSmall, kMuted, 70, Fit::Ellipsize, Align::Right);
    w_.moveDown(th + 3);
    for (const std::string& o : r.objects) {
      double oh = w_.measure(o, kSmall, inner - 8);
      w_.ensure(oh);
      w_.text(x + 22, w_.y(), o, kSmall, kInk, inner - 8);
      w_.moveDown(oh);
    }
    if (!r.more.empty()) {
      w_.ensure(12);
      w_.text(x + 22, w_.y(), r.more, kSmall, kMuted, inner - 8);
      w_.moveDown(12);
    }
    double fh = w_.measure(fix, kSmall, inner);
    w_.ensure(fh);
    w_.moveDown(1);
    w_.text(x + 14, w_.y(), fix, kSmall, toneColour(Tone::None), inner);
    w_.moveDown(fh + 9);
  }

 private:
  // One table row: the header texts when `heads` is given, else the cells.
  void drawRow(const Table& t, const std::vector<std::string>& heads, const std::vector<Span>& cells, Font f,
               Rgb ink) {
    double x = w_.left();
    for (size_t i = 0; i < t.columns.size(); ++i) {
      double cw = w_.width() * (i < t.widths.size() ? t.widths[i] : 0);
      if (!heads.empty()) {
        // Needs as many heads as columns; the table passes its own columns for both. In the other
        // branch a row with too few cells leaves its last columns blank.
        w_.text(x, w_.y(), heads[i], f, ink, cw - 6, Fit::Ellipsize);
      } else if (i < cells.size()) {
        const Span& s = cells[i];
        Rgb c = s.tone == Tone::None ? ink : toneColour(s.tone);
        w_.text(x, w_.y(), s.text, f, c, cw - 6, Fit::Ellipsize);
      }
      x += cw;
    }
  }

  void meter(double x, double y, double w, int64_t pct) {
    // The 34 holds a gap of 4 and the percentage's width of 30.
    double barW = w - 34;
    w_.fillRect(x, y, barW, 8, kTrack);
    // These limits are also drawn as the two marks on the bar, so change both together.
    Tone tone = pct >= 90 ? Tone::Crit : pct >= 75 ? Tone::Warn : Tone::Ok;
    // Only the bar is clamped: 120 fills the track while the text still says 120%.
    w_.fillRect(x, y, barW * static_cast<double>(std::clamp<int64_t>(pct, 0, 100)) / 100.0, 8,
                toneColour(tone));
    for (double mark : {0.75, 0.9}) w_.line(x + barW * mark, y - 2, x + barW * mark, y + 10, kInk, 0.8);
    w_.text(x + barW + 4, y - 1, fmt::format("{}%", pct), kSmall, kInk, 30, Fit::Ellipsize);
  }

  void more(const std::string& text) {
    if (text.empty()) return;
    w_.ensure(12);
    w_.text(w_.left(), w_.y() + 1, text, kSmall, kMuted, w_.width());
    w_.moveDown(13);
  }

  PdfWriter& w_;
  int partsSeen_ = 0;
};

PageSetup setupOf(const Document& d, const ReportOptions& o, int totalPages) {
  PageSetup s;
  s.paper = o.paper;
  s.title = d.title;
  s.subject = d.subject;
  s.created = d.created;
  s.footerLeft = d.estate + " · Collected " + d.collectedAt;
  s.totalPages = totalPages;
  return s;
}

}  // namespace

// Must place the same document the same way on each call, since the page total of the first pass
// is printed by the second.
void layOut(PdfWriter& w, const Document& d) {
  w.moveDown(w.text(w.left(), w.y(), d.estate, kTitle, kInk, w.width()) + 2);
  w.moveDown(w.text(w.left(), w.y(), "Estate report · " + d.collectedAt, kBody, kMuted, w.width()) + 16);
  Renderer r(w);
  // The renderer is passed as an lvalue, so its part count survives from one block to the next.
  for (const Block& b : d.blocks) std::visit(r, b);
}

base::Result<std::string> reportPdf(const report::Report& report, const ReportOptions& options) {
  if (!report.index || !report.Overview) return base::fail("pdf report: no report");
  Document d = buildDocument(report, options.changes);
  // The first pass only counts the pages, for the footers' "Page N of M".
  int pages = 0;
  {
    // This writer is dropped without finish; its total of 0 is a placeholder, and its last page
    // number becomes the real total.
    PdfWriter counting(setupOf(d, options, 0));
    layOut(counting, d);
    pages = counting.page();
  }
  PdfWriter w(setupOf(d, options, pages));
  layOut(w, d);
  return w.finish();
}

base::Status writeReportPdf(const report::Report& report, const ReportOptions& options,
                            const exporter::Sink& sink) {
  // The whole file is rendered before the sink is called, so a failed report sends nothing to it.
  auto pdf = reportPdf(report, options);
  if (!pdf) return std::unexpected(pdf.error());
  return sink(*pdf);
}

}  // namespace km::plus::pdf
