// The editor's shade: the box on the form card (the prompt, the one-line view, the table of zones)
// and the dialog that chooses the shade of each zone.
#include "mainwindow/shade_panel.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>

#include "invoicing/shade.h"
#include "mainwindow/dialog_frame.h"
#include "ui/icons.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace mainwindow {
using namespace ui::color;

// Built on the first call and handed out by reference ever after, so the reference stays valid and
// callers share one list. The order here is the order of the entries in the dialog's dropdowns.
const std::vector<QString>& vita_colors() {
    static const std::vector<QString> codes = {
        "",    "A1",    "A2",    "A3",    "A3.5", "A4",  "B1",    "B2",    "B3",    "B4",    "C1",
        "C2",  "C3",    "C4",    "D2",    "D3",   "D4",  "BL1",   "BL2",   "BL3",   "BL4",   "1M1",
        "1M2", "2L1.5", "2L2.5", "2M1",   "2M2",  "2M3", "2R1.5", "2R2.5", "3L1.5", "3L2.5", "3M1",
        "3M2", "3M3",   "4L1.5", "4L2.5", "4M1",  "4M2", "4M3",   "5M1",   "5M2",   "5M3"};
    return codes;
}

// The composer and the context are held by reference, so both must outlive the panel. An empty
// `locked` is allowed and counts as unlocked.
ShadePanel::ShadePanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                       std::function<bool()> locked, QObject* parent)
    : QObject(parent), page_(page), composer_(composer), context_(context), locked_(std::move(locked)) {
    box = new QFrame;
    box->setObjectName("shade_display");
    box->setProperty("is_expanded", false);
    // Installed before the first update(), which casts the box's layout to QBoxLayout and fills it
    // without checking for null.
    new QVBoxLayout(box);
    box->installEventFilter(this);
    // The keyboard reaches the box too (Enter or Space acts as a click), and assistive tools read it
    // as the button it is.
    ui::make_pressable(box, [this] { press(); });
    update();
}

// `what` is a set of flags: the box is rebuilt if the shade is among the changes, whatever else
// changed with it.
void ShadePanel::redraw(invoicing::InvoiceDraft::Changes what) {
    if (what & invoicing::InvoiceDraft::Shade) update();
}

// Only the flag changes here; the box looks the same until the next update() reads it.
void ShadePanel::collapse() { box->setProperty("is_expanded", false); }

// A new dialog for each opening, so its fields start from the shade the draft holds at that
// moment.
void ShadePanel::open_dialog() {
    page_->open_dialog(new ShadeDialog(composer_, context_), "shade_dlg", true, false);
}

