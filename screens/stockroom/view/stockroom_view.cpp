// The materials inventory screen: its controls, dialogs and handlers.
#include "stockroom/view/stockroom_view.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <iostream>
#include <utility>

#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"
#include "stockroom/view/stock_grid.h"
#include "ui/cell_actions.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/progress_ring.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace stockroom {

namespace {

namespace color = ui::color;

const QString kDialogTag = QStringLiteral("inventory_overlay");
constexpr int kSearchPauseMs = 600;
constexpr int kPasteWaitMs = 100;
// Relative widths of the grid's columns: number, name, unit, balance, quantity, actions.
constexpr int kColumnWeights[] = {2, 10, 2, 3, 3, 4};

using ui::qs;

// The grid sizes its columns by their weights whenever its width changes. The keys of a row's
// actions open its action menu: the menu key and Shift+F10 on any cell, Enter and Space on the
// actions cell too (on the other cells they edit it).
class WeightedTable : public QTableView {
  public:
    using QTableView::QTableView;
    // Opens the menu of `row` at `global`; false when the row has no actions (a new row).
    std::function<bool(int row, const QPoint& global)> open_row_menu;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        const QModelIndex at = currentIndex();
        const bool menu_key = event->key() == Qt::Key_Menu || event->key() == Qt::Key_F10;
        if (open_row_menu && at.isValid() && ui::opens_row_menu(event) &&
            (menu_key || at.column() == InventoryModel::col_actions) &&
            open_row_menu(at.row(), viewport()->mapToGlobal(visualRect(at).bottomLeft()))) {
            event->accept();
            return;
        }
        QTableView::keyPressEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QTableView::resizeEvent(event);
        int total = 0;
        for (int w : kColumnWeights) total += w;
        const int width = viewport()->width();
        for (int c = 0; c < InventoryModel::column_count; ++c)
            horizontalHeader()->resizeSection(c, width * kColumnWeights[c] / total);
    }
};

// A flat text button of a dialog's button row, found by `name`.
QPushButton* text_button(const QString& text, const char* name) {
    auto* b = ui::flat_button(text);
    b->setObjectName(QLatin1String(name));
    return b;
}

// A dialog of the screen: white, tagged for the page's overlay when opened.
QDialog* screen_dialog(const QString& object_name, const QString& window_title) {
    auto* dlg = new QDialog;
    dlg->setObjectName(object_name);
    dlg->setWindowTitle(window_title);
    ui::style::set_look(dlg, ui::style::look::dialog);
    return dlg;
}

}  // namespace

StockroomView::StockroomView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent)
    : QWidget(parent), page_(page), context_(context), stores_(context.stores()) {
    setObjectName(QStringLiteral("stockroom_view"));
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("#stockroom_view{background:%1;}").arg(color::GREY_50.css()));
    auto* outer = new QVBoxLayout(this);
    // "Add row" ends the screen: it stays clear of the notices at the bottom.
    outer->setContentsMargins(15, 15, 15, ui::kNoticeBand);
    outer->setSpacing(15);
    search_timer_.setSingleShot(true);
    search_timer_.setInterval(kSearchPauseMs);
    connect(&search_timer_, &QTimer::timeout, this, [this] { unless_unsaved([this] { apply_search(); }); });

    // The screen owns the window's keys while it is shown (its paste); a handler left behind
    // after the view is gone does nothing.
    page_->remove_dialogs_tagged(kDialogTag);
    page_->on_keyboard = [guard = QPointer<StockroomView>(this)](const QKeyEvent& e) {
        if (guard) guard->handle_key(e);
    };
    // The window's back gestures leave the way the back button does: asking about unsaved edits.
    page_->set_back_handler(this, [this] { go_back(); });

    // The laboratory's language (the profile as the shell read it) decides every text of the
    // screen. The controls are made once the view is in the window, from the event loop.
    if (const std::string& lang = context_.profile().language; !lang.empty()) lang_ = lang;
    QMetaObject::invokeMethod(
        this, [this] { build(); }, Qt::QueuedConnection);
}

StockroomView::~StockroomView() = default;

QString StockroomView::t(const char* key) const { return qs(phrasebook::get_t(key, lang_)); }

