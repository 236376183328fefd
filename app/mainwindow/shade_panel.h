// shade_panel: the editor's shade — the box on the form card, redrawn on the draft's shade flag
// (a prompt when there is none, one line, or a table of the zones), and the shade dialog.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QObject>
#include <functional>
#include <vector>

#include "invoicing/composer.h"
#include "mainwindow/helpers.h"

namespace ui {
class Page;
}

namespace mainwindow {

// The shade codes the shade dialog offers for a zone, the empty text (no shade) first.
const std::vector<QString>& vita_colors();

class ShadePanel : public QObject {
    Q_OBJECT
  public:
    // `locked` tells whether the editor is locked (a save road runs): a click then changes nothing.
    ShadePanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
               std::function<bool()> locked, QObject* parent);

    void redraw(invoicing::InvoiceDraft::Changes what);
    // Draws the box again from the draft (also after a change of language).
    void update();
    // Back to the one-line view (for the next invoice).
    void collapse();
    void open_dialog();

    QFrame* box = nullptr;  // "shade_display"

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    void toggle_view();
    // A click on the box, or Enter or Space on it: a chosen shade flips between one line and the
    // table, the empty box opens the dialog; nothing while the editor is locked.
    void press();

    ui::Page* page_;
    invoicing::Composer& composer_;
    const WindowContext& context_;
    std::function<bool()> locked_;
};

// The shade of each zone (cervical, body, incisal) and the transparency, started from the draft's
// shade; saving puts the record into the draft through the composer.
class ShadeDialog : public QDialog {
    Q_OBJECT
  public:
    ShadeDialog(invoicing::Composer& composer, const WindowContext& context);
};

}  // namespace mainwindow
