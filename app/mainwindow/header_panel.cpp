// The editor's header: the title with today's date, the navigation buttons (the screens of the
// table and the settings) and the clinic's address.
#include "mainwindow/header_panel.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

#include "database/queries.h"
#include "invoicing/clinic.h"
#include "ui/icons.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The layout is installed on `w` at once, so widgets added to it become children of `w`. The
// margins are zeroed because a new layout otherwise takes the style's margins, which would indent
// each row of the header.
QHBoxLayout* row_layout(QWidget* w, int spacing) {
    auto* lay = new QHBoxLayout(w);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(spacing);
    return lay;
}

// Icon and text are child widgets in a layout inside the button, not the button's own icon and
// text. QToolButton's size hint does not count such children, so fit_nav_buttons has to set the
// width. `label` is reparented into the button; the caller keeps its pointer to change the text
// later. An invalid `color` means the default grey for the icon.
QToolButton* nav_button(const char* icon, QLabel* label, const QColor& color, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoRaise(true);
    b->setStyleSheet(ui::style::flat_tool_button(6, QStringLiteral("4px 5px"), BLUE_50.q()));
    auto* lay = row_layout(b, 2);
    lay->setContentsMargins(5, 2, 5, 2);
    lay->addWidget(ui::icon_label(icon, color.isValid() ? color : GREY_800.q(), 20));
    lay->addWidget(label);
    b->setMinimumHeight(32);
    b->setProperty("icon_name", QString::fromLatin1(icon));
    return b;
}

}  // namespace

// The labels are made here and placed by build(), so their texts can be changed before any button
// exists. A screen without an icon gets no label, and every later loop over the table must skip it
// in the same way, because nav_labels.at() throws for a missing route.
HeaderPanel::HeaderPanel(ui::Page* page, const invoicing::InvoiceDraft& draft, const WindowContext& context,
                         const ScreenTable& screens, QObject* parent)
    : QObject(parent), page_(page), draft_(draft), context_(context), screens_(screens) {
    for (const ScreenEntry& screen : screens_) {
        if (!screen.icon) continue;
        const QString route = QString::fromLatin1(screen.route);
        auto* label = new QLabel(t(screen.label_key));
        // The route's first character is dropped: "/abc" gives "lbl_abc".
        label->setObjectName("lbl_" + route.mid(1));
        ui::style_label(label, 14, false, screen.accent.isValid() ? screen.accent : GREY_800.q());
        nav_labels[route] = label;
    }
    lbl_settings = new QLabel(t("btn_settings"));
    lbl_settings->setObjectName("lbl_settings");
    ui::style_label(lbl_settings, 14, false, GREY_800.q());
    address_display = ui::text_label(address_text(), 14, false, GREY_800.q());
    address_display->setObjectName("address_display");
    date_display = ui::text_label(date_text(), 24, true, GREY_800.q());
    date_display->setObjectName("date_display");
}

// The current day is read on each call, so a date already on display stays until the next redraw
// that sets it.
QString HeaderPanel::date_text() const {
    return format_display_date(draft_.tooth_system(), context_.language, QDate::currentDate());
}

void HeaderPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    using D = invoicing::InvoiceDraft;
    if (what & (D::Clinic | D::Settings)) date_display->setText(date_text());
    if (what & D::Clinic) address_display->setText(address_text());
}

// Only the texts of the existing labels change; the buttons and their connections stay. The widths
// are fitted after all texts are set, since they are measured from them.
void HeaderPanel::apply_translations() {
    for (const ScreenEntry& screen : screens_)
        if (screen.icon) nav_labels.at(QString::fromLatin1(screen.route))->setText(t(screen.label_key));
    lbl_settings->setText(t("btn_settings"));
    fit_nav_buttons();
    address_display->setText(address_text());
}

// The names are copies of the label texts at this moment, so this has to run again after a change
// of language. The settings label is not in nav_labels, hence its own branch: at("settings") would
// throw.
void HeaderPanel::name_buttons() {
    // A navigation button reads as the label inside it.
    for (const auto& [key, button] : nav_buttons)
        button->setAccessibleName(key == "settings" ? lbl_settings->text() : nav_labels.at(key)->text());
}

