/*
 * Shows one clinic's price rows as an editable table and guards what may enter the price column.
 * The model keeps three parallel lists, indexed by row: the cell texts, the stored row each one
 * came from, and a mark for a refused price. The widget wires the model to a table view, keeps a
 * copy of the grid as it was read, and forwards the model's signals to its owner. Typed text
 * passes from the delegate's editor through setData, which can refuse it, while pasted lines go in
 * through write_lines, which keeps a refused price but marks it. An action that needs the current
 * texts has to call commit_open_editor first, because an open editor's text is not yet in the
 * model.
 */
#include "clinicdesk/view/price_grid.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>

#include "ui/cell_actions.h"
#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/row_table.h"
#include "ui/widgets.h"

namespace clinicdesk {

namespace {

namespace color = ui::color;

// Width shares of the seven columns.
constexpr std::array<int, 7> COLUMN_SHARES = {5, 35, 10, 40, 25, 30, 10};

// The model stores UTF-8 std::string, so each text is converted here on its way to Qt and
// converted back in setData.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The cell editors of the grid. A price cell whose typed text is no number is not closed when the
// focus leaves it (a click on a button takes the focus before the button acts): the button's
// action then meets the open editor and refuses it by name, instead of the text being dropped
// unseen.
class GridDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Tags the editor with whether it belongs to the price column, because eventFilter later
    // receives only the editor object and has no index to ask.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // The base class can return null, and then there is nothing to tag or name.
        if (!editor) return editor;
        editor->setProperty("price_cell", index.column() == PRICE_COLUMN);
        // The open editor reads as the column it writes.
        editor->setAccessibleName(index.model()->headerData(index.column(), Qt::Horizontal).toString());
        return editor;
    }

  protected:
    // The base filter commits and closes an editor when it loses the focus. Returning false for a
    // bad price skips that step but still lets the line edit handle the event itself. Other
    // events, such as Enter and Escape, go to the base filter as usual.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            auto* line = qobject_cast<QLineEdit*>(object);
            if (line && line->property("price_cell").toBool() && !is_price_text(line->text().toStdString()))
                return false;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

GridModel::GridModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

// A table has no child rows, so a valid parent gets 0, as Qt expects of a flat model.
int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : DELETE_COLUMN + 1;
}

// The bin column is answered first because rows_ holds only the text columns: an index of
// DELETE_COLUMN would run past the end of a row.
QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int col = index.column();
    if (col == DELETE_COLUMN) {
        if (role == Qt::DecorationRole)
            return ui::icon(QStringLiteral("DELETE_OUTLINE"), color::RED_400.q(), 18);
        // headers_ has one entry more than there are columns. The extra one, just after the bin's
        // heading, is the bin's tooltip and spoken name; value() gives an empty string if it is
        // absent.
        if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
            return headers_.value(DELETE_COLUMN + 1);
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::EditRole) return q(rows_[index.row()][col]);
    const bool refused = col == PRICE_COLUMN && refused_[index.row()];
    // The position column is grey whatever the state of its row; the red of a refused price can
    // appear only in the price column.
    if (role == Qt::ForegroundRole)
        return col == 0 ? color::BLUE_GREY_400.q() : refused ? color::RED_700.q() : color::BLACK.q();
    if (role == Qt::BackgroundRole && refused) return color::RED_50.q();
    return {};
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return headers_.value(section);
    return {};
}

// Column 0 is written by renumber and the bin holds no text, so only the columns between them can
// be edited. setData asks this method too, which keeps both rules in one place.
Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() >= 1 && index.column() < DELETE_COLUMN) f |= Qt::ItemIsEditable;
    return f;
}

// Returns false and leaves the cell as it was when the role, the column or the price is not
// accepted. Only a bad price also emits price_refused, and write_editor depends on that signal to
// learn the outcome.
bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    std::string text = value.toString().toStdString();
    if (index.column() == PRICE_COLUMN) {
        // A mistyped price is refused here, not changed into another number at the save.
        if (!is_price_text(text)) {
            emit price_refused(value.toString());
            return false;
        }
        // A valid price lifts the mark left by an earlier paste, even if the text turns out to
        // equal what the cell already holds.
        refused_[index.row()] = false;
    }
    std::string& cell = rows_[index.row()][index.column()];
    // Committing an unchanged text does not emit edited(), so opening a cell and leaving it again
    // does not count as a change.
    if (cell == text) {
        emit dataChanged(index, index);  // a refused mark may have gone
        return true;
    }
    cell = std::move(text);
    emit dataChanged(index, index);
    emit edited();
    return true;
}

