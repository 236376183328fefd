// The editor's invoice card: one card per item of the draft, and the subtotal, discount or
// surcharge and total under them.
#include "mainwindow/items_panel.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "invoicing/records.h"
#include "mainwindow/dialog_frame.h"
#include "ui/icons.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The frame of the shade and technician blocks: a line on the left only.
QWidget* side_framed(QWidget* content) {
    auto* frame = new QFrame;
    frame->setObjectName("item_block");
    frame->setStyleSheet(
        QStringLiteral("#item_block{border:none;border-left:2px solid %1;}").arg(BLUE_100.css()));
    auto* lay = new QVBoxLayout(frame);
    lay->setContentsMargins(8, 2, 0, 2);
    lay->addWidget(content);
    return frame;
}

QLabel* small_text(const QString& text, const QColor& color, bool bold = false) {
    QLabel* label = ui::text_label(text, 9, bold, color);
    return label;
}

// One line of a technician entry: technician, process, quantity.
QWidget* tech_line(const invoicing::TechLine& line) {
    auto* row = new QWidget;
    row->setObjectName("item_tech_line");
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(5);
    auto elided = [](const std::string& text, const QColor& color, int width) {
        QLabel* label = small_text(QString(), color);
        const QString full = QString::fromStdString(text);
        label->setToolTip(ui::plain_tooltip(full));
        label->setText(width > 0 ? label->fontMetrics().elidedText(full, Qt::ElideRight, width) : full);
        if (width > 0) label->setFixedWidth(width);
        return label;
    };
    lay->addWidget(elided(line.tech, BLUE_GREY_500.q(), 90));
    QLabel* proc = elided(line.proc, BLUE_GREY_900.q(), 0);
    proc->setMinimumWidth(1);
    lay->addWidget(proc, 1);
    lay->addWidget(small_text(QString::fromStdString(line.qty), BLUE_GREY_900.q(), true));
    return row;
}

}  // namespace

ItemsPanel::ItemsPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                       std::function<bool()> locked, QObject* parent)
    : QObject(parent), page_(page), composer_(composer), context_(context), locked_(std::move(locked)) {
    // The cards stand one under the other in a scroll area, each as tall as its texts need.
    items_scroll = new QScrollArea;
    items_scroll->setObjectName("items_scroll");
    items_scroll->setWidgetResizable(true);
    items_scroll->setFrameShape(QFrame::NoFrame);
    items_scroll->setStyleSheet(ui::style::slim_scroll_area());
    ui::keep_focus_in_view(items_scroll);
    items_column = new QWidget;
    items_column->setObjectName("items_column");
    auto* cards = new QVBoxLayout(items_column);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(5);
    cards->addStretch();
    items_scroll->setWidget(items_column);
    const QString zero = QString::fromStdString(composer_.draft().currency()) + " 0.00";
    subtotal_text = ui::text_label(zero, 14, true, BLUE_800.q());
    subtotal_text->setObjectName("subtotal_text");
    discount_amount_text = ui::text_label(zero, 14, true, ORANGE_800.q());
    discount_amount_text->setObjectName("discount_amount_text");
    total_text = ui::text_label(zero, 16, true, BLUE_900.q());
    total_text->setObjectName("total_text");
}

void ItemsPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    using D = invoicing::InvoiceDraft;
    if (what & (D::Items | D::Discount | D::Settings | D::Clinic)) render();
}

bool ItemsPanel::eventFilter(QObject* watched, QEvent* event) {
    const bool click = event->type() == QEvent::MouseButtonRelease &&
                       static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    if (!click || watched->objectName() != QLatin1String("item_card"))
        return QObject::eventFilter(watched, event);
    press_card(watched->property("item_id").toULongLong());
    return true;
}

void ItemsPanel::press_card(std::uint64_t id) {
    // A running save road keeps the draft as it was pressed.
    if (locked_ && locked_()) return;
    // Queued: taking the item back redraws the cards, this one included.
    QMetaObject::invokeMethod(
        this, [this, id] { attempt_edit(id); }, Qt::QueuedConnection);
}

void ItemsPanel::attempt_edit(std::uint64_t id) {
    const invoicing::InvoiceDraft& draft = composer_.draft();
    const auto& service = draft.selected_service();
    if (!(service && !service->empty()) && !draft.taken_back()) return emit take_back(id);
    auto* content = ui::text_label(t("edit_warning_msg"), 13, false, GREY_900.q());
    content->setWordWrap(true);
    content->setFixedWidth(400);
    auto* overwrite = ui::primary_button(t("btn_overwrite"));
    overwrite->setStyleSheet(overwrite->styleSheet() +
                             QStringLiteral("QPushButton{background:%1;}").arg(RED_600.css()));
    QDialog* dialog = composition_dialog("edit_warn_dlg", "WARNING_AMBER_ROUNDED", ORANGE_700.q(),
                                         t("edit_warning_title"), content, t("cancel"), QString(), overwrite);
    connect(overwrite, &QPushButton::clicked, this, [this, dialog, id] {
        dialog->close();
        emit take_back(id);
    });
    page_->open_dialog(dialog, "edit_warn_dlg", true, false);
}