QString StockroomView::t(const char* key, const std::string& name, const std::string& value) const {
    return qs(phrasebook::get_t(key, lang_, {{name, value}}));
}

// ---------------------------------------------------------------------------------------------
// Build

void StockroomView::build() {
    auto* outer = static_cast<QVBoxLayout*>(layout());
    outer->addWidget(build_header_row());

    outer->addWidget(ui::divider(1, color::BLUE_GREY_100.q()));

    loading_indicator_ = new QProgressBar(this);
    loading_indicator_->setObjectName(QStringLiteral("loading_indicator"));
    loading_indicator_->setRange(0, 0);
    loading_indicator_->setTextVisible(false);
    loading_indicator_->setFixedHeight(4);
    loading_indicator_->setStyleSheet(
        QStringLiteral("QProgressBar{border:none;background:%1;} QProgressBar::chunk{background:%2;}")
            .arg(color::ORANGE_50.css(), color::ORANGE.css()));
    loading_indicator_->hide();
    outer->addWidget(loading_indicator_);

    auto t_fn = [this](const char* key) { return t(key); };
    model_ = new InventoryModel(t_fn, this);
    connect(model_, &InventoryModel::edited, this, [this] { has_unsaved_ = true; });
    grid_ = new WeightedTable(this);
    grid_->setObjectName(QStringLiteral("inventory_grid"));
    grid_->setAccessibleName(t("inventory_title"));
    grid_->setModel(model_);
    grid_->verticalHeader()->hide();
    grid_->verticalHeader()->setDefaultSectionSize(40);
    grid_->horizontalHeader()->setSectionsClickable(true);
    grid_->horizontalHeader()->setHighlightSections(false);
    grid_->horizontalHeader()->setStyleSheet(
        QStringLiteral(
            "QHeaderView::section{background:%1;color:%2;font-size:13px;font-weight:bold;padding:6px 0;"
            "border:none;border-right:1px solid %3;border-bottom:1px solid %3;}")
            .arg(color::ORANGE_50.css(), color::BLUE_GREY_800.css(), color::BLUE_GREY_100.css()));
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    grid_->setStyleSheet(QStringLiteral("QTableView{gridline-color:%1;border:1px solid %2;font-size:17px;}")
                             .arg(color::BLUE_GREY_50.css(), color::BLUE_GREY_100.css()));
    grid_->setItemDelegateForColumn(InventoryModel::col_unit, new UnitDelegate(t_fn, grid_));
    grid_->setItemDelegateForColumn(InventoryModel::col_qty, new QuantityDelegate(grid_));
    auto* actions = new ActionsDelegate(t_fn, grid_);
    grid_->setItemDelegateForColumn(InventoryModel::col_actions, actions);
    connect(actions, &ActionsDelegate::triggered, this, &StockroomView::on_action);
    static_cast<WeightedTable*>(grid_)->open_row_menu = [this](int row, const QPoint& global) {
        return open_row_menu(row, global);
    };
    // The actions of each saved row are offered to assistive tools by name, as the cell draws them.
    // Each is named with its material, as its row is shown.
    ui::offer_cell_actions(
        grid_, {[this](int row, int column) {
                    return column == InventoryModel::col_actions ? row_action_names(row) : QStringList();
                },
                [this](int row, int column, const QString& name) {
                    const int action = row_action_names(row).indexOf(name);
                    if (column == InventoryModel::col_actions && action >= 0) on_action(row, action);
                },
                // The actions cell reads as its actions, as it draws them.
                [this](int row, int column) {
                    return column == InventoryModel::col_actions ? row_actions(row).join(QStringLiteral(", "))
                                                                 : QString();
                }});
    connect(grid_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == InventoryModel::col_name || section == InventoryModel::col_balance)
            toggle_sort(section);
    });
    // Tab moves on to "Add row", SAVE and Back past the last cell.
    ui::let_focus_go(grid_);
    outer->addWidget(grid_, 1);
    unread_ = ui::read_failed_label(this);
    outer->addWidget(unread_, 1, Qt::AlignTop);

    // A new row's quantity that is no number is said in words below the grid until it reads.
    qty_hint_ = ui::text_label({}, 13, false, color::RED_700.q(), this);
    qty_hint_->setObjectName(QStringLiteral("qty_hint"));
    qty_hint_->setWordWrap(true);
    qty_hint_->hide();
    outer->addWidget(qty_hint_);
    connect(model_, &QAbstractItemModel::dataChanged, this, &StockroomView::update_qty_hint);
    connect(model_, &QAbstractItemModel::modelReset, this, &StockroomView::update_qty_hint);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &StockroomView::update_qty_hint);

    btn_add_row_ = new QPushButton(t("btn_add_row"), this);
    btn_add_row_->setObjectName(QStringLiteral("btn_add_row"));
    btn_add_row_->setFlat(true);
    connect(btn_add_row_, &QPushButton::clicked, this, &StockroomView::add_row);
    auto* add_box = new QHBoxLayout;
    add_box->setContentsMargins(10, 0, 0, 0);
    add_box->addWidget(btn_add_row_);
    add_box->addStretch();
    outer->addLayout(add_box);

    emit ready();
    load();
}