// Row ids are matched by position, and rows beyond the end of `rowids` count as the user's own.
// With three rows and ids {7, 9}, the sources become 7, 9 and nullopt.
void GridModel::set_rows(std::vector<GridRow> rows, const std::vector<long long>& rowids) {
    beginResetModel();
    rows_ = std::move(rows);
    sources_.assign(rows_.size(), std::nullopt);
    for (std::size_t i = 0; i < rows_.size() && i < rowids.size(); ++i) sources_[i] = rowids[i];
    refused_.assign(rows_.size(), false);
    renumber(0);
    endResetModel();
}

void GridModel::set_sourced_rows(std::vector<GridRow> rows, std::vector<std::optional<long long>> sources) {
    beginResetModel();
    rows_ = std::move(rows);
    sources_ = std::move(sources);
    // Brings the list to one entry per row: missing entries become nullopt and surplus ones are
    // cut.
    sources_.resize(rows_.size());
    refused_.assign(rows_.size(), false);
    renumber(0);
    endResetModel();
}

// Emits no edited(), since a blank row alone is not a change by the user. A count of zero or less
// does nothing, and write_lines relies on that.
void GridModel::append_blank_rows(int count) {
    if (count <= 0) return;
    const int first = rowCount();
    // Qt wants the last new row, not one past it: adding 2 rows to 4 announces rows 4 to 5.
    beginInsertRows({}, first, first + count - 1);
    rows_.resize(rows_.size() + count);
    // New entries start as nullopt and false, so an added row has no stored source and no refused
    // price.
    sources_.resize(rows_.size());
    refused_.resize(rows_.size());
    renumber(first);
    endInsertRows();
}

// Erases the same position from all three lists, or the sources and marks below it would belong to
// the wrong rows. A row out of range is ignored and nothing is emitted.
void GridModel::remove_row(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    sources_.erase(sources_.begin() + row);
    refused_.erase(refused_.begin() + row);
    renumber(row);
    endRemoveRows();
    // The positions below the removed row move up by one.
    if (row < rowCount()) emit dataChanged(index(row, 0), index(rowCount() - 1, 0));
    emit edited();
}

// `from` counts from 0 while the written positions count from 1: with five rows, renumber(2)
// writes "3", "4" and "5". It emits nothing, so the caller has to announce the change.
void GridModel::renumber(int from) {
    for (std::size_t i = from; i < rows_.size(); ++i) rows_[i][0] = std::to_string(i + 1);
}

// Does nothing when `start` is not an existing row or there are no lines.
void GridModel::write_lines(int start, const std::vector<PasteLine>& lines) {
    if (start < 0 || start >= rowCount() || lines.empty()) return;
    // Adds just the rows the block lacks: 4 lines from row 3 in a grid of 5 need 3 + 4 - 5 = 2
    // more. When the block fits, the result is zero or negative and no row is added.
    append_blank_rows(start + static_cast<int>(lines.size()) - rowCount());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        GridRow& row = rows_[start + i];
        row[WORK_COLUMN] = lines[i].work;
        // A line without a price leaves the cell's old price and its mark untouched.
        if (lines[i].price) {
            row[PRICE_COLUMN] = *lines[i].price;
            refused_[start + i] = lines[i].price_refused;
        }
    }
    // One signal covers the whole block instead of one per cell, so a long paste refreshes the
    // view once.
    emit dataChanged(index(start, WORK_COLUMN),
                     index(start + static_cast<int>(lines.size()) - 1, PRICE_COLUMN));
    emit edited();
}

