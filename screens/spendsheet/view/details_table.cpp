// The work-details table: its rows, computed from one opening's state, and their drawing.
#include "spendsheet/view/details_table.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>

#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "ui/decimal_field.h"
#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace spendsheet {

namespace color = ui::color;
using ui::qs;

namespace {

// Only plain spaces are swapped, so a grouped text such as "1 234.50" would come out as
// "1,234.50".
QString amount_text(double v) { return qs(formats::grouped(v)).replace(' ', ','); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The model

DetailsModel::DetailsModel(SalaryInputs inputs, std::map<long long, std::string> internal_numbers,
                           SalaryQuery query, QString pdf_tip, QObject* parent)
    : RowTableModel(COLUMNS, parent),
      inputs_(std::move(inputs)),
      internal_numbers_(std::move(internal_numbers)),
      query_(std::move(query)),
      pdf_tip_(std::move(pdf_tip)),
      full_invoice_(qs(phrasebook::get_t("full_invoice_percent", query_.lang))) {
    // The rows are ready as soon as the model exists. The computed signal sent from here finds no
    // receiver connected yet, so the first total has to be read from the model.
    compute();
}

// Builds each row anew from inputs_ and query_, then either swaps them in place or resets the
// table. The constructor, setData() and set_percent() all end up here, so a change to query_ shows
// only after this call.
void DetailsModel::compute() {
    WorkDetails details;
    try {
        details = work_details(inputs_, query_);
    } catch (const std::exception&) {
        // A calculation that throws leaves no lines: the table empties, the total is that of zero
        // kopecks, and the exception does not travel on into the caller.
        details = WorkDetails{};
    }
    const std::string full = full_invoice_.toStdString();
    long long total = 0;  // in whole kopecks, each salary as shown
    std::vector<DetailRow> rows;
    rows.reserve(details.lines.size());
    for (const SalaryLine& line : details.lines) {
        DetailRow row;
        row.invoice = line.invoice;
        row.job = line.job;
        row.ready = line.ready;
        row.percent_job = line.percent_job;
        row.delivered = line.delivered;
        // The line's invoice must not be null, as it is followed here without a check. The row
        // keeps the bare pointer, so the invoice has to outlive the row. An internal number that
        // is missing or empty gives way to the invoice's own number.
        auto number = internal_numbers_.find(line.invoice->id);
        row.number =
            qs(number != internal_numbers_.end() && !number->second.empty() ? number->second
                                                                            : line.invoice->invoice_num);
        // A job whose process is itself the full invoice, in Ukrainian or in the query's language,
        // shows the phrase once; any other process follows the phrase in brackets.
        if (line.percent_job) {
            row.work =
                line.job.process == "Повний інвойс" || line.job.process == full
                    ? full_invoice_
                    : full_invoice_ + QStringLiteral(" (") + qs(line.job.process) + QStringLiteral(")");
            row.percent = qs(formats::g_text(line.percent, 15));
        } else {
            row.work = qs(line.job.process);
        }
        row.qty = QString::number(line.job.qty);
        row.sum = amount_text(line.work_sum);
        // No figure from a common percent that does not read.
        if (line.percent_job && !common_percent_ &&
            !query_.custom_percents.count(line.invoice->invoice_num)) {
            // An empty percent makes the delegate draw the cell as plain text. The salary stays
            // empty as well and adds nothing to the total. An invoice with its own custom percent
            // does not come here and keeps its figure.
            row.percent.clear();
        } else {
            row.salary = amount_text(line.salary);
            // Adding whole kopecks keeps the total equal to the sum of the shown figures: two
            // salaries of 10.004, each shown as 10.00, make 20.00, where the raw sum of 20.008
            // would round to 20.01.
            total += database::kopecks(line.salary);
        }
        rows.push_back(std::move(row));
    }
    total_ = database::money_of(total);

    // The same jobs as shown (only the percents moved): the rows change in place, so that the views
    // keep their current cell and an open editor its text.
    bool same = rows.size() == rows_.size();
    // Rows are compared by position, and invoices by pointer, so the same jobs in another order
    // count as a different table.
    for (std::size_t i = 0; same && i < rows.size(); ++i)
        same = rows[i].invoice == rows_[i].invoice && rows[i].job == rows_[i].job;
    if (same) {
        rows_ = std::move(rows);
        // With no roles named, the signal refreshes all of them. An empty table has no last row to
        // name, hence the check.
        if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMNS - 1));
    } else {
        set_rows(std::move(rows));
    }
    // Sent once the new rows are in place, and on each computation, even if the total came out the
    // same.
    emit computed(total_);
}

