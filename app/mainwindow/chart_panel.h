// chart_panel: the editor's tooth chart — the work type pickers, the chart commands (show all,
// clear, dentition switch) and the two jaws — drawn from the draft's chart flags.
#pragma once

#include <QObject>
#include <QString>
#include <QToolButton>
#include <string>
#include <vector>

#include "invoicing/composer.h"
#include "mainwindow/helpers.h"
#include "ui/palette.h"

namespace mainwindow {

class TeethRow;

// One work type of the tooth chart: code, colour and label key, in picker order.
struct ToothType {
    const char* code;
    ui::color::Rgb color;
    const char* label;
};
const std::vector<ToothType>& tooth_types_config();

// The picture file of a chart tooth ("18", or "A" for a primary tooth of the Universal chart) in
// `system`, its name in the file system's own bytes; empty when there is none (the box then shows a
// question mark).
std::string tooth_picture(const QString& tooth, const QString& system);
// Decodes the pictures of every permanent tooth (the ones the rows of any numbering show) ahead of
// the chart's first build; see read_pictures_ahead. Any thread.
void read_tooth_pictures_ahead();

class ChartPanel : public QObject {
    Q_OBJECT
  public:
    // `composer` and `context` must outlive the panel; the Shift flag is read from `context`.
    ChartPanel(invoicing::Composer& composer, const WindowContext& context, QObject* parent);

    // Redraws what the draft's change flags say: the active type, the rows, the marked teeth.
    void redraw(invoicing::InvoiceDraft::Changes what);
    void apply_translations();
    // The rows and the pickers keep to one line each: their one-line width is their minimum.
    void fit_lines();
    // The chart's controls in keyboard order, from the dentition switch to the last tooth box.
    std::vector<QWidget*> tab_chain() const;

    QToolButton* btn_show_all = nullptr;
    QToolButton* btn_clear_teeth = nullptr;
    QToolButton* dentition_switch = nullptr;
    QWidget* type_pickers_row = nullptr;
    TeethRow* teeth_row1 = nullptr;
    TeethRow* teeth_row2 = nullptr;

  signals:
    // New tooth boxes were made: the keyboard's way is to be set again.
    void rows_rebuilt();

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    void update_pickers();
    void rebuild_rows();

    invoicing::Composer& composer_;
    const WindowContext& context_;
};

}  // namespace mainwindow
