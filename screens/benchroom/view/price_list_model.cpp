// The price grid's rows; see price_list_model.h.
#include "benchroom/view/price_list_model.h"

#include "ui/palette.h"

namespace benchroom {

// Serves a technician's price rows to the grid and takes every change back into the shared
// `rows_`. A typed cell passes `flags` and, in the price column, the price check before its row is
// replaced; added rows and pasted blocks change `rows_` directly and so must announce their own
// insertions and changes to the attached views.
PriceListModel::PriceListModel(QObject* parent) : ui::RowTableModel<PriceRow>(3, parent) {}

QVariant PriceListModel::data(const QModelIndex& index, int role) const {
    const PriceRow* r = row(index.row());
    if (!r || !index.isValid()) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (index.column()) {
            case POSITION_COLUMN:
                // Computed from the index and never stored, so positions need no renumbering when
                // rows are added.
                return QString::number(index.row());
            case PROCESS_COLUMN:
                return QString::fromStdString(r->process);
            case PRICE_COLUMN:
                return QString::fromStdString(r->price);
            default:
                return {};
        }
    }
    if (role == Qt::ForegroundRole && index.column() == POSITION_COLUMN) return ui::color::BLUE_GREY_400.q();
    return {};
}

Qt::ItemFlags PriceListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() != POSITION_COLUMN) f |= Qt::ItemIsEditable;
    return f;
}

bool PriceListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !row(index.row()) || !(flags(index) & Qt::ItemIsEditable)) return false;
    const QString text = value.toString();
    // Edited as a copy, so a refused price returns with the stored row untouched.
    PriceRow changed = rows_[static_cast<std::size_t>(index.row())];
    if (index.column() == PRICE_COLUMN) {
        // A price whose digits would store another number ("1O0" as 10) is refused as typed.
        if (!is_price_text(text.toStdString())) {
            emit price_refused(text);
            return false;
        }
        changed.price = text.toStdString();
    } else {
        changed.process = text.toStdString();
    }
    replace_row(index.row(), std::move(changed));
    return true;
}

void PriceListModel::append_row() {
    const int at = rowCount();
    beginInsertRows({}, at, at);
    rows_.emplace_back();
    endInsertRows();
}

void PriceListModel::paste(int start, std::string_view text) {
    // The block goes into a copy first, because the final row count must be known before an
    // insertion can be announced.
    std::vector<PriceRow> rows = rows_;
    const int written = paste_price_lines(rows, start, text);
    if (written == 0) return;
    const int before = rowCount();
    const int after = static_cast<int>(rows.size());
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        // Only empty rows are added between the begin and end calls; the texts follow below.
        // Growing from 3 rows to 6 announces rows 3 to 5.
        rows_.resize(rows.size());
        endInsertRows();
    }
    rows_ = std::move(rows);
    emit dataChanged(index(start, PROCESS_COLUMN), index(start + written - 1, PRICE_COLUMN));
}

}  // namespace benchroom
