#include "mainwindow/editor.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "config/config.h"
#include "formats/formats.h"
#include "mainwindow/helpers.h"
#include "mainwindow/teeth_row.h"
#include "phrasebook/phrasebook.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/worker.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The permanent FDI tooth whose picture stands for `tooth` of `system` (0 when none): Universal
// numbers and letters are converted, primary teeth show their permanent successor.
int picture_tooth(const QString& tooth, const QString& system) {
    int number = 0;
    bool numeric = false;
    const int n = tooth.toInt(&numeric);
    if (numeric) {
        number = n;
        if (system == "US") {
            auto it = config::US_TO_ISO_MAPPING().find(n);
            if (it != config::US_TO_ISO_MAPPING().end()) number = it->second;
        }
    } else {
        auto it = config::US_PRIMARY_TO_ISO_MAPPING().find(tooth.toUpper().toStdString());
        if (it == config::US_PRIMARY_TO_ISO_MAPPING().end()) return 0;
        number = it->second;
    }
    auto it = config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().find(number);
    return it != config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().end() ? it->second : number;
}

}  // namespace

QString tooth_picture(const QString& tooth, const QString& system) {
    // The working copy in the data folder first, then the pictures shipped with the program.
    if (auto path = config::get_tooth_image_path(tooth.toStdString(), system.toStdString()))
        return QString::fromStdString(*path);
    const int number = picture_tooth(tooth, system);
    if (number <= 0) return {};
    const auto shipped = config::INTERNAL_TEETH_DIR() / (std::to_string(number) + ".png");
    return QFile::exists(QString::fromStdString(shipped.string())) ? QString::fromStdString(shipped.string())
                                                                   : QString();
}

