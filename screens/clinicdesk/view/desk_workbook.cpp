// The workbook exchange of the clinics screen: a confirmation, the import or export on a worker
// (one run at a time: Export, Import and Save are disabled while it runs), then a dialog with the
// run's log, or with the reason it failed.
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <iostream>
#include <utility>

#include "clinicdesk/view/desk_dialogs.h"
#include "clinicdesk/view/desk_view.h"
#include "config/console.h"
#include "importer/importer.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/styles.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace clinicdesk {

namespace {

namespace color = ui::color;

// Both dialogs of an exchange, the question and later the result, are opened on the page under
// this one tag.
const QString WORKBOOK_TAG = QStringLiteral("clinicdesk_workbook");

QString q(const std::string& s) { return QString::fromStdString(s); }

// Builds a word-wrapped label whose text can be selected with the mouse. It has no parent yet: the
// layout it is added to brings it into the dialog. A null `name` leaves the object name unset.
QLabel* text(const QString& value, const QString& css, const char* name = nullptr) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);  // the log quotes sheet and clinic names from the workbook
    label->setText(value);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(css);
    if (name) label->setObjectName(name);
    return label;
}

// The returned row belongs to nobody until the caller passes it to addLayout. The title's stretch
// of 1 gives it the width the icon leaves.
QHBoxLayout* title_row(const QString& icon, const QColor& icon_color, const QString& title, bool semi_bold) {
    auto* row = new QHBoxLayout;
    row->addWidget(ui::icon_label(icon, icon_color, 24));
    row->addWidget(text(title,
                        semi_bold ? QStringLiteral("font-size: 16px; font-weight: 600;")
                                  : QStringLiteral("font-size: 16px;"),
                        "dialog_title"),
                   1);
    return row;
}

}  // namespace

void DeskView::run_import_click() { confirm_exchange(true); }

void DeskView::run_export_click() { confirm_exchange(false); }

// Asks first and starts nothing itself; the exchange begins from the `confirmed` signal. If the
// user cancels, exchange_opener_ keeps its value until the next question overwrites it.
void DeskView::confirm_exchange(bool import) {
    auto* dialog = import
                       ? confirm_dialog(t("import_warning_title", "Import Data"),
                                        t("import_warning_msg", "Are you sure?"), t("yes_import", "Import"),
                                        t("cancel", "Cancel"), color::RED_600.q(),
                                        QStringLiteral("WARNING_ROUNDED"), color::ORANGE_700.q())
                       : confirm_dialog(t("export_confirm_title", "Export Data"),
                                        t("export_confirm_msg", "Confirm export"),
                                        t("overwrite_excel", "Export"), t("cancel", "Cancel"),
                                        color::BLUE_600.q(), QStringLiteral("SAVE_ALT"), color::BLUE_700.q());
    // The button pressed is locked while the exchange runs; it takes the focus back at the end, and
    // the message the exchange ends with returns it there.
    exchange_opener_ = QApplication::focusWidget();
    // The focus widget had to be read before this call, since an opened dialog can take the focus
    // away from the button.
    page_->open_dialog(dialog, WORKBOOK_TAG, true, false);
    // With `this` as context the connection ends with the view, so the handler cannot run on a
    // destroyed screen.
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog, import] {
        dialog->close();
        run_exchange(import);
    });
}

void DeskView::run_exchange(bool import) {
    // Checked again here because the question may have stood open while a save began:
    // confirm_exchange does not look at either flag. In that case the confirmed exchange is
    // dropped without a message.
    if (workbook_running_ || saving_) return;
    set_workbook_running(true);
    ui::show_notice(
        page_, import ? t("import_progress_msg", "Importing...") : t("export_progress_msg", "Exporting..."),
        ui::kNoticeDefault, import ? 3000 : 4000);
    // The first function runs on the worker and holds its own copy of the stores, so it never
    // reaches through the view. The second receives the result, the third is told when the outcome
    // is still unknown.
    ui::run_write(
        this,
        [stores = stores_, import] {
            return import ? importer::migrate_all_sheets(stores.main())
                          : importer::export_to_excel(stores.main());
        },
        [this, import](ui::WorkResult<importer::ExchangeResult> r) {
            // Failure comes in two levels. Here the work gave no value at all, which ends in a
            // notice bar; a value whose `ok` is false is the importer's own refusal, and its
            // message goes into the result dialog.
            if (!r.ok()) {
                console::line((import ? "Import Task Error: " : "Export Task Error: "), r.error);
                end_exchange();
                return show_error(q(phrasebook::get_t("critical_error_simple", lang_,
                                                      {{"ex", ui::failure_reason(r, lang_)}})));
            }
            const auto [ok, message] = *r.value;
            // A successful import is the one case that passes this test. A successful export
            // (true, false) and a failed import (false, true) both unlock the buttons and show
            // their result at once.
            if (!(ok && import)) {
                end_exchange();
                return show_exchange_result(import, ok, message);
            }
            // The import rebuilt the clinic tables: the screen and the editor read them again.
            notify_change();
            // The buttons stay locked until the lists have been read, so no second exchange or
            // save starts over the old selector. `message` is captured by copy because this
            // callback runs after the result handler has returned.
            reload_tabs([this, message] {
                end_exchange();
                show_exchange_result(true, true, message);
            });
        },
        [this](const ui::WorkResult<importer::ExchangeResult>& r) {
            // The import's outcome is asked of the store until it answers; the run stays busy.
            ui::show_notice(page_, q(ui::failure_reason(r, lang_)), color::ORANGE_800.q(), 9000);
        });
}

