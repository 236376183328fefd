#include "mainwindow/teeth_row.h"

#include <QHBoxLayout>
#include <QPainter>

#include "mainwindow/editor.h"
#include "ui/icons.h"
#include "ui/palette.h"

namespace mainwindow {
namespace {

// Molars, premolars and front teeth get boxes of decreasing width.
int box_width(const QString& tooth, const QString& system) {
    bool numeric = false;
    const int n = tooth.toInt(&numeric);
    if (!numeric) return 42;  // primary teeth of the Universal chart (letters)
    int pos;                  // position from the midline, 1..8
    if (system == "ISO") {
        pos = n % 10;
        if (n >= 51) return pos >= 4 ? 42 : 34;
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
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(1);
    lay->setAlignment(Qt::AlignHCenter);
    build_teeth(numbers, system);
}

void TeethRow::build_teeth(const std::vector<QString>& numbers, const QString& system) {
    auto* lay = static_cast<QHBoxLayout*>(layout());
    for (auto& [tooth, box] : tooth_controls) {
        lay->removeWidget(box);
        box->deleteLater();
    }
    tooth_controls.clear();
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
        box->setIcon(QIcon(pm));
        box->setIconSize(QSize(box->width() - 8, 40));
        box->setCursor(Qt::PointingHandCursor);
        connect(box, &QToolButton::clicked, this, [this, tooth] { toggle_tooth(tooth); });
        lay->addWidget(box);
        tooth_controls[tooth] = box;
    }
    update_visuals();
}

void TeethRow::toggle_tooth(const QString& tooth) {
    json& selected = state_["current_selected_teeth"];
    if (!selected.is_object()) selected = json::object();
    const std::string key = tooth.toStdString();
    const std::string active = state_.value("active_tooth_type", std::string("C"));
    if (selected.contains(key) && selected[key] == active)
        selected.erase(key);
    else
        selected[key] = active;
    state_["last_clicked_tooth"] = key;
    update_visuals();
}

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
        box->setProperty("work_type",
                         it != selected.end() ? QString::fromStdString(it->get<std::string>()) : QString());
        box->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:2px solid %2;border-radius:8px;"
                                          "font-size:11px;font-weight:bold;color:%3;padding-top:4px;}")
                               .arg(bg, border, fg));
    }
}

}  // namespace mainwindow