std::optional<int> GridModel::first_refused_row() const {
    for (std::size_t i = 0; i < refused_.size(); ++i)
        if (refused_[i]) return static_cast<int>(i);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

PriceGrid::PriceGrid(const std::string& table_name, ClinicGrid grid,
                     std::function<QString(const char*, const char*)> t, const std::string& lang,
                     QWidget* parent)
    : QWidget(parent), table_name_(table_name), read_(grid) {
    setObjectName(QStringLiteral("price_grid"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 15, 15, 15);

    auto* title_row = new QHBoxLayout;
    title_row->setContentsMargins(10, 0, 10, 5);
    title_row->addWidget(ui::icon_label(QStringLiteral("BUSINESS_OUTLINED"), color::BLUE_GREY_400.q(), 24));
    auto* title =
        ui::text_label(t("clinic_label", "Clinic") + QStringLiteral(": ") + q(shown_name_of(table_name)), 16,
                       false, color::BLUE_GREY_900.q());
    title->setObjectName(QStringLiteral("grid_title"));
    title_row->addWidget(title, 1);
    // Captures the language by value, because copies of this function live on in the view's cell
    // actions after the constructor has returned.
    auto named = [lang](const QString& action, const QString& row) {
        return ui::row_action_name(lang, action, row);
    };
    auto* rename = ui::icon_button(QStringLiteral("EDIT_OUTLINED"), color::BLUE_400.q(),
                                   t("tooltip_rename_clinic", "Rename"));
    rename->setObjectName(QStringLiteral("rename_clinic_btn"));
    auto* remove = ui::icon_button(QStringLiteral("DELETE_FOREVER_OUTLINED"), color::RED_400.q(),
                                   t("tooltip_delete_clinic", "Delete"));
    remove->setObjectName(QStringLiteral("delete_clinic_btn"));
    // The clinic's own actions name it.
    rename->setAccessibleName(named(rename->toolTip(), q(shown_name_of(table_name))));
    remove->setAccessibleName(named(remove->toolTip(), q(shown_name_of(table_name))));
    title_row->addWidget(rename);
    title_row->addWidget(remove);
    outer->addLayout(title_row);
    connect(rename, &QToolButton::clicked, this, [this] { emit rename_requested(table_name_); });
    connect(remove, &QToolButton::clicked, this, [this] { emit delete_requested(table_name_); });

    QStringList headers;
    for (const char* key :
         {"col_id", "col_work", "col_price", "col_address", "col_doctor", "col_email", "table_actions"})
        headers << t(key, "").toUpper();
    headers << t("btn_del_row", "Delete");  // the bin's tooltip
    model_ = new GridModel(headers, this);
    // The rows can be moved out of the parameter because read_ took its own copy in the
    // initializer list; that copy must stay as read for rebase.
    model_->set_rows(std::move(grid.rows), grid.rowids);
    model_->append_blank_rows(1);  // the blank row at the end, ready for a new service
    connect(model_, &GridModel::edited, this, &PriceGrid::edited);
    connect(model_, &GridModel::price_refused, this, &PriceGrid::price_refused);

    view_ = new QTableView;
    view_->setObjectName(QStringLiteral("grid_table"));
    view_->setAccessibleName(t("clinic_label", "Clinic") + QStringLiteral(": ") +
                             q(shown_name_of(table_name)));
    view_->setModel(model_);
    // The view does not take ownership of a delegate, so the view is also made its parent to have
    // it deleted along with it.
    view_->setItemDelegate(new GridDelegate(view_));
    view_->verticalHeader()->hide();
    view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectItems);
    view_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    // A scroll bar that is always there keeps the viewport from changing width, and the columns
    // from being refitted, when the rows outgrow the view.
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setStyleSheet(
        QStringLiteral("QTableView { background: white; gridline-color: %1; font-size: 13px; "
                       "border: 1px solid %1; }"
                       "QHeaderView::section { background: %2; color: %3; font-size: 11px; "
                       "font-weight: bold; padding: 10px; border: none; border-right: 1px solid %1; "
                       "border-bottom: 1px solid %1; }")
            .arg(color::GREY_300.css(), color::BLUE_GREY_50.css(), color::BLUE_GREY_800.css()));
    // Two filters are needed: the viewport's resize gives the width for the columns, while key
    // presses arrive at the view itself.
    view_->viewport()->installEventFilter(this);
    view_->installEventFilter(this);
    // The bin of each row offers its deletion to assistive tools by name, with its row's work (or
    // its position, while it has none).
    ui::offer_cell_actions(
        view_, {[this, named](int row, int column) {
                    QStringList names;
                    if (row >= 0 && column == GridModel::DELETE_COLUMN) {
                        QString work = model_->index(row, WORK_COLUMN).data().toString().simplified();
                        if (work.isEmpty()) work = model_->index(row, 0).data().toString();
                        names << named(model_->index(row, column).data(Qt::AccessibleTextRole).toString(),
                                       work);
                    }
                    return names;
                },
                [this](int row, int column, const QString&) {
                    if (column == GridModel::DELETE_COLUMN) remove_row(row);
                }});
    connect(view_, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.column() == GridModel::DELETE_COLUMN) remove_row(index.row());
    });
    // Tab moves on to SAVE and the other controls past the last cell; a refused price stays open.
    ui::let_focus_go(
        view_, [this](QWidget* editor, const QModelIndex& index) { return write_editor(editor, index); });
    outer->addWidget(view_, 1);

    auto* add = new QPushButton(t("btn_add_row", "➕ Add row"));
    add->setObjectName(QStringLiteral("add_row_btn"));
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    add->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 5px; text-align: left; }")
                           .arg(color::BLUE_600.css()));
    connect(add, &QPushButton::clicked, this, [this] { model_->append_blank_rows(1); });
    outer->addWidget(add, 0, Qt::AlignLeft);
    add_ = add;
}