const std::vector<ToothType>& tooth_types_config() {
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

const std::vector<QString>& vita_colors() {
    static const std::vector<QString> codes = {
        "",    "A1",    "A2",    "A3",    "A3.5", "A4",  "B1",    "B2",    "B3",    "B4",    "C1",
        "C2",  "C3",    "C4",    "D2",    "D3",   "D4",  "BL1",   "BL2",   "BL3",   "BL4",   "1M1",
        "1M2", "2L1.5", "2L2.5", "2M1",   "2M2",  "2M3", "2R1.5", "2R2.5", "3L1.5", "3L2.5", "3M1",
        "3M2", "3M3",   "4L1.5", "4L2.5", "4M1",  "4M2", "4M3",   "5M1",   "5M2",   "5M3"};
    return codes;
}

Editor::Editor(ui::Page* page, json& state, Services& services, std::vector<std::string> clinics,
               EditorHooks hooks, const ScreenTable& screens)
    : QObject(page),
      page_(page),
      state_(state),
      services_(services),
      all_clinics_(std::move(clinics)),
      hooks_(std::move(hooks)),
      screens_(screens) {
    state_["active_tooth_type"] = "C";
    build_clinic_controls();
    build_technician_controls();
    build_teeth_controls();
    build_shade_items_totals();
    build_labels();
}

Editor::~Editor() { delete calculator_content; }

QString Editor::t(const char* key) const { return mainwindow::t(state_, key); }

bool Editor::phrasebook_has_add_item_tooltip() const {
    // A language without a table of its own reads the Ukrainian one, as t() does.
    std::string lang = state_text(state_, "language", "uk");
    const auto langs = phrasebook::languages();
    if (std::find(langs.begin(), langs.end(), lang) == langs.end()) lang = "uk";
    return phrasebook::has_key("add_item", lang);
}

// ---- clinic, doctor, patient -------------------------------------------------------------------
void Editor::build_clinic_controls() {
    clinic_dropdown = new ui::Dropdown(t("clinic_cho"), 15, 50, 2);
    clinic_dropdown->setObjectName("clinic_dropdown");
    clinic_dropdown->set_hint(t("clinic_hint"));
    clinic_dropdown->set_options(clinic_options(state_, all_clinics_));
    clinic_dropdown->set_value(all_clinics_.empty() ? QString()
                                                    : QString::fromStdString(all_clinics_.front()));
    if (all_clinics_.empty()) clinic_dropdown->combo()->setCurrentIndex(0);
    connect(clinic_dropdown, &ui::Dropdown::selected, this, &Editor::on_clinic_select);

    doctor_selector = new ui::Dropdown(t("select_doctor"));
    doctor_selector->setObjectName("doctor_selector");
    patient_input = new ui::TextField(t("patient_name"));
    patient_input->setObjectName("patient_input");
    patient_input->edit()->setPlaceholderText(t("patient_hint"));
}

void Editor::set_clinics(std::vector<std::string> clinics) {
    all_clinics_ = std::move(clinics);
    clinic_dropdown->set_options(clinic_options(state_, all_clinics_));
    clinic_dropdown->set_value(all_clinics_.empty() ? QString()
                                                    : QString::fromStdString(all_clinics_.front()));
    if (all_clinics_.empty()) clinic_dropdown->combo()->setCurrentIndex(0);
}

void Editor::on_clinic_select(const QString& key) {
    if (key.isEmpty()) return;
    items_column->clear();
    state_["items"] = json::array();
    for (QLabel* l : {subtotal_text, discount_amount_text, total_text}) l->setText(zero_amount(state_));
    update_ui_data(key.toStdString());
}

// ---- technician, service, invoice fields ---------------------------------------------------------
void Editor::build_technician_controls() {
    if (!state_.contains("custom_tech_work")) state_["custom_tech_work"] = "";
    if (!state_.contains("custom_tech_work_data")) state_["custom_tech_work_data"] = json::array();

    technician_dropdown = new ui::Dropdown(t("select_technician"));
    technician_dropdown->setObjectName("technician_dropdown");
    technician_dropdown->set_options(technician_options(state_));
    technician_dropdown->set_value(QString());
    connect(technician_dropdown, &ui::Dropdown::selected, this, [this](const QString& key) {
        if (key == "MULTIPLE") {
            if (hooks_.open_distribution_dialog) hooks_.open_distribution_dialog();
            technician_dropdown->set_value(QString());
        } else {
            state_["custom_tech_work"] = "";
            state_["custom_tech_work_data"] = json::array();
            state_["tech_work_manually_edited"] = false;
        }
    });

    auto* display = new QFrame;
    display->setObjectName("custom_work_display");
    display->setStyleSheet(ui::style::box("custom_work_display", BLUE_50.q(), 8, BLUE_400.q()));
    display->setFixedHeight(45);
    // The compact or expanded content of the technicians' work goes into this padding.
    auto* display_layout = new QHBoxLayout(display);
    display_layout->setContentsMargins(10, 5, 10, 5);
    display_layout->setSpacing(5);
    display->setProperty("is_expanded", false);
    display->hide();
    custom_work_display = display;

    technician_area = new QWidget;
    technician_area->setObjectName("technician_area");
    auto* ta = new QVBoxLayout(technician_area);
    ta->setContentsMargins(0, 0, 0, 0);
    ta->addWidget(technician_dropdown);
    ta->addWidget(custom_work_display);

    expenses_input = new ui::TextField(t("expenses_label"));
    expenses_input->setObjectName("expenses_input");
    expenses_input->edit()->setPlaceholderText("0.00");
    expenses_input->edit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), expenses_input));

    discount_input = new ui::TextField(t("discount_hint"), 12);
    discount_input->setObjectName("discount_input");
    connect(discount_input->edit(), &QLineEdit::textChanged, this, [this] {
        QMetaObject::invokeMethod(
            this, [this] { render_items(); }, Qt::QueuedConnection);
    });

    // Both switches: no fill of their own, a blue check mark.
    auto blue_check = [](QCheckBox* box) {
        QPalette pal = box->palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        pal.setColor(QPalette::Text, BLUE_700.q());
        pal.setColor(QPalette::WindowText, BLUE_700.q());
        box->setPalette(pal);
    };
    fixed_qty_cb = new QCheckBox;
    blue_check(fixed_qty_cb);
    fixed_qty_cb->setObjectName("fixed_qty_cb");
    fixed_qty_cb->setToolTip(t("fixed_qty_label"));

    notes_input = new ui::NotesField(t("notes_hint"));
    notes_input->setObjectName("notes_input");
    include_notes_cb = new QCheckBox;
    blue_check(include_notes_cb);
    include_notes_cb->setObjectName("include_notes_cb");
    include_notes_cb->setToolTip(t("include_notes_cb"));
    // The print switch sits in the notes field's top right corner.
    notes_with_checkbox = new QWidget;
    auto* nl = new QGridLayout(notes_with_checkbox);
    nl->setContentsMargins(0, 0, 0, 0);
    nl->addWidget(notes_input, 0, 0);
    // 5 from the box's top and right edges; the field's label stands above the box.
    auto* corner = new QWidget;
    corner->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto* cl = new QHBoxLayout(corner);
    cl->setContentsMargins(0, notes_input->box_top() + 5, 5, 0);
    cl->addWidget(include_notes_cb);
    nl->addWidget(corner, 0, 0, Qt::AlignTop | Qt::AlignRight);

    lab_notes_input = new ui::NotesField(t("lab_notes_hint"));
    lab_notes_input->setObjectName("lab_notes_input");

    service_dropdown = new ui::Dropdown(t("select_work"));
    service_dropdown->setObjectName("service_dropdown");
    // Long work names wrap inside the menu onto two lines at most and are cut with an ellipsis;
    // the open menu keeps its width, so it never covers the invoice card.
    service_dropdown->set_menu_shape(300, 270, 2);
    connect(service_dropdown, &ui::Dropdown::selected, this, [this](const QString& key) {
        state_["selected_service"] = key.toStdString();
        if (hooks_.on_service_select) hooks_.on_service_select(key);
    });
}

