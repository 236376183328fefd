// teeth_row: one jaw of the tooth chart, a view of the draft's chart rows and marked teeth. A
// click on a tooth box goes to the composer; the editor repaints the rows when the draft says the
// selection or the rows changed.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "invoicing/chart.h"

namespace invoicing {
class Composer;
}

namespace mainwindow {

class ToothBox;

// Decodes the picture files `paths` now (any thread, typically a worker while the window starts):
// the rows' next build takes each decoded picture from here once instead of reading its file.
// Paths are in the file system's own bytes.
void read_pictures_ahead(const std::vector<std::string>& paths);

class TeethRow : public QWidget {
    Q_OBJECT
  public:
    // The picture file of a tooth of a numbering system, its name in the file system's own bytes;
    // empty when there is none.
    using PictureOf = std::function<std::string(const QString& tooth, const QString& system)>;
    // `row` is 0 for the upper jaw, 1 for the lower. `shift_flag` tells whether the editor's last
    // key event held Shift (a Shift pressed while the focus was elsewhere still counts).
    TeethRow(invoicing::Composer& composer, int row, PictureOf picture_of, std::function<bool()> shift_flag,
             QWidget* parent = nullptr);

    // One box per tooth in the order given, all unselected; `tooth_label` starts each tooltip
    // ("Tooth 18").
    void build_teeth(const invoicing::ToothRow& numbers, const std::string& system,
                     const QString& tooth_label);
    // The tooltips again with `tooth_label` (a new language).
    void name_teeth(const QString& tooth_label);
    // Repaints every box from the draft's marked teeth.
    void update_visuals();

    const invoicing::ToothRow& tooth_numbers() const { return numbers_; }
    // The box of `tooth`, or nullptr when the row does not hold it.
    QWidget* tooth_box(const std::string& tooth) const;

  private:
    void toggle_tooth(const std::string& tooth, Qt::KeyboardModifiers modifiers);

    invoicing::Composer& composer_;
    int row_;
    PictureOf picture_of_;
    std::function<bool()> shift_flag_;
    invoicing::ToothRow numbers_;
    std::map<std::string, ToothBox*> boxes_;
};

}  // namespace mainwindow
