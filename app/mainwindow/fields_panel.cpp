// The editor's invoice fields: the clinic, doctor and patient, the service with its work template,
// the item options, the expenses, the discount and the two notes.
#include "mainwindow/fields_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "config/console.h"
#include "invoicing/clinic.h"
#include "invoicing/saving.h"
#include "invoicing/techwork.h"
#include "invoicing/totals.h"
#include "phrasebook/phrasebook.h"
#include "ui/decimal_field.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/read_road.h"
#include "ui/worker.h"

namespace mainwindow {
using namespace ui::color;
using invoicing::Composer;

// Builds the widgets for one invoice's fields and keeps them in step with the draft that the
// composer holds. Edits travel outward through Qt signals, whose handlers write each new value
// into the draft. Changes travel back through redraw, which takes a mask of what changed and
// writes the draft's values into the matching widgets. The two directions do not chase each other,
// because a field or switch that already shows the draft's value is left alone. Choosing a service
// also goes through the composer, which may hand back a template lookup; its result is applied
// only while that choice still stands.
FieldsPanel::FieldsPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                         const std::vector<std::string>& clinics, QObject* parent)
    : QObject(parent), page_(page), composer_(composer), context_(context), all_clinics_(clinics) {
    clinic_dropdown = new ui::Dropdown(t("clinic_cho"), 15, 50, 2);
    clinic_dropdown->setObjectName("clinic_dropdown");
    clinic_dropdown->set_hint(t("clinic_hint"));
    show_clinic_options();

    doctor_selector = new ui::Dropdown(t("select_doctor"));
    doctor_selector->setObjectName("doctor_selector");
    patient_input = new ui::TextField(t("patient_name"));
    patient_input->setObjectName("patient_input");
    patient_input->edit()->setPlaceholderText(t("patient_hint"));

    expenses_input = new ui::TextField(t("expenses_label"));
    expenses_input->setObjectName("expenses_input");
    expenses_input->edit()->setPlaceholderText("0.00");
    // Expenses the load put into the field as stored (12.555, -5.0) are no refusal while unchanged.
    expenses_hint =
        ui::make_decimal_field(expenses_input->edit(), t("decimal_hint"), 2, [this](const QString& text) {
            // True only while an invoice with stored expenses is being edited, the text is exactly
            // what was shown for them, and read_expenses still accepts it. With "12.555" shown,
            // typing "12.55" ends the exception and the field's ordinary check decides. The tests
            // for presence come first because the later ones dereference the values.
            const auto& edited = composer_.draft().edited_invoice();
            return edited && edited->expenses && text.toStdString() == edited->expenses->shown &&
                   invoicing::read_expenses(text.toStdString(), edited).has_value();
        });

    discount_input = new ui::TextField(t("discount_hint"), 12);
    discount_input->setObjectName("discount_input");
    // A stored discount the load put into the field as it is stored ("n/a") is no refusal while unchanged.
    discount_hint = ui::make_refusal_hint(
        discount_input->edit(), t("discount_refused_hint"), [this](const QString& text) {
            // This test has the opposite sense to the one for expenses: true means refused. A
            // stored "n/a" left as it is gives false through the second half; changed to other
            // unreadable text, it gives true.
            return !invoicing::discount_reads(text.toStdString()) &&
                   !invoicing::keeps_stored_discount(text.toStdString(), composer_.draft().edited_invoice());
        });
    // The draft receives the text as typed, even when the hint refuses it.
    connect(discount_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { composer_.draft().set_discount_text(text.toStdString()); });

    // Both switches: no fill of their own, a blue check mark.
    auto blue_check = [](QCheckBox* box) {
        // palette() gives a read-only reference, so a copy is changed and set back.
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
    // The notes field and the corner widget share cell 0,0. The corner is added second and so lies
    // on top; in the opposite order the notes field would cover the switch.
    nl->addWidget(notes_input, 0, 0);
    // 5 from the box's top and right edges; the field's label stands above the box.
    auto* corner = new QWidget;
    // Were this true, clicks would pass through the corner and its children, and the switch could
    // not be toggled with the mouse.
    corner->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto* cl = new QHBoxLayout(corner);
    // The top margin counts from the cell, which includes the label: a box_top() of 20 gives 25.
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
    connect(service_dropdown, &ui::Dropdown::selected, this, &FieldsPanel::on_service_select);
    // The handlers connected here have the panel as context object, so Qt drops them when it is
    // destroyed and the captured pointer is not used afterwards.
    connect(doctor_selector, &ui::Dropdown::selected, this,
            [this](const QString& key) { composer_.draft().set_doctor(key.toStdString()); });
    connect(patient_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { composer_.draft().set_patient(text.toStdString()); });
    connect(expenses_input->edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { composer_.draft().set_expenses(text.toStdString()); });
    // This signal carries no text, unlike the one of QLineEdit, so the handler fetches the whole
    // content itself.
    connect(notes_input->edit(), &QPlainTextEdit::textChanged, this,
            [this] { composer_.draft().set_notes(notes_input->edit()->toPlainText().toStdString()); });
    connect(lab_notes_input->edit(), &QPlainTextEdit::textChanged, this, [this] {
        composer_.draft().set_lab_notes(lab_notes_input->edit()->toPlainText().toStdString());
    });
    connect(include_notes_cb, &QCheckBox::toggled, this,
            [this](bool on) { composer_.draft().set_include_notes(on); });
    connect(fixed_qty_cb, &QCheckBox::toggled, this,
            [this](bool on) { composer_.draft().set_fixed_qty(on); });
}

// Fills the list before setting the value, so that the value is set against the new options. The
// first clinic is the one preselected.
void FieldsPanel::show_clinic_options() {
    clinic_dropdown->set_options(clinic_options(context_, all_clinics_));
    clinic_dropdown->set_value(all_clinics_.empty() ? QString()
                                                    : QString::fromStdString(all_clinics_.front()));
    // Without clinics there is no name to select by, so the first row is chosen by its index.
    if (all_clinics_.empty()) clinic_dropdown->combo()->setCurrentIndex(0);
}

// The mask can carry several flags at once, and each matching branch runs.
void FieldsPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    using D = invoicing::InvoiceDraft;
    const invoicing::InvoiceDraft& draft = composer_.draft();
    // Goes first because it replaces the doctor and service lists, against which the values below
    // are set. It sets the doctor again itself, but not the service.
    if (what & D::Clinic) show_clinic();
    if (what & D::Doctor) doctor_selector->set_value(QString::fromStdString(draft.doctor()));
    if (what & (D::Fields | D::Discount)) show_fields();
    if (what & D::Service) {
        // No chosen service is shown as an empty key.
        const auto& key = draft.selected_service();
        service_dropdown->set_value(key ? QString::fromStdString(*key) : QString());
    }
    // toggled fires only on a real change of state, so setting the value already shown does not
    // write to the draft again.
    if (what & D::ItemOptions) fixed_qty_cb->setChecked(draft.fixed_qty());
}