QWidget* StockroomView::build_header_row() {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    auto* back = ui::icon_button(QStringLiteral("ARROW_BACK"), color::BLUE_GREY_800.q(), QString(), 22, row);
    back->setObjectName(QStringLiteral("btn_back"));
    back->setAccessibleName(t("tooltip_back"));
    connect(back, &QToolButton::clicked, this, &StockroomView::go_back);
    h->addWidget(back);
    h->addWidget(ui::icon_label("INVENTORY_2_ROUNDED", color::ORANGE.q(), 31, row));
    auto* title = ui::text_label(t("inventory_title"), 24, true, color::BLACK.q(), row);
    title->setObjectName(QStringLiteral("title"));
    h->addWidget(title);
    h->addStretch();

    search_field_ = new QLineEdit(row);
    search_field_->setObjectName(QStringLiteral("search_field"));
    search_field_->setPlaceholderText(t("inv_search_hint"));
    search_field_->setFixedSize(242, 39);
    search_field_->addAction(ui::icon("SEARCH", color::BLUE_GREY_400.q()), QLineEdit::LeadingPosition);
    ui::name_search_field(search_field_, t("inv_search_hint"));
    search_field_->setStyleSheet(QStringLiteral("QLineEdit{font-size:15px;padding:0 10px;border:1px solid %1;"
                                                "border-radius:10px;background:white;}")
                                     .arg(color::BLUE_GREY_200.css()));
    connect(search_field_, &QLineEdit::textChanged, this, [this] { search_timer_.start(); });
    h->addSpacing(5);
    h->addWidget(search_field_);

    btn_save_ = new QPushButton(ui::icon("SAVE_ROUNDED", color::WHITE.q()), t("save").toUpper(), row);
    btn_save_->setObjectName(QStringLiteral("btn_save"));
    btn_save_->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:18px;"
                       "padding:9px 18px;font-weight:bold;} QPushButton:disabled{background:%2;}")
            .arg(color::ORANGE_700.css(), color::ORANGE.css()));
    connect(btn_save_, &QPushButton::clicked, this, &StockroomView::save);
    h->addWidget(btn_save_);
    return row;
}

// ---------------------------------------------------------------------------------------------
// Loading, rendering, search and sort

void StockroomView::load() {
    const int gen = load_gen_.next();
    loading_indicator_->show();
    // A read that did not get through to the server is made again until it does: the grid then
    // shows the store.
    ui::run_read(
        this, [stores = stores_] { return load_materials(stores); },
        [this](ui::WorkResult<std::vector<Material>> r) {
            if (r.ok()) {
                raw_data_ = std::move(*r.value);
                render(raw_data_);
                ui::clear_read_failed(unread_);
                grid_->show();
                btn_add_row_->setEnabled(true);
            } else {
                // The failure stands in the grid's place until a read gets through (the read goes
                // on by itself): an empty grid never passes for an empty store, nor is added to.
                console::line("Error loading inventory: ", r.error);
                const QString told = t("error_loading", "ex", ui::failure_reason(r, lang_));
                ui::tell_read_failed(unread_, told);
                grid_->hide();
                btn_add_row_->setEnabled(false);
                if (page_ && stored_bar_ && stored_bar_ == page_->current_notice() &&
                    !stored_bar_->isHidden())
                    stored_bar_->add_line(told, ui::kReadNoticeMs);
                else
                    notify_error(told);
            }
            loading_indicator_->hide();
            if (after_load_) std::exchange(after_load_, nullptr)(r.ok());
            emit settled();
        },
        [this, gen] { return load_gen_.is_current(gen); });  // a newer load has taken over
}

