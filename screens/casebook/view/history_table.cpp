// The history screen's table: its model and painting, the pager, the row action menu and the patient
// folders opened from the patient cells.
#include "casebook/view/history_table.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "casebook/core/actions.h"
#include "casebook/core/folders.h"
#include "casebook/view/history_view.h"
#include "casebook/view/widgets.h"
#include "config/config.h"
#include "config/console.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"
#include "ui/cell_actions.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

namespace {

// The height of a row with up to two stage dates. Three dates need 3 * 14 + 2 * 2 = 46 px, one
// more than this, so the reset handler in the HistoryTable constructor makes such rows 10 px
// taller.
constexpr int ROW_HEIGHT = 45;
// How long the single-shot timer waits before it shows the loading bar, so that a quick read need
// not make the bar flash.
constexpr int LOADING_DELAY_MS = 200;
// The widths of the fixed columns (the name columns stretch from TEXT_COLUMN_MIN up); the actions
// column holds six icons of ICON_BOX px and their spacing.
constexpr int COLUMN_WIDTHS[] = {45, 125, 100, 137, 127, 127, 130, 75, 85, 95, 215};
// Set as the header's minimum section size, so it bounds the stretched name columns when the
// window gets narrow.
constexpr int TEXT_COLUMN_MIN = 30;
// Six boxes and the five gaps between them take 6 * 34 + 5 * 2 = 214 px, which just fits the 215
// px actions column. A larger box or gap needs a wider last entry in COLUMN_WIDTHS.
constexpr int ICON_BOX = 34;
constexpr int ICON_SPACING = 2;
constexpr int ICON_SIZE = 18;

// The row colours of each stage: normal and under the mouse pointer (or the keyboard's row).
std::pair<c::Rgb, c::Rgb> stage_colors(DeliveryStage stage) {
    // There is no default case, so a compiler can warn when a stage is added. The pending stage,
    // and a number that matches no stage, fall through to the white and pale blue pair below.
    switch (stage) {
        case DeliveryStage::received:
            return {c::GREEN_50, c::GREEN_100};
        case DeliveryStage::tryin:
            return {c::AMBER_50, c::AMBER_100};
        case DeliveryStage::delivery:
            return {c::RED_50, c::RED_100};
        case DeliveryStage::delivered:
            return {c::BLUE_GREY_100, c::BLUE_GREY_200};
        case DeliveryStage::pending:
            break;
    }
    return {c::WHITE, c::BLUE_50};
}

// The payment mark: a box ticked green (paid), filled blue with a dash (partly paid) or empty.
void paint_paid_mark(QPainter& p, const QRect& cell, int paid) {
    p.setRenderHint(QPainter::Antialiasing);
    // center() names a whole pixel, so half a pixel is added to reach its middle before half the
    // 15 px side is taken off. With the centre at x = 22 the box runs from 15 to 30, on whole
    // pixels, and its edges stay sharp.
    QRectF box(cell.center().x() + 0.5 - 7.5, cell.center().y() + 0.5 - 7.5, 15, 15);
    // Every value other than 1 (paid) and 2 (partly paid) counts as unpaid and ends here with the
    // empty outline.
    if (paid != 1 && paid != 2) {
        p.setPen(QPen(c::BLUE_GREY_400.q(), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 2, 2);
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(paid == 1 ? c::GREEN_600.q() : c::BLUE_600.q());
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The points are offsets inside the 15 px box. The dash runs from 3.5 to 11.5 at height 7.5,
    // which is the middle both ways. A change of the box's size means new offsets here.
    if (paid == 1)
        p.drawPolyline(QPolygonF({box.topLeft() + QPointF(3.5, 8), box.topLeft() + QPointF(6.5, 11),
                                  box.topLeft() + QPointF(12, 4.5)}));
    else
        p.drawLine(box.topLeft() + QPointF(3.5, 7.5), box.topLeft() + QPointF(11.5, 7.5));
}

// The total in a rounded badge coloured by the payment state, at the left of its cell.
void paint_total_badge(QPainter& p, const QRect& cell, const QString& text, int paid) {
    // The hint, font, pen and brush set from here on are not put back by this function;
    // RowDelegate::paint saves and restores the painter around the call.
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(12);
    p.setFont(f);
    const c::Rgb& bg = paid == 1 ? c::GREEN_50 : paid == 2 ? c::BLUE_50 : c::RED_50;
    const c::Rgb& border = paid == 1 ? c::GREEN_200 : paid == 2 ? c::BLUE_200 : c::RED_200;
    const c::Rgb& ink = paid == 1 ? c::GREEN_800 : paid == 2 ? c::BLUE_800 : c::RED_800;
    // Measured with the bold 12 px font set above, not the cell's own, or the badge would not
    // match the text drawn in it.
    QFontMetrics fm(f);
    // The badge adds 6 px at each side of the text and 3 px above and below. With a cell 45 px
    // high and a font 15 px high the badge is 21 px high and starts (45 - 15 - 6) / 2 = 12 px
    // below the cell's top.
    QRectF box(cell.left() + 2.5, cell.top() + (cell.height() - fm.height() - 6) / 2.0,
               fm.horizontalAdvance(text) + 12, fm.height() + 6);
    p.setPen(QPen(border.q(), 1));
    p.setBrush(bg.q());
    p.drawRoundedRect(box, 6, 6);
    p.setPen(ink.q());
    p.drawText(box, Qt::AlignCenter, text);
}

// The stage dates, one line each: the stage's icon and the date.
void paint_stage_dates(QPainter& p, const QRect& cell, const QVariantList& lines) {
    QFont f = p.font();
    f.setPixelSize(10);
    p.setFont(f);
    p.setPen(c::BLUE_GREY_800.q());
    const int line_height = 14;
    const int n = static_cast<int>(lines.size());
    // Centres the block of n lines of 14 px with 2 px between them. Two lines make 30 px, so in a
    // cell 45 px high they start 7 px down; three make 46 px and start 4 px down in a cell of 55.
    int y = cell.top() + (cell.height() - (n * line_height + (n - 1) * 2)) / 2;
    for (const QVariant& line : lines) {
        // Each line is the pair that date_cell() packs for StageDatesRole: the stage as a number,
        // then the date's text. The two functions have to keep the same order.
        const QVariantList pair = line.toList();
        const auto stage = static_cast<DeliveryStage>(pair.value(0).toInt());
        // Stages other than received and try-in share the outbox icon.
        const QString icon = stage == DeliveryStage::received ? QStringLiteral("MOVE_TO_INBOX")
                             : stage == DeliveryStage::tryin  ? QStringLiteral("RULE_ROUNDED")
                                                              : QStringLiteral("OUTBOX");
        // The icon is 12 px in a line of 14, hence the 1 px shift down. It ends 16 px from the
        // cell's left, and the text starts at 20.
        p.drawPixmap(cell.left() + 4, y + 1, ui::cached_icon(icon, c::BLUE_GREY_500.q(), 12));
        p.drawText(QRect(cell.left() + 20, y, cell.width() - 20, line_height),
                   Qt::AlignLeft | Qt::AlignVCenter, pair.value(1).toString());
        y += line_height + 2;
    }
}

// The place of icon i in an actions cell, handed to the shared action cell through layout.place.
// In a cell at 0, 0 that is 45 px high, icon 2 starts at x = 2 * 36 = 72 and y = 22 - 17 + 1 = 6.
// The last icon, 5, starts at 180 and ends within 214 px.
QRect icon_rect(const QRect& cell, int i) {
    return QRect(cell.left() + i * (ICON_BOX + ICON_SPACING), cell.center().y() - ICON_BOX / 2 + 1, ICON_BOX,
                 ICON_BOX);
}

// Paints the stage colour under every cell and the cells that are pictures rather than text; the
// actions column's icons are the shared action cell's.
class RowDelegate : public ui::ActionCellDelegate {
  public:
    RowDelegate(HistoryTable* table, Layout layout)
        : ui::ActionCellDelegate(ACTIONS_COLUMN, std::move(layout), table), table_(table) {}

    // The style draws the background and any plain text first; the payment mark, the badge, the
    // dates or the icons then go on top. The order matters, as the style's background would cover
    // a picture painted before it.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const auto stage = static_cast<DeliveryStage>(index.data(StageRole).toInt());
        const auto [normal, over] = stage_colors(stage);
        // The pointer's row is lit in any case, the current row only while the table has the
        // focus. Hover, current cell and focus therefore each need a repaint of the whole row when
        // they change, which HistoryTable asks for through update_row().
        const bool lit = index.row() == table_->hovered_row() ||
                         (table_->hasFocus() && index.row() == table_->currentIndex().row());
        // Replaces the brush that initStyleOption() took from BackgroundRole, which knows only the
        // stage's normal colour and nothing of the pointer or the focus.
        opt.backgroundBrush = (lit ? over : normal).q();
        const int column = index.column();
        // The date cell is a picture only when the invoice has stage dates; otherwise its date is
        // drawn as ordinary text by the style.
        const bool picture = column == PAID_COLUMN || column == TOTAL_COLUMN || column == ACTIONS_COLUMN ||
                             (column == DATE_COLUMN && !index.data(StageDatesRole).toList().isEmpty());
        // Without this the style would write the total's text under the badge that shows the same
        // text.
        if (picture) opt.text.clear();
        // An option may come without a widget; the application's style then stands in.
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
        if (!picture) return;
        if (column == ACTIONS_COLUMN) return paint_actions(p, opt, index);
        // The helpers below change the font, pen, brush and render hint. The view uses one painter
        // for many cells, so these changes must not reach the next one.
        p->save();
        if (column == PAID_COLUMN) {
            paint_paid_mark(*p, opt.rect, index.data(PaidRole).toInt());
        } else if (column == TOTAL_COLUMN) {
            paint_total_badge(*p, opt.rect, index.data(Qt::DisplayRole).toString(),
                              index.data(PaidRole).toInt());
        } else if (column == DATE_COLUMN) {
            paint_stage_dates(*p, opt.rect, index.data(StageDatesRole).toList());
        }
        p->restore();
    }

  private:
    HistoryTable* table_;
};

QVariant color_of(const c::Rgb& rgb) { return QBrush(rgb.q()); }

// Only the weight is set. When the delegate resolves this font against the view's, the family and
// the size still come from the view.
QFont bold_font() {
    QFont f;
    f.setBold(true);
    return f;
}

}  // namespace

// These are the object names that the entries of the row menu get. The table is indexed by the
// enum's value, so a new or moved RowAction needs the same change here.
QString row_action_name(RowAction action) {
    // In the order of RowAction.
    static const char* const NAMES[] = {
        "edit_btn",   "notes_btn", "view_pdf_btn", "work_sheet_btn",     "email_btn",
        "delete_btn", "paid_cb",   "delivery_btn", "patient_folder_btn", "tech_details_btn"};
    return QString::fromLatin1(NAMES[static_cast<int>(action)]);
}

// ---- Model -------------------------------------------------------------------------------------

HistoryTableModel::HistoryTableModel(QObject* parent) : RowTableModel(HISTORY_COLUMNS, parent) {
    // Fills the heads with empty strings, one for each column, so that the header has a full set
    // before set_headers() brings the real ones.
    set_heads(QStringList(HISTORY_COLUMNS));
}

void HistoryTableModel::set_rows(std::vector<ShownRow> rows, std::string lang) {
    // The language is stored before the rows are replaced, because the view reads the cells again
    // after that and data() takes its texts in lang_.
    lang_ = std::move(lang);
    RowTableModel::set_rows(std::move(rows));
}

// Finds where an invoice stands in the rows now in the table, or gives -1 when it is not among
// them. Code that acts later keeps the id and asks here again, since a row number means another
// invoice after a page change.
int HistoryTableModel::row_of(long long id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
}

void HistoryTableModel::update_row(const ShownRow& row) {
    const int at = row_of(row.id);
    // An id that is no longer in the table is passed over without a word: its row may have left
    // with a page change while the work on it went on.
    if (at >= 0) replace_row(at, row);
}

void HistoryTableModel::set_headers(std::vector<QString> headers, QString number_tip) {
    // Brings the list to one head per column: missing ones become empty and surplus ones are
    // dropped.
    headers.resize(HISTORY_COLUMNS);
    number_tip_ = std::move(number_tip);
    set_heads(QStringList(headers.begin(), headers.end()));
}

// Gives the icon's name and colour for the row as it is now. A row that does not exist gets the
// plain look. The four actions without an icon in the actions column get an empty name, which
// open_row_menu() takes as "no icon".
std::pair<QString, QColor> HistoryTableModel::action_icon(int at, RowAction action) const {
    const ShownRow* r = row(at);
    switch (action) {
        case RowAction::edit:
            return {QStringLiteral("EDIT_ROUNDED"), c::BLUE_600.q()};
        case RowAction::notes:
            return {QStringLiteral("STICKY_NOTE_2_OUTLINED"),
                    (r && r->has_notes ? c::AMBER_700 : c::BLUE_GREY_200).q()};
        case RowAction::view_pdf:
            return {QStringLiteral("REMOVE_RED_EYE_OUTLINED"), c::BLUE_400.q()};
        case RowAction::work_sheet:
            return {QStringLiteral("ASSIGNMENT_OUTLINED"), c::BROWN_400.q()};
        case RowAction::email:
            // Sending is tested before sent, so an invoice that was sent once and is being sent
            // again shows the hourglass and not the green mark.
            if (r && r->sending) return {QStringLiteral("HOURGLASS_EMPTY"), c::BLUE_500.q()};
            if (r && r->is_sent) return {QStringLiteral("MARK_EMAIL_READ"), c::GREEN_600.q()};
            return {QStringLiteral("EMAIL_OUTLINED"), c::BLUE_GREY_300.q()};
        case RowAction::remove:
            return {QStringLiteral("DELETE_OUTLINE_ROUNDED"), c::RED_400.q()};
        default:
            return {};
    }
}

QString HistoryTableModel::action_tip(int at, RowAction action) const {
    const ShownRow* r = row(at);
    switch (action) {
        case RowAction::edit:
            return tr_key("edit_invoice", lang_);
        case RowAction::notes:
            return tr_key("notes_hint", lang_);
        case RowAction::view_pdf:
            return tr_key("tooltip_view", lang_);
        case RowAction::work_sheet:
            return tr_key("pdf_internal_title", lang_);
        case RowAction::email:
            return tr_key(r && r->is_sent ? "email_already_sent" : "send_to", lang_);
        case RowAction::remove:
            return tr_key("tooltip_delete", lang_);
        case RowAction::payment:
            return tr_key("confirm_status_title", lang_);
        case RowAction::delivery:
            return tr_key("tooltip_change_delivery", lang_);
        case RowAction::folder:
            return tr_key("tooltip_media_folder", lang_);
        case RowAction::technician:
            return tr_key("dlg_distribute_title", lang_);
    }
    // Each RowAction returns from the switch, so only a number outside the enum gets here.
    return {};
}

// The names serve the row menu and assistive tools. The latter hand a name back to choose the
// action, and the first match in the cell is run, so two actions of one cell must not have the
// same name.
QString HistoryTableModel::action_name(int at, RowAction action) const {
    const ShownRow* r = row(at);
    switch (action) {
        case RowAction::email:
            // A sent invoice says so (its action asks before sending again).
            if (r && r->is_sent) return tr_key("email_already_sent", lang_);
            // The address is trimmed before the test and again for the text, so one made of spaces
            // counts as none and gives the general wording.
            if (r && !formats::trim(r->doctor_email).empty())
                return qs(
                    phrasebook::get_t("send_to_address", lang_, {{"email", formats::trim(r->doctor_email)}}));
            return tr_key("send_to", lang_);
        // The entries say what they do, not the titles of the dialogs they open.
        case RowAction::payment:
            return tr_key("change_payment_status", lang_);
        case RowAction::delivery:
            return tr_key("change_delivery_status", lang_);
        case RowAction::folder:
            return tr_key("open_invoice_folder", lang_);
        case RowAction::technician:
            return tr_key("show_technicians_work", lang_);
        default:
            return action_tip(at, action);
    }
}

// A role is answered in three steps: the payment and stage numbers, which the delegate may ask of
// any column, then the column's own cell function, then the look shared by the row. A doctor's
// ForegroundRole, for example, is not answered by name_cell() and comes out black from row_look().
QVariant HistoryTableModel::data(const QModelIndex& index, int role) const {
    const ShownRow* row = this->row(index.row());
    if (!row) return {};
    if (role == PaidRole) return row->paid;
    if (role == StageRole) return static_cast<int>(row->texts.stage);
    // The optional tells "this column has no say" from "this column says empty". A date cell with
    // stage dates returns an empty text, and that is a real answer which must not go on to
    // row_look().
    if (std::optional<QVariant> cell = cell_data(*row, index.row(), index.column(), role)) return *cell;
    return row_look(row->texts, role);
}

// Each column's own roles; nothing for a role the column leaves to the row's look.
std::optional<QVariant> HistoryTableModel::cell_data(const ShownRow& row, int at, int column,
                                                     int role) const {
    switch (column) {
        case PAID_COLUMN:
            return paid_cell(row, role);
        case NUMBER_COLUMN:
            return number_cell(row, role);
        case DATE_COLUMN:
            return date_cell(row.texts, role);
        case CLINIC_COLUMN:
            return name_cell(row.texts.clinic, role);
        case DOCTOR_COLUMN:
            return name_cell(row.texts.doctor, role);
        case PATIENT_COLUMN:
            return patient_cell(row, role);
        case TECHNICIAN_COLUMN:
            return technician_cell(row, role);
        case EXPENSES_COLUMN:
        case ADJUSTMENT_COLUMN:
        case TOTAL_COLUMN:
            return money_cell(row.texts, column, role);
        case ACTIONS_COLUMN:
            return actions_cell(at, role);
        default:
            return std::nullopt;
    }
}

// The payment mark is painted; its state is read out and shown as a tooltip.
std::optional<QVariant> HistoryTableModel::paid_cell(const ShownRow& row, int role) const {
    // The display role is left unanswered, so the cell has no text of its own beside the painted
    // mark.
    if (role != Qt::AccessibleTextRole && role != Qt::ToolTipRole) return std::nullopt;
    return tr_key(row.paid == 1 ? "paid" : row.paid == 2 ? "partial_payment" : "debt_label", lang_);
}

std::optional<QVariant> HistoryTableModel::number_cell(const ShownRow& row, int role) const {
    if (role == Qt::DisplayRole) return qs(row.texts.number);
    if (role == Qt::UserRole) return static_cast<qlonglong>(row.id);
    if (role == Qt::ToolTipRole) return tr_key("tooltip_change_delivery", lang_);
    if (role == Qt::FontRole && row.texts.bold_number) return bold_font();
    return std::nullopt;
}

// The invoice's date, or the stage-date lines the delegate paints in its place.
std::optional<QVariant> HistoryTableModel::date_cell(const RowTexts& r, int role) const {
    // The text is empty when there are stage dates, as the delegate paints those instead.
    if (role == Qt::DisplayRole) return r.stage_dates.empty() ? qs(r.date) : QString();
    // An empty list is returned when there are no stage dates. The delegate takes it as the sign
    // to leave the cell to the style.
    if (role == StageDatesRole) {
        QVariantList lines;
        for (const auto& [stage, text] : r.stage_dates)
            lines.push_back(QVariantList{static_cast<int>(stage), qs(text)});
        return lines;
    }
    // The painted lines are not text to a screen reader, so the dates are joined for it. Without
    // stage dates the role stays unanswered and the display text serves.
    if (role == Qt::AccessibleTextRole && !r.stage_dates.empty()) {
        QStringList texts;
        for (const auto& line : r.stage_dates) texts << qs(line.second);
        return texts.join(QStringLiteral(", "));
    }
    return std::nullopt;
}

std::optional<QVariant> HistoryTableModel::name_cell(const std::string& text, int role) const {
    if (role == Qt::DisplayRole) return qs(text);
    return std::nullopt;
}

// The patient, with the folder mark; the user roles carry what opening the folder needs.
std::optional<QVariant> HistoryTableModel::patient_cell(const ShownRow& row, int role) const {
    const std::string& patient = row.texts.patient;
    switch (role) {
        case Qt::DisplayRole:
            // Only the shown text gets the dash. The role UserRole + 1 below still hands out the
            // empty name, so a missing patient is not mistaken for one called "-".
            return patient.empty() ? QStringLiteral("-") : qs(patient);
        case Qt::ForegroundRole:
            return color_of(patient.empty() ? c::BLUE_GREY_500 : c::BLUE_700);
        case Qt::FontRole:
            if (!patient.empty()) return bold_font();
            return std::nullopt;
        case Qt::DecorationRole:
            // A row without media gets a transparent icon of the same 14 px rather than none, so
            // that patient names start at the same place in every row.
            return row.media ? QIcon(ui::cached_icon(QStringLiteral("FOLDER_SPECIAL"), c::BLUE_500.q(), 14))
                             : QIcon(ui::cached_icon(QStringLiteral("FOLDER_SHARED_OUTLINED"),
                                                     c::TRANSPARENT.q(), 14));
        case Qt::UserRole:
            return qs(row.invoice_num);
        case Qt::UserRole + 1:
            return qs(patient);
        case Qt::UserRole + 2:
            return row.media;
        case Qt::ToolTipRole:
            return tr_key("tooltip_media_folder", lang_);
        default:
            return std::nullopt;
    }
}

// A named technician stands out and shows the stored text as its tooltip.
std::optional<QVariant> HistoryTableModel::technician_cell(const ShownRow& row, int role) const {
    if (role == Qt::DisplayRole) return qs(row.texts.technician);
    // Past this point the technician is named. An unnamed one keeps the row's black text and plain
    // font, and has no tooltip.
    if (!row.technician_named) return std::nullopt;
    if (role == Qt::ForegroundRole) return color_of(c::BLUE_700);
    if (role == Qt::FontRole) return bold_font();
    if (role == Qt::ToolTipRole) return ui::plain_tooltip(qs(row.technician));
    return std::nullopt;
}

// The expenses and the adjustment coloured by their sign; the total, painted as a badge, with its
// tooltip.
std::optional<QVariant> HistoryTableModel::money_cell(const RowTexts& r, int column, int role) const {
    if (column == EXPENSES_COLUMN) {
        if (role == Qt::DisplayRole) return qs(r.expenses);
        // The colour follows the text made for the cell: a lone dash means there is nothing to
        // show and turns grey, while anything else is red.
        if (role == Qt::ForegroundRole) return color_of(r.expenses == "-" ? c::BLUE_GREY_400 : c::RED_400);
        return std::nullopt;
    }
    if (column == ADJUSTMENT_COLUMN) {
        if (role == Qt::DisplayRole) return qs(r.adjustment_text);
        if (role == Qt::ForegroundRole)
            return color_of(r.adjustment == Adjustment::discount    ? c::RED_600
                            : r.adjustment == Adjustment::surcharge ? c::GREEN_600
                                                                    : c::BLUE_GREY_400);
        return std::nullopt;
    }
    // cell_data() sends three columns here and two have returned above, so this is the total. The
    // delegate takes the badge's text from DisplayRole and clears only its own copy.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return qs(r.total);
    if (role == Qt::ToolTipRole) return ui::plain_tooltip(qs(r.total_tooltip));
    return std::nullopt;
}

// The six icons' tooltips (for the delegate), or their names read out in one text.
std::optional<QVariant> HistoryTableModel::actions_cell(int at, int role) const {
    if (role != ActionTipsRole && role != Qt::AccessibleTextRole) return std::nullopt;
    QStringList tips;
    // Relies on the icon actions being the first ICON_ACTIONS values of RowAction, in the order
    // they are drawn. The painting, the clicks and the row menu count on the same rule.
    for (int i = 0; i < ICON_ACTIONS; ++i)
        tips << (role == ActionTipsRole ? action_tip(at, static_cast<RowAction>(i))
                                        : action_name(at, static_cast<RowAction>(i)));
    if (role == ActionTipsRole) return tips;
    return tips.join(QStringLiteral(", "));
}

// What every cell of a row has unless its column says otherwise: black text on the stage's colour,
// at the left.
QVariant HistoryTableModel::row_look(const RowTexts& r, int role) const {
    if (role == Qt::ForegroundRole) return color_of(c::BLACK);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    // The normal colour only. The brighter one for the pointer's or the keyboard's row is chosen
    // in RowDelegate::paint, since the model knows neither.
    if (role == Qt::BackgroundRole) return QBrush(stage_colors(r.stage).first.q());
    return {};
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= HISTORY_COLUMNS) return {};
    if (role == Qt::DisplayRole) return RowTableModel::headerData(section, orientation, role);
    // The number column's header is also a switch between two ways of numbering, so it alone has a
    // tooltip and an icon.
    if (section == NUMBER_COLUMN && role == Qt::ToolTipRole) return number_tip_;
    if (section == NUMBER_COLUMN && role == Qt::DecorationRole)
        return QIcon(ui::cached_icon(QStringLiteral("SWAP_HORIZ"), c::BLUE_GREY_400.q(), 13));
    return {};
}

