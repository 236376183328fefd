// The editor's save road (save with document, save and send, save only) and the two loaders behind
// the page's hand-offs (a stored invoice to edit, a received order to turn into an invoice). The
// rules live in invoicing/; here they are run on workers and their outcome shown.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <iostream>

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "invoicing/loading.h"
#include "invoicing/publish.h"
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
#include "ui/write_road.h"

namespace mainwindow {

using namespace ui::color;

namespace {

// A dialog of the save road: an icon and title, one text, one button that closes it.
QDialog* road_dialog(const QString& icon, const QColor& icon_color, const QString& title, const QString& text,
                     const QString& button, const QString& object_name) {
    auto* dialog = new QDialog;
    dialog->setObjectName(object_name);
    // Its title names the window for assistive tools too (untitled, it would read as the program).
    dialog->setWindowTitle(title);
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
    saving_ = saving;
    // The save buttons are disabled while the road runs, which sends the focus on to the form; at
    // its end the focus goes back to the button pressed, and a message the road ends with returns
    // it there.
    if (saving) save_opener_ = QApplication::focusWidget();
    // Everything that would change the draft or load another invoice into it waits for the road.
    for (QToolButton* b : {btn_save_only, btn_save_open, btn_save_send, btn_cancel_clear,
                           stages_->btn_received, stages_->btn_tryin, stages_->btn_delivered})
        if (b) b->setEnabled(!saving);
    header_->set_navigation_enabled(!saving);
    if (form_content_) form_content_->setEnabled(!saving);
    if (items_->items_scroll) items_->items_scroll->setEnabled(!saving);
    if (save_busy_) {
        save_busy_->setVisible(saving);
        if (saving) show_save_step(invoicing::SaveStep::storing);
    }
    if (!saving && save_opener_ && save_opener_->isVisible() && save_opener_->isEnabled()) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus || focus == save_opener_ || view()->isAncestorOf(focus))
            save_opener_->setFocus(Qt::OtherFocusReason);
    }
    if (!saving) save_opener_ = nullptr;
    if (!saving && pending_load_) {
        auto load = std::move(pending_load_);
        pending_load_ = nullptr;
        load();
    }
}

void Editor::show_save_step(invoicing::SaveStep step) {
    if (!saving_ || !save_step_label_) return;
    const char* key = step == invoicing::SaveStep::storing    ? "save_step_storing"
                      : step == invoicing::SaveStep::document ? "save_step_document"
                                                              : "save_step_sending";
    save_step_label_->setText(t(key));
    save_busy_->setAccessibleDescription(t(key));
}

