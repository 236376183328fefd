// The editor's layout: header with navigation, the form card and the invoice card, the footer.
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "mainwindow/teeth_row.h"
#include "ui/icons.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The mail address serves as the visible text of its footer link and, behind "mailto:", as its
// target. The second constant is a complete URL whose visible text build_footer gives separately.
const char* const kSupportEmail = "support@quorvel.app";
const char* const kSupportTelegram = "https://t.me/quorvel_support";

// Constructing the layout with w installs it there, so w must not have a layout yet. Margins start
// at zero; a caller that needs some sets them afterwards, as build_cards does for the pickers.
QHBoxLayout* row_layout(QWidget* w, int spacing) {
    auto* lay = new QHBoxLayout(w);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(spacing);
    return lay;
}

// The form's scroll area: as wide as its content needs at least (a resizable scroll area would
// otherwise take any width and scroll sideways), asked again whenever the content's layout changes.
class FormScroll : public QScrollArea {
  public:
    // The width is the content's minimum plus the vertical bar and both frame edges: 600 of
    // content, a bar of 8 and no frame give 608. The bar is counted whether or not it is showing,
    // so its appearance takes no room from the content. The height stays the base class's, and so
    // does the width until setWidget has been called.
    QSize minimumSizeHint() const override {
        QSize size = QScrollArea::minimumSizeHint();
        if (widget())
            size.setWidth(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() +
                          2 * frameWidth());
        return size;
    }

  protected:
    // QScrollArea::setWidget installs the scroll area as event filter on its content, so no
    // separate installation is needed. updateGeometry makes the surrounding layout ask for
    // minimumSizeHint again. The event is still handed to the base class, which does its own work
    // on the content's events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

// The vertical counterpart of row_layout, with one margin for all four sides: column_layout(w, 10,
// 20) puts 10 between the children and 20 around them.
QVBoxLayout* column_layout(QWidget* w, int spacing, int margin = 0) {
    auto* lay = new QVBoxLayout(w);
    lay->setContentsMargins(margin, margin, margin, margin);
    lay->setSpacing(spacing);
    return lay;
}

}  // namespace

// Gives names to controls that show no text of their own. The form's scroll area is looked up by
// the object name set in build_cards; if the two names differ, it silently stays unnamed.
void Editor::name_controls() {
    header_->name_buttons();
    // The add button has only its icon.
    if (add_button) add_button->setAccessibleName(t("add_item_name"));
    // The scroll areas are stops of Tab too (their keys scroll them): named by what they hold.
    if (calculator_content)
        if (auto* form = calculator_content->findChild<QScrollArea*>("form_scroll"))
            form->setAccessibleName(t("invoice_form_name"));
    if (items_->items_scroll) items_->items_scroll->setAccessibleName(t("invoice_lines_name"));
}

