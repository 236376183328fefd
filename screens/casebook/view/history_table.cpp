// The history screen's table: its columns, one page of rows with their stage colours, the pager and
// the patient folders opened from the patient cells.
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <iostream>
#include <map>
#include <tuple>

#include "casebook/core/actions.h"
#include "casebook/core/folders.h"
#include "casebook/view/history_view.h"
#include "casebook/view/widgets.h"
#include "config/config.h"
#include "config/console.h"
#include "ui/icons.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

namespace {

constexpr int ROW_HEIGHT = 45;
constexpr int LOADING_DELAY_MS = 200;
// The widths of the fixed columns (the name columns stretch from TEXT_COLUMN_MIN up); the actions
// column holds six buttons of 34 px and their spacing.
constexpr int COLUMN_WIDTHS[] = {45, 125, 100, 137, 127, 127, 130, 75, 85, 95, 215};
constexpr int TEXT_COLUMN_MIN = 30;
enum Column { PAID, NUMBER, DATE, CLINIC, DOCTOR, PATIENT, TECHNICIAN, EXPENSES, ADJUSTMENT, TOTAL, ACTIONS };

// The row colours of each stage: normal and under the mouse pointer.
std::pair<c::Rgb, c::Rgb> stage_colors(DeliveryStage stage) {
    switch (stage) {
        case DeliveryStage::received:
            return {c::GREEN_50, c::GREEN_100};
        case DeliveryStage::tryin:
            return {c::AMBER_50, c::AMBER_100};
        case DeliveryStage::delivery:
            return {c::RED_50, c::RED_100};
        case DeliveryStage::delivered:
            return {c::BLUE_GREY_100, c::BLUE_GREY_200};
        case DeliveryStage::pending:
            break;
    }
    return {c::WHITE, c::BLUE_50};
}

QTableWidgetItem* text_item(const QString& text, const c::Rgb& color = c::BLACK, bool bold = false) {
    auto* item = new QTableWidgetItem(text);
    item->setForeground(color.q());
    if (bold) {
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    }
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return item;
}

// Icons drawn once per screen run: a page draws the same few dozens of times.
const QPixmap& cached_pixmap(const char* name, const c::Rgb& color, int size) {
    static std::map<std::tuple<std::string, QRgb, int>, QPixmap> cache;
    auto key = std::make_tuple(std::string(name), color.q().rgba(), size);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, ui::icon_pixmap(QString::fromLatin1(name), color.q(), size)).first;
    return it->second;
}

}  // namespace