void Editor::run_save(invoicing::SaveKind kind) {
    if (saving_) return;
    const QString tag = kind == invoicing::SaveKind::mail ? "email_action_dlg" : "save_action_dlg";
    page_->remove_dialogs_tagged(tag);
    page_->remove_dialogs_tagged("error_dlg");
    if (draft_.items().empty()) {
        page_->open_dialog(road_dialog("ERROR_OUTLINE", RED.q(), t("error_title"), t("error_empty_invoice"),
                                       t("btn_understood"), "error_dlg"),
                           "error_dlg", false);
        return;
    }
    // A field whose text is refused is never stored, nor 0 in its place: the save waits for it and
    // says which field and why; the typed text and the stored invoice stay as they are.
    if (const invoicing::RefusedField refused = invoicing::refused_field(draft_);
        refused != invoicing::RefusedField::none) {
        const bool expenses = refused == invoicing::RefusedField::expenses;
        ui::TextField* field = expenses ? fields_->expenses_input : fields_->discount_input;
        ui::show_notice(page_,
                        t("save_field_refused")
                            .replace("{field}", field->label())
                            .replace("{reason}", t(invoicing::refusal_reason_key(draft_, refused).c_str()))
                            .replace("{hint}", t(expenses ? "decimal_hint" : "discount_refused_hint")),
                        RED.q(), 8000);
        field->edit()->setFocus();
        return;
    }
    const std::string lang = context_.language;
    invoicing::SaveSnapshot snapshot = invoicing::take_save_snapshot(
        draft_, kind, lang,
        [this](const std::string& shade) { return format_shade_phrasebook(context_, shade).toStdString(); });
    const std::string doctor = *snapshot.record.doctor;
    const std::string address = snapshot.record.doctor_email.value_or("");
    if (kind == invoicing::SaveKind::mail && !invoicing::usable_mail_address(address)) {
        page_->open_dialog(road_dialog("WARNING_AMBER_ROUNDED", ORANGE.q(),
                                       QString::fromStdString(phrasebook::get_t("missing_email_title", lang)),
                                       QString::fromStdString(phrasebook::get_t("missing_email_text", lang,
                                                                                {{"doctor", doctor}})),
                                       "OK", "missing_email_dlg"),
                           tag, false);
        return;
    }

    set_saving(true);
    // The order being worked on when the button was pressed is the one this save completes.
    const std::optional<long long> order = page_->processing_order_id;
    snapshot.order_id = order;
    auto read_profile = services_.get_my_info;
    QPointer<Editor> guard(this);
    auto work = [stores = context_.stores, snapshot = std::move(snapshot), read_profile, guard] {
        const database::LabProfile profile = snapshot.kind != invoicing::SaveKind::only && read_profile
                                                 ? read_profile()
                                                 : database::LabProfile{};
        return invoicing::save_and_publish(stores, snapshot, profile, [guard](invoicing::SaveStep step) {
            ui::detail::post_to_ui([guard, step] {
                if (guard) guard->show_save_step(step);
            });
        });
    };
    // A send waits on the mail server: it goes to the network pool, so store reads never queue behind it.
    const bool mails = kind == invoicing::SaveKind::mail;
    ui::run_async_on(mails ? ui::network_pool() : QThreadPool::globalInstance(), this, std::move(work),
                     [this, tag, address, order](ui::WorkResult<invoicing::SaveOutcome> result) {
                         finish_save(tag, address, order, std::move(result));
                     });
}