// Changes the wording on the existing widgets, so the text already entered and the draft stay as
// they are.
void FieldsPanel::apply_translations() {
    doctor_selector->set_label(t("select_doctor"));
    patient_input->set_label(t("patient_name"));
    patient_input->edit()->setPlaceholderText(t("patient_hint"));
    discount_input->set_label(t("discount_hint"));
    service_dropdown->set_label(t("select_work"));
    fixed_qty_cb->setToolTip(t("fixed_qty_label"));
    clinic_dropdown->set_label(t("clinic_cho"));
    notes_input->set_label(t("notes_hint"));
    lab_notes_input->set_label(t("lab_notes_hint"));
    include_notes_cb->setToolTip(t("include_notes_cb"));
    expenses_input->set_label(t("expenses_label"));
    expenses_hint->setText(t("decimal_hint"));
    discount_hint->setText(t("discount_refused_hint"));
    // The clinic options are rebuilt only when there are no clinics; the first row is then picked
    // again, since the list was replaced.
    if (all_clinics_.empty()) {
        clinic_dropdown->set_options(clinic_options(context_, all_clinics_));
        clinic_dropdown->combo()->setCurrentIndex(0);
    }
}

// Rebuilds the service and doctor lists from the draft's clinic, then selects the draft's doctor
// and clinic in them.
void FieldsPanel::show_clinic() {
    const invoicing::ClinicContext& clinic = composer_.draft().clinic();
    ui::Options services;
    for (const std::string& key : invoicing::build_service_options(clinic))
        services.emplace_back(QString::fromStdString(key), QString::fromStdString(key));
    service_dropdown->set_options(services);
    ui::Options doctors;
    // Only the label is translated. The key stays "N/A", so the draft gets the same value in every
    // language.
    for (const std::string& d : invoicing::doctor_options(clinic))
        doctors.emplace_back(QString::fromStdString(d),
                             d == "N/A" ? t("not_specified") : QString::fromStdString(d));  // no doctor
    // A loaded invoice keeps a doctor or clinic that the lists no longer hold: shown as an option.
    const QString doctor = QString::fromStdString(composer_.draft().doctor());
    // Compares keys, not labels, so "N/A" is found whatever its translation.
    auto offered = [](const ui::Options& options, const QString& key) {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
    };
    // With "N/A" and "B" on offer and "A" in the draft, the list becomes "N/A", "B", "A". An empty
    // doctor adds no option.
    if (!doctor.isEmpty() && !offered(doctors, doctor)) doctors.emplace_back(doctor, doctor);
    doctor_selector->set_options(doctors);
    doctor_selector->set_value(doctor);
    if (!clinic.name.empty()) {
        const QString name = QString::fromStdString(clinic.name);
        // Works on a copy of the current options, so an added clinic joins the list and is found
        // there next time. An empty clinic name leaves the dropdown untouched.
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
    // The text is copied before the field changes, because setText fires textChanged and its
    // handler writes to the draft that the reference may point into. setText also moves the cursor
    // to the end and clears the undo history, hence the comparison.
    const QString q = QString::fromStdString(text);
    if (edit->text() != q) edit->setText(q);
}
void show_text(QPlainTextEdit* edit, const std::string& text) {
    const QString q = QString::fromStdString(text);
    if (edit->toPlainText() != q) edit->setPlainText(q);
}
}  // namespace

