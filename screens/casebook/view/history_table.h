// history_table: the history screen's invoice table as a model and a view. The model holds the shown
// page (its texts made once per page); a delegate paints the stage colours, the payment mark, the
// total badge, the stage dates and the six row-action icons, so a page costs what is visible and no
// widget per row.
//
// Every action of a row is reachable without the mouse: the arrow keys move to a row, and Enter,
// Space, the menu key or Shift+F10 open the row's action menu ("row_actions_menu"), whose entries
// carry the actions' names (for assistive tools too). A click on an icon, on the payment mark, on a
// patient or on a named technician acts at once, as the buttons did.
//
// Threads: the UI thread only.
#pragma once

#include <QTableView>
#include <optional>
#include <set>
#include <vector>

#include "casebook/core/rules.h"
#include "ui/row_table.h"

namespace casebook {

enum HistoryColumn {
    PAID_COLUMN,
    NUMBER_COLUMN,
    DATE_COLUMN,
    CLINIC_COLUMN,
    DOCTOR_COLUMN,
    PATIENT_COLUMN,
    TECHNICIAN_COLUMN,
    EXPENSES_COLUMN,
    ADJUSTMENT_COLUMN,
    TOTAL_COLUMN,
    ACTIONS_COLUMN,
    HISTORY_COLUMNS
};

// What can be done with one row. The first six are the icons of the actions column, in their order.
enum class RowAction {
    edit,
    notes,
    view_pdf,
    work_sheet,
    email,
    remove,
    payment,
    delivery,
    folder,
    technician
};
constexpr int ICON_ACTIONS = 6;

// The object name of an action (the names the row buttons had): "edit_btn", "paid_cb", ...
QString row_action_name(RowAction action);

// The data roles beyond Qt's own. Qt::UserRole on the number column is the invoice id; on the patient
// column it is the invoice number, +1 the patient and +2 whether the patient folder holds something.
enum HistoryRole {
    PaidRole = Qt::UserRole + 10,  // the payment state (0 unpaid, 1 paid, 2 partly paid), every column
    StageRole,                     // the DeliveryStage as an int, every column
    StageDatesRole,                // the date column's stage lines: a list of [stage, text]
    ActionTipsRole,                // the actions column: the six icons' names, in order
};

// One shown row: what the table paints and what its actions need.
struct ShownRow {
    long long id = 0;
    std::string invoice_num;
    int paid = 0;
    bool has_notes = false;
    bool is_sent = false;
    bool sending = false;  // its invoice mail is on its way
    bool media = false;    // its patient folder holds something
    bool technician_named = false;
    std::string technician;  // the stored text, the technician cell's tooltip
    std::string doctor_email;
    RowTexts texts;
};

class HistoryTableModel : public ui::RowTableModel<ShownRow> {
    Q_OBJECT
  public:
    explicit HistoryTableModel(QObject* parent = nullptr);

    void set_rows(std::vector<ShownRow> rows, std::string lang);
    // The row of invoice `id`, -1 when it is not shown.
    int row_of(long long id) const;
    // Replaces the shown row of the same id (its cells repaint).
    void update_row(const ShownRow& row);
    void set_headers(std::vector<QString> headers, QString number_tip);
    // The icon of the actions column of a row: name and colour.
    std::pair<QString, QColor> action_icon(int row, RowAction action) const;
    QString action_tip(int row, RowAction action) const;
    // The name of a row's action, in its menu and to assistive tools: what it does ("Send to" with
    // the doctor's address).
    QString action_name(int row, RowAction action) const;

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    // The steps of data(): the roles of each kind of column (nothing for a role the column leaves
    // to the row), then the look every cell of the row shares.
    std::optional<QVariant> cell_data(const ShownRow& row, int at, int column, int role) const;
    std::optional<QVariant> paid_cell(const ShownRow& row, int role) const;
    std::optional<QVariant> number_cell(const ShownRow& row, int role) const;
    std::optional<QVariant> date_cell(const RowTexts& texts, int role) const;
    std::optional<QVariant> name_cell(const std::string& text, int role) const;
    std::optional<QVariant> patient_cell(const ShownRow& row, int role) const;
    std::optional<QVariant> technician_cell(const ShownRow& row, int role) const;
    std::optional<QVariant> money_cell(const RowTexts& texts, int column, int role) const;
    std::optional<QVariant> actions_cell(int at, int role) const;
    QVariant row_look(const RowTexts& texts, int role) const;
    std::string lang_ = "en";
    QString number_tip_;
};

class HistoryTable : public QTableView {
    Q_OBJECT
  public:
    explicit HistoryTable(QWidget* parent = nullptr);
    HistoryTableModel* rows() const { return model_; }
    // Where the icon of `action` lies in the viewport on table row `row` (empty for the other actions).
    QRect action_rect(int row, RowAction action) const;
    // The width the six icons need.
    static int actions_width();
    int hovered_row() const { return hovered_; }

  signals:
    // A click or a key asked for `action` on table row `row`.
    void action_requested(int row, RowAction action);
    // The row action menu was asked for on table row `row`, to open at `global` (keyboard or
    // secondary click outside the number column).
    void menu_requested(int row, const QPoint& global);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void set_hovered(int row);
    void update_row(int row);

    HistoryTableModel* model_;
    ui::ActionCellDelegate* delegate_;
    int hovered_ = -1;
};

}  // namespace casebook