QWidget* ItemsPanel::item_card(const invoicing::InvoiceItem& item, const QString& currency) {
    auto* card = new QFrame(items_column);
    card->setObjectName("item_card");
    card->setProperty("item_id", QVariant::fromValue<qulonglong>(item.id));
    card->setProperty("row_key", card->property("item_id"));
    // A click on the card takes the item back into the editor.
    card->setToolTip(t("click_to_edit"));
    card->setCursor(Qt::PointingHandCursor);
    card->installEventFilter(this);
    card->setStyleSheet(QStringLiteral("#item_card{background:%1;border-radius:10px;}").arg(BLUE_50.css()));
    auto* tile = new QHBoxLayout(card);
    tile->setContentsMargins(12, 8, 4, 8);
    tile->setSpacing(8);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    QLabel* title =
        ui::text_label(QString::fromStdString(invoicing::item_title(item, t("teeth_label").toStdString())),
                       12, true, GREY_900.q());
    title->setObjectName("item_title");
    title->setWordWrap(true);
    texts->addWidget(title);
    // The keyboard takes the item back as the click does (Enter or Space on the card), and assistive
    // tools read the card as a button named by its item.
    card->setAccessibleName(title->text());
    card->setAccessibleDescription(card->toolTip());
    const std::uint64_t card_id = item.id;
    ui::make_pressable(card, [this, card_id] { press_card(card_id); });
    QLabel* qty =
        ui::text_label(QString::fromStdString(invoicing::item_quantity_line(item, currency.toStdString())),
                       11, false, BLUE_900.q());
    qty->setObjectName("item_qty_line");
    texts->addWidget(qty);

    // The shade: label and value spans per part, or the one-line form of an older record.
    const auto parts = invoicing::shade_parts(item.shade, t("yes").toStdString());
    if (!parts || !parts->empty()) {
        QLabel* shade = small_text(QString(), BLUE_GREY_900.q());
        shade->setObjectName("item_shade_line");
        shade->setWordWrap(true);
        if (parts) {
            QString html;
            for (const invoicing::ShadePart& p : *parts) {
                const QString value = p.yes ? t("yes") : QString::fromStdString(p.value);
                html += QStringLiteral(
                            "<span style=\"color:%1\">%2: </span>"
                            "<span style=\"color:%3;font-weight:bold\">%4&nbsp;&nbsp;&nbsp;&nbsp;</span>")
                            .arg(BLUE_GREY_500.css(), t(p.label_key.c_str()).toHtmlEscaped(),
                                 BLUE_GREY_900.css(), value.toHtmlEscaped());
            }
            shade->setTextFormat(Qt::RichText);
            shade->setText(html);
        } else {
            shade->setTextFormat(Qt::PlainText);
            shade->setText(format_shade_phrasebook(context_, item.shade));
        }
        texts->addWidget(side_framed(shade));
    }

    const invoicing::TechLines lines = invoicing::item_tech_lines(item);
    if (!lines.entries.empty()) {
        auto* column = new QWidget;
        auto* cl = new QVBoxLayout(column);
        cl->setContentsMargins(0, 0, 0, 0);
        cl->setSpacing(1);
        for (const invoicing::TechLine& line : lines.entries) cl->addWidget(tech_line(line));
        texts->addWidget(side_framed(column));
    } else if (!lines.summary.empty()) {
        QLabel* summary = small_text(QString::fromStdString(lines.summary), BLUE_GREY_900.q());
        summary->setObjectName("item_summary_line");
        summary->setWordWrap(true);
        texts->addWidget(side_framed(summary));
    }
    tile->addLayout(texts, 1);

    auto* remove = ui::icon_button("DELETE_OUTLINE", RED_400.q(), QString(), 20);
    remove->setObjectName("item_remove");
    remove->setAccessibleName(ui::row_action_name(context_.language, t("delete"), title->text()));
    const std::uint64_t id = item.id;
    // Queued: the removal redraws the list, which deletes this button. The item is named by its
    // id, so a second click before the redraw finds it gone instead of taking its neighbour.
    connect(
        remove, &QToolButton::clicked, this, [this, id] { composer_.remove_item(id); }, Qt::QueuedConnection);
    tile->addWidget(remove, 0, Qt::AlignVCenter);
    return card;
}

void ItemsPanel::render() {
    // Every redraw builds all cards anew; the stretch at the end keeps them at the top.
    auto* cards = static_cast<QVBoxLayout*>(items_column->layout());
    QList<QWidget*> old_cards;
    while (cards->count() > 1) {
        QLayoutItem* item = cards->takeAt(0);
        if (QWidget* w = item->widget()) old_cards << w;
        delete item;
    }
    const ui::RowFocus was = ui::row_focus(old_cards);
    const QString currency = QString::fromStdString(composer_.draft().currency());
    QList<QWidget*> new_cards;
    for (const invoicing::InvoiceItem& item : composer_.draft().items()) {
        QWidget* card = item_card(item, currency);
        cards->insertWidget(static_cast<int>(new_cards.size()), card);
        new_cards << card;
    }
    // The keyboard on a card stays in the list, on the new cards, before the old ones are hidden:
    // a hidden control hands it on to the next control of the window.
    if (was.row >= 0) {
        for (QWidget* card : new_cards) card->show();
        ui::focus_rows(new_cards, was, add_control);
    }
    for (QWidget* w : old_cards) {
        w->hide();
        w->deleteLater();
    }
    const invoicing::TotalTexts totals = composer_.totals();
    subtotal_text->setText(QString::fromStdString(totals.subtotal));
    discount_amount_text->setText(QString::fromStdString(totals.difference));
    ui::style_label(discount_amount_text, 14, true,
                    totals.kind == invoicing::Adjustment::surcharge ? RED_700.q() : ORANGE_800.q());
    total_text->setText(QString::fromStdString(totals.total));
}

}  // namespace mainwindow
