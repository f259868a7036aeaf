#include "plus/pdf/pdf_writer.hpp"

#include <cairo-pdf.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "km_version.hpp"

namespace km::plus::pdf {

namespace {

constexpr const char* kFamily = "DejaVu Sans";

// One font map for the process, made once and used under the writer lock,
// so that no thread creates a default map of its own that outlives it.
PangoFontMap* fontMap() {
  static PangoFontMap* map = pango_cairo_font_map_new();
  return map;
}

std::mutex& writerMutex() {
  static std::mutex mu;
  return mu;
}

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// ISO 8601 in the time's own zone, as cairo's document info takes it.
std::string isoDate(const base::Time& t) {
  base::Civil c = t.civil();
  int32_t off = t.offset();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  // An offset of -12600 seconds gives sign '-', 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so
  // "-03:30". The sign is taken off first because division and remainder of a negative number
  // would put minus signs into the fields.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, sign, off / 3600, off / 60 % 60);
}

}  // namespace

// `out` keeps its previous value when the text is not recognised.
bool parsePaper(std::string_view text, Paper& out) {
  std::string lower = base::asciiLower(text);
  if (lower == "a4") {
    out = Paper::A4;
    return true;
  }
  if (lower == "letter") {
    out = Paper::Letter;
    return true;
  }
  return false;
}

Rgb toneColour(report::Tone t) {
  switch (t) {
    case report::Tone::Ok:
      return {0.18, 0.49, 0.2};
    case report::Tone::Warn:
      return {0.8, 0.5, 0.0};
    case report::Tone::Crit:
      return {0.78, 0.16, 0.16};
    case report::Tone::Muted:
      return {0.6, 0.62, 0.66};
    case report::Tone::None:
      break;
  }
  return {0.16, 0.38, 0.64};
}

std::string producerName() { return std::string("Kestrelmark Plus v") + KM_VERSION; }

PdfWriter::PdfWriter(PageSetup setup) : lock_(writerMutex()), setup_(std::move(setup)) {
  // A4 is 210 x 297 mm, Letter 8.5 x 11 in; PDF units are points (1/72 in).
  if (setup_.paper == Paper::Letter) {
    pageWidth_ = 612;
    pageHeight_ = 792;
  } else {
    pageWidth_ = 595.28;
    pageHeight_ = 841.89;
  }
  y_ = top();
  // The surface keeps `this` as the callback's closure, so the writer must stay at one address
  // while the surface lives.
  surface_ = cairo_pdf_surface_create_for_stream(&PdfWriter::collect, this, pageWidth_, pageHeight_);
  auto meta = [&](cairo_pdf_metadata_t key, const std::string& value) {
    if (!value.empty()) cairo_pdf_surface_set_metadata(surface_, key, base::utf8::sanitize(value).c_str());
  };
  meta(CAIRO_PDF_METADATA_TITLE, setup_.title);
  meta(CAIRO_PDF_METADATA_SUBJECT, setup_.subject);
  meta(CAIRO_PDF_METADATA_CREATOR, producerName());
  if (!setup_.created.isZero()) meta(CAIRO_PDF_METADATA_CREATE_DATE, isoDate(setup_.created));
  cr_ = cairo_create(surface_);
  pango_ = pango_font_map_create_context(fontMap());
  // Unhinted metrics: the same layout whatever the surface, so a counting
  // pass and the real one break pages at the same places.
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pango_, opts);
  cairo_font_options_destroy(opts);
  pango_cairo_update_context(cr_, pango_);
}