void Editor::finish_save(const QString& tag, const std::string& address, std::optional<long long> order,
                         ui::WorkResult<invoicing::SaveOutcome> result) {
    const std::string lang = context_.language;
    auto unexpected = [&](invoicing::SaveKind kind, const std::string& error) {
        QString text;
        if (kind == invoicing::SaveKind::document) {
            console::line("Error in save/pdf: ", error);
            text = QString::fromStdString(phrasebook::get_t("error_generic", lang, {{"ex", error}}));
        } else {
            text = t("system_error") + ": " + QString::fromStdString(error);
            console::line(text.toStdString());
        }
        ui::show_notice(page_, text, RED.q());
        set_saving(false);
    };
    if (!result.ok()) {
        console::line("Save failed: ", result.error);
        return unexpected(invoicing::SaveKind::only, ui::failure_reason(result, lang));
    }
    invoicing::SaveOutcome& out = *result.value;
    const invoicing::SaveKind kind = out.kind;
    if (out.store == invoicing::SaveOutcome::Store::unknown) {
        console::line("Save not confirmed: ", out.store_error);
        if (!out.find_stored) {
            ui::show_notice(page_, t("save_unconfirmed"), RED.q(), 8000);
            return set_saving(false);
        }
        // The save stays busy while the store is asked again, so that no second press stores the
        // invoice twice; the answer ends it as a save that was stored or was not.
        ui::show_notice(page_, t("save_unconfirmed_asking"), ORANGE_800.q(), 8000);
        invoicing::SaveOutcome asked = std::move(out);
        auto find = std::move(asked.find_stored);
        ui::ask_until_answered<database::SavedInvoice>(
            this, std::move(find),
            [this, tag, address, order,
             asked = std::move(asked)](ui::WorkResult<database::SavedInvoice> r) mutable {
                if (!r.ok()) {
                    const std::string reason =
                        phrasebook::get_t("invoice_store_failed", context_.language,
                                          {{"ex", ui::failure_reason(r, context_.language)}});
                    console::line("Invoice not saved: ", reason);
                    ui::show_notice(page_, QString::fromStdString(reason), RED.q(), 10000);
                    return set_saving(false);
                }
                // Stored: the road's later steps (a document, a mail) did not run, which is told;
                // the invoice stays in the editor as the stored one it edits, so that the same
                // button rewrites it (never a second one) and runs them. The order it completes is
                // marked now.
                asked.store = invoicing::SaveOutcome::Store::stored;
                asked.saved = std::move(*r.value);
                asked.steps_not_run = asked.kind != invoicing::SaveKind::only;
                auto finish = [this, tag, address, order](invoicing::SaveOutcome outcome) {
                    ui::WorkResult<invoicing::SaveOutcome> stored;
                    stored.value = std::move(outcome);
                    finish_save(tag, address, order, std::move(stored));
                };
                if (!order || *order == 0) return finish(std::move(asked));
                ui::run_async(
                    this,
                    [stores = context_.stores, order_id = *order, invoice_id = *asked.saved.id,
                     lang = context_.language] {
                        return invoicing::mark_order_step(stores.history(), order_id, invoice_id, lang);
                    },
                    [finish,
                     asked = std::move(asked)](ui::WorkResult<invoicing::MarkOutcome> marked) mutable {
                        if (marked.ok()) asked.order_mark = std::move(*marked.value);
                        finish(std::move(asked));
                    });
            });
        return;
    }
    if (!out.stored()) {
        // Why it failed follows the failure's text: a server that cannot be reached is named as such,
        // then the store's own words.
        std::string reason = out.store_error;
        if (out.server_unreachable)
            reason = phrasebook::get_t("save_server_unreachable", lang, {{"url", config::SERVER_URL()}}) +
                     " " + reason;
        if (kind == invoicing::SaveKind::mail) return unexpected(kind, reason);
        console::line("Invoice not saved: ", reason);
        ui::show_notice(page_, t("db_error") + "\n" + QString::fromStdString(reason), RED.q(), 10000);
        return set_saving(false);
    }
    if (draft_.revision() != out.revision) {
        // The editor holds other work than the one saved: the answer changes none of it.
        ui::show_notice(
            page_,
            QString::fromStdString(phrasebook::get_t("save_for_other_invoice", lang,
                                                     {{"inv_num", out.saved.invoice_num.value_or("")}})),
            ORANGE_800.q(), 8000);
        return set_saving(false);
    }
    // Stored: until the editor is reset a further press rewrites this invoice instead of storing a
    // second one (after a held-open document or a failed mail).
    // The technician text kept for a rewrite of an older invoice stays with it, and so do the
    // figures it keeps as stored.
    const auto& before = draft_.edited_invoice();
    invoicing::EditedInvoice saved{*out.saved.id, *out.saved.invoice_num, *out.saved.date};
    if (before && before->id == *out.saved.id) {
        saved.technician_text = before->technician_text;
        saved.expenses = before->expenses;
        saved.discount = before->discount;
        saved.total = before->total;
        saved.stored_total = before->stored_total;
        saved.subtotal = before->subtotal;
    }
    draft_.set_edited_invoice(std::move(saved));
    if (out.steps_not_run) {
        const bool mail = kind == invoicing::SaveKind::mail;
        const phrasebook::Args args{
            {"inv_num", out.saved.invoice_num.value_or("")},
            {"button", phrasebook::get_t(mail ? "btn_save_send" : "btn_save_open", lang)}};
        auto* dialog = road_dialog(
            "WARNING_AMBER_ROUNDED", ORANGE.q(),
            t(mail ? "invoice_saved_unsent_title" : "invoice_saved_no_document_title"),
            QString::fromStdString(phrasebook::get_t(
                mail ? "invoice_saved_unsent_text" : "invoice_saved_no_document_text", lang, args)),
            t("ok"), mail ? "saved_unsent_dlg" : "saved_no_document_dlg");
        set_saving(false);
        page_->open_dialog(dialog, tag, false);
        return tell_mark(out.order_mark, [lang](const QString& why) {
            return QString::fromStdString(
                phrasebook::get_t("order_mark_failed", lang, {{"ex", why.toStdString()}}));
        });
    }
    if (out.pdf_locked) {
        ui::show_notice(page_, t("close_pdf_warning"), RED.q());
        return set_saving(false);
    }
    if (!out.document_error.empty()) return unexpected(kind, out.document_error);
    if (out.mail && !out.mail->first) {
        auto* dialog =
            road_dialog("ERROR_OUTLINE", RED.q(), t("delivery_failed"),
                        t("invoice_saved_not_sent") + "\n" + QString::fromStdString(out.mail->second) +
                            "\n\n" + QString::fromStdString(mailer::failure_tip(out.mail->second, lang)),
                        t("ok"), "delivery_failed_dlg");
        set_saving(false);
        return page_->open_dialog(dialog, tag, false);
    }
    reset_invoice(kind == invoicing::SaveKind::only);
    set_saving(false);
    if (kind == invoicing::SaveKind::document) {
        // The viewer is started, never waited for. A document that was written but could not be
        // shown is no failed save: it is stored and the user is told where the document is.
        ui::open_document(
            this, out.pdf_path, [this, lang, pdf_path = out.pdf_path](config::OpenResult opened) {
                if (opened.ok) return void(ui::show_notice(page_, t("invoice_saved_opened"), GREEN_800.q()));
                const QString not_opened = QString::fromStdString(phrasebook::get_t(
                    "invoice_saved_not_opened", lang, {{"ex", opened.message}, {"path", pdf_path}}));
                ui::show_notice(page_, not_opened, ORANGE_800.q(), 10000);
            });
    } else if (kind == invoicing::SaveKind::mail) {
        const QString text = QString::fromStdString(phrasebook::get_t(
            "invoice_sent_success", lang, {{"inv_num", out.shown_number}, {"doctor_email", address}}));
        page_->open_dialog(
            road_dialog("CHECK_CIRCLE", GREEN.q(), t("status_sent"), text, t("btn_great"), "sent_dlg"), tag,
            false);
    } else {
        page_->open_dialog(road_dialog("CHECK_CIRCLE", GREEN.q(), t("success"), t("save_db_success"), t("ok"),
                                       "save_success_dlg"),
                           tag, false);
    }
    tell_mark(out.sent_mark, [this](const QString&) { return t("sent_mark_failed"); });
    tell_mark(out.order_mark, [lang](const QString& why) {
        return QString::fromStdString(
            phrasebook::get_t("order_mark_failed", lang, {{"ex", why.toStdString()}}));
    });
}