// Links all stops into one chain. It does nothing before the view exists, since a chart rebuild
// calls it too and may come before build_layout.
void Editor::set_tab_order() {
    if (!calculator_content) return;
    std::vector<QWidget*> order;
    for (QWidget* button : header_->tab_chain()) order.push_back(button);
    // Each control in its place on the form, left to right and top down.
    order.insert(order.end(), {fields_->clinic_dropdown->combo(), fields_->doctor_selector->combo(),
                               technician_->technician_dropdown->combo(), technician_->custom_work_display,
                               fields_->patient_input->edit()});
    // Asked for on every call, because a rebuild of the chart changes which boxes there are.
    const std::vector<QWidget*> chart = chart_->tab_chain();
    order.insert(order.end(), chart.begin(), chart.end());
    order.insert(order.end(),
                 {shade_->box, fields_->service_dropdown->combo(), fields_->fixed_qty_cb, add_button,
                  fields_->expenses_input->edit(), fields_->discount_input->edit(),
                  fields_->notes_input->edit(), fields_->include_notes_cb, fields_->lab_notes_input->edit(),
                  stages_->btn_received, stages_->btn_tryin, stages_->btn_delivered, btn_save_only,
                  btn_save_open, btn_save_send, btn_cancel_clear});
    // Each call puts the second widget right behind the first, so the pairs must run from front to
    // back: A, B, C is linked as A-B, then B-C. Starting at 1 makes an empty list harmless.
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// The view is built from its root down: its root stands under the page's view stack from the start
// and every container joins its parent before its own widgets join it. With the window's style sheet
// every widget that joins a tree is styled again with all that stands beneath it, so a tree put
// together from its leaves up would be styled once per level.
void Editor::build_layout() {
    // The view is built once; a repeated call leaves the existing one as it is.
    if (calculator_content) return;
    // build_cards puts the stage and save buttons into their rows, so this comes before it.
    build_stage_and_action_buttons();
    calculator_content = new QWidget(page_->view_host());
    calculator_content->hide();  // until the router puts it in front, whenever the window is shown
    calculator_content->setObjectName("calculator_content");
    calculator_content->setStyleSheet(ui::style::background("calculator_content", GREY_100.q()));
    calculator_content->setAttribute(Qt::WA_StyledBackground);
    auto* col = column_layout(calculator_content, 10, 20);
    col->addWidget(header_->build(calculator_content));
    // Only the cards have a stretch, so they take the spare height while the header and footer
    // keep theirs.
    col->addWidget(build_cards(calculator_content), 1);
    col->addWidget(build_footer(calculator_content));
    // Naming and tab order both reach for calculator_content and for add_button, which build_cards
    // creates, so they follow the building of the three parts.
    name_controls();
    set_tab_order();
    chart_->fit_lines();
}

// Builds the form card and the invoice card side by side and returns their row, owned by parent.
// Most input controls exist already and are only placed here. The add button, the form content and
// the busy display are made here and kept in members, because other methods use them later.
QWidget* Editor::build_cards(QWidget* parent) {
    auto* cards = new QWidget(parent);
    cards->setObjectName("card_row");
    auto* cl = row_layout(cards, 10);

    // ---- the form card
    auto* form_scroll = new FormScroll;
    form_scroll->setParent(cards);
    form_scroll->setObjectName("form_scroll");
    form_scroll->setWidgetResizable(true);
    form_scroll->setFrameShape(QFrame::NoFrame);
    form_scroll->setStyleSheet(ui::style::slim_scroll_area());
    ui::keep_focus_in_view(form_scroll);
    auto* form_holder = new QWidget(form_scroll->viewport());
    // The 4 px around the card keep it off the edge of the scroll area.
    auto* fhl = column_layout(form_holder, 0, 4);
    QFrame* form_card = ui::card_frame(WHITE.q(), 14, form_holder);
    fhl->addWidget(form_card);
    // Takes up the spare height, so a short form stays at the top of a tall window.
    fhl->addStretch();

    auto* form = new QWidget(form_card);
    form->setObjectName("form_content");
    // set_saving disables this widget as a whole while a save runs, which covers every field
    // inside it; the scroll area around it is not disabled.
    form_content_ = form;
    form_card->layout()->addWidget(form);
    auto* fc = column_layout(form, 10);

    // A row of the form, joined to it before its widgets.
    auto form_row = [&](int spacing) {
        // The row joins the form's column first and the caller then fills the returned layout,
        // which keeps to the root-down order of build_layout.
        auto* row = new QWidget(form);
        fc->addWidget(row);
        return row_layout(row, spacing);
    };
    QHBoxLayout* r1l = form_row(15);
    r1l->addWidget(fields_->clinic_dropdown, 1);
    r1l->addWidget(fields_->doctor_selector, 1);
    r1l->setAlignment(Qt::AlignBottom);
    fc->addWidget(ui::divider(5, BLUE_50.q()));

    QHBoxLayout* r3l = form_row(15);
    r3l->addWidget(technician_->technician_area, 1);
    r3l->addWidget(fields_->patient_input, 1);
    fc->addWidget(ui::divider(5, BLUE_50.q()));

    QHBoxLayout* r5l = form_row(0);
    r5l->addWidget(chart_->dentition_switch);
    r5l->addWidget(lbl_teeth);
    auto* pickers_holder = new QWidget(r5l->parentWidget());
    r5l->addWidget(pickers_holder);
    auto* phl = row_layout(pickers_holder, 0);
    // The row itself has a spacing of 0, so these side margins are the gap between the pickers and
    // their neighbours.
    phl->setContentsMargins(4, 0, 4, 0);
    phl->addWidget(chart_->type_pickers_row);
    r5l->addWidget(chart_->btn_show_all);
    r5l->addWidget(chart_->btn_clear_teeth);
    r5l->addStretch();

    auto* chart = new QWidget(form);
    fc->addWidget(chart);
    auto* chl = column_layout(chart, 5, 15);
    chl->setContentsMargins(0, 15, 0, 15);  // the jaws take the card's whole width at 1280 px
    chl->addWidget(chart_->teeth_row1);
    chl->addWidget(chart_->teeth_row2);
    fc->addWidget(ui::divider(10, BLUE_50.q()));

    // Made without a parent; it gets one when it is added to the service row below.
    add_button = new QToolButton;
    add_button->setObjectName("add_button");
    add_button->setIcon(ui::icon("ADD", BLUE_700.q(), 22));
    add_button->setIconSize(QSize(22, 22));
    add_button->setFixedSize(40, 40);
    add_button->setCursor(Qt::PointingHandCursor);
    add_button->setStyleSheet(ui::style::outlined_tool_button(8, BLUE_400.q(), BLUE_50.q()));
    // Without the phrase the button has no tooltip, but name_controls still gives it an accessible
    // name.
    if (phrasebook_has_add_item_tooltip()) add_button->setToolTip(t("add_item"));
    connect(add_button, &QToolButton::clicked, fields_, &FieldsPanel::add_item);
    // The items panel gets a pointer to the same button; the form row stays its parent.
    items_->add_control = add_button;
    QHBoxLayout* r8l = form_row(10);
    r8l->addWidget(shade_->box, 0, Qt::AlignBottom);
    // The dropdown alone has a stretch and takes the spare width; the controls around it keep
    // their size and sit at the row's bottom edge.
    r8l->addWidget(fields_->service_dropdown, 1);
    r8l->addWidget(fields_->fixed_qty_cb, 0, Qt::AlignBottom);
    r8l->addWidget(add_button, 0, Qt::AlignBottom);
    fc->addWidget(ui::divider(10, BLUE_50.q()));

    QHBoxLayout* r10l = form_row(10);
    // The stretches share the width 2 to 3: 500 px after spacing become 200 and 300, as long as
    // neither field needs more as its minimum.
    r10l->addWidget(fields_->expenses_input, 2);
    r10l->addWidget(fields_->discount_input, 3);
    fc->addWidget(fields_->notes_with_checkbox);
    fc->addWidget(fields_->lab_notes_input);
    // Comes after the content has its layout, as Qt requires for a scroll area's widget. From here
    // on FormScroll measures the holder and hears of its layout changes.
    form_scroll->setWidget(form_holder);
    cl->addWidget(form_scroll, 1);

    // ---- the invoice card
    auto* invoice_holder = new QWidget(cards);
    // Both cards have stretch 1, so they share the row equally unless the form's minimum width
    // claims more than half.
    cl->addWidget(invoice_holder, 1);
    auto* ihl = column_layout(invoice_holder, 0, 4);
    QFrame* invoice_card = ui::card_frame(GREY_100.q(), 15, invoice_holder);
    ihl->addWidget(invoice_card);
    auto* inv = new QWidget(invoice_card);
    inv->setObjectName("invoice_content");
    invoice_card->layout()->addWidget(inv);
    auto* ic = column_layout(inv, 10);
    auto* title_row = new QWidget(inv);
    ic->addWidget(title_row);
    auto* trl = row_layout(title_row, 8);
    trl->addWidget(ui::icon_label("RECEIPT_LONG", BLUE_700.q(), 24));
    trl->addWidget(lbl_invoice_summary);
    trl->addStretch();
    // Shown while a save road runs: a running bar and the step under way.
    save_busy_ = new QWidget(inv);
    save_busy_->setObjectName("save_busy");
    save_busy_->setAccessibleName(t("save_step_storing"));
    ic->addWidget(save_busy_);
    auto* bl = row_layout(save_busy_, 8);
    // Empty until show_save_step writes the current step into it.
    save_step_label_ = ui::text_label(QString(), 13, false, BLUE_700.q());
    save_step_label_->setObjectName("save_step");
    bl->addWidget(save_step_label_);
    auto* bar = new QProgressBar(save_busy_);
    bar->setObjectName("save_busy_bar");
    // With minimum and maximum both 0, Qt shows a moving busy indicator and no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bl->addWidget(bar, 1);
    // set_saving shows the row when a save starts and hides it at the end.
    save_busy_->setVisible(false);
    ic->addWidget(ui::divider(1, GREY_300.q()));
    // The item list alone takes the spare height, which keeps the totals and buttons at the bottom
    // of the card.
    ic->addWidget(items_->items_scroll, 1);
    ic->addWidget(ui::divider(1, GREY_300.q()));

    auto* totals = new QWidget(inv);
    ic->addWidget(totals);
    auto* tl = column_layout(totals, 2);
    // Makes one line of the totals: the stretch between the two widgets holds the caption at the
    // left and pushes the amount to the right edge.
    auto pair_row = [&](QWidget* left, QWidget* right) {
        auto* w = new QWidget(totals);
        tl->addWidget(w);
        auto* l = row_layout(w, 0);
        l->addWidget(left);
        l->addStretch();
        l->addWidget(right);
    };
    pair_row(lbl_subtotal, items_->subtotal_text);
    pair_row(lbl_discount, items_->discount_amount_text);
    // An invisible divider, used as extra space before the grand total.
    tl->addWidget(ui::divider(5, Qt::transparent));
    pair_row(lbl_grand_total, items_->total_text);
    ic->addWidget(ui::divider(10, GREY_300.q()));

    auto* actions = new QWidget(inv);
    ic->addWidget(actions);
    auto* acl = row_layout(actions, 0);
    for (QToolButton* b : {stages_->btn_received, stages_->btn_tryin, stages_->btn_delivered})
        acl->addWidget(b);
    // Separates the stage buttons on the left from the save buttons on the right.
    acl->addStretch(1);
    // The save buttons get a holder of their own because they stand 5 px apart, while the row
    // around them has no spacing.
    auto* saves = new QWidget(actions);
    acl->addWidget(saves);
    auto* sl = row_layout(saves, 5);
    for (QToolButton* b : {btn_save_only, btn_save_open, btn_save_send, btn_cancel_clear}) sl->addWidget(b);
    return cards;
}

// Builds the centred line of version badge, support caption and two links; the stretches at both
// ends share the spare width and so keep it in the middle.
QWidget* Editor::build_footer(QWidget* parent) {
    auto* footer = new QWidget(parent);
    footer->setObjectName("footer");
    auto* fl = row_layout(footer, 10);
    fl->addStretch();
    auto* badge =
        ui::text_label(QStringLiteral("REL. ") + QString::fromLatin1(APP_VERSION), 10, true, WHITE.q());
    badge->setObjectName("release_badge");
    badge->setStyleSheet(QStringLiteral("background:%1;color:white;font-size:10px;font-weight:bold;"
                                        "padding:1px 5px;border-radius:3px;")
                             .arg(BLUE_900.css()));
    fl->addWidget(badge);
    // Makes a new label per call, since a widget can stand in only one place of a layout.
    auto sep = [] { return ui::text_label("|", 10, false, GREY_400.q()); };
    fl->addWidget(sep());
    fl->addWidget(lbl_support);
    // Builds a button whose icon and text are labels in a layout inside it, so each can have its
    // own colour and size.
    auto link_button = [footer](const char* icon, const QColor& icon_color, int icon_px, const QString& text,
                                const QColor& text_color, const QString& url) {
        auto* b = new QToolButton(footer);
        b->setAutoRaise(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedHeight(24);
        b->setStyleSheet(ui::style::flat_tool_button(0, QStringLiteral("2px"), QColor()));
        auto* l = row_layout(b, 3);
        l->setContentsMargins(2, 2, 2, 2);
        l->addWidget(ui::icon_label(icon, icon_color, icon_px));
        l->addWidget(ui::text_label(text, 10, true, text_color));
        // QToolButton works out its size from its own text and icon, which are empty here, so the
        // width the labels need is set by hand.
        b->setMinimumWidth(l->sizeHint().width());
        // The button itself has no text, so assistive tools would otherwise find no name on it.
        b->setAccessibleName(text);
        // The URL is captured by value because the click comes long after this function has
        // returned.
        QObject::connect(b, &QToolButton::clicked, b, [url] { QDesktopServices::openUrl(QUrl(url)); });
        return b;
    };
    fl->addWidget(link_button("EMAIL", RED_700.q(), 12, QString::fromLatin1(kSupportEmail), QColor(),
                              QStringLiteral("mailto:") + kSupportEmail));
    fl->addWidget(sep());
    fl->addWidget(link_button("TELEGRAM", LIGHT_BLUE_600.q(), 13, "TELEGRAM", LIGHT_BLUE_800.q(),
                              QString::fromLatin1(kSupportTelegram)));
    fl->addStretch();
    return footer;
}

}  // namespace mainwindow
