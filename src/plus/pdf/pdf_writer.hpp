#pragma once
// A flowing PDF page writer on Cairo and Pango: text in embedded DejaVu
// fonts (selectable and searchable), filled rectangles and lines, a cursor
// that moves down the page and starts a new one when the rest is too short,
// and a footer on every page (the estate, the collection time and
// "Page N of M"). The document info carries title, subject, creation date
// and our own producer.
//
// Pango's font machinery is shared by the whole process and not meant for
// concurrent use, so one writer exists at a time: a second one waits in its
// constructor until the first is destroyed.
#include <cairo.h>
#include <pango/pango.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "report/model.hpp"

namespace km::plus::pdf {

enum class Paper { A4, Letter };

// "a4" or "letter" (any case) into `out`; false for anything else.
bool parsePaper(std::string_view text, Paper& out);

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The colour a tone is drawn in (None: the accent colour).
Rgb toneColour(report::Tone t);
inline constexpr Rgb kInk{0.13, 0.15, 0.18};
inline constexpr Rgb kMuted{0.42, 0.45, 0.5};
inline constexpr Rgb kRule{0.82, 0.84, 0.87};
inline constexpr Rgb kTrack{0.92, 0.93, 0.95};

struct Font {
  double size = 9;
  bool bold = false;
};

enum class Align { Left, Right, Center };

// How a text is fitted into its width: wrapped onto more lines, or kept on
// one line and ended with "…" when too long.
enum class Fit { Wrap, Ellipsize };

struct PageSetup {
  Paper paper = Paper::A4;
  std::string title;
  std::string subject;
  base::Time created;      // zero: the writing time
  std::string footerLeft;  // the estate and its collection time
  int totalPages = 0;      // 0 while unknown: the footer reads "Page N"
};

class PdfWriter {
 public:
  explicit PdfWriter(PageSetup setup);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // The text area of a page, in points from the top left corner.
  double left() const { return margin_; }
  double width() const { return pageWidth_ - 2 * margin_; }
  double contentHeight() const { return bottom() - top(); }
  double y() const { return y_; }
  bool atTop() const { return y_ <= top(); }
  void moveDown(double dy) { y_ += dy; }
  double remaining() const { return bottom() - y_; }

  // Starts a new page when fewer than `h` points remain; true when it did.
  bool ensure(double h);
  void newPage();
  int page() const { return page_; }

  // The height of `text` set in `width` points.
  double measure(std::string_view text, Font f, double width, Fit fit = Fit::Wrap);
  // Draws `text` with its top at (x, top); returns its height.
  double text(double x, double top, std::string_view text, Font f, Rgb colour, double width,
              Fit fit = Fit::Wrap, Align align = Align::Left);
  void fillRect(double x, double y, double w, double h, Rgb colour);
  void line(double x0, double y0, double x1, double y1, Rgb colour, double lineWidth = 0.5);

  // Ends the document and returns the PDF file's bytes.
  base::Result<std::string> finish();

 private:
  double top() const { return margin_; }
  double bottom() const { return pageHeight_ - margin_ - kFooterSpace; }
  PangoLayout* layout(std::string_view text, Font f, double width, Fit fit, Align align);
  void footer();
  static cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length);

  static constexpr double kFooterSpace = 18;

  std::unique_lock<std::mutex> lock_;
  PageSetup setup_;
  double pageWidth_ = 0, pageHeight_ = 0, margin_ = 48;
  double y_ = 0;
  int page_ = 1;
  std::string bytes_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoContext* pango_ = nullptr;
  bool finished_ = false;
};

// The producer written into every report's document info.
std::string producerName();

// Replaces the producer of a finished PDF in place, padding with spaces so
// that no byte offset moves; false when the file has no literal producer
// string long enough to hold the new one.
bool setProducer(std::string& pdf, std::string_view producer);

}  // namespace km::plus::pdf
