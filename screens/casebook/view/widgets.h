// Small widgets of the history screen: the statistic card, the period controls and the date picker
// popup.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <functional>
#include <vector>

#include "casebook/core/rules.h"
#include "ui/palette.h"
#include "ui/text.h"

class QAbstractButton;
class QPushButton;
class QToolButton;
class QPushButton;

namespace casebook {

// A text of the screen's language.
QString tr_key(std::string_view key, std::string_view lang);
// The same text in capitals.
QString tr_upper(std::string_view key, std::string_view lang);
using ui::qs;

// Opens a calendar under `anchor` on `initial`; `picked` gets the chosen day as it was chosen.
void pick_date(QWidget* anchor, const DateTime& initial, std::string_view lang,
               std::function<void(const DateTime&)> picked);

// The period controls of the screen and of its statistics: a month arrow on each side of the two
// date buttons. An arrow moves to the whole month before or after the start's month, a date button
// opens a calendar whose day is taken as picked; either shows the new period and emits changed().
// Object names: `prefix` + "prev_month_btn", "start_date_btn", "end_date_btn", "next_month_btn".
class PeriodBar : public QWidget {
    Q_OBJECT
  public:
    PeriodBar(const QString& prefix, int spacing, QWidget* parent);
    const Period& period() const { return period_; }
    // Shows `period` (no signal).
    void set_period(const Period& period);
    void set_language(const std::string& lang, const std::string& tooth_system);
    // Enabled in dark blue-grey, or disabled and greyed while all time is chosen.
    void set_usable(bool usable);

  signals:
    void changed(const Period& period);

  private:
    void choose(const Period& period);

    Period period_;
    std::string lang_ = "en";
    std::string tooth_system_ = "US";
    std::vector<QAbstractButton*> buttons_;  // previous, start, end, next
};

// One statistic card: a title row (an optional lock on the left, an optional check box on the
// right) over a value text. A click outside the check box and the lock emits clicked().
class StatCard : public QFrame {
    Q_OBJECT
  public:
    StatCard(const QString& key, const ui::color::Rgb& value_color, QCheckBox* box, bool show_lock,
             QWidget* parent);
    void set_title(const QString& title) { title_->setText(title); }
    void set_value(const QString& text) { value_->setText(text); }
    QString value() const { return value_->text(); }
    // The loading look while the card's sum is read: the value greyed out.
    void set_loading(bool loading) { value_->setEnabled(!loading); }
    bool loading() const { return !value_->isEnabled(); }
    // The mark of the chosen payment filter: background and a 2-wide border, or the plain look.
    void set_marked(bool marked, const ui::color::Rgb& background = ui::color::WHITE,
                    const ui::color::Rgb& border = ui::color::GREY_300);
    bool marked() const { return marked_; }
    // The lock's picture: closed while some sums are hidden.
    void set_locked(bool locked);

  signals:
    void clicked();
    // A click on the lock.
    void lock_clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QLabel* title_;
    QLabel* value_;
    QLabel* lock_ = nullptr;
    std::vector<QWidget*> slots_;  // the lock's and the check box's boxes: clicks there are theirs
    bool marked_ = false;
};

}  // namespace casebook
