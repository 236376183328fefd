// The editor's tooth chart: the work type pickers, the chart commands and the two rows, all drawn
// from the draft.
#include "mainwindow/chart_panel.h"

#include <QLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "mainwindow/teeth_row.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/widgets.h"

namespace mainwindow {
using namespace ui::color;

namespace {

// The permanent FDI tooth whose picture stands for `tooth` of `system` (0 when none): Universal
// numbers and letters are converted, primary teeth show their permanent successor.
int picture_tooth(const QString& tooth, const QString& system) {
    // Both branches below end in an FDI number, which the last lookup may then swap for a
    // permanent tooth. "18" under "FDI" parses to 18, skips the Universal table and comes back as
    // 18 unless the primary table lists it.
    int number = 0;
    bool numeric = false;
    const int n = tooth.toInt(&numeric);
    if (numeric) {
        number = n;
        // Only the Universal system renumbers digits. A number its table does not hold is kept as
        // it stands rather than refused.
        if (system == "US") {
            auto it = config::US_TO_ISO_MAPPING().find(n);
            if (it != config::US_TO_ISO_MAPPING().end()) number = it->second;
        }
    } else {
        // Letters are looked up whatever `system` says, in upper case, so "a" and "A" find the
        // same tooth. Text that is neither a number nor a listed letter gives 0, which
        // tooth_picture turns into an empty path.
        auto it = config::US_PRIMARY_TO_ISO_MAPPING().find(tooth.toUpper().toStdString());
        if (it == config::US_PRIMARY_TO_ISO_MAPPING().end()) return 0;
        number = it->second;
    }
    // This runs for numbers and letters alike, so a primary tooth given directly by its FDI number
    // is replaced too. A number the table does not list passes through unchanged.
    auto it = config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().find(number);
    return it != config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().end() ? it->second : number;
}

}  // namespace

std::string tooth_picture(const QString& tooth, const QString& system) {
    // The working copy in the data folder first, then the pictures shipped with the program.
    if (auto path = config::get_tooth_image_path(tooth.toStdString(), system.toStdString())) return *path;
    const int number = picture_tooth(tooth, system);
    // Covers the 0 of an unknown tooth as well as a typed "0" or a negative number, so no file
    // name is built from them.
    if (number <= 0) return {};
    const auto shipped = config::INTERNAL_TEETH_DIR() / (std::to_string(number) + ".png");
    // With an error code, exists() reports a failed file system query as false instead of
    // throwing, so an unreadable folder counts as no picture.
    std::error_code ec;
    return std::filesystem::exists(shipped, ec) ? shipped.string() : std::string();
}

void read_tooth_pictures_ahead() {
    // The two loops build the numbers quadrant * 10 + tooth: 11 to 18, 21 to 28, 31 to 38 and 41
    // to 48, 32 teeth in all. Quadrant 4 with tooth 8 gives 48.
    std::vector<std::string> paths;
    for (int quadrant = 1; quadrant <= 4; ++quadrant)
        for (int tooth = 1; tooth <= 8; ++tooth) {
            std::string path = tooth_picture(QString::number(quadrant * 10 + tooth), QStringLiteral("FDI"));
            // A tooth without a picture is left out, so the list handed on may hold fewer than 32
            // paths and no empty one.
            if (!path.empty()) paths.push_back(std::move(path));
        }
    read_pictures_ahead(paths);
}

const std::vector<ToothType>& tooth_types_config() {
    // Built once, at the first call, and kept until the program ends, so the returned reference
    // stays valid. The order here is the order of the pickers on screen and in tab_chain. A code
    // is also the picker's object name suffix and the value handed to the composer, so changing
    // one reaches further than the button's text.
    static const std::vector<ToothType> types = {
        {"C", BLUE_400, "type_c"},          {"Cm", BLUE_GREY_400, "type_cm"},
        {"Ck", INDIGO_400, "type_ck"},      {"In", AMBER_600, "type_in"},
        {"On", ORANGE_700, "type_on"},      {"f", PURPLE_400, "type_f"},
        {"K", BROWN_400, "type_k"},         {"i", RED_600, "type_i"},
        {"Ci", DEEP_ORANGE_600, "type_ci"}, {"V", CYAN_400, "type_v"},
        {"P", LIGHT_BLUE_300, "type_p"},    {"Ct", BLUE_200, "type_ct"},
        {"Ab", CYAN_700, "type_ab"},        {"Br", LIGHT_GREEN_500, "type_br"},
        {"Rt", GREEN_600, "type_rt"},       {"R", DEEP_PURPLE_700, "type_r"},
        {"X", PINK_400, "type_x"},          {"E", BLUE_GREY_100, "type_e"},
    };
    return types;
}

// Makes the controls and draws them once from the draft. The click handlers only call the
// composer; what they change comes back through redraw() when the draft reports it. The order
// matters: update_pickers needs the picker buttons, and rebuild_rows needs both rows and the
// dentition switch.
ChartPanel::ChartPanel(invoicing::Composer& composer, const WindowContext& context, QObject* parent)
    : QObject(parent), composer_(composer), context_(context) {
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
    // The policy tells layouts that the row's height depends on its width, as a second line of
    // pickers needs more room.
    QSizePolicy pickers_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    pickers_policy.setHeightForWidth(true);
    type_pickers_row->setSizePolicy(pickers_policy);
    for (const ToothType& type : tooth_types_config()) {
        auto* b = new QToolButton(type_pickers_row);
        const QString code = QString::fromLatin1(type.code);
        b->setObjectName(QStringLiteral("picker_") + code);
        b->setText(code);
        b->setFixedSize(24, 24);
        // update_pickers meets the buttons as plain children of the row and reads this property to
        // find each one's entry in the type table.
        b->setProperty("code", code);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QToolButton::clicked, this,
                [this, code] { composer_.set_active_type(code.toStdString()); });
        flow->addWidget(b);
    }
    update_pickers();

