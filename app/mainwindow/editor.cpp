#include "mainwindow/editor.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "invoicing/publish.h"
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
using namespace ui::color;

Editor::Editor(ui::Page* page, WindowContext& context, Services& services, std::vector<std::string> clinics,
               invoicing::Composer& composer, const ScreenTable& screens)
    : QObject(page),
      page_(page),
      context_(context),
      services_(services),
      all_clinics_(std::move(clinics)),
      composer_(composer),
      draft_(composer.draft()),
      screens_(screens) {
    build_clinic_controls();
    build_field_controls();
    stages_ = new StageDatesPanel(page_, draft_, context_, this);
    technician_ = new TechnicianPanel(
        page_, composer_, context_, [this] { return saving_; }, this);
    chart_ = new ChartPanel(composer_, context_, this);
    items_ = new ItemsPanel(
        page_, composer_, context_, [this] { return saving_; }, this);
    connect(items_, &ItemsPanel::take_back, this, &Editor::edit_item);
    connect(chart_, &ChartPanel::rows_rebuilt, this, &Editor::set_tab_order);
    build_shade_items_totals();
    header_ = new HeaderPanel(page_, draft_, context_, screens_, this);
    connect(header_, &HeaderPanel::settings_requested, this, &Editor::open_settings_dialog);
    build_labels();
    connect(&draft_, &invoicing::InvoiceDraft::changed, this, &Editor::on_draft_changed);
}

Editor::~Editor() { delete calculator_content; }

QString Editor::t(const char* key) const { return mainwindow::t(context_, key); }

bool Editor::phrasebook_has_add_item_tooltip() const {
    // A language without a table of its own reads the Ukrainian one, as t() does.
    std::string lang = context_.language;
    const auto langs = phrasebook::languages();
    if (std::find(langs.begin(), langs.end(), lang) == langs.end()) lang = "uk";
    return phrasebook::has_key("add_item", lang);
}

// ---- clinic, doctor, patient -------------------------------------------------------------------
void Editor::build_clinic_controls() {
    clinic_dropdown = new ui::Dropdown(t("clinic_cho"), 15, 50, 2);
    clinic_dropdown->setObjectName("clinic_dropdown");
    clinic_dropdown->set_hint(t("clinic_hint"));
    clinic_dropdown->set_options(clinic_options(context_, all_clinics_));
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
    clinic_dropdown->set_options(clinic_options(context_, all_clinics_));
    clinic_dropdown->set_value(all_clinics_.empty() ? QString()
                                                    : QString::fromStdString(all_clinics_.front()));
    if (all_clinics_.empty()) clinic_dropdown->combo()->setCurrentIndex(0);
}

void Editor::on_clinic_select(const QString& key) {
    if (key.isEmpty()) return;
    // A clinic chosen by hand discards the items composed so far, at once (and ends the edit of a
    // stored invoice, whose items they were).
    composer_.discard_items();
    update_ui_data(key.toStdString());
}

// ---- service, invoice fields --------------------------------------------------------------------
void Editor::build_field_controls() {
    expenses_input = new ui::TextField(t("expenses_label"));
    expenses_input->setObjectName("expenses_input");
    expenses_input->edit()->setPlaceholderText("0.00");
    expenses_input->edit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), expenses_input));

    discount_input = new ui::TextField(t("discount_hint"), 12);
    discount_input->setObjectName("discount_input");
    connect(discount_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { draft_.set_discount_text(text.toStdString()); });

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
    ui::name_after_tooltip(fixed_qty_cb);

    notes_input = new ui::NotesField(t("notes_hint"));
    notes_input->setObjectName("notes_input");
    include_notes_cb = new QCheckBox;
    blue_check(include_notes_cb);
    include_notes_cb->setObjectName("include_notes_cb");
    include_notes_cb->setToolTip(t("include_notes_cb"));
    ui::name_after_tooltip(include_notes_cb);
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
    connect(service_dropdown, &ui::Dropdown::selected, this, &Editor::on_service_select);
    connect(doctor_selector, &ui::Dropdown::selected, this,
            [this](const QString& key) { draft_.set_doctor(key.toStdString()); });
    connect(patient_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { draft_.set_patient(text.toStdString()); });
    connect(expenses_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { draft_.set_expenses(text.toStdString()); });
    connect(notes_input->edit(), &QPlainTextEdit::textChanged, this,
            [this] { draft_.set_notes(notes_input->edit()->toPlainText().toStdString()); });
    connect(lab_notes_input->edit(), &QPlainTextEdit::textChanged, this,
            [this] { draft_.set_lab_notes(lab_notes_input->edit()->toPlainText().toStdString()); });
    connect(include_notes_cb, &QCheckBox::toggled, this, [this](bool on) { draft_.set_include_notes(on); });
    connect(fixed_qty_cb, &QCheckBox::toggled, this, [this](bool on) { draft_.set_fixed_qty(on); });
}

