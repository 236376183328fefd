// price_list_model: a technician's price list as the laboratory screen's price grid edits it. The
// rows (process and price texts) live here, not in the grid's cells: a typed cell is written back
// through setData, a pasted block and an added row change the rows, and the save reads them.
//
// Columns: 0 the row's position from 0 (read-only), 1 the process, 2 the price. A typed price that
// is no number is refused: the cell keeps its text and `price_refused` names the typed one.
// UI thread only.
#pragma once

#include <QString>
#include <string_view>

#include "benchroom/core/bench_core.h"
#include "ui/row_table.h"

namespace benchroom {

class PriceListModel : public ui::RowTableModel<PriceRow> {
    Q_OBJECT
  public:
    static constexpr int POSITION_COLUMN = 0;
    static constexpr int PROCESS_COLUMN = 1;
    static constexpr int PRICE_COLUMN = 2;

    explicit PriceListModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Adds an empty row at the end.
    void append_row();
    // Writes a pasted block from row `start` down (paste_price_lines), adding rows as needed.
    void paste(int start, std::string_view text);

  signals:
    void price_refused(const QString& text);
};

}  // namespace benchroom
