// The inventory grid's model and its cell delegates.
#include "stockroom/view/stock_grid.h"

#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/row_table.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace stockroom {

namespace {

// Edge of one square button in pixels. The four buttons of a row sit side by side without gaps, 4
// * 31 = 124 pixels, so a cell narrower than that cannot hold them all.
constexpr int kButton = 31;
constexpr int kIcon = 21;

using ui::qs;

struct ActionLook {
    const char* icon;
    ui::color::Rgb colour;
    const char* tooltip;
};
// The order must match ActionsDelegate::Action: a look's position here becomes the action number
// that places its button and that the screen switches on. Position 2, the history icon, is `log`.
const ActionLook kActions[] = {
    {"ADD_CIRCLE", ui::color::GREEN, "tooltip_add_stock"},
    {"REMOVE_CIRCLE", ui::color::RED, "tooltip_deduct_stock"},
    {"HISTORY_ROUNDED", ui::color::BLUE_GREY_400, "tooltip_history"},
    {"DELETE_OUTLINED", ui::color::RED, "btn_del_row"},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model

InventoryModel::InventoryModel(Translate t, QObject* parent)
    : RowTableModel(column_count, parent), t_(std::move(t)) {}

// Each stored row starts with its read name and unit equal to the shown ones, so a save finds
// nothing to write until one is changed. Its quantity of "1" is what the add and deduct buttons
// apply if the user types nothing. `edited` is not emitted, since filling the grid is no edit.
void InventoryModel::reset(const std::vector<Material>& materials) {
    std::vector<GridRow> rows;
    rows.reserve(materials.size() + 1);
    for (const Material& m : materials)
        rows.push_back(
            {m.id, qs(m.name), qs(m.unit), m.balance, QStringLiteral("1"), qs(m.name), qs(m.unit)});
    // No id marks the row as new. While its name is blank the save skips it, so it can stand here
    // without being stored.
    rows.push_back({std::nullopt, {}, t_("unit_pcs"), 0.0, QStringLiteral("0")});
    set_rows(std::move(rows));
}

int InventoryModel::append_blank() {
    // The size before the insert is the new row's position: with 3 rows it is 3. The push has to
    // stay between the begin and end calls, or attached views lose count of the rows.
    int row = static_cast<int>(rows_.size());
    beginInsertRows({}, row, row);
    rows_.push_back({std::nullopt, {}, t_("unit_pcs"), 0.0, QStringLiteral("0")});
    endInsertRows();
    return row;
}

// `edited` goes out even if the texts equal the old ones. The row must exist, as `at` throws
// otherwise; a paste running past the end appends a blank row first.
void InventoryModel::set_texts(int row, const QString& name, const std::optional<QString>& unit) {
    GridRow& r = rows_.at(static_cast<std::size_t>(row));
    r.name = name;
    if (unit) r.unit = *unit;
    emit dataChanged(index(row, col_name), index(row, col_unit));
    emit edited();
}

// A stored row is never refused here: its quantity is read only when a button applies it, and is
// checked then.
bool opening_refused(const GridRow& row) { return !row.id && !read_opening_quantity(row.qty.toStdString()); }

// Name and unit as typed are left alone and only the values they are compared with move. If "A"
// was read, "B" typed and "C" stored elsewhere, the row still shows "B" but now has "C" as read,
// so the next save renames from "C". The screen words its notice before this call, because it
// names rows by the old read name.
void InventoryModel::take_stored(const std::vector<StoredMaterial>& stored) {
    for (const StoredMaterial& s : stored)
        for (std::size_t at = 0; at < rows_.size(); ++at) {
            GridRow& r = rows_[at];
            // An empty id equals no number, so new rows are passed over.
            if (r.id != s.material.id) continue;
            if (s.deleted) {
                // Without an id the next save adds the row as a new material. The quantity then
                // means an opening balance instead of an amount for the buttons, so it goes back
                // to "0".
                r.id.reset();
                r.balance = 0.0;
                r.qty = QStringLiteral("0");
            } else {
                r.read_name = qs(s.material.name);
                r.read_unit = qs(s.material.unit);
                r.balance = s.material.balance;
            }
            const int row = static_cast<int>(at);
            // The whole row is announced, because losing the id also removes its action buttons.
            emit dataChanged(index(row, 0), index(row, column_count - 1));
        }
}

void InventoryModel::set_sort_mark(int column, bool reverse) {
    sort_column_ = column;
    sort_reverse_ = reverse;
    // All sections are announced, since the arrow leaves one column as it appears on another. The
    // rows are not sorted here; the screen resets the model with sorted ones.
    emit headerDataChanged(Qt::Horizontal, 0, column_count - 1);
}

QVariant InventoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const GridRow& r = rows_[static_cast<std::size_t>(index.row())];
    const int col = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            switch (col) {
                case col_num:
                    // Counted from the position, not the id, so the numbers run from 1 in whatever
                    // order the rows are sorted.
                    return index.row() + 1;
                case col_name:
                    return r.name;
                case col_unit:
                    return r.unit;
                case col_balance:
                    return qs(quantity_text(r.balance));
                case col_qty:
                    return r.qty;
                default:
                    return {};
            }
        case Qt::TextAlignmentRole:
            return col == col_name ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
        case Qt::BackgroundRole:
            return index.row() % 2 == 0 ? ui::color::WHITE.q() : QColor(0xFC, 0xFA, 0xF2);
        case Qt::ForegroundRole:
            if (col == col_qty && opening_refused(r)) return ui::color::RED_700.q();
            if (col == col_num) return ui::color::BLUE_GREY_400.q();
            if (col == col_balance) return ui::color::BLUE_900.q();
            return ui::color::BLACK.q();
        case Qt::FontRole:
            if (col == col_num || col == col_balance) {
                QFont f;
                f.setBold(true);
                return f;
            }
            return {};
        case Qt::ToolTipRole:
            if (col == col_qty && opening_refused(r)) return t_("err_invalid_qty");
            return col == col_unit ? t_("col_unit") : QVariant();
        default:
            return {};
    }
}