QVariant DetailsModel::data(const QModelIndex& index, int role) const {
    const DetailRow* r = row(index.row());
    if (!r || index.column() < 0 || index.column() >= COLUMNS) return {};
    const int col = index.column();
    switch (role) {
        case Qt::DisplayRole:
            switch (col) {
                case INVOICE:
                    return r->number;
                case WORK:
                    return r->work;
                case QTY:
                    return r->qty;
                case SUM:
                    return r->sum;
                case SALARY:
                    return r->salary;
                default:
                    return {};
            }
        case Qt::EditRole:
            // The work cell is edited as its percent alone, without the name of the work; other
            // columns give their shown text.
            return col == WORK ? QVariant(r->percent) : data(index, Qt::DisplayRole);
        case Qt::AccessibleTextRole:
            // The status shows an icon alone: it reads whether the invoice is paid.
            if (col == STATUS)
                return qs(phrasebook::get_t(r->invoice && r->invoice->paid == 1 ? "yes" : "no", query_.lang));
            if (col == WORK && r->percent_job && !r->percent.isEmpty())
                return r->work + QStringLiteral(" ") + r->percent + QStringLiteral(" %");
            return {};
        case Qt::BackgroundRole:
            return QBrush(r->ready ? color::GREEN_50.q() : color::ORANGE_50.q());
        case Qt::ToolTipRole:
            return col == INVOICE ? QVariant(pdf_tip_) : QVariant();
        case ReadyRole:
            return r->ready;
        // The delegate reads this to choose between plain text and the layout with a percent.
        case PercentRole:
            return r->percent;
        default:
            return {};
    }
}

// The one place that decides what can be edited: a percent job already delivered, in the work
// column. setData() and the delegate both ask this flag, so the drawn field, the editor and the
// accepted change agree.
Qt::ItemFlags DetailsModel::flags(const QModelIndex& index) const {
    const DetailRow* r = row(index.row());
    if (!r) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == WORK && r->percent_job && r->delivered) f |= Qt::ItemIsEditable;
    return f;
}

bool DetailsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // A missing row has no editable flag, so past this line row() is not null.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    // The row's invoice, read before the rows are computed again.
    const std::string invoice = row(index.row())->invoice->invoice_num;
    // "12,5" and "12.5" alike; a text that is no number leaves the earlier percent shown.
    const QString text = value.toString();
    // "abc" stores nothing and reports a refusal; an empty text stores nothing and reports none; a
    // number is stored under the invoice number and reports none, which lets a listener withdraw
    // an earlier warning. The rows are computed again in all three cases.
    const std::optional<double> v = ui::read_decimal(text);
    if (v) query_.custom_percents[invoice] = *v;
    compute();
    emit percent_refused(!v && !text.trimmed().isEmpty());
    return true;
}

// A new common percent drops the invoices' own ones: after 20 is set here, an invoice typed as 35
// goes back to 20. Without a value, query_.percent keeps its old number, but common_percent_ makes
// compute() blank the percent jobs.
void DetailsModel::set_percent(std::optional<double> percent) {
    common_percent_ = percent.has_value();
    if (percent) query_.percent = *percent;
    query_.custom_percents.clear();
    compute();
}

const casestore::HistoryRow* DetailsModel::invoice(int at) const {
    const DetailRow* r = row(at);
    return r ? r->invoice : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The delegate

namespace {

// Hidden explicitly, or Qt would show the widget along with its parent. It serves only as a
// pattern that paint() renders.
template <class W>
W* stamp(W* widget) {
    widget->hide();
    return widget;
}

// A percent job's work cell: the text taking the free width, the percent and "%".
QWidget* work_row(QWidget* host, QLabel** work, QWidget* percent) {
    auto* cell = stamp(new QWidget(host));
    auto* h = new QHBoxLayout(cell);
    h->setContentsMargins(2, 0, 2, 0);
    *work = ui::text_label({}, 12);
    h->addWidget(*work, 1);
    h->addWidget(percent);
    h->addWidget(ui::text_label(QStringLiteral("%"), 12));
    return cell;
}

}  // namespace

// One set of widgets is shared by all rows: each is filled for a cell, rendered, then filled again
// for the next. As children of the viewport they are deleted with it. The hint may be null.
DetailsDelegate::DetailsDelegate(QTableView* view, QLabel* hint) : QStyledItemDelegate(view), hint_(hint) {
    QWidget* host = view->viewport();
    ready_ = stamp(ui::icon_label(QStringLiteral("new_releases"), color::BLUE.q(), 16, host));
    waiting_ = stamp(ui::icon_label(QStringLiteral("hourglass_empty"), color::ORANGE.q(), 16, host));
    number_ = stamp(new QPushButton(host));
    number_->setFlat(true);
    number_->setStyleSheet(
        QStringLiteral("QPushButton{text-align:left;border:none;%1text-decoration:underline;}")
            .arg(ui::style::text(12, true, color::BLUE_700.q())));
    // Made without a parent: adding it to the layout in work_row() hands it to the cell.
    typed_field_ = new QLineEdit;
    typed_field_->setFixedWidth(50);
    typed_ = work_row(host, &typed_work_, typed_field_);
    shown_percent_ = ui::text_label({}, 12);
    shown_ = work_row(host, &shown_work_, shown_percent_);
    for (QWidget* w : {static_cast<QWidget*>(ready_), static_cast<QWidget*>(waiting_),
                       static_cast<QWidget*>(number_), typed_, shown_})
        w->setObjectName(QStringLiteral("details_stamp"));
}

void DetailsDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // These cells draw their texts themselves.
    const int col = index.column();
    if (col == DetailsModel::STATUS || col == DetailsModel::INVOICE ||
        (col == DetailsModel::WORK && !index.data(DetailsModel::PercentRole).toString().isEmpty()))
        option->text.clear();
}

