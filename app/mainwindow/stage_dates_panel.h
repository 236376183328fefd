// stage_dates_panel: the editor's stage dates — the received, try-in and delivered buttons with
// their calendar pop-ups — redrawn on the draft's stage flag. The buttons show green with the
// date in their tooltip when a date is set.
#pragma once

#include <QCalendarWidget>
#include <QDate>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QToolButton>
#include <map>
#include <string>

#include "invoicing/draft.h"
#include "mainwindow/helpers.h"

namespace mainwindow {

class StageDatesPanel : public QObject {
    Q_OBJECT
  public:
    // The widgets are made by build(); until then the dates go to the draft alone.
    StageDatesPanel(QWidget* page, invoicing::InvoiceDraft& draft, const WindowContext& context,
                    QObject* parent);
    void build();

    void redraw(invoicing::InvoiceDraft::Changes what);
    void apply_translations();
    // A stage date taken from a stored invoice or a received order ("%d.%m.%Y", or empty): the
    // draft keeps the text, the picker the parsed day (none when empty or unreadable), and the
    // button the matching look. `state_key` is "date_received", "date_tryin" or "date_delivered".
    void set_stage_date(const char* state_key, const std::string& text);
    // The selected date of a stage picker (null when none was picked since the last reset).
    QDate picked_date(QCalendarWidget* picker) const;

    QCalendarWidget *dp_received = nullptr, *dp_tryin = nullptr, *dp_delivered = nullptr;
    QToolButton *btn_received = nullptr, *btn_tryin = nullptr, *btn_delivered = nullptr;

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    void show();
    void on_picked(const char* state_key, const QDate& day);
    void set_stage_look(QToolButton* button, const char* hint_key, const std::string& date_text);
    void open_picker(QCalendarWidget* picker);

    QWidget* page_;
    invoicing::InvoiceDraft& draft_;
    const WindowContext& context_;
    std::map<QCalendarWidget*, QPointer<QDialog>> picker_popups_;
    std::map<QCalendarWidget*, QDate> picked_;
};

}  // namespace mainwindow