void StockroomView::render(const std::vector<Material>& materials) {
    // A reset leaves no current cell, so no paste starts from a row of the previous rendering.
    model_->reset(sorted(materials, sort_column_, sort_reverse_));
    grid_->setCurrentIndex({});
    ++render_count_;
}

void StockroomView::apply_search() { render(filtered(raw_data_, search_field_->text().toStdString())); }

void StockroomView::toggle_sort(int column) {
    unless_unsaved([this, column] {
        const SortColumn wanted = column == InventoryModel::col_name ? SortColumn::name : SortColumn::balance;
        if (sort_column_ == wanted) {
            sort_reverse_ = !sort_reverse_;
        } else {
            sort_column_ = wanted;
            sort_reverse_ = false;
        }
        model_->set_sort_mark(column, sort_reverse_);
        render(raw_data_);
    });
}

// ---------------------------------------------------------------------------------------------
// Unsaved edits and dialogs

void StockroomView::unless_unsaved(std::function<void()> action) {
    if (!has_unsaved_) {
        action();
        return;
    }
    confirm_dialog(t("inv_unsaved_discard"), QStringLiteral("dlg_discard"),
                   [this, action = std::move(action)] {
                       has_unsaved_ = false;  // the user gave the edits up
                       action();
                   });
}

QDialog* StockroomView::confirm_dialog(const QString& title, const QString& object_name,
                                       std::function<void()> on_yes) {
    ui::ConfirmOptions o;
    o.title = title;
    o.title_bold = false;
    o.window_title = t("inventory_title");
    o.action_text = t("btn_yes").toUpper();
    o.cancel_text = t("cancel").toUpper();
    o.look = ui::ConfirmOptions::Look::red_text;
    o.name = object_name;
    o.action_name = QStringLiteral("btn_yes");
    o.cancel_name = QStringLiteral("btn_cancel");
    auto* dlg = new ui::ConfirmDialog(o);
    QPointer<StockroomView> guard(this);
    connect(dlg, &ui::ConfirmDialog::confirmed, dlg, [dlg, guard, on_yes = std::move(on_yes)] {
        dlg->accept();
        if (guard) on_yes();
    });
    page_->open_dialog(dlg, kDialogTag, true, false);
    return dlg;
}

void StockroomView::notify_error(const QString& text) {
    if (page_) ui::show_notice(page_, text, color::RED.q());
}

void StockroomView::tell_stored(const QString& text) {
    if (page_) stored_bar_ = ui::show_notice(page_, text, color::GREEN.q());
}

// ---------------------------------------------------------------------------------------------
// Row actions

void StockroomView::on_action(int row, int action) {
    const GridRow& r = model_->rows().at(static_cast<std::size_t>(row));
    if (!r.id) return;
    switch (action) {
        case ActionsDelegate::add:
            change_balance(row, 1);
            break;
        case ActionsDelegate::deduct:
            change_balance(row, -1);
            break;
        case ActionsDelegate::log:
            show_logs(*r.id, r.name);
            break;
        case ActionsDelegate::remove: {
            const long long id = *r.id;
            confirm_dialog(t("confirm_delete_msg"), QStringLiteral("dlg_delete"),
                           [this, id, row] { unless_unsaved([this, id, row] { confirm_delete(id, row); }); });
            break;
        }
        default:
            break;
    }
}

QStringList StockroomView::row_actions(int row) const {
    QStringList names;
    const QModelIndex at = model_->index(row, InventoryModel::col_actions);
    if (auto* drawn = qobject_cast<ui::ActionCellDelegate*>(grid_->itemDelegateForIndex(at)))
        for (const ui::CellAction& action : drawn->actions(at)) names << action.tip;
    return names;
}

