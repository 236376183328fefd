// The editor's tooth chart: the work type pickers, the chart commands and the two rows, all drawn
// from the draft.
#include <QLayout>
#include <algorithm>

#include "invoicing/composer.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "mainwindow/teeth_row.h"
#include "ui/flow_layout.h"

namespace mainwindow {
namespace {
using namespace ui::color;
}  // namespace

// Makes the chart's controls and wires their clicks to the composer, so no click changes the draft
// from here directly. Only the pickers go into a layout; the buttons and the two rows are left to
// be placed elsewhere. The order matters: update_picker_ui searches type_pickers_row for its
// buttons, and rebuild_teeth_interface uses both rows and dentition_switch, so each call stands
// after what it needs.
void Editor::build_teeth_controls() {
    btn_show_all = ui::icon_button("VISIBILITY", BLUE_700.q(), t("btn_show_all"));
    btn_show_all->setObjectName("btn_show_all");
    connect(btn_show_all, &QToolButton::clicked, this, [this] { composer_.show_all_teeth(); });
    btn_clear_teeth = ui::icon_button("HIGHLIGHT_REMOVE", RED_700.q(), t("btn_clear_teeth"));
    btn_clear_teeth->setObjectName("btn_clear_teeth");
    connect(btn_clear_teeth, &QToolButton::clicked, this, [this] { composer_.clear_all_teeth(); });
    dentition_switch = ui::icon_button("PERSON", BLUE_500.q(), t("dentition_switch_tip"));
    dentition_switch->setObjectName("dentition_switch");
    connect(dentition_switch, &QToolButton::clicked, this, [this] { composer_.switch_dentition(); });

    type_pickers_row = new QWidget;
    type_pickers_row->setObjectName("type_pickers_row");
    // The pickers wrap onto a further line when the form is narrow.
    auto* flow = new ui::FlowLayout(type_pickers_row, 4);
    QSizePolicy pickers_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    pickers_policy.setHeightForWidth(true);
    type_pickers_row->setSizePolicy(pickers_policy);
    for (const ToothType& type : tooth_types_config()) {
        auto* b = new QToolButton(type_pickers_row);
        const QString code = QString::fromLatin1(type.code);
        b->setObjectName(QStringLiteral("picker_") + code);
        b->setText(code);
        b->setFixedSize(24, 24);
        // update_picker_ui reads this property back to find the button's entry in
        // tooth_types_config.
        b->setProperty("code", code);
        b->setCursor(Qt::PointingHandCursor);
        // The code is captured by value because the local string ends with this pass of the loop,
        // while the button lives on.
        connect(b, &QToolButton::clicked, this,
                [this, code] { composer_.set_active_type(code.toStdString()); });
        flow->addWidget(b);
    }
    update_picker_ui();

    // Reads the flag at the moment a row asks, so the rows see the current Shift state and not the
    // one at construction.
    auto shift_flag = [this] { return context_.shift_pressed; };
    // Index 0 belongs to the row that rebuild_teeth_interface fills from rows().upper, index 1 to
    // the one filled from rows().lower.
    teeth_row1 = new TeethRow(composer_, 0, tooth_picture, shift_flag);
    teeth_row1->setObjectName("teeth_row1");
    teeth_row2 = new TeethRow(composer_, 1, tooth_picture, shift_flag);
    teeth_row2->setObjectName("teeth_row2");
    rebuild_teeth_interface();
}

// Restyles the existing pickers without making new ones. Each is matched by its "code" property; a
// code missing from the configuration would keep the empty label and BLUE_400. When the active
// type matches no picker, every border stays transparent.
void Editor::update_picker_ui() {
    const std::string& active = composer_.draft().active_type();
    for (QToolButton* b : type_pickers_row->findChildren<QToolButton*>()) {
        const QString code = b->property("code").toString();
        const char* label = "";
        ui::color::Rgb color = BLUE_400;
        for (const ToothType& type : tooth_types_config())
            if (code == QLatin1String(type.code)) label = type.label, color = type.color;
        const bool is_active = active == code.toStdString();
        b->setProperty("active", is_active);
        b->setToolTip(t(label));
        // Every circle keeps its size: the chosen one only colours its border.
        b->setStyleSheet(
            QStringLiteral("QToolButton{background:%1;color:white;font-size:9px;font-weight:bold;"
                           "border-radius:12px;border:2px solid %2;}")
                .arg(color.css(), is_active ? BLUE_900.css() : QStringLiteral("transparent")));
    }
}

// Brings both rows and the dentition button in line with the draft. The boxes are built before
// update_visuals runs on them, and the widths are fitted last because they are summed from the new
// boxes.
void Editor::rebuild_teeth_interface() {
    const invoicing::InvoiceDraft& draft = composer_.draft();
    const QString label = t("tooth_label");
    teeth_row1->build_teeth(draft.rows().upper, draft.tooth_system(), label);
    teeth_row2->build_teeth(draft.rows().lower, draft.tooth_system(), label);
    teeth_row1->update_visuals();
    teeth_row2->update_visuals();
    const bool primary = draft.primary_teeth();
    ui::set_button_icon(dentition_switch, primary ? "CHILD_CARE" : "PERSON",
                        primary ? PURPLE_500.q() : BLUE_500.q());
    // New tooth boxes join the keyboard's way at their place in the chart.
    set_tab_order();
    // The minimum widths are plain numbers set once, so they do not follow a changed set of boxes
    // by themselves.
    fit_chart_lines();
}

// Gives each line a minimum width at which its children fit side by side. Children with hints of
// 30, 30 and 40, a spacing of 4 and no side margins give 100 + 2 * 4 = 108.
void Editor::fit_chart_lines() {
    // Summed from the children themselves: boxes just made are not shown yet, and a layout counts
    // a hidden child as empty.
    for (QWidget* line :
         {static_cast<QWidget*>(teeth_row1), static_cast<QWidget*>(teeth_row2), type_pickers_row}) {
        // Each of the three widgets must already have its layout here, as it is used without a
        // check.
        QLayout* lay = line->layout();
        int width = 0, children = 0;
        for (int i = 0; i < lay->count(); ++i)
            if (QWidget* child = lay->itemAt(i)->widget()) {
                width += child->sizeHint().width();
                ++children;
            }
        const QMargins m = lay->contentsMargins();
        // There is one gap fewer than there are children; the max keeps an empty line from
        // subtracting a spacing, leaving just its margins.
        line->setMinimumWidth(width + std::max(0, children - 1) * lay->spacing() + m.left() + m.right());
    }
}

}  // namespace mainwindow
