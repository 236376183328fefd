// Adding, renaming and deleting clinics on the clinics screen. Each change runs its statement on a
// worker; a failure leaves the dialog open with its button given back and shows the store's reason.
// A change that is stored closes its dialog; the list read after it is a read of its own.
#include <QPointer>
#include <iostream>

#include "clinicdesk/core/desk_store.h"
#include "clinicdesk/view/desk_dialogs.h"
#include "clinicdesk/view/desk_view.h"
#include "config/console.h"
#include "phrasebook/phrasebook.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/read_road.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace clinicdesk {

namespace {

const QString OVERLAY_TAG = QStringLiteral("clinicdesk_overlay");

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool DeskView::accept_name(const std::string& table) {
    const auto why = refused_name_key(table);
    if (!why) return true;
    show_error(q(phrasebook::get_t(*why, lang_, {{"name", shown_name_of(table)}})));
    return false;
}

void DeskView::add_clinic_click() {
    auto* dialog = new FieldDialog(t("add_clinic_title", "Add Clinic"), t("clinic_name_label", "Name"), {},
                                   QString(), button_text(t("create_btn"), QStringLiteral("CREATE")),
                                   button_text(t("cancel"), QStringLiteral("CANCEL")));
    name_clinic(
        dialog,
        "Add clinic error: ", [stores = stores_](const std::string& table) { create_clinic(stores, table); },
        [this](const std::string& table) {
            return q(phrasebook::get_t("clinicdesk_clinic_added", lang_, {{"name", shown_name_of(table)}}));
        });
}

void DeskView::rename_clinic_click(const std::string& old_table) {
    auto* dialog = new FieldDialog(t("rename_clinic_title", "Rename"), t("new_name_label", "New Name"),
                                   q(shown_name_of(old_table)), QString(),
                                   button_text(t("rename_btn"), QStringLiteral("RENAME")),
                                   button_text(t("cancel"), QStringLiteral("CANCEL")));
    name_clinic(
        dialog, "Rename error: ",
        [stores = stores_, old_table](const std::string& table) { rename_clinic(stores, old_table, table); },
        [this, old_table](const std::string& table) {
            return q(phrasebook::get_t("clinicdesk_clinic_renamed", lang_,
                                       {{"old", shown_name_of(old_table)}, {"name", shown_name_of(table)}}));
        });
}

void DeskView::name_clinic(FieldDialog* dialog, const char* console_prefix,
                           std::function<void(const std::string&)> change,
                           std::function<QString(const std::string&)> done_notice) {
    page_->open_dialog(dialog, OVERLAY_TAG, true, false);
    QPointer<FieldDialog> guard(dialog);
    connect(dialog, &FieldDialog::submitted, this, [=, this](const QString& text) {
        const std::string table = table_name_of(text.toStdString());
        if (!accept_name(table)) return;
        guard->set_busy(true, t("status_saving", "Saving"));
        // The write alone decides what the dialog says: the list shown after it is a read of its own,
        // whose failure is a read's (the change is stored all the same) and which is made again until
        // it gets through.
        ui::run_write(
            this, [stores = stores_, change, table] { change(table); },
            [=, this](ui::WorkResult<std::monostate> r) {
                if (!r.ok()) {
                    console::line(console_prefix, r.error);
                    if (guard) guard->set_busy(false);
                    if (r.failure == database::FailureKind::unknown)
                        return show_error(q(ui::failure_reason(r, lang_)));
                    return show_store_failure("clinicdesk_clinics_change_failed",
                                              ui::failure_reason(r, lang_));
                }
                if (guard) guard->close();
                // Held: the window's own word on its reload that follows joins it, not replaces it.
                tell_stored(QStringLiteral("✅ ") + done_notice(table));
                notify_change();
                show_clinics_with(table);
            },
            [this](const ui::WorkResult<std::monostate>& r) { show_error(q(ui::failure_reason(r, lang_))); });
    });
}

void DeskView::show_clinics_with(const std::string& table) {
    ui::run_read(
        this, [stores = stores_] { return clinic_tables(stores); },
        [this, table](ui::WorkResult<std::vector<std::string>> r) {
            if (!r.ok()) {
                // Said where the list stands, not under what was stored: the bar says the change.
                console::line("[CLINICDESK] ", r.error);
                return show_clinics_unread(
                    tab_failure("clinicdesk_list_read_failed", ui::failure_reason(r, lang_)));
            }
            set_clinics(*r.value);
            const int index = entry_of(table);
            select_entry(index);
            change_tab(index);
        });
}

void DeskView::tell_stored(const QString& text) {
    release_stored_bar();
    stored_bar_ = ui::show_held_notice(page_, text, ui::kNoticeDefault);
}

void DeskView::release_stored_bar() {
    if (stored_bar_ && stored_bar_ == page_->current_notice()) page_->set_current_notice(nullptr);
}

void DeskView::delete_clinic_click(const std::string& table) {
    const QString question = t("confirm_delete_msg", "Delete clinic") + " '" + q(shown_name_of(table)) +
                             "'? " + t("undone_warning");
    auto* dialog = confirm_dialog(t("confirm_delete_title", "Delete"), question,
                                  button_text(t("delete_btn"), QStringLiteral("DELETE")),
                                  button_text(t("cancel"), QStringLiteral("CANCEL")), ui::color::RED_600.q());
    page_->open_dialog(dialog, OVERLAY_TAG, true, false);
    QPointer<ui::ConfirmDialog> guard(dialog);
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, guard, table] {
        // The question stays, busy, until the store has answered; the window tells the outcome,
        // also when the screen was left meanwhile.
        guard->set_busy(true, t("status_deleting", "Deleting..."));
        QPointer<DeskView> view(this);
        ui::Page* page = page_;
        const std::string lang = lang_;
        const QString done = QStringLiteral("✅ ") + q(phrasebook::get_t("clinicdesk_clinic_deleted", lang_,
                                                                        {{"name", shown_name_of(table)}}));
        ui::run_write(
            page_, [stores = stores_, table] { drop_clinic(stores, table); },
            [view, page, guard, lang, done](ui::WorkResult<std::monostate> r) {
                if (!r.ok()) {
                    console::line("Delete clinic error: ", r.error);
                    if (guard) guard->set_busy(false);
                    const std::string why = ui::failure_reason(r, lang);
                    return void(ui::show_notice(
                        page,
                        r.failure == database::FailureKind::unknown
                            ? q(why)
                            : store_failure_text(lang, "clinicdesk_clinic_delete_failed", why),
                        ui::color::RED_600.q()));
                }
                // Held: the window's own word on the reload that follows joins it, not replaces it.
                if (view)
                    view->tell_stored(done);
                else
                    ui::show_held_notice(page, done, ui::kNoticeDefault);
                if (view) view->clinic_dropped(guard);
            },
            [page, lang](const ui::WorkResult<std::monostate>& r) {
                ui::show_notice(page, q(ui::failure_reason(r, lang)), ui::color::RED_600.q());
            });
    });
}

void DeskView::clinic_dropped(QDialog* question) {
    // The clinic's tab goes with it, its Delete too: the keyboard goes to the clinic box, which names
    // the tab shown, before the question closes, never to a control that is about to go.
    if (tab_widget_ && question && question->isVisible()) {
        tab_widget_->setEnabled(false);
        ui::return_focus_on_close(question, clinic_dropdown_->combo());
    }
    if (question) question->close();
    notify_change();
    reload_tabs();
}

}  // namespace clinicdesk