QStringList StockroomView::row_action_names(int row) const {
    QStringList names = row_actions(row);
    const GridRow* shown = model_->row(row);
    for (QString& name : names) name = ui::row_action_name(lang_, name, shown ? shown->name : QString());
    return names;
}

bool StockroomView::open_row_menu(int row, const QPoint& global) {
    const QStringList names = row_actions(row);
    if (names.isEmpty()) return false;
    const long long id = *model_->rows().at(static_cast<std::size_t>(row)).id;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("stock_actions_menu"));
    for (int action = 0; action < names.size(); ++action) {
        QAction* item = menu->addAction(names[action]);
        // The id, not the row: a reload may have moved the material when the action runs.
        connect(item, &QAction::triggered, this, [this, id, action] {
            const auto& rows = model_->rows();
            for (std::size_t at = 0; at < rows.size(); ++at)
                if (rows[at].id == id) return on_action(static_cast<int>(at), action);
        });
    }
    ui::popup_row_menu(menu, grid_, global);
    return true;
}

void StockroomView::change_balance(int row, int delta) {
    const GridRow& r = model_->rows().at(static_cast<std::size_t>(row));
    QuantityReading reading = read_change_quantity(r.qty.toStdString());
    if (!reading.value) {
        notify_error(t(reading.error_key.c_str()));
        return;
    }
    const long long id = *r.id;
    const double quantity = *reading.value;
    const std::string now = now_text();  // the time of the press, not of the commit
    // The worker answers a refusal as a value; any other failure arrives as an error text.
    struct Outcome {
        bool missing = false;
        std::optional<double> available;  // set when the stock does not cover a deduction
    };
    unless_unsaved([this, id, quantity, delta, now] {
        ui::run_write(
            this,
            [=, stores = stores_] {
                Outcome out;
                try {
                    stockroom::change_balance(stores, id, quantity, delta, now);
                } catch (const InsufficientStockError& e) {
                    out.available = e.available;
                } catch (const MaterialMissingError&) {
                    out.missing = true;
                } catch (const database::PendingWrite<double>& unknown) {
                    database::rethrow_pending_as<Outcome>(unknown, [](double) { return Outcome{}; });
                }
                return out;
            },
            [this](ui::WorkResult<Outcome> r) {
                if (r.ok() && !r.value->missing && !r.value->available) {
                    load();
                    return;
                }
                if (!r.ok()) {
                    notify_error(ui::write_failure_text(r, lang_, [this](const QString& why) {
                        return t(
                            "error_generic", "ex",
                            phrasebook::get_t("stock_change_failed", lang_, {{"ex", why.toStdString()}}));
                    }));
                    load();  // the grid shows what the store holds
                    return;
                } else if (r.value->missing) {
                    notify_error(t("inv_item_missing"));
                    load();  // its row goes; the screen was cleared of edits before the change
                    return;
                } else
                    notify_error(qs(phrasebook::get_t("err_insufficient_stock", lang_,
                                                      {{"balance", *r.value->available}})));
                emit settled();
            },
            [this](const ui::WorkResult<Outcome>& r) {
                // Whether it was stored is asked of the store until it answers; meanwhile the grid
                // shows what it can read.
                notify_error(ui::write_failure_text(r, lang_, [](const QString& why) { return why; }));
                load();
            });
    });
}

