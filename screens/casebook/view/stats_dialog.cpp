// The detailed statistics dialog of the history screen.
#include "casebook/view/stats_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <iostream>
#include <utility>

#include "casebook/core/history_load.h"
#include "casebook/view/widgets.h"
#include "config/console.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/pickers.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

// Builds a non-modal window that shows sums by work type for a period or for all time. The
// constructor lays out the widgets and wires the signals; the texts, the currency and the period
// arrive with each opening. The opening, the period bar and the all-time box then lead to the same
// refresh, which hands the chosen bounds to a read and fills the table model from its answer.
// Reads share one generation counter, which tells the newest from those it overtook.
StatsDialog::StatsDialog(database::Stores stores, QWidget* parent)
    : QDialog(parent), stores_(std::move(stores)) {
    setObjectName(QStringLiteral("stats_dlg"));
    setModal(false);
    // A window of its own, kept between openings: closed, it gives the focus back to the control
    // that opened it, in the window it stands in.
    connect(this, &QDialog::finished, this, [this] {
        const QPointer<QWidget> opener = std::exchange(opener_, nullptr);
        // The pointer turns null by itself if the opener has been destroyed meanwhile, and a
        // hidden or disabled control could not take the focus.
        if (!opener || !opener->isVisible() || !opener->isEnabled()) return;
        opener->window()->activateWindow();
        opener->setFocus(Qt::OtherFocusReason);
    });
    resize(700, 580);
    auto* column = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout;
    heading->addWidget(ui::icon_label(QStringLiteral("PIE_CHART_ROUNDED"), c::BLUE_700.q(), 22, this));
    title_ = new QLabel(this);
    title_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    heading->addWidget(title_, 1);
    column->addLayout(heading);

    auto* controls = new QHBoxLayout;
    period_bar_ = make_period_bar(QStringLiteral("stats_"), 5, this);
    connect(period_bar_, &ui::PeriodBar::changed, this, &StatsDialog::refresh);
    controls->addWidget(period_bar_);
    controls->addStretch(1);
    all_time_cb_ = new QCheckBox(this);
    all_time_cb_->setObjectName(QStringLiteral("stats_dlg_all_time_cb"));
    ui::name_after_tooltip(all_time_cb_);
    controls->addWidget(all_time_cb_);
    column->addLayout(controls);

    // The work type, then its quantity and amount, centred in bold (the amount in blue).
    const ui::ColumnLook sum{Qt::Alignment(Qt::AlignCenter), true, {}};
    sums_ = new ui::TextTableModel({{}, sum, {sum.align, true, c::BLUE_800.q()}}, this);
    table_ = new QTableView(this);
    table_->setModel(sums_);
    table_->setObjectName(QStringLiteral("stats_dlg_table"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->verticalHeader()->hide();
    // Widths can be set only once the model has given the header its sections. The first two
    // columns start at 385 and 75 pixels and the third stretches over what is left.
    table_->setColumnWidth(0, 385);
    table_->setColumnWidth(1, 75);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setStyleSheet(
        QStringLiteral("QTableView { border: 1px solid %1; border-radius: 12px; gridline-color: %2; }"
                       " QHeaderView::section { background: %3; font-weight: bold; font-size: 10px;"
                       " border: none; height: 40px; }")
            .arg(c::BLUE_GREY_200.css(), c::BLUE_GREY_100.css(), c::BLUE_GREY_50.css()));
    column->addWidget(table_, 1);
    read_failed_ = ui::read_failed_label(this);
    column->addWidget(read_failed_);

    close_btn_ = ui::flat_button(QString());
    close_btn_->setParent(this);
    close_btn_->setObjectName(QStringLiteral("stats_close_btn"));
    column->addWidget(close_btn_, 0, Qt::AlignRight);

    // With all time on, the dates no longer bound the read, so the bar is made unusable before the
    // new read starts.
    connect(all_time_cb_, &QCheckBox::toggled, this, [this](bool all_time) {
        period_bar_->set_usable(!all_time);
        refresh();
    });
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::hide);
}

void StatsDialog::open_on(const Period& period, bool all_time, const std::string& lang,
                          const std::string& currency, const std::string& tooth_system) {
    // Kept for later, because the rows and any failure message are formatted only when the read
    // answers.
    lang_ = lang;
    currency_ = currency;
    setWindowTitle(tr_key("btn_detailed_stats", lang_));
    title_->setText(tr_key("btn_detailed_stats", lang_));
    table_->setAccessibleName(title_->text());
    all_time_cb_->setToolTip(tr_key("all_time", lang_));
    all_time_cb_->setText(tr_key("all_time", lang_));
    close_btn_->setText(tr_key("close", lang_));
    sums_->set_heads({tr_upper("col_service_type", lang_), tr_upper("col_qty", lang_),
                      tr_upper("col_total_price", lang_)});
    {
        // Without the blocker a changed tick would run the toggled handler and start a read before
        // the new period is set. The bar's usable state, which that handler would have updated, is
        // therefore set by hand below.
        QSignalBlocker quiet(all_time_cb_);
        all_time_cb_->setChecked(all_time);
    }
    period_bar_->set_usable(!all_time);
    set_period_language(period_bar_, lang, tooth_system);
    period_bar_->set_period(period);
    // Looked up before the window is activated, since that moves the focus. If the dialog is
    // opened again while it holds the focus itself, the earlier opener is kept.
    if (QWidget* focus = QApplication::focusWidget(); focus && focus->window() != this) opener_ = focus;
    show();
    raise();
    activateWindow();
    refresh();
}

void StatsDialog::refresh() {
    // Taking a new number puts earlier reads out of date: if the user steps a month while a first
    // read is running, the check at the end fails for the first and holds for the second.
    int generation = generation_.next();
    std::optional<DateTime> from, to;
    // The comma puts both assignments under the one condition. With the box ticked both bounds
    // stay empty, which asks for all time.
    if (!all_time_cb_->isChecked()) from = period_bar_->period().start, to = period_bar_->period().end;
    // A read that did not get through is said in the dialog, in place of the sums, and made again
    // until it does.
    ui::run_read(
        this, [stores = stores_, from, to] { return load_work_type_sums(stores, from, to); },
        [this](ui::WorkResult<std::vector<WorkTypeSum>> result) {
            // Stays empty when the read failed, so the sums of the previous period leave the table
            // instead of standing beside the failure message.
            std::vector<QStringList> rows;
            if (!result.ok()) {
                console::line("Stats error: ", result.error);
                ui::tell_read_failed(read_failed_,
                                     qs(phrasebook::get_t("stats_read_failed", lang_,
                                                          {{"ex", ui::failure_reason(result, lang_)}})));
            } else {
                ui::clear_read_failed(read_failed_);
                for (const auto& sum : *result.value)
                    rows.push_back(
                        {qs(sum.work_type), qs(sum.quantity), qs(formats::money(sum.amount, currency_))});
            }
            sums_->set_rows(std::move(rows));
            emit refreshed();
        },
        [this, generation] { return generation_.is_current(generation); });
}

}  // namespace casebook
