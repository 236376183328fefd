// details_table: the table of the work-details dialog. `DetailsModel` holds one opening's state
// (the invoices read at opening, the common percent and each invoice's own percent) and the rows
// computed from it by the salary engine: one row a job, invoice by invoice, with its status,
// invoice, work, quantity, amount and salary. A per-invoice percent is typed into the work cell of
// a delivered invoice's percent job; the model recomputes every row and the total then, in place,
// so an editor open in another cell keeps its text and its row.
//
// `DetailsDelegate` draws the status icon, the underlined invoice number and the work cell's
// percent field, and makes the percent editor over that field. UI thread only.
#pragma once

#include <QStyledItemDelegate>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spendsheet/core/salary_core.h"
#include "ui/row_table.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace spendsheet {

// One job of the table, as shown.
struct DetailRow {
    const casestore::HistoryRow* invoice = nullptr;  // into the model's inputs
    Job job;
    bool ready = false;        // counts for the salary
    bool percent_job = false;  // paid as a percent of the invoice total
    bool delivered = false;    // its invoice's percent can be typed (percent jobs)
    QString number;            // the internal number, or the invoice number
    QString work;              // the process; for a percent job the whole-invoice text
    QString percent;           // the percent applied (percent jobs)
    QString qty, sum, salary;
};

class DetailsModel : public ui::RowTableModel<DetailRow> {
    Q_OBJECT
  public:
    enum Column { STATUS = 0, INVOICE, WORK, QTY, SUM, SALARY, COLUMNS };
    // The row's status: true when the job counts for the salary.
    static constexpr int ReadyRole = Qt::UserRole + 1;
    // A percent job's percent text, empty for others.
    static constexpr int PercentRole = Qt::UserRole + 2;

    // `internal_numbers`: the internal number of an invoice by id, shown in place of its number.
    // `pdf_tip`: the invoice cell's tooltip. The rows are computed at once.
    DetailsModel(SalaryInputs inputs, std::map<long long, std::string> internal_numbers, SalaryQuery query,
                 QString pdf_tip, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The percent cell of a delivered invoice's percent job takes a percent for that invoice alone:
    // a number ("," or "." as the decimal mark, blanks around it allowed) becomes the invoice's
    // percent; another text changes nothing and is told by percent_refused. Every row is computed
    // again either way.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The common percent, none while its text does not read (a percent job without a percent of
    // its own then shows neither a percent nor a salary); every invoice's own percent is dropped and
    // the rows computed again.
    void set_percent(std::optional<double> percent);
    double percent() const { return query_.percent; }
    const std::map<std::string, double>& own_percents() const { return query_.custom_percents; }
    // The sum of the rows' salaries, not rounded (of the rows that show one).
    double total() const { return total_; }
    // The invoice of a row; null outside the rows.
    const casestore::HistoryRow* invoice(int at) const;

  signals:
    // The rows were computed again; `total` is their salary sum.
    void computed(double total);
    // A row's percent was given: `refused` when its text is no number (empty is none).
    void percent_refused(bool refused);

  private:
    void compute();

    SalaryInputs inputs_;
    std::map<long long, std::string> internal_numbers_;
    SalaryQuery query_;
    bool common_percent_ = true;  // query_.percent is the one typed
    QString pdf_tip_;
    QString full_invoice_;  // the whole-invoice work text in the query's language
    double total_ = 0.0;
};

// Draws the cells of a `DetailsModel` as the dialog shows them: the status icon, the invoice number
// as a link and a percent job's work with its percent (a field where it can be typed), over the
// row's colour. The looks are drawn from one hidden stamp of each kind, placed as a cell's own
// control would be; the editor stands where the stamp's field is.
class DetailsDelegate : public QStyledItemDelegate {
  public:
    // The stamps are made hidden inside `view`'s viewport, to take its looks. `hint` (its text says
    // what a percent is) shows while the open percent field holds a typed text that is no number.
    explicit DetailsDelegate(QTableView* view, QLabel* hint = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    // A field whose text was typed keeps it when the rows are computed again.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    // Where a cell's own control would stand in `option.rect`.
    QRect control_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // The work stamp of `index`, laid out in `rect` (its texts set).
    QWidget* work_stamp(const QModelIndex& index, const QRect& rect) const;

    QLabel* hint_ = nullptr;
    QLabel* ready_ = nullptr;
    QLabel* waiting_ = nullptr;
    QPushButton* number_ = nullptr;
    // A percent job's work: the text, the percent (a field, or a text) and "%".
    QWidget* typed_ = nullptr;
    QLabel* typed_work_ = nullptr;
    QLineEdit* typed_field_ = nullptr;
    QWidget* shown_ = nullptr;
    QLabel* shown_work_ = nullptr;
    QLabel* shown_percent_ = nullptr;
};

}  // namespace spendsheet
