// The outlays and salaries screen's widgets.
#include "spendsheet/view/spendsheet_view.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "config/config.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "printwork/pdf_document.h"
#include "spendsheet/view/details_table.h"
#include "ui/cell_actions.h"
#include "ui/confirm_dialog.h"
#include "ui/decimal_field.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/settings_outcome.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace spendsheet {

namespace color = ui::color;

namespace {

using ui::qs;
std::string ss(const QString& s) { return s.toStdString(); }

formats::DateTime to_dt(const QDate& d) { return {d.year(), d.month(), d.day()}; }

formats::DateTime today() { return to_dt(QDate::currentDate()); }

QString panel_style(const char* name, const QColor& background) {
    return QStringLiteral("#%1{background:%2;border:1px solid %3;border-radius:12px;}")
        .arg(QLatin1String(name), background.name(), color::BLUE_GREY_200.css());
}

QPushButton* panel_header(const QString& object_name, const QColor& text_color) {
    auto* b = new QPushButton;
    b->setObjectName(object_name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:15px;border:none;%1}")
                         .arg(ui::style::text(12, true, text_color)));
    return b;
}

// A collapsible panel: the bordered box and its clickable header (the body is added below it).
std::pair<QWidget*, QPushButton*> collapsible_panel(QWidget* parent, const char* name,
                                                    const char* header_name, const QColor& text_color,
                                                    const char* icon, const QColor& icon_color) {
    auto* display = new QWidget(parent);
    display->setObjectName(QLatin1String(name));
    display->setAttribute(Qt::WA_StyledBackground);
    auto* lay = new QVBoxLayout(display);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* header = panel_header(QLatin1String(header_name), text_color);
    header->setIcon(ui::icon(QLatin1String(icon), icon_color, 20));
    lay->addWidget(header);
    return {display, header};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Work-details dialog: the chosen technician's unpaid jobs of the period, from the same engine as
// the salary panel, with per-invoice percents; its total goes into the payout field. A percent
// text that does not read computes nothing: no percent job without a percent of its own shows a
// salary, the total is empty, and the screen keeps the text, so that nothing is posted until it
// reads.

namespace {

class WorkDetailsDialog : public QDialog {
  public:
    // `percent_text`: the percent field's text at opening; `on_percent` hears each text of the field
    // with its value, none when it does not read.
    WorkDetailsDialog(SalaryInputs inputs, std::map<long long, std::string> internal_numbers,
                      SalaryQuery query, const QString& percent_text, std::function<QString(const char*)> t,
                      std::function<void(const QString&, std::optional<double>)> on_percent,
                      std::function<void(const QString&)> on_total,
                      std::function<void(const casestore::HistoryRow&)> on_sheet, QWidget* parent)
        : QDialog(parent),
          t_(std::move(t)),
          on_percent_(std::move(on_percent)),
          on_total_(std::move(on_total)),
          on_sheet_(std::move(on_sheet)) {
        setObjectName(QStringLiteral("tech_work_dlg"));
        setWindowTitle(t_("details_for_tech") + " " + qs(query.tech));
        ui::style::set_look(this, ui::style::look::dialog);
        resize(850, 500);
        auto* lay = new QVBoxLayout(this);
        auto* title = ui::text_label(windowTitle(), 16);
        title->setObjectName(QStringLiteral("dlg_title"));
        lay->addWidget(title);
        table_ = new QTableView(this);
        table_->setObjectName(QStringLiteral("details_table"));
        table_->setAccessibleName(windowTitle());
        lay->addWidget(table_, 1);
        // A row's percent field is too narrow for its own hint: the refusal shows below the table.
        row_hint_ = ui::text_label(t_("decimal_hint"), 12, false, color::RED_700.q(), this);
        row_hint_->setObjectName(QStringLiteral("row_percent_hint"));
        row_hint_->setWordWrap(true);
        row_hint_->hide();
        lay->addWidget(row_hint_);
        lay->addWidget(ui::divider(10, color::BLUE_GREY_100.q()));
        auto* bottom = new QHBoxLayout;
        percent_ = new ui::TextField(t_("percent_for_full_invoice"), 14);
        percent_->setObjectName(QStringLiteral("dlg_percent_input"));
        ui::make_decimal_field(percent_->edit(), t_("decimal_hint"));
        percent_->edit()->setText(percent_text);
        percent_->setFixedWidth(230);
        total_ = new ui::TextField(t_("total_salary_label"), 15);
        total_->setObjectName(QStringLiteral("dlg_salary_total_field"));
        total_->edit()->setAlignment(Qt::AlignRight);
        ui::make_decimal_field(total_->edit(), t_("decimal_hint"));
        total_->setFixedWidth(220);
        bottom->addWidget(percent_);
        bottom->addStretch(1);
        bottom->addWidget(total_);
        lay->addLayout(bottom);
        auto* close = ui::flat_button(t_("close"));
        close->setObjectName(QStringLiteral("close_btn"));
        connect(close, &QPushButton::clicked, this, &QDialog::close);
        lay->addWidget(close, 0, Qt::AlignRight);

        // The rows start from the percent as the field shows it.
        query.percent = field_percent().value_or(query.percent);
        on_percent_(percent_->text(), field_percent());
        model_ = new DetailsModel(std::move(inputs), std::move(internal_numbers), std::move(query),
                                  t_("pdf_internal_title"), table_);
        model_->set_heads({t_("col_paid").toUpper(), t_("col_invoice").toUpper(), t_("col_work").toUpper(),
                           t_("col_qty_short").toUpper(), t_("col_sum").toUpper(),
                           t_("col_salary").toUpper()});
        build_table();
        if (!field_percent()) model_->set_percent(std::nullopt);
        show_total(model_->total());
        connect(model_, &DetailsModel::computed, this, [this](double total) { show_total(total); });

        // A text that does not read (its hint says why) computes nothing. The rows' own percents
        // go, and with them what was said of a refused one.
        connect(percent_->edit(), &QLineEdit::textEdited, this, [this](const QString& text) {
            const std::optional<double> percent = field_percent();
            on_percent_(text, percent);
            row_hint_->hide();
            model_->set_percent(percent);
        });
        // The payout field takes the total as typed, a text that does not read too: the posting
        // refuses it in words rather than paying what was read of it.
        connect(total_->edit(), &QLineEdit::textEdited, this, [this](const QString& text) {
            QString v = text;
            on_total_(v.replace(',', '.'));
        });
    }

    ~WorkDetailsDialog() override {
        // A percent field still open is committed as the dialog goes: nothing reaches the screen
        // from a dialog that is being taken away.
        disconnect(model_, nullptr, this, nullptr);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Space or Enter on an invoice's cell writes its work sheet, as a click does.
        if (watched == table_ && event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const QModelIndex current = table_->currentIndex();
            if (current.isValid() && current.column() == DetailsModel::INVOICE &&
                key->modifiers() == Qt::NoModifier &&
                (key->key() == Qt::Key_Space || key->key() == Qt::Key_Return ||
                 key->key() == Qt::Key_Enter)) {
                open_sheet(current.row());
                return true;
            }
        }
        // The pointer over an invoice's cell shows that it can be clicked.
        if (watched == table_->viewport() && event->type() == QEvent::MouseMove) {
            const QModelIndex at = table_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            if (at.isValid() && at.column() == DetailsModel::INVOICE)
                table_->viewport()->setCursor(Qt::PointingHandCursor);
            else
                table_->viewport()->unsetCursor();
        }
        return QDialog::eventFilter(watched, event);
    }

  private:
    void build_table() {
        table_->setModel(model_);
        auto* delegate = new DetailsDelegate(table_, row_hint_);
        table_->setItemDelegate(delegate);
        // A row's percent that is no number keeps the earlier one and says why; Escape takes the
        // typed text back, and its hint with it.
        connect(model_, &DetailsModel::percent_refused, row_hint_, &QWidget::setVisible);
        connect(delegate, &QAbstractItemDelegate::closeEditor, row_hint_,
                [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
                    if (hint == QAbstractItemDelegate::RevertModelCache) row_hint_->hide();
                });
        table_->verticalHeader()->hide();
        // A percent cell opens its field when the keyboard or a click reaches it; the field's text
        // is kept when the focus leaves it, and Tab or Enter move on as in any table.
        table_->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                                QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed |
                                QAbstractItemView::AnyKeyPressed);
        const int widths[] = {40, 115, 280, 50, 90, 100};
        for (int i = 0; i < DetailsModel::COLUMNS; ++i) table_->setColumnWidth(i, widths[i]);
        table_->setMouseTracking(true);
        ui::let_focus_go(table_);
        table_->installEventFilter(this);
        table_->viewport()->installEventFilter(this);
        connect(table_, &QTableView::clicked, this, [this](const QModelIndex& index) {
            if (index.column() == DetailsModel::INVOICE) open_sheet(index.row());
        });
        // An invoice's cell is pressed by assistive tools as a button is; a percent cell takes the
        // focus into its field.
        ui::offer_cell_actions(table_,
                               {[this](int row, int column) {
                                    QStringList names;
                                    if (row < 0) return names;
                                    if (column == DetailsModel::INVOICE)
                                        names << QAccessibleActionInterface::pressAction();
                                    else if (model_->flags(model_->index(row, column)) & Qt::ItemIsEditable)
                                        names << QAccessibleActionInterface::setFocusAction();
                                    return names;
                                },
                                [this](int row, int column, const QString&) {
                                    if (column == DetailsModel::INVOICE) return open_sheet(row);
                                    table_->setFocus();
                                    table_->setCurrentIndex(model_->index(row, column));
                                    table_->edit(model_->index(row, column));
                                }});
        // The keyboard starts on the first invoice's cell.
        if (model_->rowCount() > 0) table_->setCurrentIndex(model_->index(0, DetailsModel::INVOICE));
    }

    void open_sheet(int row) {
        if (const casestore::HistoryRow* invoice = model_->invoice(row)) on_sheet_(*invoice);
    }

    // An empty percent is 0, as typed; none for a text that does not read.
    std::optional<double> field_percent() const {
        if (percent_->text().trimmed().isEmpty()) return 0.0;
        return ui::read_decimal(percent_->text());
    }

    // No total while the percent does not read.
    void show_total(double total) {
        if (field_percent())
            total_->edit()->setText(qs(formats::fixed_text(total)));
        else
            total_->edit()->clear();
        on_total_(total_->edit()->text());
    }

    std::function<QString(const char*)> t_;
    std::function<void(const QString&, std::optional<double>)> on_percent_;
    std::function<void(const QString&)> on_total_;
    std::function<void(const casestore::HistoryRow&)> on_sheet_;
    QTableView* table_ = nullptr;
    DetailsModel* model_ = nullptr;
    ui::TextField* percent_ = nullptr;
    ui::TextField* total_ = nullptr;
    QLabel* row_hint_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

SpendsheetView::SpendsheetView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent)
    : QWidget(parent), page_(page), context_(context), stores_(context.stores()) {
    setObjectName(QStringLiteral("spendsheet_view"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 15, 15, 15);
    outer->setSpacing(12);
    // The profile as the shell read it; the salary settings file is read off the UI thread.
    const database::LabProfile& info = context_.profile();
    Profile p;
    p.lang = info.language.empty() ? "uk" : info.language;
    p.currency = info.currency;
    p.tooth_system = info.tooth_system;
    p.technicians = info.technicians;
    ui::run_async(
        this, [] { return load_salary_settings(config::salary_settings_file()); },
        [this, p](ui::WorkResult<SalarySettings> r) mutable {
            if (r.ok()) p.settings = std::move(*r.value);
            build(p);
        });
}

QString SpendsheetView::t(const char* key) const { return qs(phrasebook::get_t(key, profile_.lang)); }
QString SpendsheetView::t(const char* key, const std::string& ex) const {
    return qs(phrasebook::get_t(key, profile_.lang, {{"ex", ex}}));
}
QString SpendsheetView::money(double v) const { return qs(formats::money(v, profile_.currency)); }

void SpendsheetView::notice(const QString& text, bool ok) {
    ui::show_notice(page_, text, ok ? color::GREEN_700.q() : color::RED_600.q());
}

void SpendsheetView::tell_read_failure(const QString& text, bool after_write) {
    // A read's failure told while another's still stands joins its bar: the list's read and a
    // technician's that fail together (the server away) are both said, and neither takes the
    // other's place before it could be read. So does a read a write made after it: what the write
    // did stays said. What the user's own actions bring replaces the bar.
    for (ui::Notice* bar : {read_failure_bar_.data(), after_write ? write_bar_.data() : nullptr}) {
        if (!bar || bar != page_->current_notice() || bar->isHidden()) continue;
        if (!bar->text().split(QLatin1Char('\n')).contains(text)) bar->add_line(text, ui::kReadNoticeMs);
        return;
    }
    read_failure_bar_ = ui::show_notice(page_, text, color::RED_600.q());
}

void SpendsheetView::tell_write_end(const QString& text, bool stored) {
    write_bar_ = ui::show_notice(page_, text, stored ? color::GREEN_700.q() : color::RED_600.q());
}

void SpendsheetView::build(const Profile& profile) {
    profile_ = profile;
    auto* outer = static_cast<QVBoxLayout*>(layout());

    auto* title_row = new QHBoxLayout;
    auto* back = ui::icon_button(QStringLiteral("arrow_back"), color::BLUE_GREY_700.q(), {});
    back->setObjectName(QStringLiteral("back_btn"));
    back->setAccessibleName(t("tooltip_back"));
    connect(back, &QToolButton::clicked, this, [this] { page_->go(QStringLiteral("/history")); });
    title_row->addWidget(back);
    title_row->addWidget(ui::text_label(t("outlays_title"), 20, true, color::BLUE_GREY_900.q()));
    title_row->addStretch(1);
    outer->addLayout(title_row);

    outer->addWidget(build_outlay_panel());
    outer->addWidget(build_salary_panel());
    outer->addWidget(build_table_bar());

    loading_indicator_ = new QProgressBar(this);
    loading_indicator_->setObjectName(QStringLiteral("loading_indicator"));
    loading_indicator_->setRange(0, 0);
    loading_indicator_->setFixedHeight(4);
    loading_indicator_->setTextVisible(false);
    outer->addWidget(loading_indicator_);

    outlays_table_ = new QTableView(this);
    outlays_ = new ui::TextTableModel(std::vector<ui::ColumnLook>(4), outlays_table_);
    outlays_table_->setModel(outlays_);
    outlays_table_->setObjectName(QStringLiteral("outlays_table"));
    outlays_table_->setAccessibleName(t("outlays_table_title"));
    outlays_->set_heads({t("table_date").toUpper(), t("outlay_purpose").toUpper(),
                         t("outlay_amount").toUpper(), t("table_actions").toUpper()});
    outlays_table_->verticalHeader()->hide();
    outlays_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // An outlay's delete button is its last cell's action for assistive tools.
    ui::offer_cell_buttons(outlays_table_, 3);
    ui::let_focus_go(outlays_table_);
    const int widths[] = {100, 550, 150, 60};
    for (int i = 0; i < 4; ++i) outlays_table_->setColumnWidth(i, widths[i]);
    outlays_table_->hide();
    outer->addWidget(outlays_table_, 1);
    outlays_unread_ = ui::read_failed_label(this);
    outer->addWidget(outlays_unread_, 1, Qt::AlignTop);

    // A build stores the all-time choice where the file has none (beside the other screens' keys);
    // with no file yet, the whole default choice, the condition too. A value that is there stays:
    // another program may have stored it after this screen read the file.
    ui::write_in_order([file = config::salary_settings_file(), settings = profile_.settings] {
        const bool first_build = !std::filesystem::exists(file);
        add_salary_setting(file, "salary_all_time", settings.all_time);
        if (first_build) add_salary_setting(file, "salary_cond", settings.condition);
    });
    built_ = true;
    load_table();
}

QWidget* SpendsheetView::build_outlay_panel() {
    std::tie(outlay_display_, outlay_header_) = collapsible_panel(
        this, "outlay_display", "outlay_header", color::BLUE_900.q(), "add_card", color::BLUE_700.q());
    connect(outlay_header_, &QPushButton::clicked, this, [this] {
        outlay_expanded_ = !outlay_expanded_;
        update_outlay_ui();
    });

    outlay_body_ = new QWidget;
    auto* column = new QVBoxLayout(outlay_body_);
    column->setContentsMargins(15, 0, 15, 15);
    column->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    column->addLayout(row);
    date_btn_ = new DateButton(date_options());
    date_btn_->setObjectName(QStringLiteral("date_btn"));
    date_btn_->setToolTip(t("date"));
    date_btn_->set_date(QDate::currentDate());
    purpose_input_ = new ui::TextField(t("outlay_purpose"));
    purpose_input_->setObjectName(QStringLiteral("purpose_input"));
    amount_input_ = new ui::TextField(t("outlay_amount"));
    amount_input_->setObjectName(QStringLiteral("amount_input"));
    amount_input_->setFixedWidth(140);
    // The amount's hint is a sentence: it takes the panel's width under the row, not the field's.
    QLabel* amount_hint = ui::make_decimal_field(amount_input_->edit(), t("decimal_hint"));
    if (QLayout* held = amount_hint->parentWidget() ? amount_hint->parentWidget()->layout() : nullptr)
        held->removeWidget(amount_hint);
    column->addWidget(amount_hint);
    auto* add_btn = ui::icon_button(QStringLiteral("add"), color::WHITE.q(), t("add_outlay_btn"), 18);
    add_btn->setObjectName(QStringLiteral("add_btn"));
    add_btn->setStyleSheet(
        QStringLiteral("QToolButton{background:%1;border-radius:8px;min-height:40px;min-width:40px;}")
            .arg(color::BLUE_900.css()));
    connect(add_btn, &QToolButton::clicked, this, &SpendsheetView::add_record);
    row->addWidget(date_btn_);
    row->addWidget(purpose_input_, 1);
    row->addWidget(amount_input_);
    row->addWidget(add_btn);
    outlay_display_->layout()->addWidget(outlay_body_);
    update_outlay_ui();
    return outlay_display_;
}

void SpendsheetView::update_outlay_ui() {
    outlay_header_->setText(t("add_outlay_btn").toUpper() +
                            (outlay_expanded_ ? QStringLiteral("  ▴") : QStringLiteral("  ▾")));
    outlay_body_->setVisible(outlay_expanded_);
    outlay_display_->setStyleSheet(
        panel_style("outlay_display", outlay_expanded_ ? color::WHITE.q() : color::BLUE_50.q()));
}

QWidget* SpendsheetView::build_table_bar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    table_period_ =
        make_period_bar("table_prev_btn", "table_next_btn", "table_start_date_btn", "table_end_date_btn");
    table_all_time_cb_ = new QCheckBox;
    table_all_time_cb_->setObjectName(QStringLiteral("table_all_time_cb"));
    ui::name_after_tooltip(table_all_time_cb_);
    table_all_time_cb_->setToolTip(t("all_time"));
    table_all_time_cb_->setText(t("all_time"));
    // No sum until the outlays are read: never a zero for what the store may hold.
    table_total_sum_text_ = ui::text_label(QStringLiteral("\u2014"), 15, true, color::DEEP_PURPLE_700.q());
    table_total_sum_text_->setObjectName(QStringLiteral("table_total_sum_text"));
    connect(table_period_, &ui::PeriodBar::changed, this, [this] { load_table(); });
    connect(table_all_time_cb_, &QCheckBox::toggled, this, [this](bool on) {
        table_period_->set_usable(!on);
        load_table();
    });
    row->addWidget(table_period_);
    row->addWidget(table_all_time_cb_);
    row->addStretch(1);
    row->addWidget(table_total_sum_text_);
    return bar;
}

ui::DateButtonOptions SpendsheetView::date_options() const {
    ui::DateButtonOptions options;
    options.form = [lang = profile_.lang, teeth = profile_.tooth_system](const QDate& d) {
        return qs(format_date_for_display(to_dt(d), lang, teeth));
    };
    options.locale = QLocale(qs(profile_.lang));  // the calendar in the window's language
    options.pill = false;
    options.min_height = 40;
    return options;
}

ui::PeriodBar* SpendsheetView::make_period_bar(const char* prev_name, const char* next_name,
                                               const char* start_name, const char* end_name,
                                               const char* start_key, const char* end_key) {
    ui::PeriodBarOptions options;
    options.prev_name = QLatin1String(prev_name);
    options.next_name = QLatin1String(next_name);
    options.start_name = QLatin1String(start_name);
    options.end_name = QLatin1String(end_name);
    options.prev_icon = QStringLiteral("chevron_left");
    options.next_icon = QStringLiteral("chevron_right");
    options.spacing = -1;
    options.dates = date_options();
    options.start_key = start_key;
    options.end_key = end_key;
    auto* bar = new ui::PeriodBar(options);
    bar->prev_button()->setAccessibleName(t("prev_month"));
    bar->next_button()->setAccessibleName(t("next_month"));
    bar->set_period(month_of(today()));
    return bar;
}

void SpendsheetView::load_table(bool after_write) {
    loading_indicator_->show();
    outlays_table_->hide();
    int gen = table_gen_.next();
    std::optional<formats::DateTime> from, to;
    if (!table_all_time_cb_->isChecked()) {
        from = table_period_->period().start;
        to = table_period_->period().end;
    }
    // A read that did not get through to the server is made again until it does.
    ui::run_read(
        this, [stores = stores_, from, to] { return casestore::get_outlays(stores.history(), from, to); },
        [this, after_write](ui::WorkResult<std::vector<casestore::OutlayRow>> r) {
            loading_indicator_->hide();
            if (!r.ok()) {
                // The failure stands where the list and its sum stood until a read gets through (the
                // read goes on by itself): neither an empty list nor a zero passes for the store.
                const QString told = t("outlays_read_failed", ui::failure_reason(r, profile_.lang));
                table_total_sum_text_->setText(QStringLiteral("\u2014"));
                ui::tell_read_failed(outlays_unread_, told);
                tell_read_failure(told, after_write);
                return;
            }
            ui::clear_read_failed(outlays_unread_);
            outlays_table_->show();
            outlays_->set_rows({});
            // The date, purpose and amount as texts; the delete stays a button of its own.
            long long sum = 0;  // whole kopecks
            std::vector<QStringList> rows;
            for (const auto& o : *r.value) {
                sum += database::kopecks(o.amount);
                rows.push_back({qs(stored_date_for_display(o.date, profile_.lang, profile_.tooth_system)),
                                qs(o.purpose), money(o.amount)});
            }
            outlays_->set_rows(std::move(rows));
            for (std::size_t at = 0; at < r.value->size(); ++at) {
                const casestore::OutlayRow& o = (*r.value)[at];
                auto* del =
                    ui::icon_button(QStringLiteral("delete_outline"), color::RED.q(), t("btn_delete"), 20);
                del->setObjectName(QStringLiteral("delete_outlay_btn"));
                del->setAccessibleName(ui::row_action_name(profile_.lang, t("btn_delete"), qs(o.purpose)));
                long long id = o.id;
                const int row = static_cast<int>(at);
                connect(del, &QToolButton::clicked, this, [this, id, row] { delete_outlay(id, row); });
                outlays_table_->setIndexWidget(outlays_->index(static_cast<int>(at), 3), del);
            }
            table_total_sum_text_->setText(money(database::money_of(sum)));
            // The deleted outlay's button held the focus: the row that took its place takes it.
            if (refocus_row_ >= 0)
                ui::focus_row(outlays_table_, std::exchange(refocus_row_, -1), 0, outlay_header_);
        },
        [this, gen] { return table_gen_.is_current(gen); });
}

void SpendsheetView::add_record() {
    QString purpose = purpose_input_->text();
    QString amount_text = amount_input_->text();
    if (purpose.isEmpty() || amount_text.isEmpty()) {
        notice(t("system_error"), false);
        return;
    }
    auto amount = ui::read_decimal(amount_text);
    if (!amount) {
        notice(t("amount_format_error"), false);
        return;
    }
    auto date = to_dt(date_btn_->date());
    if (outlay_saving_) {  // one write at a time: a second press would store it twice
        notice(t("outlay_still_saving"), false);
        return;
    }
    outlay_saving_ = true;
    ui::run_write(
        this,
        [stores = stores_, date, p = ss(purpose), a = *amount] {
            return casestore::add_outlay(stores.history(), date, p, a);
        },
        [this](ui::WorkResult<long long> r) {
            outlay_saving_ = false;
            if (!r.ok()) {
                tell_write_end(ui::write_failure_text(r, profile_.lang,
                                                      [this](const QString& why) {
                                                          return t("outlay_store_error", why.toStdString());
                                                      }),
                               false);
                // An outcome that was unknown is answered: the list shows what the store holds.
                if (r.failure == database::FailureKind::not_stored ||
                    r.failure == database::FailureKind::unknown)
                    load_table(true);
                return;
            }
            purpose_input_->edit()->clear();
            amount_input_->edit()->clear();
            outlay_expanded_ = false;
            update_outlay_ui();
            load_table(true);
            tell_write_end(t("save_success"), true);
        },
        [this](const ui::WorkResult<long long>& r) {
            // Stored or not is asked of the store until it answers, and the list is read again then:
            // a read now would find the server away.
            tell_write_end(ui::write_failure_text(r, profile_.lang, [](const QString& why) { return why; }),
                           false);
        });
}

void SpendsheetView::delete_outlay(long long id, int row) {
    ui::ConfirmOptions o;
    o.title = t("confirm_delete_title");
    o.text = t("confirm_delete_text");
    o.text_px = 13;
    o.action_text = t("delete");
    o.cancel_text = t("cancel");
    o.look = ui::ConfirmOptions::Look::red_text;
    o.action_first = true;
    o.name = QStringLiteral("del_outlay_dlg");
    o.action_name = QStringLiteral("confirm_delete_btn");
    o.cancel_name = QStringLiteral("cancel_btn");
    auto* dlg = new ui::ConfirmDialog(o);
    QPointer<ui::ConfirmDialog> guard(dlg);
    connect(dlg, &ui::ConfirmDialog::confirmed, this, [this, id, row, guard] {
        // One delete per question: the action stays busy, with the keyboard, until the store answers.
        guard->set_busy(true, t("status_deleting"));
        ui::run_write(
            this, [stores = stores_, id] { casestore::delete_outlay_record(stores.history(), id); },
            [this, guard, row](ui::WorkResult<std::monostate> r) {
                if (!r.ok()) {
                    if (guard) guard->set_busy(false);
                    tell_write_end(ui::write_failure_text(r, profile_.lang,
                                                          [this](const QString& why) {
                                                              return t("outlay_delete_error",
                                                                       why.toStdString());
                                                          }),
                                   false);
                    load_table(true);
                    return;
                }
                if (guard) guard->close();
                refocus_row_ = row;
                load_table(true);
                calculate(true);
                tell_write_end(t("outlay_deleted"), true);
            });
    });
    page_->open_dialog(dlg, QStringLiteral("del_outlay_dlg"), true, false);
}

// ---------------------------------------------------------------------------------------------
// Salary panel

QWidget* SpendsheetView::build_salary_panel() {
    std::tie(salary_display_, salary_header_) =
        collapsible_panel(this, "salary_display", "salary_header", color::DEEP_PURPLE_700.q(), "calculate",
                          color::DEEP_PURPLE_700.q());
    connect(salary_header_, &QPushButton::clicked, this, [this] {
        salary_expanded_ = !salary_expanded_;
        update_salary_ui();
    });

    salary_body_ = new QWidget;
    salary_body_->setObjectName(QStringLiteral("salary_body"));
    auto* row = new QHBoxLayout(salary_body_);
    row->setContentsMargins(15, 0, 15, 15);
    row->setSpacing(10);

    tech_dropdown_ = new ui::Dropdown(t("select_technician"));
    tech_dropdown_->setObjectName(QStringLiteral("tech_dropdown"));
    ui::Options techs;
    for (const auto& name : technician_list(profile_.technicians)) techs.emplace_back(qs(name), qs(name));
    tech_dropdown_->set_options(techs);
    tech_dropdown_->set_value({});
    connect(tech_dropdown_, &ui::Dropdown::selected, this, [this] { calculate(); });

    salary_condition_dd_ = new ui::Dropdown(t("salary_condition_label"), 12);
    salary_condition_dd_->setObjectName(QStringLiteral("salary_condition_dd"));
    salary_condition_dd_->setFixedWidth(150);
    salary_condition_dd_->set_options({{QStringLiteral("delivered"), t("cond_delivered")},
                                       {QStringLiteral("delivered_paid"), t("cond_delivered_paid")}});
    salary_condition_dd_->set_value(qs(profile_.settings.condition));
    connect(salary_condition_dd_, &ui::Dropdown::selected, this, [this](const QString& key) {
        save_setting("salary_cond", ss(key));
        calculate();
    });

    all_time_calc_cb_ = new QCheckBox(t("all_time"));
    all_time_calc_cb_->setObjectName(QStringLiteral("all_time_calc_cb"));
    all_time_calc_cb_->setToolTip(t("all_time_tooltip_calc"));
    // The table's box beside it reads "All time" too: this one is named after what it computes.
    all_time_calc_cb_->setAccessibleName(t("all_time_tooltip_calc"));
    all_time_calc_cb_->setChecked(profile_.settings.all_time);

    salary_period_ = make_period_bar("prev_month_btn", "next_month_btn", "start_date_btn", "end_date_btn",
                                     "salary_period_start", "salary_period_end");
    salary_period_->set_usable(!profile_.settings.all_time);
    connect(all_time_calc_cb_, &QCheckBox::toggled, this, [this](bool on) {
        save_setting("salary_all_time", on);
        salary_period_->set_usable(!on);
        calculate();
    });
    connect(salary_period_, &ui::PeriodBar::changed, this, [this] { calculate(); });

    auto* details_btn = new QPushButton(t("btn_details"));
    details_btn->setObjectName(QStringLiteral("details_btn"));
    details_btn->setIcon(ui::icon(QStringLiteral("list_alt"), color::BLUE_900.q(), 18));
    details_btn->setToolTip(t("click_for_details"));
    connect(details_btn, &QPushButton::clicked, this, &SpendsheetView::show_details);

    salary_input_ = new QLineEdit;
    salary_input_->setObjectName(QStringLiteral("salary_input"));
    salary_input_->setPlaceholderText(QStringLiteral("0.00"));
    salary_input_->setToolTip(t("available_for_payout"));
    salary_input_->setAccessibleName(t("available_for_payout"));
    salary_input_->setFixedWidth(180);
    salary_input_->setAlignment(Qt::AlignCenter);

    auto* add_salary_btn =
        ui::icon_button(QStringLiteral("play_for_work"), color::WHITE.q(), t("add_to_outlays_tooltip"), 18);
    add_salary_btn->setObjectName(QStringLiteral("add_salary_btn"));
    add_salary_btn->setStyleSheet(
        QStringLiteral("QToolButton{background:%1;border-radius:8px;min-height:40px;min-width:40px;}")
            .arg(color::DEEP_PURPLE_700.css()));
    connect(add_salary_btn, &QToolButton::clicked, this, &SpendsheetView::post_salary);

    work_sum_value_ = new QLabel(QStringLiteral("0.00"), salary_body_);
    work_sum_value_->setObjectName(QStringLiteral("work_sum_value"));
    work_sum_value_->hide();

    row->addWidget(tech_dropdown_, 1);
    row->addWidget(salary_condition_dd_);
    row->addWidget(all_time_calc_cb_);
    row->addWidget(salary_period_);
    row->addWidget(details_btn);
    row->addWidget(salary_input_);
    row->addWidget(add_salary_btn);
    salary_display_->layout()->addWidget(salary_body_);
    update_salary_ui();
    return salary_display_;
}

void SpendsheetView::update_salary_ui() {
    salary_header_->setText(t("calc_salary_title").toUpper() +
                            (salary_expanded_ ? QStringLiteral("  ▴") : QStringLiteral("  ▾")));
    salary_body_->setVisible(salary_expanded_);
    salary_display_->setStyleSheet(
        panel_style("salary_display", salary_expanded_ ? color::WHITE.q() : QColor(0xF3, 0xE5, 0xF5)));
}

void SpendsheetView::save_setting(const std::string& key, const formats::json& value) {
    // Written off the UI thread (the file is synced to disk), in the order the choices were made. A
    // settings file that cannot be read is left for the user to repair, never overwritten. A choice
    // that was not stored goes back to the stored one, and the reason is said (by the main window
    // when the screen is gone by then).
    auto failed = [lang = profile_.lang](const std::string& error) {
        return qs(phrasebook::get_t("salary_setting_not_saved", lang, {{"ex", error}}));
    };
    ++salary_writes_[key];
    ui::write_in_order(
        [file = config::salary_settings_file(), key, value] {
            if (auto why = save_salary_setting(file, key, value)) std::rethrow_exception(why);
        },
        ui::settled_on_ui(
            this, page_, profile_.lang,
            [this, key, failed](const std::string& error) {
                --salary_writes_[key];
                if (!error.empty()) show_stored_salary_choice(key, failed(error));
            },
            failed));
}

void SpendsheetView::show_stored_salary_choice(const std::string& key, const QString& why) {
    // Each control shows what the file holds once its own write has ended: the other choice may have
    // been stored meanwhile, or still be on its way.
    if (salary_writes_[key] == 0) {
        const SalarySettings stored = load_salary_settings(config::salary_settings_file());
        bool changed = false;
        if (key == "salary_all_time" && all_time_calc_cb_->isChecked() != stored.all_time) {
            const QSignalBlocker quiet_box(all_time_calc_cb_);
            all_time_calc_cb_->setChecked(stored.all_time);
            salary_period_->set_usable(!stored.all_time);
            changed = true;
        }
        if (key == "salary_cond" && salary_condition_dd_->value() != qs(stored.condition)) {
            const QSignalBlocker quiet_condition(salary_condition_dd_);
            salary_condition_dd_->set_value(qs(stored.condition));
            changed = true;
        }
        if (changed) calculate();
    }
    ui::show_notice(page_, why, color::RED_700.q(), 10000);
}

QString SpendsheetView::tech() const { return tech_dropdown_->value(); }

SalaryPeriod SpendsheetView::salary_period() const {
    if (all_time_calc_cb_->isChecked()) return {};
    return {salary_period_->period().start, salary_period_->period().end};
}

void SpendsheetView::clear_salary() {
    plan_.reset();
    salary_input_->clear();
    work_sum_value_->setText(QStringLiteral("0.00"));
}

void SpendsheetView::calculate(bool after_write) {
    if (tech().isEmpty()) return;
    int gen = salary_gen_.next();
    // Until the new figures arrive there is nothing to post.
    plan_.reset();
    SalaryQuery query{ss(tech()), ss(salary_condition_dd_->value()), percent_, {}, profile_.lang};
    auto period = salary_period();
    // A read that did not get through to the server is told, then made again until it does: the
    // salary is shown then without another pick.
    ui::run_read(
        this,
        [stores = stores_, query, period] {
            auto result = compute_salary(read_salary_inputs(stores, query.tech, period), query);
            return std::make_pair(result, posting_plan(result, query.tech, period, query.condition));
        },
        [this, after_write](ui::WorkResult<std::pair<SalaryResult, PostingPlan>> r) {
            if (!r.ok()) {
                clear_salary();
                work_sum_value_->setText(QStringLiteral("\u2014"));  // not read: no figure, never a zero
                tell_read_failure(t("salary_read_error", ui::failure_reason(r, profile_.lang)), after_write);
                return;
            }
            const auto& [result, plan] = *r.value;
            plan_ = plan;
            work_sum_value_->setText(qs(formats::grouped(result.total_work)).replace(' ', ','));
            if (refused_percent_)
                salary_input_->clear();  // computed at a percent that is not the one typed
            else
                salary_input_->setText(qs(formats::fixed_text(result.salary)));
        },
        [this, gen] { return salary_gen_.is_current(gen); });
}

void SpendsheetView::refuse_posting(const char* field) {
    notice(qs(phrasebook::get_t("salary_field_refused", profile_.lang,
                                {{"field", ss(t(field))}, {"hint", ss(t("decimal_hint"))}})),
           false);
}

void SpendsheetView::post_salary() {
    if (posting_ || tech().isEmpty()) return;
    // The amount is what the fields read by their own rule, never a part of a text they refuse.
    if (refused_percent_) return refuse_posting("percent_for_full_invoice");
    if (salary_input_->text().isEmpty()) return;
    const std::optional<double> amount = ui::read_decimal(salary_input_->text());
    if (!amount) return refuse_posting("available_for_payout");
    auto period = salary_period();
    std::string condition = ss(salary_condition_dd_->value());
    if (!plan_ || !plan_matches(*plan_, ss(tech()), period, condition)) {
        notice(t("salary_not_current"), false);
        calculate();
        return;
    }
    std::string purpose =
        salary_purpose(profile_.lang, ss(tech()), ss(salary_period_->start_button()->text()),
                       ss(salary_period_->end_button()->text()));
    posting_ = true;
    ui::run_write(
        this,
        [stores = stores_, plan = *plan_, purpose, a = *amount]() -> std::optional<long long> {
            try {
                return spendsheet::post_salary(stores, plan, purpose, a, today());
            } catch (const StalePosting&) {
                return std::nullopt;  // the work was paid or changed elsewhere: nothing stored
            } catch (const database::PendingWrite<long long>& unknown) {
                database::rethrow_pending_as<std::optional<long long>>(
                    unknown, [](long long id) { return std::optional<long long>(id); });
            }
        },
        [this](ui::WorkResult<std::optional<long long>> r) {
            posting_ = false;
            if (!r.ok() || !*r.value) {
                tell_write_end(r.ok() ? t("salary_changed_elsewhere")
                                      : ui::write_failure_text(r, profile_.lang,
                                                               [this](const QString& why) {
                                                                   return t("salary_post_error",
                                                                            why.toStdString());
                                                               }),
                               false);
                calculate(true);
                load_table(true);
                return;
            }
            clear_salary();
            salary_expanded_ = false;
            update_salary_ui();
            calculate(true);
            load_table(true);
            tell_write_end(t("save_success"), true);
        },
        [this](const ui::WorkResult<std::optional<long long>>& r) {
            tell_write_end(ui::write_failure_text(r, profile_.lang, [](const QString& why) { return why; }),
                           false);
            calculate(true);
            load_table(true);
        });
}

void SpendsheetView::show_details() {
    if (tech().isEmpty()) return;
    page_->remove_dialogs_tagged(QStringLiteral("tech_work_dlg"));
    SalaryQuery query{ss(tech()), ss(salary_condition_dd_->value()), percent_, {}, profile_.lang};
    auto period = salary_period();
    // A read that did not get through is told and made again until it does: the dialog opens then,
    // while the technician and the period it was asked for are still the ones chosen.
    const int asked_at = salary_gen_.current();
    ui::run_read(
        this,
        [stores = stores_, query, period] {
            // The numbers of the invoices the dialog can list, not the map of every invoice.
            SalaryInputs inputs = read_salary_inputs(stores, query.tech, period);
            std::vector<long long> ids;
            for (const auto& invoice : inputs.invoices) ids.push_back(invoice.id);
            auto numbers = casestore::get_internal_numbers(stores.history(), ids);
            return std::make_pair(std::move(inputs), std::move(numbers));
        },
        [this, query](ui::WorkResult<std::pair<SalaryInputs, std::map<long long, std::string>>> r) {
            if (!r.ok()) {
                clear_salary();
                tell_read_failure(t("salary_read_error", ui::failure_reason(r, profile_.lang)));
                return;
            }
            auto* dlg = new WorkDetailsDialog(
                std::move(r.value->first), std::move(r.value->second), query,
                refused_percent_.value_or(qs(formats::g_text(percent_, 15))),
                [this](const char* k) { return t(k); },
                [this](const QString& text, std::optional<double> p) {
                    if (p) {
                        percent_ = *p;
                        refused_percent_.reset();
                    } else {
                        refused_percent_ = text;
                    }
                },
                [this](const QString& total) { salary_input_->setText(total); },
                [this](const casestore::HistoryRow& row) { open_internal_sheet(row); }, nullptr);
            page_->open_dialog(dlg, QStringLiteral("tech_work_dlg"));
        },
        [this, asked_at] { return salary_gen_.is_current(asked_at); });
}

void SpendsheetView::open_internal_sheet(const casestore::HistoryRow& row) {
    struct Outcome {
        std::string path;
        std::string error;
        bool locked = false;
    };
    ui::run_async(
        this,
        [stores = stores_, row, lang = profile_.lang, system = profile_.tooth_system] {
            Outcome out;
            try {
                // The laboratory as stored now: another workstation may have changed it.
                out.path =
                    write_internal_sheet(stores, row, lang, system, database::read_my_info(stores.main()));
            } catch (const printwork::OutputError& e) {
                out.error = e.what();
                out.locked = e.locked();
            } catch (const database::DatabaseError& e) {
                out.error =
                    phrasebook::get_t("sheet_data_read_failed", lang,
                                      {{"ex", database::failure_reason(e, lang, database::Road::read)}});
            } catch (const database::RemoteError& e) {
                out.error =
                    phrasebook::get_t("sheet_data_read_failed", lang,
                                      {{"ex", database::failure_reason(e, lang, database::Road::read)}});
            } catch (const std::exception& e) {
                out.error = e.what();
            }
            return out;
        },
        [this](ui::WorkResult<Outcome> r) {
            std::string error = r.ok() ? r.value->error : r.error;
            if (error.empty()) {
                // The viewer is started, never waited for; the sheet is written, so a failure to
                // show it says where it is.
                const std::string path = r.value->path;
                return ui::open_document(this, path, [this, path](config::OpenResult opened) {
                    if (!opened.ok)
                        notice(qs(phrasebook::get_t("document_not_opened", profile_.lang,
                                                    {{"ex", opened.message}, {"path", path}})),
                               false);
                });
            }
            if (r.ok() && r.value->locked)
                notice(t("close_pdf_warning"), false);
            else
                notice(qs(phrasebook::get_t("pdf_create_error", profile_.lang, {{"e", error}})), false);
        });
}

}  // namespace spendsheet