QWidget* HistoryView::build_table_area() {
    auto* area = new QWidget(this);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    loading_ = new QProgressBar(area);
    loading_->setObjectName(QStringLiteral("loading_indicator"));
    loading_->setRange(0, 0);
    loading_->setFixedHeight(4);
    loading_->setTextVisible(false);
    loading_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                           " QProgressBar::chunk { background: %2; }")
                                .arg(c::BLUE_50.css(), c::BLUE_700.css()));
    // Its place is kept while hidden, so a reload never lays the table out anew.
    QSizePolicy keep = loading_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    loading_->setSizePolicy(keep);
    column->addWidget(loading_);
    loading_delay_ = new QTimer(this);
    loading_delay_->setSingleShot(true);
    loading_delay_->setInterval(LOADING_DELAY_MS);
    connect(loading_delay_, &QTimer::timeout, loading_, &QWidget::show);

    table_ = new QTableWidget(0, 11, area);
    table_->setObjectName(QStringLiteral("history_table"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->verticalHeader()->hide();
    // Rows are sized once each (45, taller for three stage dates), never measured from their content:
    // measuring a row of cell widgets costs more than the rest of a page together.
    table_->verticalHeader()->setMinimumSectionSize(ROW_HEIGHT);
    table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->setMouseTracking(true);
    table_->viewport()->installEventFilter(this);
    table_->setStyleSheet(
        QStringLiteral("QTableWidget { background: %1; border: 1px solid %2; border-radius: 12px;"
                       " gridline-color: %3; font-size: 12px; }"
                       " QHeaderView::section { background: %4; color: %5; font-weight: bold;"
                       " font-size: 10px; border: none; height: 40px; }")
            .arg(c::WHITE.css(), c::BLUE_GREY_200.css(), c::BLUE_GREY_100.css(), c::BLUE_GREY_50.css(),
                 c::BLUE_GREY_800.css()));
    // The number, date, money and action columns keep their widths; the name columns share the rest of
    // the width, so the table fits a 1280 px window and a wide one gives its room to the names.
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(TEXT_COLUMN_MIN);
    for (int col = 0; col < 11; ++col) {
        table_->setHorizontalHeaderItem(col, new QTableWidgetItem);
        table_->setColumnWidth(col, COLUMN_WIDTHS[col]);
        bool text = col == CLINIC || col == DOCTOR || col == PATIENT || col == TECHNICIAN;
        header->setSectionResizeMode(col, text ? QHeaderView::Stretch : QHeaderView::Fixed);
    }
    table_->horizontalHeaderItem(NUMBER)->setIcon(
        ui::icon(QStringLiteral("SWAP_HORIZ"), c::BLUE_GREY_400.q(), 13));
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == NUMBER) toggle_num_mode();
    });
    connect(table_, &QTableWidget::cellClicked, this, [this](int row, int col) {
        if (col == TECHNICIAN) {
            if (table_->item(row, TECHNICIAN)->text() != QStringLiteral("-"))
                show_tech_details(table_->item(row, NUMBER)->data(Qt::UserRole).toLongLong());
            return;
        }
        if (col != PATIENT) return;
        auto* item = table_->item(row, PATIENT);
        open_patient_folder(item->data(Qt::UserRole).toString().toStdString(),
                            item->data(Qt::UserRole + 1).toString().toStdString());
    });
    // A secondary click on a number asks to mark the invoice delivered or to take the mark back.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTableWidgetItem* item = table_->itemAt(pos);
        if (item && item->column() == NUMBER) open_delivery_dialog(item->data(Qt::UserRole).toLongLong());
    });
    column->addWidget(table_, 1);

    pager_ = new QWidget(area);
    pager_->setObjectName(QStringLiteral("pagination_row"));
    auto* pager_row = new QHBoxLayout(pager_);
    pager_row->setContentsMargins(0, 0, 0, 0);
    pager_row->addStretch(1);
    auto pager_button = [&](const char* icon, const char* name, std::string_view action) {
        auto* b = ui::icon_button(QString::fromLatin1(icon), c::BLUE_900.q(), QString(), 22, pager_);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QToolButton::clicked, this, [this, action] { change_page(action); });
        pager_row->addWidget(b);
        return b;
    };
    first_page_btn_ = pager_button("FIRST_PAGE", "first_page_btn", "first");
    prev_page_btn_ = pager_button("CHEVRON_LEFT", "prev_page_btn", "prev");
    page_info_ = ui::text_label(QStringLiteral("1 / 1"), 13, true, c::BLUE_GREY_700.q(), pager_);
    page_info_->setObjectName(QStringLiteral("page_info_text"));
    pager_row->addWidget(page_info_);
    next_page_btn_ = pager_button("CHEVRON_RIGHT", "next_page_btn", "next");
    last_page_btn_ = pager_button("LAST_PAGE", "last_page_btn", "last");
    pager_row->addStretch(1);
    pager_->hide();
    column->addWidget(pager_);
    return area;
}

namespace {

// The rows the pager counts: the aggregate's count once it is read, before that at least the rows up
// to the shown page and one more when the page is full.
long long pager_rows(bool known, long long count, int page, std::size_t shown) {
    if (known) return count;
    return static_cast<long long>(page - 1) * PAGE_SIZE + static_cast<long long>(shown) +
           (shown >= static_cast<std::size_t>(PAGE_SIZE) ? 1 : 0);
}

}  // namespace