// Empties the box and builds it anew from the draft and the `is_expanded` property, ending in one
// of three views: prompt, line or table. Pointers to the box's inner widgets do not survive a
// call.
void ShadePanel::update() {
    auto* lay = static_cast<QBoxLayout*>(box->layout());
    // A layout does not own its widgets, so they are deleted apart from their items. The loop goes
    // one level deep, which is enough for the rows built below: a widget placed in a layout nested
    // deeper would be left behind in the box.
    while (QLayoutItem* item = lay->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* sub = inner->takeAt(0)) {
                delete sub->widget();
                delete sub;
            }
        }
        delete item->widget();
        delete item;
    }
    lay->setContentsMargins(8, 0, 8, 0);
    lay->setSpacing(5);
    const std::string shade = composer_.draft().shade();
    // The flag alone does not expand the box: without a shade the prompt is drawn even if the flag
    // is still set.
    const bool expanded = !shade.empty() && box->property("is_expanded").toBool();
    box->setFixedWidth(180);
    // setFixedHeight pins both the minimum and the maximum, so the table has to lift the maximum
    // again or it would stay cut off at 45 pixels.
    if (expanded) {
        box->setMinimumHeight(45);
        box->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        box->setFixedHeight(45);
    }
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(
        ui::style::box("box", shade.empty() ? QColor(Qt::transparent) : BLUE_50.q(), 8, BLUE_400.q()));
    auto small_button = [this](const char* icon, const QColor& color, const char* name) {
        auto* b = ui::icon_button(icon, color, QString(), 16);
        b->setObjectName(name);
        b->setFixedSize(22, 22);
        b->setStyleSheet(ui::style::flat_tool_button(11, QStringLiteral("0"), BLUE_100.q()));
        return b;
    };
    auto edit_and_clear = [&](QBoxLayout* row) {
        QToolButton* edit = small_button("EDIT_OUTLINED", BLUE_700.q(), "shade_edit");
        edit->setToolTip(t("click_to_edit"));
        // Queued as well, so the dialog opens once the button's own click handling has returned.
        connect(edit, &QToolButton::clicked, this, &ShadePanel::open_dialog, Qt::QueuedConnection);
        QToolButton* clear = small_button("CLOSE", RED_700.q(), "shade_clear");
        clear->setAccessibleName(t("shade_clear_name"));
        // Queued: the redraw deletes this button.
        connect(
            clear, &QToolButton::clicked, this,
            [this] {
                // Reset ahead of the shade, so a redraw set off by the change finds the flag down,
                // and the next shade chosen starts as one line.
                box->setProperty("is_expanded", false);
                composer_.draft().set_shade("");
            },
            Qt::QueuedConnection);
        row->addWidget(edit);
        row->addWidget(clear);
    };
    if (shade.empty()) {
        // The prompt: a click on the box opens the shade dialog.
        auto* row = new QHBoxLayout;
        row->setSpacing(5);
        row->addStretch();
        row->addWidget(ui::icon_label("COLOR_LENS_OUTLINED", BLUE_700.q(), 16));
        auto* label = ui::text_label(t("btn_select_shade"), 12, true, BLUE_700.q());
        label->setObjectName("shade_prompt");
        row->addWidget(label);
        row->addStretch();
        lay->addLayout(row);
        box->setToolTip(QString());
        box->setAccessibleName(t("btn_select_shade"));
        return;
    }
    const QString line = format_shade_phrasebook(context_, shade);
    box->setAccessibleName(t("btn_select_shade") + QStringLiteral(": ") + line);
    if (!expanded) {
        auto* row = new QHBoxLayout;
        row->setSpacing(5);
        row->addWidget(ui::icon_label("COLOR_LENS", BLUE_700.q(), 16));
        auto* label = ui::text_label(QString(), 11, false, BLUE_900.q());
        label->setObjectName("shade_line");
        label->setFixedWidth(95);
        // Measured with the label's own font against the same 95 pixels as its fixed width. The
        // full text stays within reach in the tooltip and the box's accessible name.
        label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, 95));
        label->setToolTip(ui::plain_tooltip(line));
        row->addWidget(label);
        row->addStretch();
        edit_and_clear(row);
        lay->addLayout(row);
        return;
    }
    // The expanded view: a title row over one line per zone that holds a value.
    lay->setContentsMargins(8, 6, 8, 6);
    auto* title = new QHBoxLayout;
    title->setSpacing(5);
    title->addWidget(ui::icon_label("COLOR_LENS", BLUE_700.q(), 16));
    title->addWidget(ui::text_label(t("btn_select_shade"), 11, true, BLUE_700.q()));
    title->addStretch();
    edit_and_clear(title);
    lay->addLayout(title);
    int rows = 0;
    // Relies on the separators in the formatted line. "Body: A2 | Incisal: A1" gives two parts; in
    // the first the colon is at 4, so left(4) is "Body" and mid(6) is "A2". A part without ": " is
    // shown whole as the value, beside an empty zone.
    for (const QString& part : line.split(QStringLiteral(" | "), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QStringLiteral(": "));
        auto* r = new QHBoxLayout;
        r->setSpacing(5);
        auto* zone = ui::text_label(colon < 0 ? QString() : part.left(colon), 11, false, BLUE_GREY_700.q());
        auto* value = ui::text_label(colon < 0 ? part : part.mid(colon + 2), 11, true, BLUE_900.q());
        value->setObjectName("shade_zone_value");
        zone->setWordWrap(true);
        // The zone takes the spare width and wraps, which keeps the value whole at the right edge.
        r->addWidget(zone, 1);
        r->addWidget(value, 0, Qt::AlignRight);
        lay->addLayout(r);
        ++rows;
    }
    // Written in the table view alone; the other two views leave the last count standing.
    box->setProperty("shade_rows", rows);
}

