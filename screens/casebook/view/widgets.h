// Small widgets of the history screen: the statistic card, the date picker popup and the painting
// helpers that several parts of the screen share.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <functional>
#include <vector>

#include "casebook/core/rules.h"
#include "ui/palette.h"

class QAbstractButton;
class QToolButton;
class QPushButton;

namespace casebook {

// A text of the screen's language.
QString tr_key(std::string_view key, std::string_view lang);
// The same text in capitals.
QString tr_upper(std::string_view key, std::string_view lang);
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A raised button showing a calendar icon and a date text.
QPushButton* date_button(QWidget* parent);
// Greys or restores the icons and texts of period controls (an all-time box's change).
void set_period_controls_enabled(const std::vector<QAbstractButton*>& buttons, bool enabled);

// Opens a calendar under `anchor` on `initial`; `picked` gets the chosen day as it was chosen.
void pick_date(QWidget* anchor, const DateTime& initial, std::string_view lang,
               std::function<void(const DateTime&)> picked);

// A table cell drawn by its invoice's payment state (0 unpaid, 1 paid, 2 partly paid), on a
// transparent background so that the row's stage colour shows through.
class PaymentPainted : public QWidget {
  public:
    explicit PaymentPainted(int paid, QWidget* parent = nullptr);
    int paid() const { return paid_; }
    void set_paid(int paid);

  protected:
    int paid_;
};

// The payment state of a table row: a box ticked green (paid), filled blue with a dash (partly
// paid) or empty (unpaid).
class PaidMark : public PaymentPainted {
    Q_OBJECT
  public:
    using PaymentPainted::PaymentPainted;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The total of a table row in a rounded badge coloured by the payment state: green paid, blue
// partly paid, red unpaid. Drawn at the left of its cell.
class TotalBadge : public PaymentPainted {
    Q_OBJECT
  public:
    TotalBadge(const QString& text, int paid, QWidget* parent = nullptr);
    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// The stage dates of a table row, one line each: the stage's icon and the date.
class StageDates : public QWidget {
    Q_OBJECT
  public:
    StageDates(const std::vector<std::pair<DeliveryStage, std::string>>& lines, QWidget* parent = nullptr);
    QStringList texts() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<std::pair<DeliveryStage, QString>> lines_;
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
    // The mark of the chosen payment filter: background and a 2-wide border, or the plain look.
    void set_marked(bool marked, const ui::color::Rgb& background = ui::color::WHITE,
                    const ui::color::Rgb& border = ui::color::GREY_300);
    bool marked() const { return marked_; }
    // The lock's picture: closed while some sums are hidden.
    void set_locked(bool locked);

  signals:
    void clicked();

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