// `message` is the run's log when `ok` is true and the reason of the failure otherwise. Both
// branches must set `button`, which the shared code below them uses without a null check.
void DeskView::show_exchange_result(bool import, bool ok, const std::string& message) {
    auto* dialog = new QDialog;
    ui::style::set_look(dialog, ui::style::look::dialog);
    dialog->setObjectName(ok ? QStringLiteral("exchange_done_dialog")
                             : QStringLiteral("exchange_failed_dialog"));
    auto* column = new QVBoxLayout(dialog);
    QPushButton* button = nullptr;
    if (ok) {
        dialog->setWindowTitle(import ? t("import_done_title", "Import done")
                                      : t("export_done_title", "Export done"));
        column->addLayout(title_row(QStringLiteral("CHECK_CIRCLE_ROUNDED"), color::GREEN_700.q(),
                                    dialog->windowTitle(), true));
        auto* box = new QScrollArea;
        box->setObjectName(QStringLiteral("result_box"));
        box->setAccessibleName(dialog->windowTitle());
        box->setFixedSize(450, import ? 300 : 220);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Lets the inner widget follow the viewport's width, so long log lines wrap instead of
        // running out sideways.
        box->setWidgetResizable(true);
        auto* inside = new QWidget;
        auto* lines = new QVBoxLayout(inside);
        lines->addWidget(
            text(import ? t("import_done_msg", "Sync complete") : t("export_done_msg", "Export complete"),
                 QStringLiteral("font-size: 14px;")));
        lines->addWidget(ui::divider(20));
        auto* log =
            text(q(message), QStringLiteral("font-size: 13px; color: %1;").arg(color::BLUE_GREY_700.css()),
                 "result_message");
        QFont mono(QStringLiteral("Consolas"));
        // Where Consolas is not installed, the hint makes Qt choose another fixed-width font. The
        // label's style sheet sets size and colour, leaving the family to this font.
        mono.setStyleHint(QFont::Monospace);
        log->setFont(mono);
        lines->addWidget(log);
        if (!import)
            lines->addWidget(text(t("export_formatting_hint"),
                                  QStringLiteral("font-size: 12px; font-style: italic; color: %1;")
                                      .arg(color::BLUE_GREY_400.css()),
                                  "result_hint"));
        // Takes up the spare height, so a short log stays at the top of the box.
        lines->addStretch(1);
        box->setWidget(inside);
        column->addWidget(box);
        button = ui::primary_button(t("done", "OK"));
    } else {
        dialog->setWindowTitle(import ? t("import_failed_title", "Import failed")
                                      : t("export_failed_title", "Export failed"));
        column->addLayout(
            title_row(QStringLiteral("ERROR_ROUNDED"), color::RED_600.q(), dialog->windowTitle(), false));
        column->addWidget(text(t("error_details", "Details") + ":\n" + q(message),
                               QStringLiteral("color: %1;").arg(color::RED_700.css()), "result_message"));
        button = ui::flat_button(t("close", "Close"));
    }
    button->setObjectName(QStringLiteral("result_close"));
    connect(button, &QPushButton::clicked, dialog, &QDialog::close);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(button);
    column->addLayout(actions);
    ui::make_default_action(button);  // Enter closes it, wherever the focus stands
    page_->open_dialog(dialog, WORKBOOK_TAG, true, false);
}

// Called before the result is shown, so that the focus is back on the opener when the dialog opens
// and can return there on closing.
void DeskView::end_exchange() {
    // Must come first: the opener is normally one of the buttons locked for the run, and while
    // disabled it would fail the isEnabled test below.
    set_workbook_running(false);
    // Empties the member, so a later run cannot reuse this opener. The pointer is null if the
    // widget was deleted meanwhile, for example with a tab replaced by the reload.
    const QPointer<QWidget> opener = std::exchange(exchange_opener_, nullptr);
    if (!opener || !opener->isVisible() || !opener->isEnabled()) return;
    QWidget* focus = QApplication::focusWidget();
    // The focus is moved when nothing holds it or when it lies on a child of this view; a widget
    // elsewhere that the user has gone to keeps it.
    if (!focus || isAncestorOf(focus)) opener->setFocus(Qt::OtherFocusReason);
}

// Needs the three header buttons to exist, as they are used unchecked. Ending an exchange does not
// by itself unlock them: with `running` false and saving_ true they stay disabled.
void DeskView::set_workbook_running(bool running) {
    workbook_running_ = running;
    for (QPushButton* b : {btn_export_, btn_import_, btn_save_}) b->setEnabled(!running && !saving_);
}

}  // namespace clinicdesk
