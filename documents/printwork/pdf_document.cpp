/*
 * Draws text, boxes, lines and pictures, placed in millimetres, onto A4 pages that Qt's PDF writer
 * builds in memory, and then hands the finished bytes over to be written to a file. Text flows
 * from a cursor: fitted_cell and multi_cell both end in cell, which breaks the page when needed
 * and moves the cursor on, while lines, rectangles and pictures take absolute positions and leave
 * it alone. Wrapping and line counting share one routine, so a height worked out beforehand
 * matches what is drawn. Registered fonts and decoded pictures are shared by all documents of the
 * process under mutexes. A page must be added before drawing, and output closes the document.
 */
#include "printwork/pdf_document.h"

#include <QBuffer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "replace_file/replace_file.h"

namespace printwork {

namespace {

// 600 dpi keeps every millimetre value well inside device precision and the files small.
constexpr int resolution_dpi = 600;
// One millimetre is about 23.6 device pixels. Positions and sizes stay in millimetres and are
// multiplied by this only when handed to Qt.
constexpr double px_per_mm = resolution_dpi / 25.4;

// Takes the text as UTF-8 with its length, so a view into a longer string needs no terminating
// zero.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Application fonts are process-wide; registering a file twice would add a second copy.
constexpr std::uintmax_t max_font_bytes = 64u << 20;

// Gives the family name Qt knows the font file by. The lock is held through the loading, so two
// threads asking for the same file cannot both register it. A failed load is not remembered, and
// the next call tries again.
QString register_font(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, QString> families;
    std::lock_guard lock(mutex);
    if (auto it = families.find(path); it != families.end()) return it->second;
    if (QGuiApplication::instance() == nullptr)
        throw std::logic_error("printwork needs a QGuiApplication for its fonts");
    // Handed over as its bytes: Qt would read a file name in a non-UTF-8 locale's bytes as UTF-8.
    const std::optional<std::string> bytes = config::read_file_bytes(path, max_font_bytes);
    // An unreadable file gets the id -1, the same that Qt returns for data it refuses, so both end
    // in the one error below.
    const int id = bytes ? QFontDatabase::addApplicationFontFromData(QByteArray::fromStdString(*bytes)) : -1;
    const QStringList names = id < 0 ? QStringList{} : QFontDatabase::applicationFontFamilies(id);
    if (names.isEmpty()) throw std::runtime_error("cannot load the font file " + path);
    families.emplace(path, names.front());
    return names.front();
}

// NoFontMerging also keeps Qt from taking a character the font lacks from some other font.
QFont make_font(const QString& family, bool bold) {
    QFont f(family);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    // No shaping: no ligatures, so that "fi" stays two letters for text extraction and search.
    f.setStyleStrategy(QFont::StyleStrategy(QFont::NoFontMerging | QFont::PreferNoShaping));
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QColor qc(Rgb c) { return QColor(c.r, c.g, c.b); }

}  // namespace

// The order of the members matters: they are destroyed from last to first, so the painter goes
// before the writer it paints on, and the writer before the buffer it writes to.
struct PdfDocument::Impl {
    QBuffer buffer;
    std::unique_ptr<QPdfWriter> writer;
    std::unique_ptr<QPainter> painter;
    int pages = 0;
    QFont regular;
    QFont bold;
    bool is_bold = false;
    double size_pt = 10.0;
    QFont font;
    std::unique_ptr<QFontMetricsF> metrics;
    Rgb text{0, 0, 0};
    Rgb draw{0, 0, 0};
    Rgb fill{0, 0, 0};
    double line_width = initial_line_width;

