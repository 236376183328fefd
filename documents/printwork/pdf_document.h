// pdf_document: the small page-drawing layer the documents are written with: A4 portrait pages,
// lengths in millimetres, a cursor, one-line cells and multi-line cells whose line breaking is
// shared with their dry-run count, lines, rectangles and pictures, on QPdfWriter + QPainter.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace printwork {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};

enum class Align { Left, Center, Right };

// Where a one-line cell leaves the cursor: at its right edge on the same line, at the left
// margin of the next line, or directly below the cell at its own x.
enum class After { Right, NextLine, Below };

// The two font files of the one family the documents use ("DejaVu": regular and style "B").
struct FontFiles {
    std::string regular;
    std::string bold;
};

// Raised when the finished document cannot be written. `locked` tells a target that exists but
// cannot be replaced (held open by a viewer, read-only) apart from other failures (missing
// folder, full disk), because callers show different messages for the two.
class OutputError : public std::runtime_error {
  public:
    OutputError(const std::string& message, bool locked) : std::runtime_error(message), locked_(locked) {}
    bool locked() const { return locked_; }

  private:
    bool locked_;
};

// One PDF document under construction. Settings chosen once for every document:
// margins 10 mm left, top and right; the inner spacing between a cell's border and its text is
// 1 mm on each side (so a multi-cell W wide breaks its text within W - 2); the initial line width
// is 0.2 mm; a cell or multi-cell line that would end below 287 mm (10 mm above the bottom edge)
// starts a new page by itself and keeps its x. The documents' own tests at 270/250/240/235/230/220
// therefore always come first.
//
// Needs a QGuiApplication (fonts). Not thread-safe; one object per thread.
class PdfDocument {
  public:
    static constexpr double page_width = 210.0;
    static constexpr double page_height = 297.0;
    static constexpr double margin = 10.0;
    static constexpr double cell_margin = 1.0;
    static constexpr double initial_line_width = 0.2;
    static constexpr double auto_break_y = page_height - margin;

    // Registers the fonts (once per process per file) and selects regular 10 pt. Throws
    // std::runtime_error when a font file cannot be loaded.
    explicit PdfDocument(const FontFiles& fonts);
    virtual ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    void add_page();
    int page_count() const;
    // Whether cells start a new page by themselves below 287 mm (on by default).
    void set_auto_page_break(bool on) { auto_break_ = on; }
    bool auto_page_break() const { return auto_break_; }

    void set_font(bool bold, double size_pt);
    bool font_bold() const;
    double font_size() const;
    void set_text_color(Rgb c);
    void set_draw_color(Rgb c);
    void set_fill_color(Rgb c);
    void set_line_width(double mm);
    double line_width() const;

    double get_x() const { return x_; }
    double get_y() const { return y_; }
    void set_x(double x) { x_ = x; }
    // Moving y also puts x at the left margin.
    void set_y(double y);
    void set_xy(double x, double y);
    // x at the left margin, y lower by h.
    void ln(double h);

    // border: "" none, "1" all four edges, or any of "L", "T", "R", "B".
    void cell(double w, double h, std::string_view text, std::string_view border = "",
              After after = After::Right, Align align = Align::Left, bool fill = false);
    // A cell for an amount: when the text is wider than the cell's inner width, it is set in a
    // smaller size (in steps of 0.5 pt, not below min_pt) so that it stays inside its cell and off
    // its neighbours. The cell keeps its size and place; the font size is restored after it.
    void fitted_cell(double w, double h, std::string_view text, std::string_view border = "",
                     After after = After::Right, Align align = Align::Left, bool fill = false,
                     double min_pt = 6.0);
    // Text broken into lines within w (see split_lines), each line h high. Borders: left/right on
    // every line, top on the first, bottom on the last. Leaves x where it started, y below.
    void multi_cell(double w, double h, std::string_view text, std::string_view border = "",
                    Align align = Align::Left, bool fill = false);
    // The dry run of multi_cell: the lines it would draw in the current font. Explicit line breaks
    // start new lines; otherwise lines break at blanks (the blank is dropped), and a word wider than
    // the line is cut between characters. An empty text is one empty line.
    std::vector<std::string> split_lines(double w, std::string_view text) const;
    int count_lines(double w, std::string_view text) const;
    double string_width(std::string_view text) const;

    void line(double x1, double y1, double x2, double y2);
    void rect(double x, double y, double w, double h, bool draw = true, bool fill = false);
    // Places a picture; without h the height follows the picture's proportions. Throws
    // std::runtime_error when the file cannot be read as a picture.
    void image(const std::string& path, double x, double y, double w, std::optional<double> h = std::nullopt);
    // Width and height in pixels; throws std::runtime_error when the file cannot be read.
    static std::pair<int, int> image_pixel_size(const std::string& path);
    // How many times this process has decoded a picture file (each file once while it is unchanged).
    static long long pictures_decoded();

    // Finishes the document and writes it to path (atomically: a failed write leaves any old file
    // as it was). Throws OutputError.
    void output(const std::string& path);

  private:
    struct Impl;
    void ensure_page() const;
    std::unique_ptr<Impl> d_;
    double x_ = margin;
    double y_ = margin;
    bool auto_break_ = true;
};

}  // namespace printwork
