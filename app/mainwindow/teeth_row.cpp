#include "mainwindow/teeth_row.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/config.h"
#include "invoicing/composer.h"
#include "mainwindow/editor.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/styles.h"

namespace mainwindow {

namespace {
using namespace ui::color;

constexpr int kBoxHeight = 70;
constexpr int kPictureHeight = 42;

// The colour of a work type; a code without an entry is drawn in the colour of "C".
QColor type_color(const std::string& code) {
    for (const ToothType& type : tooth_types_config())
        if (code == type.code) return type.color.q();
    return tooth_types_config().front().color.q();
}

// `source` fitted into `area` keeping its proportions, then scaled by `scale`, centred, drawn
// with `opacity`.
QPixmap fitted(const QPixmap& source, QSize area, double scale, double opacity) {
    QPixmap out(area);
    out.fill(Qt::transparent);
    if (source.isNull()) return out;
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(opacity);
    QSizeF size = QSizeF(source.size()).scaled(QSizeF(area), Qt::KeepAspectRatio) * scale;
    const QPointF at((area.width() - size.width()) / 2.0, (area.height() - size.height()) / 2.0);
    p.drawPixmap(QRectF(at, size), source, QRectF(source.rect()));
    return out;
}

// The file a picture was decoded from, as it stood then: a picture read ahead is used only while
// its file is still the same (a laboratory can replace the tooth pictures meanwhile).
struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::string& path) {
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return FileStamp{modified, size};
}

// A tooth picture, by far larger than any: a file past it is no tooth picture.
constexpr std::uintmax_t kMostPictureBytes = 16u << 20;

// The picture in the file `path`, read by its name in the file system's own bytes (Qt would read
// a name in a non-UTF-8 locale's bytes as UTF-8 and miss the file).
QImage read_picture(const std::string& path) {
    QImage image;
    if (const std::optional<std::string> bytes = config::read_file_bytes(path, kMostPictureBytes))
        image.loadFromData(QByteArray::fromStdString(*bytes));
    return image;
}

struct AheadPicture {
    QImage image;
    std::optional<FileStamp> stamp;
};

// Pictures decoded ahead, by path, until a build takes them.
std::mutex ahead_mutex;
std::map<std::string, AheadPicture>& ahead_pictures() {
    static std::map<std::string, AheadPicture> pictures;
    return pictures;
}

// The picture of `path`: decoded ahead from the file as it still is, or read from its file now.
QPixmap picture_from(const std::string& path) {
    std::optional<AheadPicture> ahead;
    {
        std::lock_guard lock(ahead_mutex);
        if (auto it = ahead_pictures().find(path); it != ahead_pictures().end()) {
            ahead = std::move(it->second);
            ahead_pictures().erase(it);
        }
    }
    if (ahead && !ahead->image.isNull() && ahead->stamp && ahead->stamp == stamp_of(path))
        return QPixmap::fromImage(std::move(ahead->image));
    return QPixmap::fromImage(read_picture(path));
}

}  // namespace

void read_pictures_ahead(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const std::optional<FileStamp> stamp = stamp_of(path);
        QImage image = read_picture(path);
        if (image.isNull()) continue;
        std::lock_guard lock(ahead_mutex);
        ahead_pictures().insert_or_assign(path, AheadPicture{std::move(image), stamp});
    }
}