// ---- shade, items, totals ------------------------------------------------------------------------
void Editor::build_shade_items_totals() {
    shade_ = new ShadePanel(
        page_, composer_, context_, [this] { return saving_; }, this);
}

// ---- clinic data ----------------------------------------------------------------------------------
void Editor::update_ui_data(const std::string& clinic, std::function<void()> done) {
    const int generation = ++clinic_generation_;
    const std::string currency = draft_.currency();
    auto read = services_.get_clinic_full_data;
    ui::run_async(
        this,
        [read, clinic, currency]() -> invoicing::ClinicContext {
            if (clinic.empty() || !read) return {};
            return read(clinic, currency);
        },
        [this, clinic, generation, done](ui::WorkResult<invoicing::ClinicContext> r) {
            // A later choice of clinic wins over a slower earlier read.
            if (generation == clinic_generation_) {
                if (!r.ok()) console::line("Error updating UI data: ", r.error);
                invoicing::ClinicContext context = r.ok() ? std::move(*r.value) : invoicing::ClinicContext{};
                context.name = clinic;
                composer_.load_clinic(std::move(context));
            }
            if (done) done();
        });
}

void Editor::show_clinic() {
    const invoicing::ClinicContext& clinic = draft_.clinic();
    ui::Options services;
    for (const std::string& key : invoicing::build_service_options(clinic))
        services.emplace_back(QString::fromStdString(key), QString::fromStdString(key));
    service_dropdown->set_options(services);
    ui::Options doctors;
    for (const std::string& d : invoicing::doctor_options(clinic))
        doctors.emplace_back(QString::fromStdString(d),
                             d == "N/A" ? t("not_specified") : QString::fromStdString(d));  // no doctor
    // A loaded invoice keeps a doctor or clinic that the lists no longer hold: shown as an option.
    const QString doctor = QString::fromStdString(draft_.doctor());
    auto offered = [](const ui::Options& options, const QString& key) {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
    };
    if (!doctor.isEmpty() && !offered(doctors, doctor)) doctors.emplace_back(doctor, doctor);
    doctor_selector->set_options(doctors);
    doctor_selector->set_value(doctor);
    if (!clinic.name.empty()) {
        const QString name = QString::fromStdString(clinic.name);
        ui::Options clinics = clinic_dropdown->options();
        if (!offered(clinics, name)) {
            clinics.emplace_back(name, name);
            clinic_dropdown->set_options(clinics);
        }
        clinic_dropdown->set_value(name);
    }
}

namespace {
// Writes `text` into a field only when it differs, so typing keeps its cursor.
void show_text(QLineEdit* edit, const std::string& text) {
    const QString q = QString::fromStdString(text);
    if (edit->text() != q) edit->setText(q);
}
void show_text(QPlainTextEdit* edit, const std::string& text) {
    const QString q = QString::fromStdString(text);
    if (edit->toPlainText() != q) edit->setPlainText(q);
}
}  // namespace