    // The flag is read at each call, so the rows see whether Shift is held at that moment and not
    // when the chart was built.
    auto shift_flag = [this] { return context_.shift_pressed; };
    // Row 0 receives the draft's upper teeth and row 1 the lower ones, see rebuild_rows.
    teeth_row1 = new TeethRow(composer_, 0, tooth_picture, shift_flag);
    teeth_row1->setObjectName("teeth_row1");
    teeth_row2 = new TeethRow(composer_, 1, tooth_picture, shift_flag);
    teeth_row2->setObjectName("teeth_row2");
    // The rows_rebuilt signal sent from here reaches nobody, since an owner can connect to it only
    // once the constructor has returned.
    rebuild_rows();
}

void ChartPanel::update_pickers() {
    const std::string& active = composer_.draft().active_type();
    for (QToolButton* b : type_pickers_row->findChildren<QToolButton*>()) {
        const QString code = b->property("code").toString();
        // These defaults stand only for a code missing from the type table. Codes are compared
        // whole and with their case, so "C" does not match "Cm" or "Ct".
        const char* label = "";
        ui::color::Rgb color = BLUE_400;
        for (const ToothType& type : tooth_types_config())
            if (code == QLatin1String(type.code)) label = type.label, color = type.color;
        const bool is_active = active == code.toStdString();
        b->setProperty("active", is_active);
        // Set at every update and not only when the button is made, which is how
        // apply_translations gets the tooltips into a new language.
        b->setToolTip(t(label));
        // Every circle keeps its size: the chosen one only colours its border.
        b->setStyleSheet(
            QStringLiteral("QToolButton{background:%1;color:white;font-size:9px;font-weight:bold;"
                           "border-radius:12px;border:2px solid %2;}")
                .arg(color.css(), is_active ? BLUE_900.css() : QStringLiteral("transparent")));
    }
}