// Each value is read from the draft just before it is shown, since a changed field runs its
// handler, and so a draft setter, before the next line.
void FieldsPanel::show_fields() {
    show_text(patient_input->edit(), composer_.draft().patient());
    show_text(expenses_input->edit(), composer_.draft().expenses());
    show_text(discount_input->edit(), composer_.draft().discount_text());
    show_text(notes_input->edit(), composer_.draft().notes());
    show_text(lab_notes_input->edit(), composer_.draft().lab_notes());
    include_notes_cb->setChecked(composer_.draft().include_notes());
}

// Turns each refusal into a notice, so no standard exception escapes into Qt's event handling.
// Handlers are tried in order, so the one for quantities has to stand before the general one.
// Outcomes other than no_service pass without a notice here.
void FieldsPanel::add_item() {
    try {
        if (composer_.add_item() == Composer::AddOutcome::no_service)
            ui::show_notice(page_, t("select_service_first"), RED.q());
    } catch (const invoicing::QuantityError& e) {
        // A work entry whose quantity is no whole number: nothing was added.
        ui::show_notice(page_,
                        QString::fromStdString(phrasebook::get_t("tech_quantity_not_whole", context_.language,
                                                                 {{"tech", e.tech()}, {"proc", e.proc()}})),
                        RED.q());
    } catch (const std::exception& e) {
        // The exception's own text is shown as it is, read as UTF-8 and not translated.
        ui::show_notice(page_, QString::fromUtf8(e.what()), RED.q());
    }
}

// An empty key means no service and reaches the composer as nullopt. A read starts only if the
// composer returns a lookup.
void FieldsPanel::on_service_select(const QString& key) {
    auto lookup = composer_.choose_service(key.isEmpty() ? std::nullopt : std::optional(key.toStdString()));
    if (lookup) start_template_lookup(*lookup);
}

void FieldsPanel::start_template_lookup(Composer::TemplateLookup lookup) {
    // The name is copied out so that the reading closure holds only the stores and this string,
    // and does not touch the panel.
    const std::string work_name = lookup.work_name;
    // A template that could not be read is told as a read, and read again until it is, while the
    // work stays chosen: it is applied then.
    ui::run_read(
        this,
        [stores = context_.stores, work_name] {
            return invoicing::read_service_template(stores.main(), work_name);
        },
        [this, lookup](ui::WorkResult<std::optional<std::vector<invoicing::TechWorkEntry>>> r) {
            // A result for a choice that another one has replaced is dropped.
            if (!composer_.is_current(lookup)) return;
            // Must come before the value is used: a failed read leaves here, and the draft gets no
            // template.
            if (!r.ok()) {
                console::line("Помилка завантаження шаблону: ", r.error);
                ui::show_notice(
                    page_,
                    t("template_read_failed")
                        .replace("{error}", QString::fromStdString(ui::failure_reason(r, context_.language))),
                    RED.q());
                return;
            }
            // The value has two layers: the read's result and, within it, an optional template.
            // The composer is told even when there is no template, but the notice appears only
            // when there is one, including one with an empty list of entries.
            composer_.apply_template(lookup, *r.value);
            if (*r.value)
                ui::show_notice(
                    page_, t("template_applied").replace("{name}", QString::fromStdString(lookup.work_name)),
                    GREEN_700.q(), 2000);
        },
        [this, lookup] { return composer_.is_current(lookup); });
}

// ---- taking an item back -----------------------------------------------------------------------

}  // namespace mainwindow
