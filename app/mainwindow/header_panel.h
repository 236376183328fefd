// header_panel: the editor's header — the title with today's date, the navigation buttons (the
// screens of the table that have an icon, then the settings) and the clinic's address — redrawn on
// the draft's clinic and settings flags.
#pragma once

#include <QLabel>
#include <QObject>
#include <QToolButton>
#include <map>
#include <vector>

#include "invoicing/draft.h"
#include "mainwindow/helpers.h"
#include "mainwindow/screen_table.h"

namespace ui {
class Page;
}

namespace mainwindow {

class HeaderPanel : public QObject {
    Q_OBJECT
  public:
    // `screens` must outlive the panel. The labels, the date and the address are made at once;
    // the header with its buttons by build(), under `parent`.
    HeaderPanel(ui::Page* page, const invoicing::InvoiceDraft& draft, const WindowContext& context,
                const ScreenTable& screens, QObject* parent);
    QWidget* build(QWidget* parent = nullptr);

    void redraw(invoicing::InvoiceDraft::Changes what);
    void apply_translations();
    // Accessible names of the navigation buttons: the label inside each.
    void name_buttons();
    // The navigation buttons in keyboard order.
    std::vector<QWidget*> tab_chain() const;
    void set_navigation_enabled(bool enabled);

    // The navigation buttons by route ("settings" for the settings button) and their labels.
    std::map<QString, QToolButton*> nav_buttons;
    std::map<QString, QLabel*> nav_labels;
    QLabel* lbl_settings = nullptr;
    QLabel* date_display = nullptr;
    QLabel* address_display = nullptr;

  signals:
    void settings_requested();

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    QString date_text() const;
    QString address_text() const;
    // Gives each navigation button the width its current label needs.
    void fit_nav_buttons();

    ui::Page* page_;
    const invoicing::InvoiceDraft& draft_;
    const WindowContext& context_;
    const ScreenTable& screens_;
};

}  // namespace mainwindow