// ---- tooth chart --------------------------------------------------------------------------------
std::pair<std::vector<QString>, std::vector<QString>> Editor::get_teeth_data(const json& state) {
    const bool iso = state_text(state, "tooth_system", "US") == "ISO";
    const bool primary = state.value("is_primary_teeth", false);
    std::vector<QString> up, down;
    auto add = [](std::vector<QString>& v, int from, int to) {
        for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1)
            v.push_back(QString::number(n));
    };
    if (iso && !primary) {
        add(up, 18, 11), add(up, 21, 28), add(down, 48, 41), add(down, 31, 38);
    } else if (iso) {
        add(up, 55, 51), add(up, 61, 65), add(down, 85, 81), add(down, 71, 75);
    } else if (!primary) {
        add(up, 1, 16), add(down, 32, 17);
    } else {
        for (char c = 'A'; c <= 'J'; ++c) up.push_back(QString(QChar(c)));
        for (char c = 'T'; c >= 'K'; --c) down.push_back(QString(QChar(c)));
    }
    return {up, down};
}

void Editor::build_teeth_controls() {
    btn_show_all = ui::icon_button("VISIBILITY", BLUE_700.q(), t("btn_show_all"));
    btn_show_all->setObjectName("btn_show_all");
    btn_show_all->setEnabled(false);  // joins the items' teeth: comes with the item list's work
    btn_clear_teeth = ui::icon_button("HIGHLIGHT_REMOVE", RED_700.q(), t("btn_clear_teeth"));
    btn_clear_teeth->setObjectName("btn_clear_teeth");
    connect(btn_clear_teeth, &QToolButton::clicked, this, [this] {
        state_["current_selected_teeth"] = json::object();
        rebuild_teeth_interface();
    });
    dentition_switch = ui::icon_button("PERSON", BLUE_500.q(), t("dentition_switch_tip"));
    dentition_switch->setObjectName("dentition_switch");
    connect(dentition_switch, &QToolButton::clicked, this, [this] {
        const bool primary = !state_.value("is_primary_teeth", false);
        state_["is_primary_teeth"] = primary;
        ui::set_button_icon(dentition_switch, primary ? "CHILD_CARE" : "PERSON",
                            primary ? PURPLE_500.q() : BLUE_500.q());
        rebuild_teeth_interface();
    });
    type_pickers_row = new QWidget;
    type_pickers_row->setObjectName("type_pickers_row");
    // The pickers wrap onto a further line when the form is narrow.
    new ui::FlowLayout(type_pickers_row, 4);
    QSizePolicy pickers_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    pickers_policy.setHeightForWidth(true);
    type_pickers_row->setSizePolicy(pickers_policy);
    update_picker_ui();

    auto [up, down] = get_teeth_data(state_);
    const QString system = QString::fromStdString(state_text(state_, "tooth_system", "US"));
    teeth_row1 = new TeethRow(state_, up, system, tooth_picture);
    teeth_row1->setObjectName("teeth_row1");
    teeth_row2 = new TeethRow(state_, down, system, tooth_picture);
    teeth_row2->setObjectName("teeth_row2");
}