void ShadePanel::toggle_view() {
    box->setProperty("is_expanded", !box->property("is_expanded").toBool());
    update();
}

// Clicks on the labels reach the box because they let mouse events pass to their parent, while the
// edit and clear buttons accept theirs. Returning true ends the handling of a release that was
// taken as a click.
bool ShadePanel::eventFilter(QObject* watched, QEvent* event) {
    // The keys are the pressable box's own (make_pressable); the pointer's click comes here.
    if (watched != box || event->type() != QEvent::MouseButtonRelease || !acts_as_click(event))
        return QObject::eventFilter(watched, event);
    // A filter runs before the widget's own event handling, where Qt drops mouse input for a
    // disabled widget, so the check has to be made here.
    if (!box->isEnabled()) return QObject::eventFilter(watched, event);
    press();
    return true;
}

void ShadePanel::press() {
    // A running save road keeps the draft as it was pressed.
    if (locked_ && locked_()) return;
    // A chosen shade flips between one line and the table; the empty box opens the dialog.
    if (!composer_.draft().shade().empty())
        toggle_view();
    else
        open_dialog();
}

// The save handler keeps a reference to the composer, which must therefore outlive the dialog.
ShadeDialog::ShadeDialog(invoicing::Composer& composer, const WindowContext& context) {
    auto t = [&](const char* key) { return mainwindow::t(context, key); };
    const invoicing::ShadeLabels labels{t("shade_cervical").toStdString(), t("shade_body").toStdString(),
                                        t("shade_incisal").toStdString(),
                                        t("shade_transparency").toStdString()};
    // The record is read with the zone labels in the window's current language.
    const invoicing::ShadeChoice start = invoicing::read_shade_record(composer.draft().shade(), labels);
    ui::Options shades;
    for (const QString& code : vita_colors()) shades.emplace_back(code, code);
    const QString yes = t("yes"), no = t("no");

    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* cervical = choice_field(t("shade_cervical"), 250, shades, "dd_cervical");
    auto* body = choice_field(t("shade_body"), 250, shades, "dd_body");
    auto* incisal = choice_field(t("shade_incisal"), 250, shades, "dd_incisal");
    // The translated words serve as both value and text, so the chosen word itself goes to the
    // composer. The empty entry stands for no choice.
    auto* trans = choice_field(t("shade_transparency"), 250, {{"", ""}, {yes, yes}, {no, no}}, "dd_trans");
    // A value of an older record that is no shade choice stays the field's value.
    cervical->show_value(QString::fromStdString(start.cervical));
    body->show_value(QString::fromStdString(start.body));
    incisal->show_value(QString::fromStdString(start.incisal));
    // The stored transparency is first matched to this dropdown's own yes and no words, unlike the
    // zones above, which show what the record holds.
    trans->set_value(QString::fromStdString(
        invoicing::transparency_start(start.transparency, yes.toStdString(), no.toStdString())));
    for (ui::Dropdown* d : {cervical, body, incisal, trans}) col->addWidget(d);

    frame_dialog(this, "shade_dlg", "COLOR_LENS_ROUNDED", BLUE_700.q(), t("btn_select_shade"), content,
                 t("cancel"), t("save_changes"));
    // The button is found by its object name, so this has to follow frame_dialog, which builds it.
    connect(findChild<QPushButton*>("shade_dlg_save"), &QPushButton::clicked, this,
            [this, &composer, cervical, body, incisal, trans] {
                // The values are passed by position: cervical, body, incisal, transparency.
                // Swapping two would compile and store a shade under the wrong zone.
                composer.save_shade({cervical->value().toStdString(), body->value().toStdString(),
                                     incisal->value().toStdString(), trans->value().toStdString()});
                close();
            });
}

}  // namespace mainwindow