// ---- View --------------------------------------------------------------------------------------

HistoryTable::HistoryTable(QWidget* parent) : QTableView(parent), model_(new HistoryTableModel(this)) {
    setModel(model_);
    ui::ActionCellDelegate::Layout layout;
    // Asks the model for the icons of the index it is given instead of keeping a list, so notes, a
    // running mail or a sent mark show as soon as the row's data is replaced and repainted.
    layout.actions = [this](const QModelIndex& index) {
        std::vector<ui::CellAction> actions;
        for (int i = 0; i < ICON_ACTIONS; ++i) {
            auto [name, color] = model_->action_icon(index.row(), static_cast<RowAction>(i));
            actions.push_back({name, color, {}, model_->action_tip(index.row(), static_cast<RowAction>(i))});
        }
        return actions;
    };
    layout.place = [](const QRect& cell, const QFont&, int i) { return icon_rect(cell, i); };
    layout.icon_size = ICON_SIZE;
    delegate_ = new RowDelegate(this, std::move(layout));
    setItemDelegate(delegate_);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Nothing is ever selected, but the arrow keys still move the current cell, and the delegate
    // lights that cell's row.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::StrongFocus);
    // Tab leaves the table instead of going from cell to cell, so the keyboard reaches the header
    // and the pager without passing through each row.
    setTabKeyNavigation(false);
    // Without tracking, move events come only while a button is held, and the row under the
    // pointer would not light up.
    setMouseTracking(true);
    verticalHeader()->hide();
    // Rows are sized once each (45, taller for three stage dates), never measured from their content.
    verticalHeader()->setMinimumSectionSize(ROW_HEIGHT);
    verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    // Fixed stops the user from dragging the heights, but setRowHeight() still works, which the
    // reset handler below needs.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Runs after the view's own reset handling, because setModel() connected that first; the
    // heights set here are therefore not wiped by it. The hovered row is forgotten, as its number
    // now stands for another invoice or for none.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        hovered_ = -1;
        for (int at = 0; at < model_->rowCount(); ++at)
            if (model_->row(at)->texts.stage_dates.size() > 2) setRowHeight(at, ROW_HEIGHT + 10);
    });
    // The number, date, money and action columns keep their widths; the name columns share the rest of
    // the width, so the table fits a 1280 px window and a wide one gives its room to the names.
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(TEXT_COLUMN_MIN);
    // COLUMN_WIDTHS is read by column number and must follow the order of the columns. For the
    // four stretched columns the header works out the width itself.
    for (int col = 0; col < HISTORY_COLUMNS; ++col) {
        setColumnWidth(col, COLUMN_WIDTHS[col]);
        bool text =
            col == CLINIC_COLUMN || col == DOCTOR_COLUMN || col == PATIENT_COLUMN || col == TECHNICIAN_COLUMN;
        header->setSectionResizeMode(col, text ? QHeaderView::Stretch : QHeaderView::Fixed);
    }
    // Otherwise the header would widen the last column whenever there is room and take that width
    // from the names.
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
}