void StockroomView::show_logs(long long id, const QString& name) {
    if (!history_dlg_) {
        QDialog* dlg = screen_dialog(QStringLiteral("history_dlg"), t("inventory_title"));
        auto* v = new QVBoxLayout(dlg);
        auto* title = ui::text_label({}, 16, true, color::BLACK.q(), dlg);
        title->setObjectName(QStringLiteral("history_title"));
        v->addWidget(title);
        auto* list = new QListWidget(dlg);
        list->setObjectName(QStringLiteral("history_list"));
        list->setFixedSize(400, 400);
        list->setSpacing(0);
        list->setStyleSheet(ui::style::bare_list());
        v->addWidget(list);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* close = text_button(t("close").toUpper(), "btn_close");
        connect(close, &QPushButton::clicked, dlg, &QDialog::close);
        buttons->addWidget(close);
        v->addLayout(buttons);
        history_dlg_ = dlg;
        history_list_ = list;
        page_->open_dialog(dlg, kDialogTag, true, false);
    } else {
        history_dlg_->show();
        history_dlg_->raise();
    }
    history_dlg_->findChild<QLabel*>(QStringLiteral("history_title"))->setText(t("log_title") + name);
    // The list reads as the material whose movements it holds.
    history_list_->setAccessibleName(t("log_title") + name);

    // One placeholder in the middle of the list: a ring while loading, a text when empty or failed.
    auto placeholder = [this](QWidget* content) {
        history_list_->clear();
        auto* item = new QListWidgetItem(history_list_);
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("log_placeholder"));
        auto* l = new QHBoxLayout(box);
        l->setContentsMargins(20, 20, 20, 20);
        l->addWidget(content, 0, Qt::AlignCenter);
        item->setSizeHint(box->sizeHint());
        history_list_->setItemWidget(item, box);
    };
    placeholder(new ui::ProgressRing(20, 2));

    const int gen = log_gen_.next();
    // A read that did not get through is said in the list, in a read's words, and made again until
    // it does while this material's log stays open.
    ui::run_read(
        this, [stores = stores_, id] { return load_movements(stores, id); },
        [this, gen, placeholder](ui::WorkResult<std::vector<Movement>> r) {
            if (!log_gen_.is_current(gen) || !history_list_) return;  // another material's log is shown now
            if (!r.ok()) {
                console::line("Error loading logs: ", r.error);
                placeholder(ui::text_label(t("error_loading", "ex", ui::failure_reason(r, lang_)), 14, false,
                                           color::RED_400.q(), nullptr));
            } else if (r.value->empty()) {
                placeholder(ui::text_label(t("no_logs_msg"), 14, false, color::BLUE_GREY_400.q(), nullptr));
            } else {
                history_list_->clear();
                for (const Movement& m : *r.value) {
                    MovementText text = movement_text(m, lang_);
                    const auto colour = text.is_add ? color::GREEN_600 : color::RED;
                    auto* entry = new QWidget;
                    entry->setObjectName(QStringLiteral("movement"));
                    auto* h = new QHBoxLayout(entry);
                    h->setContentsMargins(8, 4, 8, 4);
                    h->addWidget(
                        ui::icon_label(text.is_add ? "ARROW_UPWARD_ROUNDED" : "ARROW_DOWNWARD_ROUNDED",
                                       colour.q(), 22, entry));
                    auto* lines = new QVBoxLayout;
                    auto* title = ui::text_label(qs(text.title), 15, true, colour.q(), entry);
                    title->setObjectName(QStringLiteral("movement_title"));
                    auto* date = ui::text_label(qs(text.date), 11, false, color::BLUE_GREY_400.q(), entry);
                    date->setObjectName(QStringLiteral("movement_date"));
                    lines->addWidget(title);
                    lines->addWidget(date);
                    h->addLayout(lines, 1);
                    auto* total = ui::text_label(qs(text.total), 14, true, color::BLACK.q(), entry);
                    total->setObjectName(QStringLiteral("movement_total"));
                    h->addWidget(total);
                    auto* item = new QListWidgetItem(history_list_);
                    item->setSizeHint(entry->sizeHint());
                    history_list_->setItemWidget(item, entry);
                }
            }
            emit settled();
        },
        [this, gen] { return log_gen_.is_current(gen) && history_dlg_ && history_dlg_->isVisible(); });
}

void StockroomView::confirm_delete(long long id, int row) {
    ui::run_write(
        this, [stores = stores_, id] { delete_material(stores, id); },
        [this, row](ui::WorkResult<std::monostate> r) {
            if (r.ok()) {
                // The reload leaves no current row: the one that took the deleted one's place is.
                after_load_ = [this, row](bool) { ui::focus_row(grid_, row, InventoryModel::col_name); };
                load();
                return;
            }
            notify_error(ui::write_failure_text(r, lang_, [this](const QString& why) {
                return t("inv_delete_failed", "ex", why.toStdString());
            }));
            load();  // the grid shows what the store holds
        },
        [this](const ui::WorkResult<std::monostate>& r) {
            notify_error(ui::write_failure_text(r, lang_, [](const QString& why) { return why; }));
            load();
        });
}

