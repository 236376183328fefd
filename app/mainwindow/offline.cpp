// The client-mode offline screen: the card that names the unreachable server, the retry, the
// connection settings and the way to the backup screen.
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "mainwindow/helpers.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "ui/confirm_dialog.h"
#include "ui/decimal_field.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/settings_outcome.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace mainwindow {
namespace {
using namespace ui::color;

QPushButton* card_button(const QString& text, const char* icon, bool raised) {
    auto* b = new QPushButton(ui::icon(icon, raised ? WHITE.q() : BLUE_700.q(), 20), text);
    b->setFixedSize(280, 45);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(ui::style::pill_button(raised));
    return b;
}

// The row that replaces the card while a re-run of the start-up waits: a ring and a text.
QWidget* waiting(const QString& text) {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->addStretch();
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ring = new ui::ProgressRing;
    ring->setObjectName("waiting_ring");
    row->addWidget(ring, 0, Qt::AlignVCenter);
    auto* label = new QLabel(text);
    label->setObjectName("waiting_text");
    ui::style::set_text_look(label, 15, false, GREY_800.q());
    row->addWidget(label, 0, Qt::AlignVCenter);
    row->addStretch();
    col->addLayout(row);
    col->addStretch();
    return w;
}

}  // namespace

void Shell::follow_network_values() {
    // Every copy of the stores shares one server link: the next block of any screen uses the new
    // address and token.
    if (services_.stores.server) services_.stores.server->set(config::SERVER_URL(), config::API_TOKEN());
}