// The width the icons really take: 6 * 34 + 5 * 2 = 214 px. There is one gap fewer than there are
// boxes.
int HistoryTable::actions_width() { return ICON_ACTIONS * ICON_BOX + (ICON_ACTIONS - 1) * ICON_SPACING; }

QRect HistoryTable::action_rect(int row, RowAction action) const {
    const int i = static_cast<int>(action);
    // Payment, delivery, folder and technician have no icon in the actions column, so the answer
    // for them is an empty rectangle.
    if (i >= ICON_ACTIONS) return {};
    return delegate_->action_rect(visualRect(model_->index(row, ACTIONS_COLUMN)), font(), i);
}

void HistoryTable::keyPressEvent(QKeyEvent* event) {
    if (ui::opens_row_menu(event)) {
        QModelIndex at = currentIndex();
        // With no current cell the menu opens on the first row. In an empty table nothing is
        // emitted, but the key is still taken below.
        if (!at.isValid() && model_->rowCount() > 0) at = model_->index(0, NUMBER_COLUMN);
        if (at.isValid()) {
            setCurrentIndex(at);
            // Asked for after setCurrentIndex(), which may scroll the cell into view and so move
            // it.
            const QRect cell = visualRect(at);
            emit menu_requested(at.row(), viewport()->mapToGlobal(cell.bottomLeft()));
        }
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void HistoryTable::mouseReleaseEvent(QMouseEvent* event) {
    // The view finishes its own handling first, because the signals emitted below may open a
    // dialog or change the rows.
    QTableView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex at = indexAt(pos);
    const ShownRow* row = model_->row(at.row());
    // A release below the last row or beside the columns has no valid index and does nothing.
    if (!at.isValid() || !row) return;
    switch (at.column()) {
        case PAID_COLUMN:
            emit action_requested(at.row(), RowAction::payment);
            break;
        case PATIENT_COLUMN:
            emit action_requested(at.row(), RowAction::folder);
            break;
        case TECHNICIAN_COLUMN:
            if (row->technician_named) emit action_requested(at.row(), RowAction::technician);
            break;
        case ACTIONS_COLUMN:
            // The index is negative when the click hits the space between or around the icons. A
            // click on the mail icon during a send is still emitted here; run_row_action() is what
            // ignores it.
            if (const int i = delegate_->action_at(at, visualRect(at), font(), pos); i >= 0)
                emit action_requested(at.row(), static_cast<RowAction>(i));
            break;
        default:
            break;
    }
}

void HistoryTable::update_row(int row) {
    // The callers pass -1 freely, for "no row hovered" or "no current cell", and count on it being
    // dropped here.
    if (row < 0 || row >= model_->rowCount()) return;
    // Joins the first and last cells' rectangles into one strip, so that the whole row is
    // repainted, not just the cell that changed.
    viewport()->update(
        visualRect(model_->index(row, 0)).united(visualRect(model_->index(row, HISTORY_COLUMNS - 1))));
}

void HistoryTable::set_hovered(int row) {
    // Moving the mouse within one row arrives here many times; leaving at once saves a repaint
    // each time.
    if (row == hovered_) return;
    const int before = hovered_;
    // The new number is stored before the repaints are asked for, since the delegate reads it
    // through hovered_row(). Both rows need painting: the old one to lose the colour and the new
    // one to gain it.
    hovered_ = row;
    update_row(before);
    update_row(row);
}

// The keyboard's row is lit whole while the table has the focus.
void HistoryTable::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    update_row(previous.row());
    update_row(current.row());
}

void HistoryTable::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    // RowDelegate::paint tests hasFocus(), so the current row changes its colour when the focus
    // comes or goes, even though the current cell stays the same.
    update_row(currentIndex().row());
}