void Editor::update_picker_ui() {
    auto* lay = type_pickers_row->layout();
    while (QLayoutItem* item = lay->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::string active = state_.value("active_tooth_type", std::string("C"));
    for (const ToothType& type : tooth_types_config()) {
        auto* b = new QToolButton(type_pickers_row);
        b->setText(QString::fromLatin1(type.code));
        b->setFixedSize(24, 24);
        b->setToolTip(t(type.label));
        b->setProperty("code", QString::fromLatin1(type.code));
        b->setCursor(Qt::PointingHandCursor);
        const bool is_active = active == type.code;
        b->setProperty("active", is_active);
        b->setStyleSheet(
            QStringLiteral("QToolButton{background:%1;color:white;font-size:9px;font-weight:bold;"
                           "border-radius:12px;border:2px solid %2;}")
                .arg(type.color.css(), is_active ? BLUE_900.css() : QStringLiteral("transparent")));
        const QString code = QString::fromLatin1(type.code);
        // Queued: redrawing the pickers deletes the one that was clicked.
        connect(
            b, &QToolButton::clicked, this, [this, code] { set_active_type(code); }, Qt::QueuedConnection);
        lay->addWidget(b);
    }
}

void Editor::set_active_type(const QString& code) {
    state_["active_tooth_type"] = code.toStdString();
    update_picker_ui();
}

void Editor::rebuild_teeth_interface() {
    auto [up, down] = get_teeth_data(state_);
    const QString system = QString::fromStdString(state_text(state_, "tooth_system", "US"));
    teeth_row1->build_teeth(up, system);
    teeth_row2->build_teeth(down, system);
    teeth_row1->update_visuals();
    teeth_row2->update_visuals();
}

// ---- shade, items, totals ------------------------------------------------------------------------
void Editor::build_shade_items_totals() {
    shade_display = new QFrame;
    shade_display->setObjectName("shade_display");
    shade_display->setProperty("is_expanded", false);
    new QVBoxLayout(shade_display);
    shade_display->installEventFilter(this);
    update_shade_ui();

    address_display = ui::text_label(address_line(state_), 14, false, GREY_800.q());
    address_display->setObjectName("address_display");
    date_display = ui::text_label(format_display_date(state_, QDate::currentDate()), 24, true, GREY_800.q());
    date_display->setObjectName("date_display");

    items_column = new QListWidget;
    items_column->setObjectName("items_column");
    items_column->setFrameShape(QFrame::NoFrame);
    items_column->setStyleSheet(ui::style::bare_list());
    items_column->setSelectionMode(QAbstractItemView::NoSelection);
    items_column->setFocusPolicy(Qt::NoFocus);
    items_column->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    subtotal_text = ui::text_label(zero_amount(state_), 14, true, BLUE_800.q());
    subtotal_text->setObjectName("subtotal_text");
    discount_amount_text = ui::text_label(zero_amount(state_), 14, true, ORANGE_800.q());
    discount_amount_text->setObjectName("discount_amount_text");
    total_text = ui::text_label(zero_amount(state_), 16, true, BLUE_900.q());
    total_text->setObjectName("total_text");
}

void Editor::update_shade_ui() {
    auto* lay = static_cast<QBoxLayout*>(shade_display->layout());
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
    const std::string shade = state_text(state_, "current_shade", "");
    const bool expanded = !shade.empty() && shade_display->property("is_expanded").toBool();
    shade_display->setFixedWidth(180);
    if (expanded) {
        shade_display->setMinimumHeight(45);
        shade_display->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        shade_display->setFixedHeight(45);
    }
    shade_display->setCursor(Qt::PointingHandCursor);
    shade_display->setStyleSheet(ui::style::box(
        "shade_display", shade.empty() ? QColor(Qt::transparent) : BLUE_50.q(), 8, BLUE_400.q()));
    auto small_button = [this](const char* icon, const QColor& color, const char* name) {
        auto* b = ui::icon_button(icon, color, QString(), 16);
        b->setObjectName(name);
        b->setFixedSize(22, 22);
        b->setStyleSheet(ui::style::flat_tool_button(11, QStringLiteral("0"), BLUE_100.q()));
        return b;
    };
    auto edit_and_clear = [&](QBoxLayout* row) {
        QToolButton* edit = small_button("EDIT_OUTLINED", BLUE_700.q(), "shade_edit");
        edit->setEnabled(static_cast<bool>(hooks_.open_shade_dialog));
        connect(edit, &QToolButton::clicked, this, [this] {
            if (hooks_.open_shade_dialog) hooks_.open_shade_dialog();
        });
        QToolButton* clear = small_button("CLOSE", RED_700.q(), "shade_clear");
        connect(
            clear, &QToolButton::clicked, this, [this] { clear_shade(); }, Qt::QueuedConnection);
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
        shade_display->setEnabled(static_cast<bool>(hooks_.open_shade_dialog));
        shade_display->setToolTip(QString());
        return;
    }
    shade_display->setEnabled(true);
    const QString line = format_shade_phrasebook(state_, shade);
    if (!expanded) {
        auto* row = new QHBoxLayout;
        row->setSpacing(5);
        row->addWidget(ui::icon_label("COLOR_LENS", BLUE_700.q(), 16));
        auto* label = ui::text_label(QString(), 11, false, BLUE_900.q());
        label->setObjectName("shade_line");
        label->setFixedWidth(95);
        label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, 95));
        label->setToolTip(line);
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
    for (const QString& part : line.split(QStringLiteral(" | "), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QStringLiteral(": "));
        auto* r = new QHBoxLayout;
        r->setSpacing(5);
        auto* zone = ui::text_label(colon < 0 ? QString() : part.left(colon), 11, false, BLUE_GREY_700.q());
        auto* value = ui::text_label(colon < 0 ? part : part.mid(colon + 2), 11, true, BLUE_900.q());
        value->setObjectName("shade_zone_value");
        zone->setWordWrap(true);
        r->addWidget(zone, 1);
        r->addWidget(value, 0, Qt::AlignRight);
        lay->addLayout(r);
        ++rows;
    }
    shade_display->setProperty("shade_rows", rows);
}

void Editor::clear_shade() {
    state_["current_shade"] = "";
    shade_display->setProperty("is_expanded", false);
    update_shade_ui();
}