// Both paint() and updateEditorGeometry() take their rectangle from here, which keeps the open
// editor over the drawn field.
QRect DetailsDelegate::control_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    opt.showDecorationSelected =
        style->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, widget);
    return style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
}

// Fills the shared cell for this index and lays it out. The result holds only until the next call.
QWidget* DetailsDelegate::work_stamp(const QModelIndex& index, const QRect& rect) const {
    const bool typed = index.flags() & Qt::ItemIsEditable;
    QWidget* cell = typed ? typed_ : shown_;
    (typed ? typed_work_ : shown_work_)->setText(index.data(Qt::DisplayRole).toString());
    const QString percent = index.data(DetailsModel::PercentRole).toString();
    if (typed)
        typed_field_->setText(percent);
    else
        shown_percent_->setText(percent);
    cell->setGeometry(rect);
    // A hidden widget gets no layout pass by itself, so it is run by hand; invalidating first
    // drops the sizes cached for the previous row's texts. The layout works in the cell's own
    // coordinates, hence the origin at 0, 0.
    cell->layout()->invalidate();
    cell->layout()->setGeometry(QRect(QPoint(0, 0), rect.size()));
    return cell;
}

void DetailsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    // The base class paints the row's background and selection first; the picture goes on top.
    QStyledItemDelegate::paint(painter, option, index);
    const QRect at = control_rect(option, index);
    QWidget* look = nullptr;
    switch (index.column()) {
        case DetailsModel::STATUS:
            look = index.data(DetailsModel::ReadyRole).toBool() ? ready_ : waiting_;
            look->setGeometry(at);  // an icon keeps its size, at the cell's corner
            break;
        case DetailsModel::INVOICE:
            number_->setText(index.data(Qt::DisplayRole).toString());
            number_->setGeometry(at);
            look = number_;
            break;
        case DetailsModel::WORK:
            if (!index.data(DetailsModel::PercentRole).toString().isEmpty()) look = work_stamp(index, at);
            break;
        default:
            break;
    }
    if (!look) return;
    // Drawn into a picture first: a widget rendered straight onto the view's painter leaves out the
    // viewport's place in its window (and would land at the window's corner).
    const qreal ratio =
        option.widget ? option.widget->devicePixelRatioF() : painter->device()->devicePixelRatioF();
    // Sized in device pixels: a 50 by 20 widget at ratio 2 takes 100 by 40, yet is drawn as 50 by
    // 20 and stays sharp.
    QPixmap picture(look->size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground leaves out the widget's own background, so the
    // row's colour shows through.
    look->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    // The widget's position is relative to the viewport, the same coordinates the view's painter
    // uses.
    painter->drawPixmap(look->pos(), picture);
}

QWidget* DetailsDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                       const QModelIndex& index) const {
    if (index.column() != DetailsModel::WORK || !(index.flags() & Qt::ItemIsEditable)) return nullptr;
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("row_percent"));
    field->setFixedWidth(50);
    if (!hint_) return field;
    // Typed as the dialog's other decimal fields are; Enter and Tab keep a text that is no number
    // in the field. Its own hint would lie over the rows: the one below the table speaks instead.
    delete ui::make_decimal_field(field, hint_->text());
    QLabel* hint = hint_;
    // textEdited fires for typing only, not when the model's text is set. With the label as
    // context, the connection ends if the label is deleted. An empty text is not refused, as in
    // setData().
    connect(field, &QLineEdit::textEdited, hint, [hint, field](const QString& text) {
        const bool refused = !text.trimmed().isEmpty() && !ui::read_decimal(text);
        hint->setVisible(refused);
        field->setAccessibleDescription(refused ? hint->text() : QString());
    });
    return field;
}

void DetailsDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* field = qobject_cast<QLineEdit*>(editor);
    // Each dataChanged from compute() makes the view reload an open editor; one the user has
    // already typed in keeps its text.
    if (field && field->isModified()) return;
    QStyledItemDelegate::setEditorData(editor, index);
}

void DetailsDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    // Over the field the cell shows.
    const QRect at = control_rect(option, index);
    // Laying out the shared cell for this row gives typed_field_ its place within the cell. Moving
    // that by the cell's corner gives the editor's place: a field at x 120 in a cell starting at
    // 200 lands at 320.
    work_stamp(index, at);
    editor->setGeometry(typed_field_->geometry().translated(at.topLeft()));
}

}  // namespace spendsheet
