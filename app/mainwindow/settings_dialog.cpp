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
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/worker.h"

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
    }

    auto* buttons = new QWidget;
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 8, 0, 0);
    bl->addStretch();
    auto* cancel = ui::flat_button(t("cancel"));
    cancel->setObjectName("settings_cancel");
    auto* save = ui::primary_button(t("save_changes"), QStringLiteral("SAVE"));
    save->setObjectName("settings_save");
    bl->addWidget(cancel);
    bl->addWidget(save);
    col->addWidget(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    connect(save, &QPushButton::clicked, this, [this, currency, language, system] {
        close();
        emit chosen(currency->value().toStdString(), language->value().toStdString(),
                    system->value().toStdString());
    });
}

void Editor::open_settings_dialog() {
    auto* dialog = new SettingsDialog(context_, draft_);
    connect(dialog, &SettingsDialog::chosen, this, &Editor::apply_settings);
    page_->open_dialog(dialog, "settings_dlg", true, false);
}

void Editor::apply_settings(const std::string& new_currency, const std::string& new_language,
                            const std::string& new_system) {
    context_.language = new_language;
    {
        InvoiceDraft::Batch batch(draft_);
        draft_.set_currency(new_currency);
        draft_.set_tooth_system(new_system);
    }
    auto write = services_.save_app_settings;
    auto cache = services_.set_cached_language;
    // The profile is what was chosen; the language cached in the settings file (the next start-up's
    // first screens) is a copy of it: a copy that was not stored is said, and the profile stays stored.
    ui::run_async(
        this,
        [=] {
            if (!write) throw std::runtime_error("the profile store is not available in this build");
            write(new_currency, new_language, new_system);
            console::line("Successfully saved to DB: ", new_system + ", " + new_language);
            std::string not_cached;
            if (cache) try {
                    cache(new_language);
                } catch (const std::exception& e) {
                    console::line("[SETTINGS] language not cached: ", e.what());
                    not_cached = e.what();
                }
            return not_cached;
        },
        [this, new_currency, new_language, new_system](ui::WorkResult<std::string> r) {
            if (!r.ok()) {
                console::line("DATABASE SAVE ERROR: ", r.error);
            } else {
                context_.profile.currency = new_currency;
                context_.profile.language = new_language;
                context_.profile.tooth_system = new_system;
                emit profile_changed();
            }
            apply_ui_translations();
            const std::string not_cached = r.ok() ? *r.value : std::string();
            update_ui_data(draft_.clinic().name, [this, ok = r.ok(), error = r.error, not_cached,
                                                  new_language] {
                // The confirmation only when the profile really holds the new settings.
                if (ok && not_cached.empty())
                    ui::show_notice(page_, t("settings_saved"), ui::color::GREEN.q());
                else if (ok)
                    ui::show_notice(
                        page_,
                        t("settings_saved_language_not_cached")
                            .replace(QStringLiteral("{error}"), QString::fromStdString(not_cached)),
                        ui::color::ORANGE.q(), 10000);
                else
                    ui::show_notice(page_,
                                    t("settings_not_saved")
                                        .replace(QStringLiteral("{error}"), QString::fromStdString(error)),
                                    ui::color::RED.q());
                page_->refresh();
            });
        });
}

}  // namespace mainwindow