// One tooth: its picture and number, and while marked a badge with the work type over them. A
// checkable button for the keyboard and for assistive technology: named by its number, checked
// while the tooth is marked, its description naming the work type ("11: C"). What is marked is the
// draft's to say: a press only asks the composer, and the repaint sets the checked state. An
// assistive tool's "toggle" flips the checked state without a click; it asks the composer the same
// way, and the box is painted from the draft again whatever the composer did.
class ToothBox : public QAbstractButton {
  public:
    ToothBox(const std::string& tooth, const invoicing::ToothBoxLook& look, QPixmap picture, bool has_picture,
             QWidget* parent)
        : QAbstractButton(parent),
          tooth_(QString::fromStdString(tooth)),
          look_(look),
          picture_(std::move(picture)),
          has_picture_(has_picture) {
        setObjectName(QStringLiteral("tooth_") + QString::fromStdString(tooth));
        setCheckable(true);
        // Reached by Tab; a mouse click leaves the keyboard focus where it was, as before.
        setFocusPolicy(Qt::TabFocus);
        setText(tooth_);  // the accessible name; the box draws its own face
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (on_click) on_click(modifiers_);
        });
        connect(this, &QAbstractButton::toggled, this, [this] {
            if (painting_) return;
            if (on_toggle) on_toggle();
        });
        setProperty("tooth", QString::fromStdString(tooth));
        setProperty("scale", look.scale);
        setProperty("upper", look.upper);
        setFixedSize(look.width, kBoxHeight);
        setCursor(Qt::PointingHandCursor);

        auto* stack = new QGridLayout(this);
        stack->setContentsMargins(2, 2, 2, 2);
        column_ = new QWidget(this);
        auto* col = new QVBoxLayout(column_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        image_ = new QLabel(column_);
        image_->setObjectName("tooth_picture");
        image_->setFixedSize(look.width - 4, kPictureHeight);
        image_->setAlignment(Qt::AlignCenter);
        number_ = new QLabel(QString::fromStdString(tooth), column_);
        number_->setObjectName("tooth_number");
        number_->setAlignment(Qt::AlignCenter);
        if (look.upper) col->addWidget(number_);
        col->addWidget(image_, 0, Qt::AlignHCenter);
        if (!look.upper) col->addWidget(number_);
        badge_ = new QLabel(this);
        badge_->setObjectName("tooth_badge");
        stack->addWidget(column_, 0, 0, Qt::AlignCenter);
        stack->addWidget(badge_, 0, 0, Qt::AlignCenter);
        paint(std::nullopt);
    }

    std::function<void(Qt::KeyboardModifiers)> on_click;
    std::function<void()> on_toggle;  // a change of the checked state that no repaint made

    // Unselected (nullopt) or selected with a work type code.
    void paint(const std::optional<std::string>& code) {
        double column_opacity = 1.0, picture_opacity = 1.0;
        if (code) {
            const QColor c = type_color(*code);
            border_ = c;
            background_ = c;
            background_.setAlphaF(0.15);
            if (*code == "E")
                column_opacity = 0.05;
            else if (*code == "X" && has_picture_)
                picture_opacity = 0.15;
            badge_->setText(QString::fromStdString(*code));
            badge_->setStyleSheet(
                QStringLiteral("QLabel{background:%1;color:white;font-size:9px;font-weight:bold;"
                               "padding:1px 3px;border-radius:3px;}")
                    .arg(c.name()));
            badge_->show();
        } else {
            border_ = Qt::transparent;
            background_ = BLUE_GREY_50.q();
            badge_->hide();
        }
        // The column's opacity fades picture and number together; the picture's own opacity is
        // applied inside it.
        image_->setPixmap(fitted(picture_, image_->size(), has_picture_ ? look_.scale : 1.0,
                                 column_opacity * picture_opacity));
        QColor number = BLUE_GREY_700.q();
        number.setAlphaF(column_opacity);
        ui::style::set_text_look(number_, 14, true, number);
        setProperty("work_type", code ? QString::fromStdString(*code) : QString());
        painting_ = true;
        setChecked(code.has_value());
        painting_ = false;
        setAccessibleDescription(code ? tooth_ + ": " + QString::fromStdString(*code) : QString());
        setProperty("column_opacity", column_opacity);
        setProperty("picture_opacity", picture_opacity);
        setProperty("background", background_);
        setProperty("border", border_);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        p.fillPath(path, background_);
        if (border_.alpha() > 0) p.strokePath(path, QPen(border_, 2));
        if (hasFocus()) {
            QPainterPath ring;
            ring.addRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 6, 6);
            p.strokePath(ring, QPen(BLUE_900.q(), 1, Qt::DashLine));
        }
    }
    // The Shift of a click or a key press decides a range.
    void mouseReleaseEvent(QMouseEvent* e) override {
        modifiers_ = e->modifiers();
        QAbstractButton::mouseReleaseEvent(e);
        modifiers_ = Qt::NoModifier;
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        modifiers_ = e->modifiers();
        QAbstractButton::keyReleaseEvent(e);
        modifiers_ = Qt::NoModifier;
    }
    void nextCheckState() override {}

  private:
    QString tooth_;
    Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
    bool painting_ = false;
    invoicing::ToothBoxLook look_;
    QPixmap picture_;
    bool has_picture_;
    QWidget* column_;
    QLabel* image_;
    QLabel* number_;
    QLabel* badge_;
    QColor background_, border_;
};

