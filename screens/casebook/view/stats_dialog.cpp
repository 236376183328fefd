// The detailed statistics dialog of the history screen.
#include "casebook/view/stats_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <iostream>

#include "casebook/core/history_load.h"
#include "casebook/view/widgets.h"
#include "ui/icons.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

StatsDialog::StatsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("stats_dlg"));
    setModal(false);
    resize(700, 580);
    auto* column = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout;
    heading->addWidget(ui::icon_label(QStringLiteral("PIE_CHART_ROUNDED"), c::BLUE_700.q(), 22, this));
    title_ = new QLabel(this);
    title_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    heading->addWidget(title_, 1);
    column->addLayout(heading);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(5);
    prev_btn_ =
        ui::icon_button(QStringLiteral("CHEVRON_LEFT_ROUNDED"), c::BLUE_GREY_700.q(), QString(), 22, this);
    prev_btn_->setObjectName(QStringLiteral("stats_prev_month_btn"));
    start_btn_ = date_button(this);
    start_btn_->setObjectName(QStringLiteral("stats_start_date_btn"));
    end_btn_ = date_button(this);
    end_btn_->setObjectName(QStringLiteral("stats_end_date_btn"));
    next_btn_ =
        ui::icon_button(QStringLiteral("CHEVRON_RIGHT_ROUNDED"), c::BLUE_GREY_700.q(), QString(), 22, this);
    next_btn_->setObjectName(QStringLiteral("stats_next_month_btn"));
    auto* dash = new QLabel(QStringLiteral("-"), this);
    dash->setStyleSheet(QStringLiteral("font-weight: bold;"));
    for (QWidget* w : std::initializer_list<QWidget*>{prev_btn_, start_btn_, dash, end_btn_, next_btn_})
        controls->addWidget(w);
    controls->addStretch(1);
    all_time_cb_ = new QCheckBox(this);
    all_time_cb_->setObjectName(QStringLiteral("stats_dlg_all_time_cb"));
    controls->addWidget(all_time_cb_);
    column->addLayout(controls);

    table_ = new QTableWidget(0, 3, this);
    table_->setObjectName(QStringLiteral("stats_dlg_table"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->verticalHeader()->hide();
    table_->setColumnWidth(0, 385);
    table_->setColumnWidth(1, 75);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setStyleSheet(
        QStringLiteral("QTableWidget { border: 1px solid %1; border-radius: 12px; gridline-color: %2; }"
                       " QHeaderView::section { background: %3; font-weight: bold; font-size: 10px;"
                       " border: none; height: 40px; }")
            .arg(c::BLUE_GREY_200.css(), c::BLUE_GREY_100.css(), c::BLUE_GREY_50.css()));
    for (int col = 0; col < 3; ++col) table_->setHorizontalHeaderItem(col, new QTableWidgetItem);
    column->addWidget(table_, 1);

    close_btn_ = ui::flat_button(QString());
    close_btn_->setParent(this);
    close_btn_->setObjectName(QStringLiteral("stats_close_btn"));
    column->addWidget(close_btn_, 0, Qt::AlignRight);

    connect(prev_btn_, &QToolButton::clicked, this, [this] { set_period(shift_month(period_.start, -1)); });
    connect(next_btn_, &QToolButton::clicked, this, [this] { set_period(shift_month(period_.start, 1)); });
    connect(start_btn_, &QPushButton::clicked, this, [this] {
        pick_date(start_btn_, period_.start, lang_, [this](const DateTime& d) {
            set_period({d, period_.end});
        });
    });
    connect(end_btn_, &QPushButton::clicked, this, [this] {
        pick_date(end_btn_, period_.end, lang_, [this](const DateTime& d) {
            set_period({period_.start, d});
        });
    });
    connect(all_time_cb_, &QCheckBox::toggled, this, &StatsDialog::on_all_time);
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::hide);
}

void StatsDialog::open_on(const Period& period, bool all_time, const std::string& lang,
                          const std::string& currency, const std::string& tooth_system) {
    lang_ = lang;
    currency_ = currency;
    tooth_system_ = tooth_system;
    setWindowTitle(tr_key("btn_detailed_stats", lang_));
    title_->setText(tr_key("btn_detailed_stats", lang_));
    all_time_cb_->setToolTip(tr_key("all_time", lang_));
    close_btn_->setText(tr_key("close", lang_));
    table_->horizontalHeaderItem(0)->setText(tr_upper("col_service_type", lang_));
    table_->horizontalHeaderItem(1)->setText(tr_upper("col_qty", lang_));
    table_->horizontalHeaderItem(2)->setText(tr_upper("col_total_price", lang_));
    {
        QSignalBlocker quiet(all_time_cb_);
        all_time_cb_->setChecked(all_time);
    }
    set_period_controls_enabled({prev_btn_, next_btn_, start_btn_, end_btn_}, !all_time);
    show();
    raise();
    set_period(period);
}

void StatsDialog::set_period(const Period& period) {
    period_ = period;
    start_btn_->setText(qs(format_date_for_display(period_.start, tooth_system_, lang_)));
    end_btn_->setText(qs(format_date_for_display(period_.end, tooth_system_, lang_)));
    refresh();
}

void StatsDialog::on_all_time(bool all_time) {
    set_period_controls_enabled({prev_btn_, next_btn_, start_btn_, end_btn_}, !all_time);
    refresh();
}

void StatsDialog::refresh() {
    int generation = generation_.next();
    std::optional<DateTime> from, to;
    if (!all_time_cb_->isChecked()) from = period_.start, to = period_.end;
    ui::run_async(
        this, [from, to] { return load_work_type_sums(from, to); },
        [this, generation](ui::WorkResult<std::vector<WorkTypeSum>> result) {
            if (!generation_.is_current(generation)) return;
            table_->setRowCount(0);
            if (!result.ok()) {
                std::cout << "Stats error: " + result.error + "\n" << std::flush;
                emit refreshed();
                return;
            }
            for (const auto& sum : *result.value) {
                int at = table_->rowCount();
                table_->insertRow(at);
                table_->setItem(at, 0, new QTableWidgetItem(qs(sum.work_type)));
                auto* qty = new QTableWidgetItem(qs(sum.quantity));
                qty->setTextAlignment(Qt::AlignCenter);
                QFont bold = qty->font();
                bold.setBold(true);
                qty->setFont(bold);
                table_->setItem(at, 1, qty);
                auto* amount = new QTableWidgetItem(qs(formats::money(sum.amount, currency_)));
                amount->setTextAlignment(Qt::AlignCenter);
                amount->setFont(bold);
                amount->setForeground(c::BLUE_800.q());
                table_->setItem(at, 2, amount);
            }
            emit refreshed();
        });
}

}  // namespace casebook