// ---------------------------------------------------------------------------------------------
// Save, new rows, leaving

std::optional<std::pair<int, QString>> StockroomView::refused_opening() const {
    const auto& rows = model_->rows();
    for (std::size_t at = 0; at < rows.size(); ++at)
        if (opening_refused(rows[at]))
            return std::pair{static_cast<int>(at),
                             qs(phrasebook::get_t("stock_qty_refused", lang_,
                                                  {{"row", static_cast<long long>(at + 1)},
                                                   {"text", rows[at].qty.toStdString()}}))};
    return std::nullopt;
}

void StockroomView::update_qty_hint() {
    const auto refused = refused_opening();
    qty_hint_->setText(refused ? refused->second : QString());
    qty_hint_->setVisible(refused.has_value());
    // The save says the same while it cannot store the grid.
    btn_save_->setAccessibleDescription(refused ? refused->second : QString());
}

void StockroomView::tell_changed_elsewhere(const std::vector<StoredMaterial>& stored) {
    std::string list;
    for (const StoredMaterial& s : stored) {
        std::string shown;  // the name this screen read for the row
        for (const GridRow& r : model_->rows())
            if (r.id == s.material.id) shown = r.read_name.toStdString();
        if (!list.empty()) list += "; ";
        list += s.deleted ? phrasebook::get_t("stock_deleted_elsewhere", lang_, {{"name", shown}})
                          : phrasebook::get_t(
                                "stock_stored_now", lang_,
                                {{"name", shown}, {"stored", s.material.name}, {"unit", s.material.unit}});
    }
    if (page_)
        ui::show_notice(page_, qs(phrasebook::get_t("stock_changed_elsewhere", lang_, {{"list", list}})),
                        color::RED.q(), 12000);
}

void StockroomView::save() {
    if (is_saving_) return;
    grid_->setFocus();  // an open cell editor hands its text to the grid first
    // A quantity that is no number is never stored as one: the save waits and says why.
    if (const auto refused = refused_opening()) {
        notify_error(t("stock_save_waits", "reason", refused->second.toStdString()));
        grid_->setCurrentIndex(model_->index(refused->first, InventoryModel::col_qty));
        emit settled();
        return;
    }
    is_saving_ = true;
    btn_save_->setEnabled(false);
    const QString label_before = btn_save_->text();
    const QIcon icon_before = btn_save_->icon();
    btn_save_->setIcon({});
    btn_save_->setText(t("status_saving"));

    std::vector<NewMaterial> added;
    std::vector<NamedMaterial> renamed;
    for (const GridRow& r : model_->rows()) {
        std::string name = formats::trim(r.name.toStdString());
        if (name.empty()) continue;
        if (!r.id)
            added.push_back(
                {name, r.unit.toStdString(), read_opening_quantity(r.qty.toStdString()).value_or(0.0)});
        else if (r.name != r.read_name || r.unit != r.read_unit)  // only what the user changed
            renamed.push_back({r.name != r.read_name ? name : r.read_name.toStdString(), r.unit.toStdString(),
                               *r.id, r.read_name.toStdString(), r.read_unit.toStdString()});
    }
    // Materials another workstation changed meanwhile come back as a value: nothing was written.
    using Changed = std::vector<StoredMaterial>;
    ui::run_write(
        this,
        [stores = stores_, added, renamed] {
            try {
                save_materials(stores, added, renamed, now_text());
            } catch (MaterialsChangedError& e) {
                return std::move(e.stored);
            } catch (const database::PendingWrite<std::monostate>& unknown) {
                database::rethrow_pending_as<Changed>(unknown, [](std::monostate) { return Changed{}; });
            }
            return Changed{};
        },
        [this, label_before, icon_before](ui::WorkResult<Changed> r) {
            auto finish = [this, label_before, icon_before] {
                is_saving_ = false;
                btn_save_->setEnabled(true);
                btn_save_->setText(label_before);
                btn_save_->setIcon(icon_before);
            };
            if (!r.ok()) {  // the grid keeps every edit and still counts as unsaved
                finish();
                notify_error(ui::write_failure_text(r, lang_, [this](const QString& why) {
                    return t("error_generic", "ex",
                             phrasebook::get_t("stock_save_failed", lang_, {{"ex", why.toStdString()}}));
                }));
                emit settled();
                return;
            }
            if (!r.value->empty()) {  // the grid keeps every edit, now on what is stored
                finish();
                tell_changed_elsewhere(*r.value);
                model_->take_stored(*r.value);
                emit settled();
                return;
            }
            has_unsaved_ = false;
            tell_stored(t("saved_success"));
            // The new rows get their ids from the reload; until it is in, a second press would store
            // them again. Should it fail, the grid drops the stored rows rather than keep them id-less.
            after_load_ = [this, finish](bool loaded) {
                if (!loaded) render(raw_data_);
                finish();
            };
            load();
        },
        [this](const ui::WorkResult<Changed>& r) {
            // SAVE stays busy while the store is asked whether it holds the rows; the grid keeps them.
            notify_error(ui::write_failure_text(r, lang_, [](const QString& why) { return why; }));
        });
}