void HistoryTable::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    update_row(currentIndex().row());
}

void HistoryTable::mouseMoveEvent(QMouseEvent* event) {
    // Below the last row rowAt() gives -1, which takes the highlight away.
    set_hovered(rowAt(event->position().toPoint().y()));
    QTableView::mouseMoveEvent(event);
}

void HistoryTable::leaveEvent(QEvent* event) {
    set_hovered(-1);
    QTableView::leaveEvent(event);
}

bool HistoryTable::viewportEvent(QEvent* event) {
    // The pointer can leave the cells for the header or a scroll bar without leaving the table.
    // Then only the viewport gets a Leave event, and the row would stay lit if leaveEvent() alone
    // cleared it.
    if (event->type() == QEvent::Leave) set_hovered(-1);
    return QTableView::viewportEvent(event);
}

// ---- The screen's table area -------------------------------------------------------------------

QWidget* HistoryView::build_table_area() {
    auto* area = new QWidget(this);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    loading_ = new QProgressBar(area);
    loading_->setObjectName(QStringLiteral("loading_indicator"));
    // Equal limits turn the bar into a busy indicator with no percentage, as the length of a read
    // is not known.
    loading_->setRange(0, 0);
    loading_->setFixedHeight(4);
    loading_->setTextVisible(false);
    loading_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                           " QProgressBar::chunk { background: %2; }")
                                .arg(c::BLUE_50.css(), c::BLUE_700.css()));
    // Its place is kept while hidden, so a reload never lays the table out anew.
    QSizePolicy keep = loading_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    loading_->setSizePolicy(keep);
    column->addWidget(loading_);
    loading_delay_ = new QTimer(this);
    loading_delay_->setSingleShot(true);
    loading_delay_->setInterval(LOADING_DELAY_MS);
    // Hiding the bar does not stop this timer. Code that ends a load before the delay is over has
    // to stop the timer too, or the bar appears afterwards.
    connect(loading_delay_, &QTimer::timeout, loading_, &QWidget::show);
    read_failed_ = ui::read_failed_label(area);
    column->addWidget(read_failed_);

    table_ = new HistoryTable(area);
    table_->setObjectName(QStringLiteral("history_table"));
    table_->setStyleSheet(
        QStringLiteral("QTableView { background: %1; border: 1px solid %2; border-radius: 12px;"
                       " gridline-color: %3; font-size: 12px; }"
                       " QHeaderView::section { background: %4; color: %5; font-weight: bold;"
                       " font-size: 10px; border: none; height: 40px; }")
            .arg(c::WHITE.css(), c::BLUE_GREY_200.css(), c::BLUE_GREY_100.css(), c::BLUE_GREY_50.css(),
                 c::BLUE_GREY_800.css()));
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == NUMBER_COLUMN) toggle_num_mode();
    });
    // The header row is one stop of the keyboard after the table: Enter or Space switches the
    // numbers shown, as a click on the number column's header does.
    table_->horizontalHeader()->setFocusPolicy(Qt::TabFocus);
    ui::make_pressable(table_->horizontalHeader(), [this] { toggle_num_mode(); });
    // Each cell offers assistive tools the actions a click on it runs, by name; the number
    // column's header offers the switch of the numbers.
    ui::offer_cell_actions(table_, {[this](int row, int column) {
                                        QStringList names;
                                        // A negative row stands for the header here and in the
                                        // function below, and only the number column's header has
                                        // an action.
                                        if (row < 0) {
                                            if (column == NUMBER_COLUMN)
                                                names << tr_key("tooltip_toggle_num_mode", lang_);
                                            return names;
                                        }
                                        for (RowAction action : cell_actions(row, column))
                                            names << table_->rows()->action_name(row, action);
                                        return names;
                                    },
                                    [this](int row, int column, const QString& name) {
                                        if (row < 0) {
                                            if (column == NUMBER_COLUMN) toggle_num_mode();
                                            return;
                                        }
                                        // The names are built again from the row's present state
                                        // and compared with the one chosen. If the state has
                                        // changed the name meanwhile, for instance after a mail
                                        // was sent, nothing matches and nothing runs.
                                        for (RowAction action : cell_actions(row, column))
                                            if (table_->rows()->action_name(row, action) == name)
                                                return run_row_action(row, action);
                                    }});
    connect(table_, &HistoryTable::action_requested, this,
            [this](int row, RowAction action) { run_row_action(row, action); });
    connect(table_, &HistoryTable::menu_requested, this,
            [this](int row, const QPoint& global) { open_row_menu(row, global); });
    // A secondary click on a number asks to mark the invoice delivered or to take the mark back;
    // elsewhere on a row it opens the row's action menu.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // For a scroll area Qt gives this position in the viewport's coordinates, so it goes to
        // indexAt() as it is and is mapped to the screen from the viewport, not from the table.
        const QModelIndex at = table_->indexAt(pos);
        if (!at.isValid()) return;
        if (at.column() == NUMBER_COLUMN)
            run_row_action(at.row(), RowAction::delivery);
        else
            open_row_menu(at.row(), table_->viewport()->mapToGlobal(pos));
    });
    column->addWidget(table_, 1);

    pager_ = new QWidget(area);
    pager_->setObjectName(QStringLiteral("pagination_row"));
    auto* pager_row = new QHBoxLayout(pager_);
    pager_row->setContentsMargins(0, 0, 0, 0);
    pager_row->addStretch(1);
    // Makes one pager button and adds it to the row, so the order of the calls is the order on the
    // screen. The click handler keeps the string_view itself, which is sound because the actions
    // passed below are string literals.
    auto pager_button = [&](const char* icon, const char* name, std::string_view action) {
        auto* b = ui::icon_button(QString::fromLatin1(icon), c::BLUE_900.q(), QString(), 22, pager_);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QToolButton::clicked, this, [this, action] { change_page(action); });
        pager_row->addWidget(b);
        return b;
    };
    first_page_btn_ = pager_button("FIRST_PAGE", "first_page_btn", "first");
    prev_page_btn_ = pager_button("CHEVRON_LEFT", "prev_page_btn", "prev");
    page_info_ = ui::text_label(QStringLiteral("1 / 1"), 13, true, c::BLUE_GREY_700.q(), pager_);
    page_info_->setObjectName(QStringLiteral("page_info_text"));
    pager_row->addWidget(page_info_);
    next_page_btn_ = pager_button("CHEVRON_RIGHT", "next_page_btn", "next");
    last_page_btn_ = pager_button("LAST_PAGE", "last_page_btn", "last");
    pager_row->addStretch(1);
    // Hidden from the start; update_pager() decides from the session's state whether the pager is
    // shown.
    pager_->hide();
    column->addWidget(pager_);
    return area;
}