void Editor::toggle_shade_view() {
    shade_display->setProperty("is_expanded", !shade_display->property("is_expanded").toBool());
    update_shade_ui();
}

bool Editor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == shade_display && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && shade_display->isEnabled()) {
        // The prompt opens the dialog; a chosen shade flips between one line and the table.
        if (state_text(state_, "current_shade", "").empty()) {
            if (hooks_.open_shade_dialog) hooks_.open_shade_dialog();
        } else {
            toggle_shade_view();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {
QString item_value_text(const json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number_integer()) return QString::number(it->get<long long>());
    if (it->is_number()) return QString::fromStdString(formats::g_text(it->get<double>()));
    return {};
}
}  // namespace

void Editor::add_item_card(const json& item, int index, const QString& currency, double total) {
    auto* card = new QFrame;
    card->setObjectName("item_card");
    card->setStyleSheet(ui::style::box("item_card", WHITE.q(), 8, GREY_200.q()));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(10, 6, 4, 6);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = ui::text_label(QString(), 13, true, GREY_900.q());
    const QString full_name = item_value_text(item, "name");
    name->setText(name->fontMetrics().elidedText(full_name, Qt::ElideRight, 300));
    name->setToolTip(full_name);
    texts->addWidget(name);
    QStringList details;
    const QString teeth = item_value_text(item, "teeth");
    if (!teeth.isEmpty()) details << teeth;
    const QString shade = format_shade_phrasebook(state_, item_value_text(item, "shade").toStdString());
    if (!shade.isEmpty()) details << shade;
    details << item_value_text(item, "qty") + QStringLiteral(" × ") + item_value_text(item, "price");
    auto* detail = ui::text_label(details.join(QStringLiteral("  ·  ")), 11, false, BLUE_GREY_600.q());
    detail->setWordWrap(true);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    auto* amount = ui::text_label(currency + " " + QString::fromStdString(formats::fixed_text(total, 2)), 13,
                                  true, BLUE_900.q());
    amount->setObjectName("item_total");
    row->addWidget(amount, 0, Qt::AlignVCenter);
    auto* remove = ui::icon_button("DELETE_OUTLINE", RED_400.q(), QString(), 18);
    remove->setObjectName("item_remove");
    connect(
        remove, &QToolButton::clicked, this, [this, index] { remove_item(index); }, Qt::QueuedConnection);
    row->addWidget(remove, 0, Qt::AlignVCenter);

    auto* entry = new QListWidgetItem(items_column);
    entry->setData(Qt::UserRole, full_name);
    entry->setFlags(Qt::ItemIsEnabled);
    entry->setSizeHint(QSize(0, card->sizeHint().height() + 6));
    items_column->setItemWidget(entry, card);
}

void Editor::remove_item(int index) {
    json& items = state_["items"];
    if (!items.is_array() || index < 0 || index >= static_cast<int>(items.size())) return;
    items.erase(items.begin() + index);
    render_items();
}

void Editor::render_items() {
    items_column->clear();
    const std::string currency = state_text(state_, "currency", "$");
    double subtotal = 0;
    for (const json& item : state_.value("items", json::array())) {
        double total = 0;
        if (item.contains("total")) {
            const json& v = item["total"];
            if (v.is_number())
                total = v.get<double>();
            else if (v.is_string())
                total = QString::fromStdString(v.get<std::string>()).replace(',', '.').toDouble();
        }
        subtotal += total;
        add_item_card(item, items_column->count(), QString::fromStdString(currency), total);
    }
    subtotal = formats::round2(subtotal);
    // The discount field: "+" makes it a surcharge, "%" a share of the subtotal.
    double final_total = subtotal;
    QString d = discount_input->text().trimmed();
    if (!d.isEmpty()) {
        const bool surcharge = d.startsWith('+');
        d.remove('+').remove('-');
        bool ok = false;
        double amount;
        if (d.contains('%'))
            amount = subtotal * d.remove('%').replace(',', '.').toDouble(&ok) / 100.0;
        else
            amount = d.replace(',', '.').toDouble(&ok);
        if (ok) final_total = formats::round2(surcharge ? subtotal + amount : subtotal - amount);
    }
    const QString cur = QString::fromStdString(currency);
    subtotal_text->setText(cur + " " + QString::fromStdString(formats::fixed_text(subtotal, 2)));
    const QString diff = QString::fromStdString(formats::fixed_text(std::abs(final_total - subtotal), 2));
    if (final_total > subtotal) {
        discount_amount_text->setText("+ " + cur + " " + diff);
        ui::style_label(discount_amount_text, 14, true, RED_700.q());
    } else if (final_total < subtotal) {
        discount_amount_text->setText("- " + cur + " " + diff);
        ui::style_label(discount_amount_text, 14, true, ORANGE_800.q());
    } else {
        discount_amount_text->setText(cur + " 0.00");
        ui::style_label(discount_amount_text, 14, true, ORANGE_800.q());
    }
    total_text->setText(cur + " " + QString::fromStdString(formats::fixed_text(final_total, 2)));
}

void Editor::reset_invoice() {
    state_["items"] = json::array();
    patient_input->edit()->clear();
    discount_input->edit()->clear();
    expenses_input->edit()->clear();
    notes_input->edit()->clear();
    lab_notes_input->edit()->clear();
    state_["selected_service"] = nullptr;
    service_dropdown->set_value(QString());
    include_notes_cb->setChecked(false);
    fixed_qty_cb->setChecked(false);
    state_["current_selected_teeth"] = json::object();
    state_["current_shade"] = "";
    shade_display->setProperty("is_expanded", false);
    update_shade_ui();
    state_["custom_tech_work"] = "";
    state_["custom_tech_work_data"] = json::array();
    state_["tech_work_manually_edited"] = false;
    technician_dropdown->set_value(QString());
    technician_dropdown->show();
    custom_work_display->hide();
    state_["is_primary_teeth"] = false;
    ui::set_button_icon(dentition_switch, "PERSON", BLUE_500.q());
    state_["editing_pending"] = false;
    for (const char* key : {"editing_invoice_id", "editing_invoice_num", "editing_invoice_date"})
        state_.erase(key);
    const std::tuple<const char*, QCalendarWidget*, QToolButton*, const char*> stages[] = {
        {"date_received", dp_received, btn_received, "date_received_hint"},
        {"date_tryin", dp_tryin, btn_tryin, "date_tryin_hint"},
        {"date_delivered", dp_delivered, btn_delivered, "date_delivered_hint"}};
    for (const auto& [key, picker, button, hint] : stages) {
        state_[key] = "";
        if (picker) picked_.erase(picker);
        if (button) set_stage_look(button, hint, "");
    }
    rebuild_teeth_interface();
    render_items();
    ui::show_notice(page_, t("invoice_cleared"));
}

// ---- clinic data ----------------------------------------------------------------------------------
void Editor::update_ui_data(const std::string& clinic, std::function<void()> done) {
    const int generation = ++clinic_generation_;
    const std::string currency = state_text(state_, "currency", "$");
    auto read = services_.get_clinic_full_data;
    ui::run_async(
        this,
        [read, clinic, currency]() -> ClinicData {
            if (clinic.empty() || !read) return {};
            return read(clinic, currency);
        },
        [this, clinic, generation, done](ui::WorkResult<ClinicData> r) {
            // A later choice of clinic wins over a slower earlier read.
            if (generation == clinic_generation_) {
                if (!r.ok()) qWarning("Error updating UI data: %s", r.error.c_str());
                const ClinicData data = r.ok() ? *r.value : ClinicData{};
                state_["selected_clinic"] = clinic;
                state_["prices"] = data.prices;
                state_["address"] = data.address;
                state_["emails"] = data.emails;
                if (clinic.empty() || data.address == "No clinic selected")
                    state_["address"] = t("no_clinic_selected").toStdString();
                date_display->setText(format_display_date(state_, QDate::currentDate()));
                address_display->setText(address_line(state_));
                ui::Options services;
                for (auto it = data.prices.begin(); it != data.prices.end(); ++it) {
                    const QString key = QString::fromStdString(it.key());
                    services.emplace_back(key, key);
                }
                service_dropdown->set_options(services);
                state_["selected_service"] = nullptr;
                ui::Options doctors;
                for (const std::string& d : data.doctors)
                    doctors.emplace_back(QString::fromStdString(d), QString::fromStdString(d));
                if (doctors.empty()) doctors.emplace_back("N/A", "N/A");
                doctor_selector->set_options(doctors);
                if (!clinic.empty()) clinic_dropdown->set_value(QString::fromStdString(clinic));
                render_items();
            }
            if (done) done();
        });
}

// ---- labels and language -------------------------------------------------------------------------
void Editor::build_labels() {
    auto make = [this](const char* key, const char* name) {
        auto* l = new QLabel(t(key));
        l->setObjectName(name);
        return l;
    };
    for (const ScreenEntry& screen : screens_) {
        if (!screen.icon) continue;
        const QString route = QString::fromLatin1(screen.route);
        QLabel* label = make(screen.label_key, ("lbl_" + route.mid(1)).toLatin1().constData());
        ui::style_label(label, 14, false, screen.accent.isValid() ? screen.accent : GREY_800.q());
        nav_labels[route] = label;
    }
    lbl_settings = make("btn_settings", "lbl_settings");
    ui::style_label(lbl_settings, 14, false, GREY_800.q());
    lbl_teeth = make("select_teeth", "lbl_teeth");
    ui::style_label(lbl_teeth, 12, true, BLUE_700.q());
    lbl_invoice_summary = make("invoice_summary", "lbl_invoice_summary");
    ui::style_label(lbl_invoice_summary, 15, true, GREY_900.q());
    lbl_subtotal = make("subtotal", "lbl_subtotal");
    ui::style_label(lbl_subtotal, 13, false, BLUE_800.q());
    lbl_discount = make("table_discount", "lbl_discount");
    ui::style_label(lbl_discount, 13, false, ORANGE_800.q());
    lbl_grand_total = make("grand_total", "lbl_grand_total");
    ui::style_label(lbl_grand_total, 13, true, BLUE_900.q());
    lbl_support = make("support", "lbl_support");
    lbl_support->setStyleSheet(
        QStringLiteral("font-size:10px;color:%1;font-weight:500;").arg(BLUE_GREY.css()));
}

void Editor::apply_ui_translations() {
    doctor_selector->set_label(t("select_doctor"));
    patient_input->set_label(t("patient_name"));
    patient_input->edit()->setPlaceholderText(t("patient_hint"));
    discount_input->set_label(t("discount_hint"));
    service_dropdown->set_label(t("select_work"));
    fixed_qty_cb->setToolTip(t("fixed_qty_label"));
    update_picker_ui();
    btn_show_all->setToolTip(t("btn_show_all"));
    btn_clear_teeth->setToolTip(t("btn_clear_teeth"));
    for (const ScreenEntry& screen : screens_)
        if (screen.icon) nav_labels.at(QString::fromLatin1(screen.route))->setText(t(screen.label_key));
    lbl_settings->setText(t("btn_settings"));
    lbl_teeth->setText(t("select_teeth"));
    fit_nav_buttons();
    btn_save_only->setToolTip(t("btn_save_only"));
    btn_save_open->setToolTip(t("btn_save_open"));
    btn_save_send->setToolTip(t("btn_save_send"));
    btn_cancel_clear->setToolTip(t("btn_cancel_clear"));
    set_stage_look(btn_received, "date_received_hint", state_text(state_, "date_received", ""));
    set_stage_look(btn_tryin, "date_tryin_hint", state_text(state_, "date_tryin", ""));
    set_stage_look(btn_delivered, "date_delivered_hint", state_text(state_, "date_delivered", ""));
    const QLocale locale(QString::fromStdString(state_text(state_, "language", "uk")));
    for (QCalendarWidget* dp : {dp_received, dp_tryin, dp_delivered}) dp->setLocale(locale);
    const std::pair<QLabel*, const char*> card_labels[] = {{lbl_invoice_summary, "invoice_summary"},
                                                           {lbl_subtotal, "subtotal"},
                                                           {lbl_discount, "table_discount"},
                                                           {lbl_grand_total, "grand_total"},
                                                           {lbl_support, "support"}};
    for (const auto& [label, key] : card_labels) label->setText(t(key));
    clinic_dropdown->set_label(t("clinic_cho"));
    technician_dropdown->set_label(t("select_technician"));
    notes_input->set_label(t("notes_hint"));
    lab_notes_input->set_label(t("lab_notes_hint"));
    include_notes_cb->setToolTip(t("include_notes_cb"));
    expenses_input->set_label(t("expenses_label"));
    const QString tech_value = technician_dropdown->value();
    technician_dropdown->set_options(technician_options(state_));
    technician_dropdown->set_value(tech_value);
    if (all_clinics_.empty()) {
        clinic_dropdown->set_options(clinic_options(state_, all_clinics_));
        clinic_dropdown->combo()->setCurrentIndex(0);
    }
    if (state_text(state_, "selected_clinic", "").empty())
        state_["address"] = t("no_clinic_selected").toStdString();
    address_display->setText(address_line(state_));
    update_shade_ui();
}

// ---- stage dates ----------------------------------------------------------------------------------
void Editor::set_stage_look(QToolButton* button, const char* hint_key, const std::string& date_text) {
    ui::set_button_icon(button, button->property("icon_name").toString(),
                        date_text.empty() ? BLUE_GREY_400.q() : GREEN_700.q());
    button->setToolTip(stage_tooltip(state_, hint_key, date_text));
}

void Editor::on_stage_date_picked(const char* state_key, const QDate& day) {
    if (!day.isValid()) return;
    // Qt's calendar reports the day the user clicked; it is stored as it is.
    const QString text = stage_date_text(day);
    state_[state_key] = text.toStdString();
    const std::string key = state_key;
    QToolButton* button = key == "date_received" ? btn_received
                          : key == "date_tryin"  ? btn_tryin
                                                 : btn_delivered;
    const char* hint = key == "date_received" ? "date_received_hint"
                       : key == "date_tryin"  ? "date_tryin_hint"
                                              : "date_delivered_hint";
    set_stage_look(button, hint, text.toStdString());
}

void Editor::set_stage_date(const char* state_key, const std::string& text) {
    const std::string key = state_key;
    const bool received = key == "date_received", tryin = key == "date_tryin";
    if (!received && !tryin && key != "date_delivered") return;
    QCalendarWidget* picker = received ? dp_received : tryin ? dp_tryin : dp_delivered;
    QToolButton* button = received ? btn_received : tryin ? btn_tryin : btn_delivered;
    const char* hint = received ? "date_received_hint" : tryin ? "date_tryin_hint" : "date_delivered_hint";
    state_[state_key] = text;
    // Day and month may come with or without their leading zero.
    const QDate day = QDate::fromString(QString::fromStdString(text), QStringLiteral("d.M.yyyy"));
    if (picker) {
        if (day.isValid())
            picked_[picker] = day;
        else
            picked_.erase(picker);
    }
    if (button) set_stage_look(button, hint, text);
}

QDate Editor::picked_date(QCalendarWidget* picker) const {
    auto it = picked_.find(picker);
    return it == picked_.end() ? QDate() : it->second;
}

void Editor::open_picker(QCalendarWidget* picker) {
    QDialog* popup = picker_popups_[picker];
    if (!popup) return;
    const QDate current = picked_date(picker);
    picker->setSelectedDate(current.isValid() ? current : QDate::currentDate());
    popup->open();
}

void Editor::build_stage_and_action_buttons() {
    const QLocale locale(QString::fromStdString(state_text(state_, "language", "uk")));
    struct Stage {
        const char* key;
        QCalendarWidget** picker;
        QToolButton** button;
        const char* icon;
        const char* hint;
        const char* name;
    };
    const Stage stages[] = {
        {"date_received", &dp_received, &btn_received, "MOVE_TO_INBOX", "date_received_hint", "received"},
        {"date_tryin", &dp_tryin, &btn_tryin, "RULE_ROUNDED", "date_tryin_hint", "tryin"},
        {"date_delivered", &dp_delivered, &btn_delivered, "OUTBOX", "date_delivered_hint", "delivered"}};
    for (const Stage& s : stages) {
        auto* popup = new QDialog(page_, Qt::Popup);
        auto* lay = new QVBoxLayout(popup);
        lay->setContentsMargins(4, 4, 4, 4);
        auto* picker = new QCalendarWidget(popup);
        picker->setObjectName(QStringLiteral("dp_") + s.name);
        picker->setLocale(locale);
        picker->setGridVisible(false);
        lay->addWidget(picker);
        const char* key = s.key;
        connect(picker, &QCalendarWidget::clicked, this, [this, picker, popup, key](const QDate& day) {
            picked_[picker] = day;
            on_stage_date_picked(key, day);
            popup->close();
        });
        picker_popups_[picker] = popup;
        *s.picker = picker;
    }
    for (const Stage& s : stages) {
        auto* b = ui::icon_button(s.icon, BLUE_GREY_400.q(), t(s.hint));
        b->setObjectName(QStringLiteral("btn_") + s.name);
        QCalendarWidget* picker = *s.picker;
        connect(b, &QToolButton::clicked, this, [this, picker, b] {
            if (QDialog* popup = picker_popups_[picker])
                popup->move(b->mapToGlobal(QPoint(0, -popup->sizeHint().height())));
            open_picker(picker);
        });
        *s.button = b;
    }
    btn_save_only = ui::icon_button("SAVE_ROUNDED", BLUE_700.q(), t("btn_save_only"));
    btn_save_only->setObjectName("btn_save_only");
    install_hook(btn_save_only, hooks_.handle_just_save);
    btn_save_open = ui::icon_button("PICTURE_AS_PDF", BLUE_700.q(), t("btn_save_open"));
    btn_save_open->setObjectName("btn_save_open");
    install_hook(btn_save_open, hooks_.handle_save_invoice);
    btn_save_send = ui::icon_button("SEND_ROUNDED", BLUE_700.q(), t("btn_save_send"));
    btn_save_send->setObjectName("btn_save_send");
    install_hook(btn_save_send, hooks_.handle_send_via_email);
    btn_cancel_clear = ui::icon_button("DELETE_OUTLINE", RED_700.q(), t("btn_cancel_clear"));
    btn_cancel_clear->setObjectName("btn_cancel_clear");
    connect(btn_cancel_clear, &QToolButton::clicked, this, [this] { reset_invoice(); });
}

void Editor::install_hook(QToolButton* button, const std::function<void(QToolButton*)>& hook) {
    if (!hook) {
        button->setEnabled(false);
        return;
    }
    connect(button, &QToolButton::clicked, this, [hook, button] { hook(button); });
}

}  // namespace mainwindow
