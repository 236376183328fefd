// The editor's save road (save with document, save and send, save only) and the two loaders behind
// the page's hand-offs (a stored invoice to edit, a received order to turn into an invoice). The
// rules live in invoicing/; here they are run on workers and their outcome shown.
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <iostream>

#include "casestore/casestore.h"
#include "config/console.h"
#include "config/config.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "invoicing/loading.h"
#include "invoicing/saving.h"
#include "mailer/mailer.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"
#include "printwork/printwork.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/worker.h"

namespace mainwindow {

using namespace ui::color;

// What the worker of one save press did, step by step; each later step only after the one before
// succeeded.
struct SaveOutcome {
    database::SavedInvoice saved;
    std::string shown_number;
    std::string pdf_path;
    bool pdf_locked = false;
    std::string failure;  // a failure after the store (document or mail), the invoice stays stored
    std::optional<std::pair<bool, std::string>> mail;
};

namespace {

printwork::Profile profile_of(const json& info) {
    printwork::Profile out;
    for (const auto& [key, value] : info.items())
        out[key] = value.is_string() ? value.get<std::string>() : formats::json_compact(value);
    return out;
}

// A dialog of the save road: an icon and title, one text, one button that closes it.
QDialog* road_dialog(const QString& icon, const QColor& icon_color, const QString& title, const QString& text,
                     const QString& button, const QString& object_name) {
    auto* dialog = new QDialog;
    dialog->setObjectName(object_name);
    dialog->setStyleSheet(ui::style::dialog());
    auto* lay = new QVBoxLayout(dialog);
    auto* head = new QHBoxLayout;
    head->addWidget(ui::icon_label(icon, icon_color));
    head->addWidget(ui::text_label(title, 16, true));
    head->addStretch();
    lay->addLayout(head);
    auto* body = ui::text_label(text, 14);
    body->setObjectName("dialog_text");
    body->setWordWrap(true);
    lay->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = ui::flat_button(button);
    close->setObjectName("dialog_ok");
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    row->addWidget(close);
    lay->addLayout(row);
    return dialog;
}

}  // namespace

void Editor::set_saving(bool saving) {
    for (QToolButton* b : {btn_save_only, btn_save_open, btn_save_send}) b->setEnabled(!saving);
}

void Editor::run_save(SaveKind kind) {
    const QString tag = kind == SaveKind::mail ? "email_action_dlg" : "save_action_dlg";
    set_saving(true);
    page_->remove_dialogs_tagged(tag);
    page_->remove_dialogs_tagged("error_dlg");
    if (draft_.items().empty()) {
        page_->open_dialog(road_dialog("ERROR_OUTLINE", RED.q(), t("error_title"), t("error_empty_invoice"),
                                       t("btn_understood"), "error_dlg"),
                           "error_dlg", false);
        set_saving(false);
        return;
    }
    const auto rule = kind == SaveKind::mail ? invoicing::EmailRule::mail : invoicing::EmailRule::stored;
    const database::NewInvoice record = invoicing::stored_invoice_record(draft_, rule);
    const std::string doctor = *record.doctor;
    const std::string address = record.doctor_email.value_or("");
    if (kind == SaveKind::mail && !invoicing::usable_mail_address(address)) {
        page_->open_dialog(road_dialog("WARNING_AMBER_ROUNDED", ORANGE.q(), "Missing Email",
                                       QString::fromStdString("Doctor '" + doctor +
                                                              "' does not have a valid email address.\n\n"
                                                              "Please add an email in the 'Database' tab first."),
                                       "OK", "missing_email_dlg"),
                           tag, false);
        set_saving(false);
        return;
    }

    // The document is made from what the editor shows now.
    printwork::InvoiceArgs doc;
    if (kind != SaveKind::only) {
        doc.clinic_info = {draft_.clinic().name, draft_.clinic().address};
        doc.doctor = doctor;
        doc.doctor_email = address;
        doc.patient = *record.patient;
        printwork::TeethMap chart;
        for (const invoicing::InvoiceItem& item : draft_.items()) {
            for (const auto& [tooth, code] : item.teeth_dict) chart[tooth] = code;
            doc.items.push_back({item.name, item.teeth, std::to_string(item.qty), formats::fixed_text(item.price, 2),
                                 formats::fixed_text(item.total, 2),
                                 format_shade_phrasebook(state_, item.shade).toStdString()});
        }
        doc.tech_teeth_data = chart;
        doc.total_sum = formats::fixed_text(record.total, 2);
        doc.discount_amount = database::invoice_discount(record.items, record.total);
        doc.currency = record.currency;
        doc.date_received = record.date_received;
        doc.date_tryin = record.date_tryin;
        doc.date_delivered = record.date_delivered;
        doc.notes = draft_.include_notes() ? draft_.notes() : std::string();
    }
    const auto edited = draft_.edited_invoice();
    const std::string lang = state_text(state_, "language", "uk");
    auto get_my_info = services_.get_my_info;

    auto work = [kind, record, doc, edited, lang, get_my_info]() mutable {
        SaveOutcome out;
        out.saved = invoicing::store_invoice(edited, record);
        if (!out.saved || kind == SaveKind::only) return out;
        try {
            out.shown_number = casestore::resolve_invoice_number(*out.saved.id, *out.saved.invoice_num);
            out.pdf_path = config::get_temp_pdf_path(out.shown_number);
            const json info = get_my_info ? get_my_info() : json::object();
            doc.output_path = out.pdf_path;
            doc.my_info = profile_of(info);
            doc.inv_num = out.shown_number;
            doc.date_str = out.saved.date->substr(0, 10);
            try {
                printwork::PDFInvoice().generate(doc);
            } catch (const printwork::OutputError& e) {
                if (!e.locked()) throw;
                out.pdf_locked = true;
                return out;
            }
            if (kind == SaveKind::mail) {
                auto text = [&](const char* key) {
                    return info.contains(key) && info[key].is_string() ? info[key].get<std::string>() : "";
                };
                out.mail = mailer::send_invoice_email(text("email"), text("password"), *record.doctor_email,
                                                      *record.doctor, out.shown_number, out.pdf_path, info, lang,
                                                      *record.patient);
                if (out.mail->first) casestore::mark_as_sent(*out.saved.id);
            }
        } catch (const std::exception& e) {
            out.failure = e.what();
        }
        return out;
    };
    ui::run_async(this, std::move(work), [this, kind, tag, address](ui::WorkResult<SaveOutcome> result) {
        finish_save(kind, tag, address, std::move(result));
    });
}

void Editor::finish_save(SaveKind kind, const QString& tag, const std::string& address,
                         ui::WorkResult<SaveOutcome> result) {
    auto unexpected = [&](const std::string& error) {
        QString text;
        if (kind == SaveKind::document) {
            console::line("Error in save/pdf: ", error);
            text = QString::fromStdString(phrasebook::get_t("error_generic", state_text(state_, "language", "uk"),
                                                            {{"ex", error}}));
        } else {
            text = t("system_error") + ": " + QString::fromStdString(error);
            console::line(text.toStdString());
        }
        ui::show_notice(page_, text, RED.q());
        set_saving(false);
    };
    if (!result.ok()) return unexpected(result.error);
    SaveOutcome& out = *result.value;
    if (!out.saved) {
        if (kind == SaveKind::mail) return unexpected("Failed to save invoice to database");
        ui::show_notice(page_, t("db_error"), RED.q());
        return set_saving(false);
    }
    // Stored: until the editor is reset a further press rewrites this invoice instead of storing a
    // second one (after a held-open document or a failed mail).
    draft_.set_edited_invoice(invoicing::EditedInvoice{*out.saved.id, *out.saved.invoice_num, *out.saved.date});
    if (out.pdf_locked) {
        ui::show_notice(page_, t("close_pdf_warning"), RED.q());
        return set_saving(false);
    }
    if (!out.failure.empty()) return unexpected(out.failure);
    if (out.mail && !out.mail->first) {
        auto* dialog = road_dialog("ERROR_OUTLINE", RED.q(), t("delivery_failed"),
                                   t("invoice_saved_not_sent") + "\n" + QString::fromStdString(out.mail->second) +
                                       "\n\n" + t("tip_check_smtp"),
                                   t("ok"), "delivery_failed_dlg");
        page_->open_dialog(dialog, tag, false);
        return set_saving(false);
    }
    if (kind == SaveKind::document) {
        const config::OpenResult opened = config::open_file(out.pdf_path);
        if (!opened.ok) return unexpected(opened.message);
    }

    const std::optional<long long> order = page_->processing_order_id;
    reset_invoice(kind == SaveKind::only);
    auto confirm = [this, kind, tag, address, shown = out.shown_number] {
        if (kind == SaveKind::document) {
            ui::show_notice(page_, t("invoice_saved_opened"), GREEN_800.q());
        } else if (kind == SaveKind::mail) {
            const QString text = QString::fromStdString(phrasebook::get_t(
                "invoice_sent_success", state_text(state_, "language", "uk"),
                {{"inv_num", shown}, {"doctor_email", address}}));
            page_->open_dialog(road_dialog("CHECK_CIRCLE", GREEN.q(), t("status_sent"), text, t("btn_great"),
                                           "sent_dlg"),
                               tag, false);
        } else {
            page_->open_dialog(road_dialog("CHECK_CIRCLE", GREEN.q(), t("success"), t("save_db_success"), t("ok"),
                                           "save_success_dlg"),
                               tag, false);
        }
        set_saving(false);
    };
    if (!order || *order == 0) return confirm();
    const long long invoice_id = *out.saved.id;
    ui::run_async(
        this, [order_id = *order, invoice_id] { invoicing::mark_order_processed(order_id, invoice_id); },
        [this, confirm](ui::WorkResult<std::monostate> marked) {
            confirm();
            if (!marked.ok())
                ui::show_notice(page_,
                                QString::fromStdString(phrasebook::get_t(
                                    "order_mark_failed", state_text(state_, "language", "uk"), {{"ex", marked.error}})),
                                RED.q());
        });
}

// ---- loading -------------------------------------------------------------------------------------

void Editor::load_stored_invoice(const json& record) {
    const int generation = ++load_generation_;
    auto clinics = all_clinics_;
    const std::string currency = draft_.currency();
    ui::run_async(
        this, [record, clinics, currency] { return invoicing::read_stored_invoice(record, clinics, currency); },
        [this, generation](ui::WorkResult<std::optional<invoicing::LoadedDraft>> result) {
            if (generation != load_generation_) return;
            if (!result.ok() || !*result.value) {
                ui::show_notice(page_,
                                QString::fromStdString(phrasebook::get_t(
                                    "invoice_load_failed", state_text(state_, "language", "uk"),
                                    {{"ex", result.ok() ? std::string("?") : result.error}})),
                                RED.q());
                return;
            }
            apply_load(**result.value);
            // The stored invoice replaces whatever order the editor was working on.
            page_->processing_order_id.reset();
        });
}

void Editor::apply_load(const invoicing::LoadedDraft& loaded) {
    invoicing::InvoiceDraft::Batch batch(draft_);
    invoicing::apply_loaded(draft_, loaded);
    // The pickers follow the stage dates.
    const char* keys[] = {"date_received", "date_tryin", "date_delivered"};
    for (int s = 0; s < 3; ++s) set_stage_date(keys[s], loaded.stage_dates[s]);
}

void Editor::load_received_order(const std::string& order_json) {
    const int generation = ++load_generation_;
    const int order_generation = ++order_generation_;
    auto clinics = all_clinics_;
    const std::string currency = draft_.currency();
    ui::run_async(
        this, [order_json, clinics, currency] { return invoicing::read_received_order(order_json, clinics, currency); },
        [this, generation, order_generation](ui::WorkResult<invoicing::OrderLoad> result) {
            const bool failed = !result.ok() || result.value->outcome != invoicing::OrderLoad::Outcome::loaded;
            // The latest order handed over that cannot be loaded is no longer being processed,
            // even when a stored invoice was handed over after it.
            if (failed && order_generation == order_generation_) page_->processing_order_id.reset();
            if (generation != load_generation_) return;
            const std::string lang = state_text(state_, "language", "uk");
            auto text = [&](const char* key, const phrasebook::Args& args) {
                return QString::fromStdString(phrasebook::get_t(key, lang, args));
            };
            if (failed) {
                // The editor keeps what it holds.
                if (result.ok() && result.value->outcome == invoicing::OrderLoad::Outcome::no_clinic) {
                    auto* dialog = road_dialog("WARNING_ROUNDED", ORANGE.q(), t("order_no_clinic_title"),
                                               t("order_no_clinic_text"), t("btn_cancel"), "no_clinic_dlg");
                    auto* open_db = ui::primary_button(t("order_open_database"));
                    open_db->setObjectName("open_clinicdesk");
                    static_cast<QVBoxLayout*>(dialog->layout())->addWidget(open_db, 0, Qt::AlignRight);
                    connect(open_db, &QPushButton::clicked, this, [this, dialog] {
                        dialog->close();
                        page_->go("/clinicdesk");
                    });
                    page_->open_dialog(dialog, "no_clinic_dlg");
                } else {
                    ui::show_notice(page_, text("order_parse_error", {{"ex", result.ok() ? result.value->error : result.error}}),
                                    RED.q());
                }
                return;
            }
            const invoicing::OrderLoad& load = *result.value;
            apply_load(load.content);
            QStringList warnings;
            if (!load.clinic_by_address.empty())
                warnings << text("order_clinic_by_address", {{"clinic", load.clinic_by_address}});
            if (!load.unpriced.empty()) {
                std::string names;
                for (const auto& n : load.unpriced) names += (names.empty() ? "" : ", ") + n;
                warnings << text("order_price_mismatch", {{"names", names}});
            }
            if (!load.price_changes.empty()) {
                std::string changes;
                for (const auto& c : load.price_changes)
                    changes += (changes.empty() ? "" : ", ") + c.name + " " + formats::fixed_text(c.order_price, 2) +
                               " \u2192 " + formats::fixed_text(c.list_price, 2);
                warnings << text("order_price_changed", {{"changes", changes}});
            }
            if (warnings.isEmpty())
                ui::show_notice(page_, text("order_loaded_for_patient", {{"patient", draft_.patient()}}), GREEN.q());
            else
                ui::show_notice(page_, warnings.join("\n"), ORANGE_800.q(), 6000);
        });
}

}  // namespace mainwindow