// Lists what the mouse can start from a cell, in a form assistive tools can use. It has to agree
// with mouseReleaseEvent() and with the secondary click on the number column: an action added
// there is not offered until it is added here.
std::vector<RowAction> HistoryView::cell_actions(int table_row, int column) const {
    const ShownRow* shown = table_->rows()->row(table_row);
    if (!shown) return {};
    switch (column) {
        case PAID_COLUMN:
            return {RowAction::payment};
        case NUMBER_COLUMN:
            return {RowAction::delivery};
        case PATIENT_COLUMN:
            return {RowAction::folder};
        case TECHNICIAN_COLUMN:
            if (shown->technician_named) return {RowAction::technician};
            return {};
        case ACTIONS_COLUMN: {
            std::vector<RowAction> out;
            // The mail action is left out while a mail is being sent, so the place in this list is
            // not always the icon's number. Callers go by the action or its name, not by the
            // position.
            for (int i = 0; i < ICON_ACTIONS; ++i)
                if (static_cast<RowAction>(i) != RowAction::email || !shown->sending)
                    out.push_back(static_cast<RowAction>(i));
            return out;
        }
        default:
            return {};
    }
}

// Clicks, the row menu and assistive tools all end here, so the conditions on an action are
// checked here once more whatever the caller did. A row number that is no longer in the table does
// nothing.
void HistoryView::run_row_action(int table_row, RowAction action) {
    const ShownRow* shown = table_->rows()->row(table_row);
    if (!shown) return;
    // The actions work on the invoice's id, because an action may replace the table's rows and
    // then neither the row number nor the pointer can be relied on.
    const long long id = shown->id;
    switch (action) {
        case RowAction::edit:
            return edit_invoice(id);
        case RowAction::notes:
            // The table's row holds only whether there are notes, so the text comes from the
            // session. If the session no longer has the invoice, nothing opens.
            if (const HistoryRow* row = session_.find(id)) show_notes(row->notes);
            return;
        case RowAction::view_pdf:
            return open_document(id, RowDocument::invoice);
        case RowAction::work_sheet:
            return open_document(id, RowDocument::work_sheet);
        case RowAction::email:
            // Keeps a second click from starting another mail while the first is on its way.
            if (!shown->sending) send_email(id);
            return;
        case RowAction::remove:
            return ask_delete(id);
        case RowAction::payment:
            return open_payment_dialog(id);
        case RowAction::delivery:
            return open_delivery_dialog(id);
        case RowAction::folder:
            return open_patient_folder(shown->invoice_num, shown->texts.patient);
        case RowAction::technician:
            if (shown->technician_named) show_tech_details(id);
            return;
    }
}