void Shell::show_offline(const std::string& message) {
    // The card: made once per failed check and shown again by every visit of "/".
    auto* card = new QFrame;
    card->setObjectName("error_container");
    card->setFixedWidth(600);
    card->setStyleSheet(ui::style::box("error_container", WHITE.q(), 20, BLUE_GREY_100.q()));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(40, 40, 40, 40);
    col->setSpacing(15);
    col->addWidget(ui::icon_label("CLOUD_OFF_ROUNDED", ORANGE_800.q(), 80), 0, Qt::AlignHCenter);
    auto* title = ui::text_label(t("db_server_offline_title"), 26, true, BLUE_GREY_900.q());
    title->setObjectName("offline_title");
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    col->addWidget(title);
    auto* desc = ui::text_label(
        t("db_server_offline_desc").replace("{url}", QString::fromStdString(config::SERVER_URL())), 14, false,
        BLUE_GREY_700.q());
    desc->setObjectName("offline_desc");
    desc->setAlignment(Qt::AlignCenter);
    desc->setWordWrap(true);
    col->addWidget(desc);
    auto* box = new QFrame;
    box->setObjectName("offline_error_box");
    box->setStyleSheet(ui::style::box("offline_error_box", RED_50.q(), 8, RED_100.q()));
    auto* bl = new QVBoxLayout(box);
    bl->setContentsMargins(10, 10, 10, 10);
    auto* detail = new QLabel;
    detail->setTextFormat(Qt::PlainText);  // the server's own words
    detail->setText(t("db_server_error_detail").replace("{error}", QString::fromStdString(message)));
    detail->setObjectName("offline_error");
    ui::style::set_text_look(detail, 11, false, RED_700.q(), true);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    bl->addWidget(detail);
    col->addWidget(box);
    col->addSpacing(10);

    auto* retry = card_button(t("btn_retry_connection"), "REFRESH_ROUNDED", true);
    retry->setObjectName("btn_retry_connection");
    auto* settings = card_button(t("btn_network_settings"), "SETTINGS_ROUNDED", false);
    settings->setObjectName("btn_network_settings");
    auto* backup = card_button(t("btn_backup"), "SETTINGS_BACKUP_RESTORE_ROUNDED", false);
    backup->setObjectName("btn_offline_backup");
    auto* buttons_col = new QVBoxLayout;
    buttons_col->setSpacing(12);
    for (QPushButton* b : {retry, settings, backup}) buttons_col->addWidget(b, 0, Qt::AlignHCenter);
    col->addLayout(buttons_col);

    connect(retry, &QPushButton::clicked, this, [this] {
        if (starting_) return;  // one re-run at a time
        // The backup screen may have stored another server address since the last check.
        const auto [mode, ip, port, token] = config::load_network_settings();
        config::set_network_values(ip, port, token);
        follow_network_values();
        starting_ = true;
        page_->clear_views();
        page_->set_controls(waiting(" " + t("status_reconnecting")));
        page_->refresh();
        QTimer::singleShot(1000, this, [this] {
            starting_ = false;
            run_startup();
        });
    });
    connect(backup, &QPushButton::clicked, this, [this] { page_->go("/backup"); });
    connect(settings, &QPushButton::clicked, this, [this] {
        auto* dialog = new QDialog;
        dialog->setObjectName("network_settings_dialog");
        dialog->setWindowTitle(t("btn_network_settings"));
        ui::style::set_look(dialog, ui::style::look::dialog);
        auto* dl = new QVBoxLayout(dialog);
        dl->setSpacing(15);
        dl->addWidget(ui::text_label(t("btn_network_settings"), 18, true, GREY_900.q()));
        auto label_or = [this](const char* key, const char* fallback) {
            const QString text = t(key);
            return text.isEmpty() ? QString::fromLatin1(fallback) : text;
        };
        auto* ip = new ui::TextField(label_or("server_ip_label", "IP"));
        ip->setObjectName("ip_field");
        ip->edit()->setText(QString::fromStdString(config::SERVER_IP()));
        ip->setFixedWidth(250);
        auto* port = new ui::TextField(label_or("server_port_label", "Port"));
        port->setObjectName("port_field");
        port->edit()->setText(QString::number(config::SERVER_PORT()));
        port->setFixedWidth(120);
        // A port that does not read is said below the field and never stored.
        ui::make_refusal_hint(port->edit(), t("port_hint"),
                              [](const QString& text) { return !parse_port_field(text); });
        auto* token = new ui::TextField(label_or("server_token_label", "Token"));
        token->setObjectName("token_field");
        token->edit()->setText(QString::fromStdString(config::API_TOKEN()));
        ui::add_reveal_action(token->edit(), BLUE_GREY_700.q(),
                              label_or("show_hidden_text", "Show or hide the text"));
        token->setFixedWidth(250);
        for (QWidget* f :
             {static_cast<QWidget*>(ip), static_cast<QWidget*>(port), static_cast<QWidget*>(token)})
            dl->addWidget(f);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* cancel = ui::flat_button(t("btn_cancel"));
        cancel->setObjectName("network_cancel");
        auto* save = ui::primary_button(t("btn_save"));
        save->setObjectName("network_save");
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        dl->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, dialog, [this, dialog] {
            dialog->close();
            page_->refresh();
        });
        // While the choice is stored, Save keeps the keyboard, says so and takes no press.
        auto* work = new ui::DialogWork(dialog, save, cancel);
        connect(save, &QPushButton::clicked, this, [this, dialog, ip, port, token, work] {
            if (work->busy()) return;
            const std::string new_ip = ip->text().toStdString();
            const std::optional<int> typed_port = parse_port_field(port->text());
            if (!typed_port) return port->edit()->setFocus();
            const int new_port = *typed_port;
            const std::string new_token = token->text().toStdString();
            const std::string lang = context_.language;
            auto failed = [lang](const std::string& error) {
                return QString::fromStdString(
                    phrasebook::get_t("error_prefix", lang) + " " +
                    phrasebook::get_t("server_settings_save_failed", lang, {{"ex", error}}));
            };
            // The settings writer stores the values, as every other control's settings: the window
            // goes on meanwhile, Save waits for the write's end. Only stored values are used: the
            // next data-file block and the re-run check take them once they are on disk; a write
            // that was given up is said, and the dialog keeps what was typed for another try.
            auto stored = [this, dialog, work, failed, new_ip, new_port,
                           new_token](const std::string& error) {
                work->set_busy(false);
                if (!error.empty()) {
                    ui::show_notice(page_, failed(error), RED_700.q(), 10000);
                    return;
                }
                config::set_network_values(new_ip, new_port, new_token);
                follow_network_values();
                if (!dialog->isVisible()) return;
                dialog->close();
                if (starting_) return;
                starting_ = true;
                page_->clear_views();
                page_->set_controls(waiting(" " + t("checking_new_settings")));
                page_->refresh();
                QTimer::singleShot(500, this, [this] {
                    starting_ = false;
                    run_startup();
                });
            };
            try {
                if (!services_.set_server_settings) throw std::runtime_error("settings file not available");
                work->set_busy(true, t("status_saving"));
                services_.set_server_settings(new_ip, new_port, new_token,
                                              ui::settled_on_ui(dialog, page_, lang, stored, failed));
            } catch (const std::exception& e) {
                work->set_busy(false);
                console::line("[SETTINGS] server settings not stored: ", e.what());
                ui::show_notice(page_, failed(database::failure_reason(e, lang)), RED_700.q(), 10000);
            }
        });
        // No tag: each opening is a new dialog over the card.
        page_->open_dialog(dialog, QString(), true);
        page_->refresh();
    });

    // The wrapped texts decide the card's height: measured at its fixed width, so that nothing
    // is cut when the window is small.
    card->ensurePolished();
    card->setFixedHeight(col->totalHeightForWidth(600));
    error_container_ = card;
    auto* view = new QWidget;
    view->setObjectName("offline_view");
    view->setStyleSheet(ui::style::background("offline_view", GREY_50.q()));
    view->setAttribute(Qt::WA_StyledBackground);
    auto* vl = new QVBoxLayout(view);
    vl->setContentsMargins(40, 40, 40, 40);
    vl->addStretch();
    vl->addWidget(card, 0, Qt::AlignCenter);
    vl->addStretch();
    if (offline_view_) offline_view_->deleteLater();
    offline_view_ = view;

    page_->on_route_change = [this](const QString&) { offline_route_change(); };
    page_->on_view_pop = [this] { view_pop(); };
    page_->go(QStringLiteral("/"));
    starting_ = false;
    add_fonts_after_first_paint();
    emit went_offline();
}

void Shell::offline_route_change() {
    page_->clear_views();
    page_->clean();
    // The card stays beneath whatever the route shows, so a back request, or a screen that
    // cannot be shown, leaves the user on it. Offline, the backup screen is the only one.
    page_->push_view("/", offline_view_, ui::Page::Ownership::borrowed);
    const QString route = page_->route();
    if (route == "/backup")
        if (const ScreenEntry* screen = find_screen(table_, route)) show_screen(*screen);
    page_->refresh();
}

}  // namespace mainwindow