void StockroomView::add_row() {
    int row = model_->append_blank();
    grid_->scrollTo(model_->index(row, InventoryModel::col_name));
}

void StockroomView::go_back() {
    auto leave = [this] {
        if (!page_) return;
        page_->on_keyboard = nullptr;
        page_->go(QStringLiteral("/"));
    };
    if (!has_unsaved_) {
        leave();
        return;
    }
    confirm_dialog(t("unsaved_warning"), QStringLiteral("dlg_warning"), leave);
}

// ---------------------------------------------------------------------------------------------
// Paste

std::optional<int> StockroomView::paste_start_row() const {
    if (!grid_) return std::nullopt;
    // A text field outside the grid (the search) takes Ctrl+V for itself.
    QWidget* focus = QApplication::focusWidget();
    if (focus && focus != grid_ && !grid_->isAncestorOf(focus) &&
        (qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
         qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus)))
        return std::nullopt;
    // The row of the grid's current cell, whichever column it is in: it stays when the focus moves
    // on (to a button, to another window) and goes with every rendering.
    QModelIndex current = grid_->currentIndex();
    if (!current.isValid()) return std::nullopt;
    return current.row();
}

void StockroomView::handle_key(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress) return;
    const auto mods = event.modifiers();
    if (!(mods & (Qt::ControlModifier | Qt::MetaModifier))) return;
    const QString text = event.text().toLower();
    // "м" lies on the V key of the Ukrainian layout.
    const bool v_key = event.key() == Qt::Key_V || event.key() == 0x041C || text == QStringLiteral("v") ||
                       text == QStringLiteral("\u043C");
    if (!v_key) return;
    std::optional<int> start = paste_start_row();
    if (!start) return;
    if (QApplication::clipboard()->text().isEmpty()) return;
    // A cell editor that is open gives its text up first; the rows are filled once the key has
    // passed, so the editor cannot paste into itself over the filled text.
    if (QWidget* focus = QApplication::focusWidget(); focus && grid_->isAncestorOf(focus)) grid_->setFocus();
    QTimer::singleShot(kPasteWaitMs, this, [this, row = *start] { paste_at(row); });
}

void StockroomView::paste_at(int start) {
    const QString clip = QApplication::clipboard()->text();
    if (clip.isEmpty() || start >= model_->rowCount()) return;
    auto lines = pasted_lines(clip.toStdString());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int target = start + static_cast<int>(i);
        if (target >= model_->rowCount()) model_->append_blank();
        const auto& cells = lines[i];
        std::optional<QString> unit;
        if (cells.size() >= 2) unit = qs(cells[1]);
        model_->set_texts(target, qs(cells[0]), unit);
    }
    // A blank row for a new material stays at the end.
    if (!model_->rows().back().name.isEmpty()) model_->append_blank();
    has_unsaved_ = true;
}

}  // namespace stockroom