void HistoryView::open_row_menu(int table_row, const QPoint& global) {
    const ShownRow* shown = table_->rows()->row(table_row);
    if (!shown) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("row_actions_menu"));
    menu->setTitle(qs(shown->texts.number));
    // The actions without an icon in the table come first, then the icon actions in the order of
    // the icons. The technician's entry is added only for a named technician, as with the click on
    // that cell.
    std::vector<RowAction> actions = {RowAction::payment, RowAction::delivery, RowAction::folder};
    if (shown->technician_named) actions.push_back(RowAction::technician);
    for (int i = 0; i < ICON_ACTIONS; ++i) actions.push_back(static_cast<RowAction>(i));
    HistoryTableModel* model = table_->rows();
    for (RowAction action : actions) {
        QAction* item = menu->addAction(model->action_name(table_row, action));
        item->setObjectName(row_action_name(action));
        auto [icon, color] = model->action_icon(table_row, action);
        if (!icon.isEmpty()) {
            item->setIcon(QIcon(ui::cached_icon(icon, color, ICON_SIZE)));
            item->setProperty("icon_name", icon);
        }
        // While a mail is being sent the entry stays in its place but cannot be chosen. This is
        // settled when the menu opens; a send that starts later is caught by run_row_action().
        if (action == RowAction::email) item->setEnabled(!shown->sending);
        // The id, not the row: the table may show another page when the action runs.
        connect(item, &QAction::triggered, this, [this, menu, id = shown->id, action] {
            // A click closes the menu by itself, but an action triggered from code does not.
            // Closing it first keeps it from standing open over a dialog the action brings up.
            menu->close();
            const int at = table_->rows()->row_of(id);
            if (at >= 0) run_row_action(at, action);
        });
    }
    ui::popup_row_menu(menu, table_, global);
}

