#include "mainwindow/teeth_row.h"

#include <QGuiApplication>
#include <QPainter>
#include <algorithm>

#include "config/config.h"
#include "mainwindow/editor.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/palette.h"

namespace mainwindow {
namespace {

// Molars, premolars and front teeth get boxes of decreasing width.
int box_width(const QString& tooth, const QString& system) {
    bool numeric = false;
    int n = tooth.toInt(&numeric);
    if (!numeric) {
        // Primary teeth of the Universal chart (letters): sized as their FDI namesakes.
        auto it = config::US_PRIMARY_TO_ISO_MAPPING().find(tooth.toUpper().toStdString());
        if (it == config::US_PRIMARY_TO_ISO_MAPPING().end()) return 42;
        n = it->second;
    }
    int pos;  // position from the midline, 1..8
    if (system == "ISO" || n >= 51) {
        pos = n % 10;
        if (n >= 51) return pos >= 4 ? 50 : 34;  // primary molars and front teeth
    } else {
        const int in_quadrant = ((n - 1) % 16) + 1;  // 1..16 across the jaw
        pos = in_quadrant <= 8 ? 9 - in_quadrant : in_quadrant - 8;
    }
    if (pos >= 6) return 50;
    if (pos >= 4) return 42;
    return 34;
}

}  // namespace

TeethRow::TeethRow(json& state, std::vector<QString> numbers, QString system,
                   std::function<QString(const QString&, const QString&)> picture_of, QWidget* parent)
    : QWidget(parent), tooth_numbers(numbers), state_(state), picture_of_(std::move(picture_of)) {
    // Centred, and wrapping onto a second line when the window is too narrow for the jaw.
    auto* lay = new ui::FlowLayout(this, 1);
    lay->setAlignment(Qt::AlignHCenter);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    build_teeth(numbers, system);
}

void TeethRow::build_teeth(const std::vector<QString>& numbers, const QString& system) {
    QLayout* lay = layout();
    for (auto& [tooth, box] : tooth_controls) {
        lay->removeWidget(box);
        box->deleteLater();
    }
    tooth_controls.clear();
    pictures_.clear();
    tooth_numbers = numbers;
    for (const QString& tooth : numbers) {
        auto* box = new QToolButton(this);
        box->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        box->setText(tooth);
        box->setFixedSize(box_width(tooth, system), 70);
        box->setProperty("tooth", tooth);
        const QString picture = picture_of_ ? picture_of_(tooth, system) : QString();
        QPixmap pm;
        if (!picture.isEmpty()) pm.load(picture);
        if (pm.isNull())
            pm = ui::icon_pixmap(QStringLiteral("QUESTION_MARK"), ui::color::BLUE_GREY_300.q(), 26);
        pictures_[tooth] = pm;
        box->setIcon(QIcon(pm));
        box->setIconSize(QSize(box->width() - 8, 40));
        box->setCursor(Qt::PointingHandCursor);
        connect(box, &QToolButton::clicked, this, [this, tooth] { toggle_tooth(tooth); });
        lay->addWidget(box);
        tooth_controls[tooth] = box;
    }
    update_visuals();
}

bool TeethRow::shift_held() const {
    // The editor's key handler tracks Shift; the platform's own key state covers a Shift
    // pressed while the focus was outside the window.
    auto it = state_.find("shift_pressed");
    if (it != state_.end() && it->is_boolean() && it->get<bool>()) return true;
    return QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
}

void TeethRow::toggle_tooth(const QString& tooth) {
    json& selected = state_["current_selected_teeth"];
    if (!selected.is_object()) selected = json::object();
    const std::string key = tooth.toStdString();
    const std::string active = state_.value("active_tooth_type", std::string("C"));
    const QString row_id =
        objectName().isEmpty() ? QString::number(reinterpret_cast<quintptr>(this), 16) : objectName();
    // A range forms only within one row, from the anchor of the last click.
    const auto here = std::find(tooth_numbers.begin(), tooth_numbers.end(), tooth);
    auto anchor = tooth_numbers.end();
    if (shift_held() && state_.value("last_clicked_row", std::string()) == row_id.toStdString()) {
        const QString last = QString::fromStdString(state_.value("last_clicked_tooth", std::string()));
        anchor = std::find(tooth_numbers.begin(), tooth_numbers.end(), last);
    }
    if (anchor != tooth_numbers.end() && here != tooth_numbers.end()) {
        auto [from, to] = std::minmax(anchor, here);
        for (auto it = from; it <= to; ++it) selected[it->toStdString()] = active;
    } else if (selected.contains(key) && selected[key] == active) {
        selected.erase(key);
    } else {
        selected[key] = active;
    }
    state_["last_clicked_tooth"] = key;
    state_["last_clicked_row"] = row_id.toStdString();
    update_visuals();
}

namespace {
// "E" (eraser) fades the picture; "X" (missing tooth) crosses it out.
QPixmap marked_picture(const QPixmap& base, const std::string& code, const QColor& color) {
    if (code != "E" && code != "X") return base;
    QPixmap out(base.size());
    out.setDevicePixelRatio(base.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(code == "E" ? 0.3 : 1.0);
    p.drawPixmap(0, 0, base);
    if (code == "X") {
        const QSizeF size = QSizeF(base.size()) / base.devicePixelRatio();
        p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
        const qreal m = 3;
        p.drawLine(QPointF(m, m), QPointF(size.width() - m, size.height() - m));
        p.drawLine(QPointF(size.width() - m, m), QPointF(m, size.height() - m));
    }
    return out;
}
}  // namespace

void TeethRow::update_visuals() {
    const json selected = state_.value("current_selected_teeth", json::object());
    for (auto& [tooth, box] : tooth_controls) {
        QString bg = ui::color::BLUE_GREY_50.css();
        QString fg = ui::color::BLUE_GREY_700.css();
        QString border = QStringLiteral("transparent");
        auto it = selected.find(tooth.toStdString());
        if (it != selected.end() && it->is_string()) {
            const std::string code = it->get<std::string>();
            for (const ToothType& type : tooth_types_config())
                if (code == type.code) {
                    QColor c = type.color.q();
                    border = c.name();
                    c.setAlpha(code == "E" ? 40 : 70);
                    bg = QStringLiteral("rgba(%1,%2,%3,%4)")
                             .arg(c.red())
                             .arg(c.green())
                             .arg(c.blue())
                             .arg(c.alpha());
                    fg = type.color.q().darker(130).name();
                }
        }
        const std::string code = it != selected.end() && it->is_string() ? it->get<std::string>() : "";
        box->setProperty("work_type", QString::fromStdString(code));
        auto picture = pictures_.find(tooth);
        if (picture != pictures_.end())
            box->setIcon(QIcon(marked_picture(picture->second, code, ui::color::RED_700.q())));
        box->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:2px solid %2;border-radius:8px;"
                                          "font-size:11px;font-weight:bold;color:%3;padding-top:4px;}")
                               .arg(bg, border, fg));
    }
}

}  // namespace mainwindow
