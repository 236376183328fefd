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

// ---- adding ------------------------------------------------------------------------------------
void Editor::add_item() {
    try {
        if (composer_.add_item() == Composer::AddOutcome::no_service)
            ui::show_notice(page_, t("select_service_first"), RED.q());
    } catch (const std::exception& e) {
        // A work entry whose quantity is no whole number: nothing was added.
        ui::show_notice(page_, QString::fromUtf8(e.what()), RED.q());
    }
}

// ---- service choice and template --------------------------------------------------------------
void Editor::on_service_select(const QString& key) {
    auto lookup = composer_.choose_service(key.isEmpty() ? std::nullopt : std::optional(key.toStdString()));
    if (lookup) start_template_lookup(*lookup);
}

void Editor::start_template_lookup(Composer::TemplateLookup lookup) {
    const std::string work_name = lookup.work_name;
    ui::run_async(
        this, [work_name] { return invoicing::read_service_template(work_name); },
        [this, lookup](ui::WorkResult<std::optional<std::vector<invoicing::TechWorkEntry>>> r) {
            // A result for a choice that another one has replaced is dropped.
            if (!composer_.is_current(lookup)) return;
            if (!r.ok()) {
                console::line("Помилка завантаження шаблону: ", r.error);
                ui::show_notice(page_,
                                t("template_read_failed").replace("{error}", QString::fromStdString(r.error)),
                                RED.q());
                return;
            }
            composer_.apply_template(lookup, *r.value);
            if (*r.value)
                ui::show_notice(
                    page_, t("template_applied").replace("{name}", QString::fromStdString(lookup.work_name)),
                    GREEN_700.q(), 2000);
        });
}

// ---- taking an item back -----------------------------------------------------------------------
void Editor::edit_item(std::uint64_t id) {
    Composer::TakeBack back = composer_.take_back(id);
    if (back.lookup) start_template_lookup(*back.lookup);
}

}  // namespace mainwindow