void HistoryView::change_page(std::string_view action) {
    // The session turns "first", "prev", "next" or "last" into a page number, or into nothing, and
    // then the page stays as it is.
    if (std::optional<int> page = session_.page_for(action)) show_page(*page);
}

void HistoryView::update_pager() {
    const PagerState pager = session_.pager();
    page_info_->setText(qs(pager.label));
    first_page_btn_->setEnabled(pager.first);
    prev_page_btn_->setEnabled(pager.prev);
    next_page_btn_->setEnabled(pager.next);
    last_page_btn_->setEnabled(pager.last);
    pager_->setVisible(pager.visible);
}

void HistoryView::update_pagination() {
    update_pager();
    render_rows();
}

// Depends on the current time. render_rows() asks for it once and uses it for the whole page, so
// that its rows are worked out for the same moment.
RowContext HistoryView::row_context() const { return session_.row_context(now()); }

// Turns a stored row into what the table shows. The sending mark is not filled here because the
// stored row does not supply it; repaint_cached_row() carries it over and set_mail_look() sets it.
ShownRow HistoryView::shown_row(const HistoryRow& row, const RowContext& cx) const {
    ShownRow shown;
    shown.id = row.id;
    shown.invoice_num = row.invoice_num;
    shown.paid = row.paid;
    shown.has_notes = !row.notes.empty();
    shown.is_sent = row.is_sent != 0;
    shown.media = session_.has_media(row.invoice_num);
    shown.technician = row.technician;
    shown.doctor_email = row.doctor_email;
    shown.texts = row_texts(row, cx);
    // Must follow row_texts(): the dash in the finished text is what marks a missing technician.
    // The flag decides on the blue bold look, the tooltip, the click and the menu entry.
    shown.technician_named = shown.texts.technician != "-";
    return shown;
}