void HistoryView::change_page(std::string_view action) {
    if (action == "last" && !count_known_) return;
    long long rows = pager_rows(count_known_, row_count_, page_number_, dataset_.size());
    int page = page_after(action, page_number_, static_cast<std::size_t>(rows));
    if (page != page_number_) show_page(page);
}

void HistoryView::update_pager() {
    long long rows = pager_rows(count_known_, row_count_, page_number_, dataset_.size());
    int total = page_count(static_cast<std::size_t>(rows));
    page_info_->setText(count_known_ ? qs(page_label(page_number_, static_cast<std::size_t>(rows)))
                                     : QString::number(page_number_) + QStringLiteral(" / \u2026"));
    first_page_btn_->setEnabled(page_number_ != 1);
    prev_page_btn_->setEnabled(page_number_ != 1);
    next_page_btn_->setEnabled(page_number_ < total);
    last_page_btn_->setEnabled(count_known_ && page_number_ != total);
    pager_->setVisible(rows > PAGE_SIZE || page_number_ > 1);
}

void HistoryView::update_pagination() {
    update_pager();
    render_rows();
}

RowContext HistoryView::row_context() const {
    RowContext cx;
    cx.num_mode = num_mode_;
    cx.internal_numbers = &internal_numbers_;
    cx.currency = currency_;
    cx.tooth_system = tooth_system_;
    cx.lang = lang_;
    cx.today = now();
    return cx;
}

void HistoryView::render_rows() {
    table_->setUpdatesEnabled(false);
    table_->setRowCount(0);
    row_stages_.clear();
    hovered_row_ = -1;
    RowContext cx = row_context();
    // The page holds the rows of the stage filter already: the store applied it before paging.
    std::vector<std::pair<const HistoryRow*, RowTexts>> shown;
    for (const HistoryRow& row : dataset_) shown.emplace_back(&row, row_texts(row, cx));
    table_->setRowCount(static_cast<int>(shown.size()));
    for (int at = 0; at < static_cast<int>(shown.size()); ++at) {
        const HistoryRow& row = *shown[at].first;
        const RowTexts& r = shown[at].second;
        row_stages_.push_back(r.stage);
        if (r.stage_dates.size() > 2) table_->setRowHeight(at, ROW_HEIGHT + 10);

        auto* paid_mark = new PaidMark(row.paid);
        paid_mark->setObjectName(QStringLiteral("paid_cb"));
        auto* badge = new TotalBadge(qs(r.total), row.paid);
        badge->setObjectName(QStringLiteral("total_badge"));
        badge->setToolTip(qs(r.total_tooltip));
        table_->setItem(at, PAID, new QTableWidgetItem);
        table_->setCellWidget(at, PAID, paid_mark);

        auto* number = text_item(qs(r.number), c::BLACK, r.bold_number);
        number->setToolTip(tr_key("tooltip_change_delivery", lang_));
        number->setData(Qt::UserRole, static_cast<qlonglong>(row.id));
        table_->setItem(at, NUMBER, number);

        table_->setItem(at, DATE, text_item(r.stage_dates.empty() ? qs(r.date) : QString()));
        if (!r.stage_dates.empty()) table_->setCellWidget(at, DATE, new StageDates(r.stage_dates));
        table_->setItem(at, CLINIC, text_item(qs(r.clinic)));
        table_->setItem(at, DOCTOR, text_item(qs(r.doctor)));

        bool media = media_.count(row.invoice_num) > 0;
        auto* patient = r.patient.empty() ? text_item(QStringLiteral("-"), c::BLUE_GREY_500)
                                          : text_item(qs(r.patient), c::BLUE_700, true);
        patient->setIcon(media ? QIcon(cached_pixmap("FOLDER_SPECIAL", c::BLUE_500, 14))
                               : QIcon(cached_pixmap("FOLDER_SHARED_OUTLINED", c::TRANSPARENT, 14)));
        patient->setData(Qt::UserRole, qs(row.invoice_num));
        patient->setData(Qt::UserRole + 1, qs(r.patient));
        patient->setData(Qt::UserRole + 2, media);
        patient->setToolTip(tr_key("tooltip_media_folder", lang_));
        table_->setItem(at, PATIENT, patient);

        bool named = r.technician != "-";
        auto* tech = text_item(qs(r.technician), named ? c::BLUE_700 : c::BLACK, named);
        if (named) tech->setToolTip(qs(row.technician));
        table_->setItem(at, TECHNICIAN, tech);

        table_->setItem(at, EXPENSES,
                        text_item(qs(r.expenses), r.expenses == "-" ? c::BLUE_GREY_400 : c::RED_400));
        const c::Rgb& adjust = r.adjustment == Adjustment::discount    ? c::RED_600
                               : r.adjustment == Adjustment::surcharge ? c::GREEN_600
                                                                       : c::BLUE_GREY_400;
        table_->setItem(at, ADJUSTMENT, text_item(qs(r.adjustment_text), adjust));
        table_->setItem(at, TOTAL, new QTableWidgetItem);
        table_->setCellWidget(at, TOTAL, badge);
        table_->setItem(at, ACTIONS, new QTableWidgetItem);
        table_->setCellWidget(at, ACTIONS, build_row_actions(row));
        connect(paid_mark, &PaidMark::clicked, this, [this, id = row.id] { open_payment_dialog(id); });
        paint_row(at, false);
    }
    table_->setUpdatesEnabled(true);
}

