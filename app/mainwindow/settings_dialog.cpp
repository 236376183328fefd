// The application settings dialog: currency, interface language and tooth numbering system; and
// the editor applying what was chosen.
#include "mainwindow/settings_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/console.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/settings_outcome.h"
#include "ui/styles.h"
#include "ui/worker.h"
#include "ui/write_road.h"

namespace mainwindow {

SettingsDialog::SettingsDialog(const WindowContext& context, const invoicing::InvoiceDraft& draft) {
    using namespace ui::color;
    auto t = [&](const char* key) { return mainwindow::t(context, key); };
    QDialog* dialog = this;
    dialog->setObjectName("settings_dlg");
    dialog->setWindowTitle(t("settings_title"));
    ui::style::set_look(dialog, ui::style::look::dialog);
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 20, 24, 16);
    col->setSpacing(15);

    auto* title = new QWidget;
    auto* tl = new QHBoxLayout(title);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->addWidget(ui::icon_label("SETTINGS", BLUE_GREY_700.q(), 24));
    tl->addWidget(ui::text_label(t("settings_title"), 20, false, GREY_900.q()));
    tl->addStretch();
    col->addWidget(title);

    auto* currency = new ui::Dropdown(t("select_currency_symbol"));
    currency->setObjectName("settings_currency");
    currency->set_options({{"$", "$"}, {"₴", "₴"}, {"€", "€"}, {"£", "£"}});
    currency->set_value(QString::fromStdString(draft.currency()));
    auto* language = new ui::Dropdown(t("select_language"));
    language->setObjectName("settings_language");
    language->set_options({{"uk", "Українська"}, {"en", "English"}});
    language->set_value(QString::fromStdString(context.language));
    auto* system = new ui::Dropdown(t("tooth_system"));
    system->setObjectName("settings_tooth_system");
    system->set_options({{"US", "Universal (1-32)"}, {"ISO", "ISO/FDI (18-48)"}});
    system->set_value(QString::fromStdString(draft.tooth_system()));
    for (ui::Dropdown* d : {currency, language, system}) {
        d->setFixedWidth(250);
        col->addWidget(d);
        choices_.push_back(d);
    }

    auto* buttons = new QWidget;
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 8, 0, 0);
    bl->addStretch();
    auto* cancel = ui::flat_button(t("cancel"));
    cancel->setObjectName("settings_cancel");
    save_text_ = t("save_changes");
    busy_text_ = t("status_saving");
    save_ = ui::primary_button(save_text_, QStringLiteral("SAVE"));
    save_->setObjectName("settings_save");
    bl->addWidget(cancel);
    bl->addWidget(save_);
    col->addWidget(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    connect(save_, &QPushButton::clicked, this, [this, currency, language, system] {
        if (busy_) return;
        emit chosen(currency->value().toStdString(), language->value().toStdString(),
                    system->value().toStdString());
    });
}

void SettingsDialog::set_busy(bool busy) {
    busy_ = busy;
    for (QWidget* choice : choices_) choice->setEnabled(!busy);
    // Save pressed keeps the keyboard while the choice is stored, saying so: disabled, it would
    // hand it on to Cancel, where a reader hears it and a second press closes the dialog. It takes
    // no press meanwhile.
    save_->setEnabled(!busy || focusWidget() == save_);
    save_->setText(busy ? busy_text_ : save_text_);
}

void Editor::open_settings_dialog() {
    auto* dialog = new SettingsDialog(context_, draft_);
    connect(dialog, &SettingsDialog::chosen, this, &Editor::apply_settings);
    settings_dialog_ = dialog;
    // A choice still being stored keeps the dialog busy: the next one waits for its end.
    dialog->set_busy(settings_writing_);
    page_->open_dialog(dialog, "settings_dlg", true, false);
}

void Editor::apply_settings(const std::string& new_currency, const std::string& new_language,
                            const std::string& new_system) {
    if (settings_writing_) return;
    auto write = services_.save_app_settings;
    settings_writing_ = true;
    if (settings_dialog_) settings_dialog_->set_busy(true);
    // The window keeps showing the stored settings while the profile is written: the choice becomes
    // the window's only once the store holds it. A failure is told at once, in the window's language,
    // without reading the store again (a lock that refused the write would hold that read too).
    const std::string lang = context_.language;
    auto failed = [lang](const QString& why) {
        return QString::fromStdString(phrasebook::get_t("settings_not_saved", lang))
            .replace(QStringLiteral("{error}"), why);
    };
    ui::run_write(
        this,
        [=] {
            if (!write) throw std::runtime_error("the profile store is not available in this build");
            write(new_currency, new_language, new_system);
        },
        [this, new_currency, new_language, new_system, failed](ui::WorkResult<std::monostate> r) {
            settings_writing_ = false;
            if (settings_dialog_) settings_dialog_->close();
            if (!r.ok()) {
                console::line("DATABASE SAVE ERROR: ", r.error);
                ui::show_notice(page_, ui::write_failure_text(r, context_.language, failed),
                                ui::color::RED.q());
                return;
            }
            console::line("Successfully saved to DB: ", new_system + ", " + new_language);
            settings_stored(new_currency, new_language, new_system);
        },
        [this](const ui::WorkResult<std::monostate>& r) {
            // The store is asked again until it answers; the dialog stays busy meanwhile.
            ui::show_notice(
                page_, ui::write_failure_text(r, context_.language, [](const QString& why) { return why; }),
                ui::color::ORANGE.q(), 15000);
        });
}

void Editor::settings_stored(const std::string& new_currency, const std::string& new_language,
                             const std::string& new_system) {
    context_.language = new_language;
    context_.profile.currency = new_currency;
    context_.profile.language = new_language;
    context_.profile.tooth_system = new_system;
    {
        InvoiceDraft::Batch batch(draft_);
        draft_.set_currency(new_currency);
        draft_.set_tooth_system(new_system);
    }
    emit profile_changed();
    apply_ui_translations();
    // The language cached in the settings file (the next start-up's first screens) is a copy of the
    // profile's, written by the settings writer: a copy that was not stored is said, and the profile
    // stays stored. The notice waits for both the copy and the clinic's reload.
    struct Told {
        bool reloaded = false, cached = false;
        std::string not_cached;
    };
    auto told = std::make_shared<Told>();
    auto tell = [this, told] {
        if (!told->reloaded || !told->cached) return;
        if (told->not_cached.empty())
            ui::show_notice(page_, t("settings_saved"), ui::color::GREEN.q());
        else
            ui::show_notice(page_,
                            t("settings_saved_language_not_cached")
                                .replace(QStringLiteral("{error}"), QString::fromStdString(told->not_cached)),
                            ui::color::ORANGE.q(), 10000);
        page_->refresh();
    };
    told->cached = true;
    if (services_.set_cached_language &&
        (!services_.get_cached_language || services_.get_cached_language() != new_language)) {
        try {
            told->cached = false;
            services_.set_cached_language(new_language,
                                          ui::settled_on_ui(this, page_, new_language,
                                                            [told, tell](const std::string& error) {
                                                                told->cached = true;
                                                                told->not_cached = error;
                                                                tell();
                                                            },
                                                            {}));
        } catch (const std::exception& e) {
            told->cached = true;
            told->not_cached = database::failure_reason(e, new_language);
            console::line("[SETTINGS] language not cached: ", e.what());
        }
    }
    update_ui_data(draft_.clinic().name, [told, tell] {
        told->reloaded = true;
        tell();
    });
}

}  // namespace mainwindow