    // Font and metrics must change together, or widths would be measured in one font and drawn in
    // another. The metrics are taken for the writer, so they come in its 600 dpi pixels. Before
    // the first page there is no painter yet; add_page gives it the font then.
    void select_font() {
        font = is_bold ? bold : regular;
        font.setPointSizeF(size_pt);
        metrics = std::make_unique<QFontMetricsF>(font, writer.get());
        if (painter) painter->setFont(font);
    }
    double width_mm(const QString& s) const { return metrics->horizontalAdvance(s) / px_per_mm; }
    QPen pen() const {
        QPen p(qc(draw));
        p.setWidthF(line_width * px_per_mm);
        // Square caps run half a line width past the ends, so that borders drawn as separate sides
        // meet at the corners without a notch.
        p.setCapStyle(Qt::SquareCap);
        p.setJoinStyle(Qt::MiterJoin);
        return p;
    }
};

PdfDocument::PdfDocument(const FontFiles& fonts) : d_(std::make_unique<Impl>()) {
    const QString regular_family = register_font(fonts.regular);
    const QString bold_family = register_font(fonts.bold);
    d_->regular = make_font(regular_family, false);
    d_->bold = make_font(bold_family, true);
    d_->buffer.open(QIODevice::WriteOnly);
    d_->writer = std::make_unique<QPdfWriter>(&d_->buffer);
    d_->writer->setResolution(resolution_dpi);
    // With no page margins the origin is the corner of the paper; the margin the text keeps comes
    // from the cursor alone.
    d_->writer->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                          QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    d_->writer->setCreator(QStringLiteral("Quorvel"));
    // Comes after the resolution is set, as the metrics are measured for the writer.
    d_->select_font();
}

// A document given up before output, say after an error in a section, still has an active painter,
// which is ended here while its writer and buffer exist.
PdfDocument::~PdfDocument() {
    if (d_->painter && d_->painter->isActive()) d_->painter->end();
}

// The first call starts the painter, which opens the first page by itself; asking for a new page
// there too would leave a blank one in front. Later calls only turn the page, and the font,
// colours and line width stay as they were.
void PdfDocument::add_page() {
    if (!d_->painter) {
        d_->painter = std::make_unique<QPainter>();
        if (!d_->painter->begin(d_->writer.get())) throw std::runtime_error("cannot start the PDF document");
        d_->painter->setRenderHint(QPainter::Antialiasing, true);
        // Tooth and QR pictures stay sharp: no JPEG re-encoding.
        d_->painter->setRenderHint(QPainter::LosslessImageRendering, true);
        d_->painter->setFont(d_->font);
    } else {
        d_->writer->newPage();
    }
    ++d_->pages;
    x_ = margin;
    y_ = margin;
}

int PdfDocument::page_count() const { return d_->pages; }

// The painter does not exist until the first add_page, so the drawing methods call this before
// they use it.
void PdfDocument::ensure_page() const {
    if (d_->pages == 0) throw std::logic_error("drawing before the first page");
}

// Setting the font already in use returns at once, which spares building new metrics.
void PdfDocument::set_font(bool bold, double size_pt) {
    if (bold == d_->is_bold && size_pt == d_->size_pt) return;
    d_->is_bold = bold;
    d_->size_pt = size_pt;
    d_->select_font();
}
bool PdfDocument::font_bold() const { return d_->is_bold; }
double PdfDocument::font_size() const { return d_->size_pt; }
// Colours and line width are only noted here and reach the painter when something is drawn, so
// text and borders can have different colours in one cell.
void PdfDocument::set_text_color(Rgb c) { d_->text = c; }
void PdfDocument::set_draw_color(Rgb c) { d_->draw = c; }
void PdfDocument::set_fill_color(Rgb c) { d_->fill = c; }
void PdfDocument::set_line_width(double mm) { d_->line_width = mm; }
double PdfDocument::line_width() const { return d_->line_width; }

// Also takes x back to the margin; to stay in a column, use set_xy.
void PdfDocument::set_y(double y) {
    x_ = margin;
    y_ = y;
}
void PdfDocument::set_xy(double x, double y) {
    x_ = x;
    y_ = y;
}
// Moves the cursor without looking at the page's end; the next cell does that, while lines and
// pictures do not.
void PdfDocument::ln(double h) {
    x_ = margin;
    y_ += h;
}

double PdfDocument::string_width(std::string_view text) const { return d_->width_mm(qs(text)); }

// Draws fill, border and text in that order, so that the fill covers neither of the others, and
// then moves the cursor as `after` says. The text is neither wrapped nor clipped.
void PdfDocument::cell(double w, double h, std::string_view text, std::string_view border, After after,
                       Align align, bool fill) {
    ensure_page();
    if (auto_break_ && y_ + h > auto_break_y) {
        // add_page puts the cursor at the left margin; x is kept so that a cell in the middle of a
        // row stays in its column on the new page.
        const double keep_x = x_;
        add_page();
        x_ = keep_x;
    }
    QPainter& p = *d_->painter;
    const QRectF box(x_ * px_per_mm, y_ * px_per_mm, w * px_per_mm, h * px_per_mm);
    if (fill) p.fillRect(box, qc(d_->fill));
    if (!border.empty()) {
        p.setPen(d_->pen());
        p.setBrush(Qt::NoBrush);
        // "1" means all four sides, drawn as one rectangle; otherwise each of the letters L, T, R
        // and B adds its side, as multi_cell uses them.
        if (border == "1") {
            p.drawRect(box);
        } else {
            if (border.find('L') != std::string_view::npos) p.drawLine(box.topLeft(), box.bottomLeft());
            if (border.find('T') != std::string_view::npos) p.drawLine(box.topLeft(), box.topRight());
            if (border.find('R') != std::string_view::npos) p.drawLine(box.topRight(), box.bottomRight());
            if (border.find('B') != std::string_view::npos) p.drawLine(box.bottomLeft(), box.bottomRight());
        }
    }
    if (!text.empty()) {
        const QString s = qs(text);
        const double tw = d_->width_mm(s);
        double tx = x_ + cell_margin;
        // A 12 mm text in a 30 mm cell starts 9 mm in. A text wider than the cell gives a negative
        // offset and sticks out evenly on both sides.
        if (align == Align::Center) tx = x_ + (w - tw) / 2;
        if (align == Align::Right) tx = x_ + w - cell_margin - tw;
        const QFontMetricsF& fm = *d_->metrics;
        // Puts the middle of the font's height on the middle of the box. With ascent 90, descent
        // 30 and the middle at 100, the baseline is 130 and the text reaches from 40 to 160.
        const double baseline = y_ * px_per_mm + h * px_per_mm / 2 + (fm.ascent() - fm.descent()) / 2;
        // The painter holds the current font already (set with it, and at the first page).
        p.setPen(qc(d_->text));
        p.drawText(QPointF(tx * px_per_mm, baseline), s);
    }
    switch (after) {
        case After::Right:
            x_ += w;
            break;
        case After::NextLine:
            x_ = margin;
            y_ += h;
            break;
        case After::Below:
            y_ += h;
            break;
    }
}

void PdfDocument::fitted_cell(double w, double h, std::string_view text, std::string_view border, After after,
                              Align align, bool fill, double min_pt) {
    const double size = d_->size_pt;
    const double room = w - 2 * cell_margin;
    // Goes down in half points, and set_font renews the metrics, so each width is measured at the
    // new size. From 12 pt it tries 11.5, then 11, and so on, never below min_pt, where the text
    // is drawn even if still too wide. A font already at or under min_pt stays as it is.
    for (double pt = size; pt > min_pt && string_width(text) > room;) {
        pt = std::max(min_pt, pt - 0.5);
        set_font(d_->is_bold, pt);
    }
    cell(w, h, text, border, after, align, fill);
    set_font(d_->is_bold, size);
}

// Breaks the text into lines for the current font: at line feeds first, then greedily at blanks,
// and inside a word only when it is wider than a line. There is at least one line in the result,
// even for an empty text, so callers may divide by the count or draw its first line.
std::vector<std::string> PdfDocument::split_lines(double w, std::string_view text) const {
    const double max_w = w - 2 * cell_margin;
    std::vector<std::string> out;
    auto fits = [&](const QString& s) { return d_->width_mm(s) <= max_w; };
    QString all = qs(text);
    // With carriage returns gone, a Windows line end counts as one break and leaves no stray
    // character to be measured.
    all.remove(QChar('\r'));
    for (const QString& para : all.split(QChar('\n'))) {
        // A paragraph that fits whole is one line: the word-by-word walk below would end with it too.
        if (fits(para)) {
            out.push_back(para.toStdString());
            continue;
        }
        QString line;
        // Tells a line not begun from one begun with an empty word, which is what a leading blank
        // splits into. " abc" gives an empty word and "abc", and joining them brings the blank
        // back.
        bool started = false;
        for (const QString& word : para.split(QChar(' '))) {
            const QString candidate = started ? line + QChar(' ') + word : word;
            if (fits(candidate)) {
                line = candidate;
                started = true;
                continue;
            }
            // The blank at a break is dropped; blanks that overflow a line do not start the next.
            QString rest = word;
            if (started && !line.isEmpty()) {
                out.push_back(line.toStdString());
            } else {
                // Nothing visible stands on the line yet, so there is no line to finish; the
                // candidate is taken instead of the word to keep a leading blank in front of it.
                rest = candidate;
            }
            line.clear();
            started = false;
            if (rest.isEmpty()) continue;
            // A word wider than a whole line is cut between characters, at least one per line.
            while (!fits(rest)) {
                // A character outside the basic plane takes two UTF-16 units, which must not be
                // cut apart.
                auto step = [&](qsizetype at) {
                    return (rest.at(at).isHighSurrogate() && at + 1 < rest.size()) ? 2 : 1;
                };
                // The first character is taken without measuring it, so that the loop moves on
                // even in a column narrower than one character.
                qsizetype cut = step(0);
                while (cut < rest.size()) {
                    const qsizetype next = cut + step(cut);
                    if (!fits(rest.left(next))) break;
                    cut = next;
                }
                // What is left is a single piece that cannot be cut further; cutting it off here
                // would leave an empty line after it.
                if (cut >= rest.size()) break;
                out.push_back(rest.left(cut).toStdString());
                rest = rest.mid(cut);
            }
            // The tail of a cut word begins the current line, and following words may still join
            // it.
            line = rest;
            started = true;
        }
        out.push_back(line.toStdString());
    }
    return out;
}

// The answer holds for the font set at this moment, so the font to draw with must be chosen before
// counting.
int PdfDocument::count_lines(double w, std::string_view text) const {
    return static_cast<int>(split_lines(w, text).size());
}

// h is the height of one line, not of the whole block. Each line is a cell of its own, so a long
// text may run on over a page break. The cursor ends below the last line at the x it started from,
// not to the right of the block.
void PdfDocument::multi_cell(double w, double h, std::string_view text, std::string_view border, Align align,
                             bool fill) {
    const std::vector<std::string> lines = split_lines(w, text);
    const bool all = border == "1";
    auto has = [&](char c) { return all || border.find(c) != std::string_view::npos; };
    const double start_x = x_;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The outer box is put together from the lines' sides: with border "1", three lines get
        // left and right each, the first also the top and the last the bottom, so no rules run
        // between them.
        std::string b;
        if (has('L')) b += 'L';
        if (has('R')) b += 'R';
        if (i == 0 && has('T')) b += 'T';
        if (i + 1 == lines.size() && has('B')) b += 'B';
        x_ = start_x;
        cell(w, h, lines[i], b, After::Below, align, fill);
    }
    x_ = start_x;
}

void PdfDocument::line(double x1, double y1, double x2, double y2) {
    ensure_page();
    QPainter& p = *d_->painter;
    p.setPen(d_->pen());
    p.drawLine(QPointF(x1 * px_per_mm, y1 * px_per_mm), QPointF(x2 * px_per_mm, y2 * px_per_mm));
}

// The fill goes first, since it would otherwise cover the inner half of the outline.
void PdfDocument::rect(double x, double y, double w, double h, bool draw, bool fill) {
    ensure_page();
    QPainter& p = *d_->painter;
    const QRectF box(x * px_per_mm, y * px_per_mm, w * px_per_mm, h * px_per_mm);
    if (fill) p.fillRect(box, qc(d_->fill));
    if (draw) {
        p.setPen(d_->pen());
        p.setBrush(Qt::NoBrush);
        p.drawRect(box);
    }
}

namespace {

// The file a picture was decoded from, as it stood then.
struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// An error gives no stamp instead of an exception; picture then goes without its kept copies, and
// the read that follows decides whether the file can be used.
std::optional<FileStamp> stamp_of(const std::string& path) {
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return FileStamp{modified, size};
}

// The pictures of the documents (the tooth chart's, the QR code) are the same few files in every
// document: each is decoded once per process and used again while its file is unchanged, so a
// picture the laboratory replaces is read again.
std::mutex pictures_mutex;
// Atomic because it is raised outside the pictures' mutex. Failed decodes count too.
std::atomic<long long> decode_count{0};
constexpr std::size_t max_pictures_kept = 128;
constexpr std::uintmax_t max_picture_bytes = 64u << 20;

// The mutex is held for the lookup and the storing, not for reading and decoding, so a slow file
// does not hold up other threads. Two threads may therefore decode the same picture at once, and
// the later one replaces the entry.
QImage picture(const std::string& path) {
    struct Kept {
        FileStamp stamp;
        QImage image;
    };
    static std::map<std::string, Kept> kept;
    const std::optional<FileStamp> stamp = stamp_of(path);
    if (stamp) {
        std::lock_guard lock(pictures_mutex);
        if (auto it = kept.find(path); it != kept.end() && it->second.stamp == *stamp)
            return it->second.image;
    }
    // Read as bytes: its name may be in a non-UTF-8 locale's bytes, which Qt would read as UTF-8.
    const std::optional<std::string> bytes = config::read_file_bytes(path, max_picture_bytes);
    QImage img;
    if (bytes) img.loadFromData(QByteArray::fromStdString(*bytes));
    ++decode_count;
    if (img.isNull() || img.width() <= 0 || img.height() <= 0)
        throw std::runtime_error("cannot read the picture " + path);
    // The stamp is taken again after the read: a file replaced while it was read is not kept.
    if (stamp && stamp_of(path) == stamp) {
        std::lock_guard lock(pictures_mutex);
        // At the limit all kept pictures are dropped and decoded again as needed. Images already
        // handed out stay valid, as QImage copies share their pixels by reference count.
        if (kept.size() >= max_pictures_kept) kept.clear();
        kept.insert_or_assign(path, Kept{*stamp, img});
    }
    return img;
}

}  // namespace

void PdfDocument::image(const std::string& path, double x, double y, double w, std::optional<double> h) {
    ensure_page();
    const QImage img = picture(path);
    // Without a height the picture keeps its proportions: 400 by 200 pixels at 50 mm wide becomes
    // 25 mm high. Multiplying by w first keeps the division in floating point.
    const double height = h ? *h : w * img.height() / img.width();
    d_->painter->drawImage(QRectF(x * px_per_mm, y * px_per_mm, w * px_per_mm, height * px_per_mm), img);
}

// Goes through the same kept pictures, so measuring a picture before drawing it costs no second
// decoding while the file is unchanged. It needs no page.
std::pair<int, int> PdfDocument::image_pixel_size(const std::string& path) {
    try {
        const QImage img = picture(path);
        return {img.width(), img.height()};
    } catch (const std::runtime_error&) {
        throw std::runtime_error("cannot read the picture size of " + path);
    }
}

long long PdfDocument::pictures_decoded() { return decode_count.load(); }

void PdfDocument::output(const std::string& path) {
    ensure_page();
    // The end of the PDF is written when the painter ends, so the buffer is complete only after
    // this.
    if (d_->painter->isActive() && !d_->painter->end())
        throw OutputError("cannot finish the PDF document", false);
    d_->buffer.close();
    std::error_code ec;
    // Asked before the write, so that the error below can tell a target that was there already
    // from one that could not be created.
    const bool exists = std::filesystem::exists(std::filesystem::path(path), ec);
    try {
        replace_file::write(path, std::string_view(d_->buffer.data().constData(),
                                                   static_cast<std::size_t>(d_->buffer.data().size())));
    } catch (const std::system_error& e) {
        // An existing target that cannot be replaced is, in practice, a document left open in a
        // viewer (or one made read-only).
        const int code = e.code().value();
        // A refusal counts as locked only for a file that existed: EACCES on an open document
        // does, the same code for a new file in a folder without write permission does not.
        const bool locked = exists && (code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY);
        throw OutputError(e.code().message(), locked);
    }
}

}  // namespace printwork
