// The editor's composition handlers: adding an item, the service choice with its work template
// (read on a worker), the technician choice and the technicians' work display, the shade dialog,
// the work distribution dialog and taking an item back. The rules live in the composer; these
// handlers read the stores off the UI thread and show the dialogs.
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>

#include "config/console.h"
#include "database/queries.h"
#include "invoicing/techwork.h"
#include "mainwindow/dialog_frame.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/styles.h"
#include "ui/worker.h"

namespace mainwindow {

using namespace ui::color;
using invoicing::Composer;

namespace {}  // namespace

void Editor::edit_item(std::uint64_t id) {
    Composer::TakeBack back = composer_.take_back(id);
    if (back.lookup) fields_->start_template_lookup(*back.lookup);
}

}  // namespace mainwindow