TeethRow::TeethRow(invoicing::Composer& composer, int row, PictureOf picture_of,
                   std::function<bool()> shift_flag, QWidget* parent)
    : QWidget(parent),
      composer_(composer),
      row_(row),
      picture_of_(std::move(picture_of)),
      shift_flag_(std::move(shift_flag)) {
    // Centred, spacing 1, wrapping onto a second line when the window is too narrow for the jaw.
    auto* lay = new ui::FlowLayout(this, 1);
    lay->setAlignment(Qt::AlignHCenter);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TeethRow::build_teeth(const invoicing::ToothRow& numbers, const std::string& system,
                           const QString& tooth_label) {
    for (auto& [tooth, box] : boxes_) {
        layout()->removeWidget(box);
        box->hide();
        box->deleteLater();
    }
    boxes_.clear();
    numbers_ = numbers;
    const QString sys = QString::fromStdString(system);
    for (const std::string& tooth : numbers) {
        const invoicing::ToothBoxLook look = invoicing::tooth_box_look(tooth, system, numbers.size());
        const std::string path =
            picture_of_ ? picture_of_(QString::fromStdString(tooth), sys) : std::string();
        QPixmap picture = path.empty() ? QPixmap() : picture_from(path);
        const bool has_picture = !picture.isNull();
        if (!has_picture) picture = ui::icon_pixmap(QStringLiteral("QUESTION_MARK"), GREY_400.q(), 26);
        auto* box = new ToothBox(tooth, look, picture, has_picture, this);
        box->setToolTip(tooth_label + " " + QString::fromStdString(tooth));
        box->on_click = [this, tooth](Qt::KeyboardModifiers m) { toggle_tooth(tooth, m); };
        box->on_toggle = [this, tooth, box] {
            toggle_tooth(tooth, Qt::NoModifier);
            box->paint(composer_.draft().selection().type_of(tooth));
        };
        layout()->addWidget(box);
        boxes_[tooth] = box;
    }
    updateGeometry();
}

void TeethRow::name_teeth(const QString& tooth_label) {
    for (auto& [tooth, box] : boxes_) box->setToolTip(tooth_label + " " + QString::fromStdString(tooth));
}

void TeethRow::update_visuals() {
    const invoicing::ToothMap& selected = composer_.draft().selection();
    for (auto& [tooth, box] : boxes_) box->paint(selected.type_of(tooth));
}

QWidget* TeethRow::tooth_box(const std::string& tooth) const {
    auto it = boxes_.find(tooth);
    return it == boxes_.end() ? nullptr : it->second;
}

void TeethRow::toggle_tooth(const std::string& tooth, Qt::KeyboardModifiers modifiers) {
    const bool shift = (modifiers & Qt::ShiftModifier) || (shift_flag_ && shift_flag_());
    composer_.click_tooth(row_, tooth, shift);
}

}  // namespace mainwindow