void Editor::show_fields() {
    show_text(patient_input->edit(), draft_.patient());
    show_text(expenses_input->edit(), draft_.expenses());
    show_text(discount_input->edit(), draft_.discount_text());
    show_text(notes_input->edit(), draft_.notes());
    show_text(lab_notes_input->edit(), draft_.lab_notes());
    include_notes_cb->setChecked(draft_.include_notes());
}

void Editor::on_draft_changed(invoicing::InvoiceDraft::Changes what) {
    using D = invoicing::InvoiceDraft;
    if (what & D::Clinic) show_clinic();
    if (what & D::Doctor) doctor_selector->set_value(QString::fromStdString(draft_.doctor()));
    if (what & (D::Fields | D::Discount)) show_fields();
    if (what & D::Service) {
        const auto& key = draft_.selected_service();
        service_dropdown->set_value(key ? QString::fromStdString(*key) : QString());
    }
    technician_->redraw(what);
    if (what & D::ItemOptions) fixed_qty_cb->setChecked(draft_.fixed_qty());
    chart_->redraw(what);
    shade_->redraw(what);
    stages_->redraw(what);
    header_->redraw(what);
    items_->redraw(what);
}

void Editor::reset_invoice(bool notice) {
    shade_->collapse();
    composer_.reset_invoice();
    // A cleared editor no longer works on a received order.
    page_->processing_order_id.reset();
    if (notice) ui::show_notice(page_, t("invoice_cleared"));
}

void Editor::reload_technicians() { technician_->reload(); }

// ---- labels and language -------------------------------------------------------------------------
void Editor::build_labels() {
    auto make = [this](const char* key, const char* name) {
        auto* l = new QLabel(t(key));
        l->setObjectName(name);
        return l;
    };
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
    chart_->apply_translations();
    header_->apply_translations();
    lbl_teeth->setText(t("select_teeth"));
    btn_save_only->setToolTip(t("btn_save_only"));
    btn_save_open->setToolTip(t("btn_save_open"));
    btn_save_send->setToolTip(t("btn_save_send"));
    btn_cancel_clear->setToolTip(t("btn_cancel_clear"));
    stages_->apply_translations();
    const std::pair<QLabel*, const char*> card_labels[] = {{lbl_invoice_summary, "invoice_summary"},
                                                           {lbl_subtotal, "subtotal"},
                                                           {lbl_discount, "table_discount"},
                                                           {lbl_grand_total, "grand_total"},
                                                           {lbl_support, "support"}};
    for (const auto& [label, key] : card_labels) label->setText(t(key));
    clinic_dropdown->set_label(t("clinic_cho"));
    notes_input->set_label(t("notes_hint"));
    lab_notes_input->set_label(t("lab_notes_hint"));
    include_notes_cb->setToolTip(t("include_notes_cb"));
    expenses_input->set_label(t("expenses_label"));
    technician_->apply_translations();
    if (all_clinics_.empty()) {
        clinic_dropdown->set_options(clinic_options(context_, all_clinics_));
        clinic_dropdown->combo()->setCurrentIndex(0);
    }
    shade_->update();
    items_->render();
    name_controls();
}

void Editor::build_stage_and_action_buttons() {
    stages_->build();
    btn_save_only = ui::icon_button("SAVE_ROUNDED", BLUE_700.q(), t("btn_save_only"));
    btn_save_only->setObjectName("btn_save_only");
    connect(btn_save_only, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::only); });
    btn_save_open = ui::icon_button("PICTURE_AS_PDF", BLUE_700.q(), t("btn_save_open"));
    btn_save_open->setObjectName("btn_save_open");
    connect(btn_save_open, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::document); });
    btn_save_send = ui::icon_button("SEND_ROUNDED", BLUE_700.q(), t("btn_save_send"));
    btn_save_send->setObjectName("btn_save_send");
    connect(btn_save_send, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::mail); });
    btn_cancel_clear = ui::icon_button("DELETE_OUTLINE", RED_700.q(), t("btn_cancel_clear"));
    btn_cancel_clear->setObjectName("btn_cancel_clear");
    connect(btn_cancel_clear, &QToolButton::clicked, this, [this] { reset_invoice(true); });
}

}  // namespace mainwindow
