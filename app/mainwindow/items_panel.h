// items_panel: the editor's invoice card body — one card per item of the draft (a click takes the
// item back, its bin removes it) and the subtotal, discount or surcharge and total — redrawn on the
// draft's item, discount, settings and clinic flags.
#pragma once

#include <QLabel>
#include <QObject>
#include <cstdint>
#include <functional>

#include "invoicing/composer.h"
#include "mainwindow/helpers.h"

class QScrollArea;

namespace ui {
class Page;
}

namespace mainwindow {

class ItemsPanel : public QObject {
    Q_OBJECT
  public:
    // `locked` tells whether the editor is locked (a save road runs): a click then changes nothing.
    ItemsPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
               std::function<bool()> locked, QObject* parent);

    void redraw(invoicing::InvoiceDraft::Changes what);
    // Builds every card anew and writes the totals (also after a change of language).
    void render();

    QScrollArea* items_scroll = nullptr;
    QWidget* items_column = nullptr;  // the cards, in the scroll area
    QLabel* subtotal_text = nullptr;
    QLabel* discount_amount_text = nullptr;
    QLabel* total_text = nullptr;
    // The editor's add button: where the keyboard goes when the last item it was on goes.
    QWidget* add_control = nullptr;

  signals:
    // The user asked to take the item back into the editor (and confirmed it when the editor
    // held work in progress).
    void take_back(std::uint64_t id);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    QWidget* item_card(const invoicing::InvoiceItem& item, const QString& currency);
    // A click on an item card: asks first when the editor holds work in progress.
    void attempt_edit(std::uint64_t id);
    // A click, Enter or Space on the card of item `id`.
    void press_card(std::uint64_t id);

    ui::Page* page_;
    invoicing::Composer& composer_;
    const WindowContext& context_;
    std::function<bool()> locked_;
};

}  // namespace mainwindow