void HistoryView::paint_row(int table_row, bool hover) {
    if (table_row < 0 || table_row >= static_cast<int>(row_stages_.size())) return;
    auto [normal, over] = stage_colors(row_stages_[table_row]);
    QColor color = (hover ? over : normal).q();
    for (int col = 0; col < table_->columnCount(); ++col)
        if (auto* item = table_->item(table_row, col)) item->setBackground(color);
}

void HistoryView::repaint_cached_row(long long id) {
    const HistoryRow* row = find_row(dataset_, id);
    if (!row) return;
    for (int at = 0; at < table_->rowCount(); ++at) {
        QTableWidgetItem* number = table_->item(at, NUMBER);
        if (!number || number->data(Qt::UserRole).toLongLong() != id) continue;
        RowTexts r = row_texts(*row, row_context());
        QFont f = number->font();
        f.setBold(r.bold_number);
        number->setFont(f);
        if (auto* mark = qobject_cast<PaidMark*>(table_->cellWidget(at, PAID))) mark->set_paid(row->paid);
        if (auto* badge = qobject_cast<TotalBadge*>(table_->cellWidget(at, TOTAL)))
            badge->set_paid(row->paid);
        row_stages_[at] = r.stage;
        paint_row(at, at == hovered_row_);
        return;
    }
}

bool HistoryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport()) {
        int row = -1;
        if (event->type() == QEvent::MouseMove)
            row = table_->rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y());
        if ((event->type() == QEvent::MouseMove || event->type() == QEvent::Leave) && row != hovered_row_) {
            paint_row(hovered_row_, false);
            hovered_row_ = row;
            paint_row(hovered_row_, true);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryView::open_patient_folder(const std::string& invoice_num, const std::string& patient) {
    // The repair may move many files: it runs on a worker, then the file manager opens the folder.
    std::filesystem::path base = options_.data_dir;
    ui::run_async(
        this,
        [base, invoice_num, patient] {
            std::filesystem::path folder = prepare_patient_folder(base, invoice_num, patient);
            config::OpenResult opened = config::open_file(folder);
            if (!opened.ok) console::line("Error opening folder: ", opened.message);
            return folder.string();
        },
        [](ui::WorkResult<std::string> result) {
            if (!result.ok()) console::line("Error opening folder: ", result.error);
        });
}

}  // namespace casebook
