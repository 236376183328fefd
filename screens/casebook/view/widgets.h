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

namespace ui {
class PeriodBar;
}

namespace casebook {

// A text of the screen's language.
QString tr_key(std::string_view key, std::string_view lang);
// The same text in capitals.
QString tr_upper(std::string_view key, std::string_view lang);
using ui::qs;

// The period controls of the screen and of its statistics (ui::PeriodBar, its calendars in the
// screen's language). Object names: `prefix` + "prev_month_btn", "start_date_btn", "end_date_btn",
// "next_month_btn".
ui::PeriodBar* make_period_bar(const QString& prefix, int spacing, QWidget* parent);
// Writes the bar's dates in the form of `lang` and `tooth_system`.
void set_period_language(ui::PeriodBar* bar, const std::string& lang, const std::string& tooth_system);

// One statistic card: a title row (an optional lock on the left, an optional check box on the
// right) over a value text. A click outside the check box and the lock emits clicked(), as do Enter
// and Space on the focused card and the press action of assistive tools; the lock likewise emits
// lock_clicked().
class StatCard : public QFrame {
    Q_OBJECT
  public:
    StatCard(const QString& key, const ui::color::Rgb& value_color, QCheckBox* box, bool show_lock,
             QWidget* parent);
    // The title is the card's name to assistive tools, its value their description.
    void set_title(const QString& title) {
        title_->setText(title);
        setAccessibleName(title);
    }
    void set_value(const QString& text) {
        value_->setText(text);
        setAccessibleDescription(text);
    }
    // The name assistive tools read for the lock.
    void set_lock_name(const QString& name);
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