// Makes the tooth boxes of both jaws anew from the draft. The marks are drawn after the build so
// that the new boxes show them, and the signal goes out once the boxes are in place.
void ChartPanel::rebuild_rows() {
    const invoicing::InvoiceDraft& draft = composer_.draft();
    const QString label = t("tooth_label");
    teeth_row1->build_teeth(draft.rows().upper, draft.tooth_system(), label);
    teeth_row2->build_teeth(draft.rows().lower, draft.tooth_system(), label);
    teeth_row1->update_visuals();
    teeth_row2->update_visuals();
    // The switch shows the dentition in use, not the one a click would lead to.
    const bool primary = draft.primary_teeth();
    ui::set_button_icon(dentition_switch, primary ? "CHILD_CARE" : "PERSON",
                        primary ? PURPLE_500.q() : BLUE_500.q());
    // New tooth boxes join the keyboard's way at their place in the chart.
    emit rows_rebuilt();
    // Rows not placed yet are fitted by the editor's layout once it has placed them: measured now,
    // every box would be styled before it joins the window and again as it joins.
    if (teeth_row1->parentWidget()) fit_lines();
}

void ChartPanel::fit_lines() {
    // Summed from the children themselves: boxes just made are not shown yet, and a layout counts
    // a hidden child as empty.
    for (QWidget* line :
         {static_cast<QWidget*>(teeth_row1), static_cast<QWidget*>(teeth_row2), type_pickers_row}) {
        // Each line must already have its layout when this runs. Only widgets are counted, so
        // spacers and nested layouts add neither width nor a gap.
        QLayout* lay = line->layout();
        int width = 0, children = 0;
        for (int i = 0; i < lay->count(); ++i)
            if (QWidget* child = lay->itemAt(i)->widget()) {
                width += child->sizeHint().width();
                ++children;
            }
        const QMargins m = lay->contentsMargins();
        // Three children of 30 with a spacing of 4 and side margins of 2 need 90 + 8 + 4 = 102.
        // The max() keeps a line without children from getting a negative gap of one spacing.
        line->setMinimumWidth(width + std::max(0, children - 1) * lay->spacing() + m.left() + m.right());
    }
}

void ChartPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    using D = invoicing::InvoiceDraft;
    // The flags can arrive together, so the active type is tested apart from the rows.
    if (what & D::ActiveType) update_pickers();
    if (what & (D::ChartRows | D::Settings)) {
        // A rebuild ends with the marks drawn, which is why a selection change is handled on its
        // own only when the rows stay. Settings count as well because the boxes are built for the
        // draft's tooth system.
        rebuild_rows();
    } else if (what & D::Selection) {
        teeth_row1->update_visuals();
        teeth_row2->update_visuals();
    }
}

void ChartPanel::apply_translations() {
    // The texts change in place: the tooth boxes are renamed and not rebuilt, so rows_rebuilt is
    // not sent and the keyboard order stays as it is.
    update_pickers();
    btn_show_all->setToolTip(t("btn_show_all"));
    btn_clear_teeth->setToolTip(t("btn_clear_teeth"));
    dentition_switch->setToolTip(t("dentition_switch_tip"));
    teeth_row1->name_teeth(t("tooth_label"));
    teeth_row2->name_teeth(t("tooth_label"));
}

std::vector<QWidget*> ChartPanel::tab_chain() const {
    // The list holds the boxes that exist now. After rebuild_rows it is out of date and has to be
    // asked for again, which the rows_rebuilt signal prompts.
    std::vector<QWidget*> order{dentition_switch};
    for (QToolButton* picker : type_pickers_row->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        order.push_back(picker);
    order.insert(order.end(), {btn_show_all, btn_clear_teeth});
    for (const TeethRow* row : {teeth_row1, teeth_row2})
        for (const std::string& tooth : row->tooth_numbers())
            if (QWidget* box = row->tooth_box(tooth)) order.push_back(box);
    return order;
}

}  // namespace mainwindow