void HistoryView::render_rows() {
    // The page holds the rows of the stage filter already: the store applied it before paging.
    RowContext cx = row_context();
    std::vector<ShownRow> rows;
    rows.reserve(session_.rows().size());
    for (const HistoryRow& row : session_.rows()) rows.push_back(shown_row(row, cx));
    table_->rows()->set_rows(std::move(rows), lang_);
}

void HistoryView::repaint_cached_row(long long id) {
    const HistoryRow* row = session_.find(id);
    const int at = table_->rows()->row_of(id);
    // The invoice has to be both in the session and on the shown page; if it is missing from
    // either there is nothing to repaint.
    if (!row || at < 0) return;
    ShownRow shown = shown_row(*row, row_context());
    // Taken over from the row on screen. Without this, a repaint during a send would lose the
    // hourglass and let the mail be started again.
    shown.sending = table_->rows()->row(at)->sending;
    table_->rows()->update_row(shown);
}

void HistoryView::set_mail_look(long long id, bool sending, bool sent) {
    const int at = table_->rows()->row_of(id);
    if (at < 0) return;
    // Works on a copy and hands it back through update_row(), so that the model itself replaces
    // the row. The session's row is not touched: a later shown_row() takes the sent mark from
    // there again.
    ShownRow shown = *table_->rows()->row(at);
    shown.sending = sending;
    shown.is_sent = sent;
    table_->rows()->update_row(shown);
}

void HistoryView::open_patient_folder(const std::string& invoice_num, const std::string& patient) {
    // The repair may move many files: it runs on a worker, then the file manager is started there,
    // never waited for.
    std::filesystem::path base = options_.data_dir;
    // The worker keeps its own copies of the folder, number and name. The two references may point
    // into a row of the table, which can be replaced while the files are still being moved.
    ui::run_async(
        this,
        [base, invoice_num, patient] {
            std::filesystem::path folder = prepare_patient_folder(base, invoice_num, patient);
            // Opening the folder reports its outcome to this callback, separately from the
            // worker's result, so a file manager that does not start is logged here and a failed
            // preparation in the handler below.
            config::open_file(folder, [](config::OpenResult opened) {
                if (!opened.ok) console::line("Error opening folder: ", opened.message);
            });
            return folder.string();
        },
        [](ui::WorkResult<std::string> result) {
            // On success there is nothing left to do, since the worker has already asked for the
            // folder to be opened; the path it returns is not used.
            if (!result.ok()) console::line("Error opening folder: ", result.error);
        });
}

}  // namespace casebook