bool InventoryModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= rowCount()) return false;
    GridRow& r = rows_[static_cast<std::size_t>(index.row())];
    const QString text = value.toString();
    bool marks = false;
    switch (index.column()) {
        case col_name:
            // The comparison has to come before the assignment. Closing an editor with the name
            // unchanged thus does not make the grid count as unsaved.
            marks = text != r.name;
            r.name = text;
            break;
        case col_unit:
            marks = true;  // a picked unit counts even when it was already shown
            r.unit = text;
            break;
        case col_qty:
            // A stored row's quantity is only what its buttons apply: nothing to save.
            marks = !r.id && text != r.qty;
            r.qty = text;
            break;
        default:
            return false;
    }
    emit dataChanged(index, index);
    if (marks) emit edited();
    return true;
}

Qt::ItemFlags InventoryModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const int col = index.column();
    if (col == col_name || col == col_unit || col == col_qty) f |= Qt::ItemIsEditable;
    return f;
}

QVariant InventoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    // Indexed by Column, so the order must follow that enum. The first entry is null because the
    // number column has a fixed sign; it returns before the lookup, which starts at section 1.
    static const char* const keys[] = {nullptr,       "col_material", "col_unit",
                                       "col_balance", "col_quantity", "col_actions"};
    if (role == Qt::DisplayRole) {
        if (section == col_num) return QStringLiteral("\u2116");
        if (section > 0 && section < column_count) return t_(keys[section]).toUpper();
    }
    if (role == Qt::DecorationRole && section == sort_column_)
        return ui::icon(sort_reverse_ ? "ARROW_DROP_DOWN" : "ARROW_DROP_UP", ui::color::ORANGE_700.q(), 15);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Delegates

UnitDelegate::UnitDelegate(Translate t, QObject* parent) : QStyledItemDelegate(parent), t_(std::move(t)) {}

QWidget* UnitDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    // Named by its column, as its open list is.
    QComboBox* box = ui::menu_combo(t_("col_unit"), parent);
    box->setObjectName(QStringLiteral("unit_menu"));
    for (const char* key : {"unit_pcs", "unit_g", "unit_ml"}) box->addItem(t_(key));
    // A pick ends the edit at once; the grid takes the focus back, heard on the cell with the unit
    // picked.
    connect(box, &QComboBox::activated, this, [this, box] {
        // Commit comes before close, or the pick would be dropped. The casts are needed because
        // this method is const and the signals are not.
        emit const_cast<UnitDelegate*>(this)->commitData(box);
        emit const_cast<UnitDelegate*>(this)->closeEditor(box);
    });
    return box;
}

void UnitDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* box = static_cast<QComboBox*>(editor);
    const QString unit = index.data(Qt::EditRole).toString();
    int i = box->findText(unit);
    if (i < 0) {  // a unit of another language or pasted as written stays until one is picked
        box->insertItem(0, unit);
        i = 0;
    }
    box->setCurrentIndex(i);
}

void UnitDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
}

QWidget* QuantityDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                        const QModelIndex&) const {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QStringLiteral("qty_input"));
    edit->setAlignment(Qt::AlignCenter);
    // The pattern limits the characters, not the form: an empty text or "1.2.3" passes, so the
    // quantity is still checked when it is read.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.,]*")), edit));
    return edit;
}

ActionsDelegate::ActionsDelegate(Translate t, QObject* parent)
    : ui::ActionCellDelegate(
          InventoryModel::col_actions,
          {.actions =
               [t = std::move(t)](const QModelIndex& index) {
                   std::vector<ui::CellAction> actions;
                   // The cast holds only while the view shows InventoryModel directly; a proxy
                   // model in between would make it invalid.
                   const auto* model = static_cast<const InventoryModel*>(index.model());
                   const GridRow* row = model->row(index.row());
                   if (!row || !row->id) return actions;  // a new row has no actions
                   // For a stored row the list is never empty, and the screen's row menu relies on
                   // that: it takes a non-empty list as proof that the row has an id.
                   for (const ActionLook& look : kActions)
                       actions.push_back(
                           {QString::fromLatin1(look.icon), look.colour.q(), {}, t(look.tooltip)});
                   return actions;
               },
           .place = [](const QRect& cell, const QFont&, int action) { return button_rect(cell, action); },
           .icon_size = kIcon,
           .ground = Ground::background,
           .takes_clicks = true},
          parent) {}

// Centres the strip of buttons in the cell. In a cell at 0,0 of 200 by 40, left is (200 - 124) / 2
// = 38 and top is 9 / 2 = 4, so button 2 starts at x = 100. With a width of 100, left is -12 and
// the strip overhangs both sides.
QRect ActionsDelegate::button_rect(const QRect& cell, int action) {
    const int left = cell.left() + (cell.width() - action_count * kButton) / 2;
    const int top = cell.top() + (cell.height() - kButton) / 2;
    return QRect(left + action * kButton, top, kButton, kButton);
}

}  // namespace stockroom