void Editor::tell_mark(const invoicing::MarkOutcome& mark, std::function<QString(const QString&)> failed) {
    using State = invoicing::MarkOutcome::State;
    if (mark.state == State::failed) {
        ui::show_notice(page_, failed(QString::fromStdString(mark.error)), RED.q(), 8000);
        return;
    }
    if (mark.state != State::unknown || !mark.stored) return;
    ui::show_notice(page_,
                    QString::fromStdString(phrasebook::get_t("store_commit_unknown", context_.language)),
                    ORANGE_800.q(), 8000);
    ui::ask_until_answered<std::monostate>(
        this,
        [probe = mark.stored]() -> std::optional<std::monostate> {
            if (probe()) return std::monostate{};
            return std::nullopt;
        },
        [this, failed](ui::WorkResult<std::monostate> answer) {
            if (answer.ok()) return;
            ui::show_notice(page_,
                            failed(QString::fromStdString(ui::failure_reason(answer, context_.language))),
                            RED.q(), 8000);
        });
}

// ---- loading -------------------------------------------------------------------------------------

void Editor::load_stored_invoice(const json& record) {
    if (saving_) {
        pending_load_ = [this, record] { load_stored_invoice(record); };
        return;
    }
    const int generation = ++load_generation_;
    auto clinics = all_clinics_;
    const std::string currency = draft_.currency();
    ui::run_async(
        this,
        [stores = context_.stores, record, clinics, currency] {
            return invoicing::read_stored_invoice(stores, record, clinics, currency);
        },
        [this, generation](ui::WorkResult<std::optional<invoicing::LoadedDraft>> result) {
            land_stored_invoice(generation, std::move(result));
        });
}