// Follows the screen table, with settings last, as build() lays the buttons out; nav_buttons
// itself is sorted by key and would give another order. Call it after build(), because at() throws
// while the map is empty.
std::vector<QWidget*> HeaderPanel::tab_chain() const {
    std::vector<QWidget*> order;
    for (const ScreenEntry& screen : screens_)
        if (screen.icon) order.push_back(nav_buttons.at(QString::fromLatin1(screen.route)));
    order.push_back(nav_buttons.at(QStringLiteral("settings")));
    return order;
}

void HeaderPanel::set_navigation_enabled(bool enabled) {
    for (auto& [route, button] : nav_buttons) button->setEnabled(enabled);
}

void HeaderPanel::fit_nav_buttons() {
    // The label inside decides the width: after every change of language, not only the first label.
    for (const auto& [key, button] : nav_buttons) {
        QLayout* lay = button->layout();
        // Drops the cached size hint, so that the next line measures the current text.
        lay->invalidate();
        button->setMinimumWidth(lay->sizeHint().width());
        button->updateGeometry();
    }
}

QString HeaderPanel::address_text() const {
    const invoicing::ClinicContext& clinic = draft_.clinic();
    // The data's fixed texts ("Address not specified" ...) are said in the window's language.
    const char* fixed = database::fixed_address_key(clinic.address);
    // The order matters: a draft that shows no clinic gets that message whatever its address
    // holds, then a fixed text is translated by its key, and only then is the stored address shown
    // as it is.
    const QString address = invoicing::shows_no_clinic(clinic) ? t("no_clinic_selected")
                            : fixed                            ? t(fixed)
                                                               : QString::fromStdString(clinic.address);
    return t("address") + ": " + address;
}

// Places the labels made by the constructor, which then belong to the header's widget tree. Meant
// for one call: a second would move the same labels into new buttons and replace the entries of
// nav_buttons. Without a parent the caller owns the returned header.
QWidget* HeaderPanel::build(QWidget* parent) {
    // Each row joins the header as it is made, before its own widgets (see ui::card_frame).
    auto* header = new QFrame(parent);
    header->setObjectName("editor_header");
    // The id selector keeps the bottom line on the header itself; a bare rule would pass to the
    // widgets inside it.
    header->setStyleSheet(
        QStringLiteral("#editor_header{border:none;border-bottom:1px solid %1;}").arg(GREY_300.css()));
    auto* col = new QVBoxLayout(header);
    col->setSpacing(10);
    col->setContentsMargins(0, 0, 0, 15);

    auto* title_row = new QWidget(header);
    auto* tl = row_layout(title_row, 0);
    auto* title = ui::text_label("Quorvel", 26, true, BLUE_800.q());
    title->setObjectName("app_title");
    tl->addWidget(title);
    tl->addStretch();
    tl->addWidget(date_display);
    col->addWidget(title_row);

    auto* nav_row = new QWidget(header);
    auto* nl = row_layout(nav_row, 0);
    auto add = [&](const char* icon, const QString& key, const QColor& color) {
        QToolButton* b =
            nav_button(icon, nav_labels.count(key) ? nav_labels.at(key) : lbl_settings, color, nav_row);
        // "/abc" becomes "nav_abc", while "settings", which has no slash, becomes "nav_settings".
        b->setObjectName(QStringLiteral("nav_") + (key.startsWith('/') ? key.mid(1) : key));
        nav_buttons[key] = b;
        nl->addWidget(b);
        return b;
    };
    for (const ScreenEntry& screen : screens_) {
        if (!screen.icon) continue;
        const QString route = QString::fromLatin1(screen.route);
        QToolButton* b = add(screen.icon, route, screen.accent);
        // `route` is captured by value because the loop's variable is gone by the time of a click.
        connect(b, &QToolButton::clicked, this, [this, route] { page_->go(route); });
    }
    QToolButton* settings = add("SETTINGS_ROUNDED", QStringLiteral("settings"), QColor());
    connect(settings, &QToolButton::clicked, this, &HeaderPanel::settings_requested);
    // Runs once all buttons hold their labels; before that there is nothing to measure.
    fit_nav_buttons();
    nl->addStretch();
    col->addWidget(nav_row);

    auto* address_row = new QWidget(header);
    auto* al = row_layout(address_row, 5);
    al->addWidget(ui::icon_label("LOCATION_ON", GREY_700.q(), 14));
    al->addWidget(address_display);
    al->addStretch();
    col->addWidget(address_row);
    return header;
}

}  // namespace mainwindow