// Notes whether the grid holds the focus before the row goes, since the removal can close an
// editor and move the focus. If the focus was elsewhere, it is left there.
void PriceGrid::remove_row(int row) {
    QWidget* focus = QApplication::focusWidget();
    const bool held = focus && (focus == view_ || view_->isAncestorOf(focus));
    model_->remove_row(row);
    if (held) ui::focus_row(view_, row, GridModel::DELETE_COLUMN, add_);
}

// The view keeps its current cell after losing the focus, so the current index alone does not
// prove that the user is in the grid. An open editor is a descendant of the view and counts as
// being in it.
std::optional<int> PriceGrid::active_work_row() const {
    const QModelIndex current = view_->currentIndex();
    if (!current.isValid() || current.column() != WORK_COLUMN) return std::nullopt;
    QWidget* focus = QApplication::focusWidget();
    if (focus != view_ && !view_->isAncestorOf(focus)) return std::nullopt;
    return current.row();
}

void PriceGrid::paste(int start, const std::vector<PasteLine>& lines) {
    // The cell editor took the whole clipboard text in by itself: drop it unwritten.
    if (QWidget* editor = view_->indexWidget(view_->currentIndex()))
        emit view_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
    model_->write_lines(start, lines);
    view_->setFocus();
}

void PriceGrid::rebase(const ClinicGrid& stored) {
    // Compares three states: the grid as first read, the rows as edited since, and the newly
    // stored rows. It has to run before read_ is replaced, or the user's edits could no longer be
    // told from the old values.
    RebasedGrid shown = rebase_grid(read_, model_->rows(), model_->sources(), stored);
    read_ = stored;
    model_->set_sourced_rows(std::move(shown.rows), std::move(shown.sources));
    model_->append_blank_rows(1);
    emit edited();
}

// Returns true when no editor is open, as nothing is then waiting to be written.
bool PriceGrid::commit_open_editor() {
    const QModelIndex index = view_->currentIndex();
    QWidget* editor = index.isValid() ? view_->indexWidget(index) : nullptr;
    if (!editor) return true;
    if (!write_editor(editor, index)) {
        editor->setFocus();
        return false;
    }
    // write_editor only writes, so the editor is closed here; NoHint keeps the view from opening
    // the next cell.
    emit view_->itemDelegateForIndex(index)->closeEditor(editor, QAbstractItemDelegate::NoHint);
    return true;
}

// setModelData returns nothing, so a refusal is noticed by listening to the model's signal during
// the call. The connection is direct, so the flag is set before setModelData returns. It must be
// cut before the method ends, because the lambda refers to a local variable.
bool PriceGrid::write_editor(QWidget* editor, const QModelIndex& index) {
    bool refused = false;
    const auto watch = connect(model_, &GridModel::price_refused, this, [&refused] { refused = true; });
    view_->itemDelegateForIndex(index)->setModelData(editor, model_, index);
    disconnect(watch);
    return !refused;
}

// A key that deletes a row is consumed by returning true, so the view does not act on it as well.
// The resize is only observed and goes on to the viewport.
bool PriceGrid::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_->viewport() && event->type() == QEvent::Resize) fit_columns();
    // The bin of the keyboard's cell deletes its row as a click does: Space, Enter, Delete, or the
    // keys of a row's actions (the menu key, Shift+F10).
    if (watched == view_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex current = view_->currentIndex();
        if (current.isValid() && current.column() == GridModel::DELETE_COLUMN &&
            (key->key() == Qt::Key_Delete || ui::opens_row_menu(key))) {
            remove_row(current.row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Divides the width by the shares, which add up to 155, and gives the last column what rounding
// left over. At a width of 1000 the first six get 32, 225, 64, 258, 161 and 193, which makes 933,
// so the last gets 67 instead of 64.
void PriceGrid::fit_columns() {
    int total_share = 0;
    for (int s : COLUMN_SHARES) total_share += s;
    const int width = view_->viewport()->width();
    int used = 0;
    for (int col = 0; col < static_cast<int>(COLUMN_SHARES.size()); ++col) {
        const bool last = col + 1 == static_cast<int>(COLUMN_SHARES.size());
        const int w = last ? width - used : width * COLUMN_SHARES[col] / total_share;
        // Keeps a column at 20 pixels or more: at a width of 310 the first share gives 10, which
        // is raised to 20.
        view_->setColumnWidth(col, std::max(w, 20));
        used += w;
    }
}

}  // namespace clinicdesk