void Editor::land_stored_invoice(int generation,
                                 ui::WorkResult<std::optional<invoicing::LoadedDraft>> result) {
    if (generation != load_generation_) return;
    if (wait_for_save([this, generation, result] { land_stored_invoice(generation, result); })) return;
    if (!result.ok() || !*result.value) {
        ui::show_notice(
            page_,
            QString::fromStdString(phrasebook::get_t(
                "invoice_load_failed", context_.language,
                {{"ex", result.ok() ? std::string("?") : ui::failure_reason(result, context_.language)}})),
            RED.q());
        return;
    }
    apply_load(**result.value);
    // The stored invoice replaces whatever order the editor was working on.
    page_->processing_order_id.reset();
}

bool Editor::wait_for_save(std::function<void()> land) {
    // A load read before a save was pressed lands after that save's outcome, so that the outcome is
    // told of the work that was saved. A hand-off that came during the save is newer: it waits
    // instead, and this load is dropped.
    if (!saving_) return false;
    if (!pending_load_) pending_load_ = std::move(land);
    return true;
}

void Editor::apply_load(const invoicing::LoadedDraft& loaded) {
    invoicing::InvoiceDraft::Batch batch(draft_);
    invoicing::apply_loaded(draft_, loaded);
    // The pickers follow the stage dates.
    const char* keys[] = {"date_received", "date_tryin", "date_delivered"};
    for (int s = 0; s < 3; ++s) set_stage_date(keys[s], loaded.stage_dates[s]);
}

void Editor::load_received_order(const std::string& order_json) {
    if (saving_) {
        pending_load_ = [this, order_json] { load_received_order(order_json); };
        return;
    }
    const int generation = ++load_generation_;
    const int order_generation = ++order_generation_;
    auto clinics = all_clinics_;
    const std::string currency = draft_.currency();
    ui::run_async(
        this,
        [stores = context_.stores, order_json, clinics, currency] {
            return invoicing::read_received_order(stores.main(), order_json, clinics, currency);
        },
        [this, generation, order_generation](ui::WorkResult<invoicing::OrderLoad> result) {
            const bool failed =
                !result.ok() || result.value->outcome != invoicing::OrderLoad::Outcome::loaded;
            // The latest order handed over that cannot be loaded is no longer being processed,
            // even when a stored invoice was handed over after it.
            if (failed && order_generation == order_generation_) page_->processing_order_id.reset();
            land_received_order(generation, std::move(result));
        });
}

void Editor::land_received_order(int generation, ui::WorkResult<invoicing::OrderLoad> result) {
    if (generation != load_generation_) return;
    if (wait_for_save([this, generation, result] { land_received_order(generation, result); })) return;
    const bool failed = !result.ok() || result.value->outcome != invoicing::OrderLoad::Outcome::loaded;
    const std::string lang = context_.language;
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
            ui::show_notice(
                page_,
                text("order_parse_error",
                     {{"ex", result.ok() ? result.value->error_text(lang)
                                         : phrasebook::get_t("order_store_read_failed", lang,
                                                             {{"ex", ui::failure_reason(result, lang)}})}}),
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
    // The items came without their technicians' work: said in red, as when a service's
    // templates cannot be read while composing.
    if (!load.template_error.empty())
        warnings.prepend(
            t("template_read_failed").replace("{error}", QString::fromStdString(load.template_error)));
    if (warnings.isEmpty())
        ui::show_notice(page_, text("order_loaded_for_patient", {{"patient", draft_.patient()}}), GREEN.q());
    else
        ui::show_notice(page_, warnings.join("\n"), load.template_error.empty() ? ORANGE_800.q() : RED.q(),
                        6000);
}

}  // namespace mainwindow