// Destroying an unfinished surface can still call collect(), which works because `bytes_` outlives
// this body. `lock_` is declared first and so released last, after the Pango context is gone.
PdfWriter::~PdfWriter() {
  if (pango_) g_object_unref(pango_);
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

cairo_status_t PdfWriter::collect(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<PdfWriter*>(closure)->bytes_.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

bool PdfWriter::ensure(double h) {
  // On A4 the text area ends at 841.89 - 48 - 18 = 775.89, so 80 points at y 700 start a new page.
  // At the top of a page nothing is gained by breaking: a block taller than a page would only
  // leave an empty one behind.
  if (y_ + h <= bottom() || atTop()) return false;
  newPage();
  return true;
}

void PdfWriter::newPage() {
  // The footer has to come before the page is shown and before the count rises, so that it lands
  // on the page it numbers.
  footer();
  cairo_show_page(cr_);
  ++page_;
  y_ = top();
}

void PdfWriter::footer() {
  // On A4 the text starts at 791.89 and the rule lies at 785.89, 10 points below the text area.
  // The cursor is not touched.
  double y = pageHeight_ - margin_ - 2;
  line(left(), y - 6, left() + width(), y - 6, kRule);
  Font f{7.5, false};
  std::string pageText = setup_.totalPages > 0 ? fmt::format("Page {} of {}", page_, setup_.totalPages)
                                               : fmt::format("Page {}", page_);
  text(left(), y, setup_.footerLeft, f, kMuted, width() * 0.75, Fit::Ellipsize);
  text(left() + width() * 0.75, y, pageText, f, kMuted, width() * 0.25, Fit::Ellipsize, Align::Right);
}

PangoLayout* PdfWriter::layout(std::string_view s, Font f, double w, Fit fit, Align align) {
  PangoLayout* l = pango_layout_new(pango_);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family_static(desc, kFamily);
  pango_font_description_set_weight(desc, f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc, f.size * PANGO_SCALE);
  pango_layout_set_font_description(l, desc);
  pango_font_description_free(desc);
  pango_layout_set_width(l, static_cast<int>(w * PANGO_SCALE));
  if (fit == Fit::Wrap) {
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(l, TRUE);
  }
  pango_layout_set_alignment(l, align == Align::Right    ? PANGO_ALIGN_RIGHT
                                : align == Align::Center ? PANGO_ALIGN_CENTER
                                                         : PANGO_ALIGN_LEFT);
  // Texts come from scan files: never hand Pango invalid UTF-8, and never a
  // direction override that reaches past the text.
  std::string clean = base::isolateBidi(base::utf8::valid(s) ? s : base::utf8::sanitize(s));
  pango_layout_set_text(l, clean.data(), static_cast<int>(clean.size()));
  return l;
}

// Builds the layout just as text() does, so the measured height matches the drawn one; alignment
// does not affect it.
double PdfWriter::measure(std::string_view s, Font f, double w, Fit fit) {
  PangoLayout* l = layout(s, f, w, fit, Align::Left);
  int pw = 0, ph = 0;
  pango_layout_get_size(l, &pw, &ph);
  g_object_unref(l);
  return static_cast<double>(ph) / PANGO_SCALE;
}

double PdfWriter::text(double x, double top, std::string_view s, Font f, Rgb colour, double w, Fit fit,
                       Align align) {
  PangoLayout* l = layout(s, f, w, fit, align);
  int pw = 0, ph = 0;
  pango_layout_get_size(l, &pw, &ph);
  setColour(cr_, colour);
  cairo_move_to(cr_, x, top);
  pango_cairo_show_layout(cr_, l);
  g_object_unref(l);
  return static_cast<double>(ph) / PANGO_SCALE;
}

void PdfWriter::fillRect(double x, double y, double w, double h, Rgb colour) {
  // Cairo would draw a negative width or height to the other side of the corner.
  if (w <= 0 || h <= 0) return;
  setColour(cr_, colour);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_fill(cr_);
}

void PdfWriter::line(double x0, double y0, double x1, double y1, Rgb colour, double lineWidth) {
  setColour(cr_, colour);
  cairo_set_line_width(cr_, lineWidth);
  cairo_move_to(cr_, x0, y0);
  cairo_line_to(cr_, x1, y1);
  cairo_stroke(cr_);
}

base::Result<std::string> PdfWriter::finish() {
  if (finished_) return base::fail("pdf already finished");
  // Set before any work, so a failed attempt cannot be repeated either.
  finished_ = true;
  footer();
  cairo_show_page(cr_);
  cairo_destroy(cr_);
  // Keeps the destructor from releasing the context twice; nothing can be drawn from here on.
  cr_ = nullptr;
  // Flushes the rest of the file through collect(), so `bytes_` must not be read earlier.
  cairo_surface_finish(surface_);
  cairo_status_t st = cairo_surface_status(surface_);
  if (st != CAIRO_STATUS_SUCCESS) return base::fail(fmt::format("write pdf: {}", cairo_status_to_string(st)));
  setProducer(bytes_, producerName());
  return std::move(bytes_);
}

bool setProducer(std::string& pdf, std::string_view producer) {
  constexpr std::string_view kKey = "/Producer (";
  size_t at = pdf.rfind(kKey);
  if (at == std::string::npos) return false;
  // Index of the "(" that ends the key.
  size_t open = at + kKey.size() - 1;
  // The end of the literal string: parentheses nest, a backslash escapes.
  size_t i = open + 1;
  int depth = 1;
  for (; i < pdf.size() && depth > 0; ++i) {
    if (pdf[i] == '\\')
      ++i;
    else if (pdf[i] == '(')
      ++depth;
    else if (pdf[i] == ')')
      --depth;
  }
  // The string never closed; the file is left as it was.
  if (depth != 0) return false;
  size_t close = i - 1;  // the final ")"
  size_t room = close - open - 1;
  // The name is written without escaping, so characters that would need it, and non-ASCII ones,
  // are refused.
  for (char ch : producer)
    if (ch == '(' || ch == ')' || ch == '\\' || static_cast<unsigned char>(ch) >= 0x80) return false;
  if (producer.size() > room) return false;
  // With "(abcdefgh)" and the producer "xyz", room is 8, and "(xyz)" plus 5 spaces fills the same
  // 10 bytes. The spaces go after the parenthesis, where PDF ignores them.
  std::string replacement = "(" + std::string(producer) + ")" + std::string(room - producer.size(), ' ');
  pdf.replace(open, close - open + 1, replacement);
  return true;
}

}  // namespace km::plus::pdf
