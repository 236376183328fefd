// price_grid: one clinic's tab on the clinics screen: a title bar with the clinic's name and its
// rename and delete buttons, the editable grid of its price rows (position, Work, price, Address,
// Doctor, Email, and a bin that deletes the row), and a button that adds a blank row.
//
// The grid is a table view over its own model, so thousands of rows load, paste and read back at
// once. Edits stay in the grid until the screen's save reads them back with rows(). UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "clinicdesk/core/desk_rules.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace clinicdesk {

// The rows of one grid: the six text columns of each row plus the delete column. Column 0 always
// shows the row's position from 1.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int DELETE_COLUMN = GRID_TEXT_COLUMNS;

    GridModel(QStringList headers, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // `rowids`: the stored row each grid row shows (empty, or one per row).
    void set_rows(std::vector<GridRow> rows, const std::vector<long long>& rowids = {});
    // `sources`: the stored row each grid row shows, nullopt for a row of the user's own.
    void set_sourced_rows(std::vector<GridRow> rows, std::vector<std::optional<long long>> sources);
    const std::vector<GridRow>& rows() const { return rows_; }
    // The stored row each grid row shows; nullopt for a row added in the grid.
    const std::vector<std::optional<long long>>& sources() const { return sources_; }
    void append_blank_rows(int count);
    void remove_row(int row);
    // Writes pasted lines from `start` downwards (Work, and the price where a line has one),
    // appending rows as needed. A refused pasted price stands in its cell marked as refused.
    void write_lines(int start, const std::vector<PasteLine>& lines);
    // The first row whose price cell holds a refused pasted price, if any.
    std::optional<int> first_refused_row() const;

  signals:
    // A cell's text was changed by the user, or a row was deleted.
    void edited();
    // A typed price that is not a number was refused; the cell keeps its text.
    void price_refused(const QString& text);

  private:
    // Column 0 holds each row's position from 1; the save stores it as the row's id.
    void renumber(int from);

    QStringList headers_;
    std::vector<GridRow> rows_;
    std::vector<std::optional<long long>> sources_;  // one per row
    std::vector<bool> refused_;                      // one per row: its price cell is refused
};

class PriceGrid : public QWidget {
    Q_OBJECT
  public:
    // `t` gives a key's text in the screen's language `lang` (with the screen's fallback rules).
    PriceGrid(const std::string& table_name, ClinicGrid grid,
              std::function<QString(const char* key, const char* fallback)> t, const std::string& lang,
              QWidget* parent = nullptr);

    const std::string& table_name() const { return table_name_; }
    // The grid's rows in display order, as the user left them.
    const std::vector<GridRow>& rows() const { return model_->rows(); }
    // The clinic's rows as stored when the grid read them: a save writes only while they still are.
    const ClinicGrid& read() const { return read_; }
    // After a save refused because the stored rows changed: shows `stored` with the user's edits made
    // again on it (rebase_grid), which is now what the grid was read from; counts as an edit.
    void rebase(const ClinicGrid& stored);
    GridModel* model() const { return model_; }
    QTableView* view() const { return view_; }

    // The row whose Work cell has the focus (selected in the grid, or being edited), if any.
    std::optional<int> active_work_row() const;
    // Puts a pasted block into the grid from `start` downwards and leaves the focus on the grid;
    // an open cell editor is closed first without writing its text.
    void paste(int start, const std::vector<PasteLine>& lines);
    // Writes a cell still being edited into the grid through the same check as Enter, so that an
    // action that reads or leaves the grid sees it. False when its price is refused (price_refused
    // names it): the editor then stays open with the typed text, to be mended.
    bool commit_open_editor();

  signals:
    void edited();
    void price_refused(const QString& text);
    void rename_requested(const std::string& table_name);
    void delete_requested(const std::string& table_name);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fit_columns();
    // Writes the open editor of `index` through the same check as Enter; false when refused.
    bool write_editor(QWidget* editor, const QModelIndex& index);
    // Removes row `row`; the keyboard in the grid goes on from the row that takes its place, else
    // to the add button.
    void remove_row(int row);

    std::string table_name_;
    ClinicGrid read_;
    GridModel* model_;
    QTableView* view_;
    QWidget* add_ = nullptr;  // adds a row
};

}  // namespace clinicdesk
