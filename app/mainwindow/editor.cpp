/*
 * Ties the editor's panels to one invoice draft. Panels and buttons change the draft through the
 * composer, and the draft's change signal comes back to on_draft_changed, which hands the flags to
 * the panels for redrawing. Clinic data is read on a worker, with a generation counter deciding
 * whether an answer still applies. The panels and labels exist from construction, while the action
 * buttons are made later, together with the layout.
 */
#include "mainwindow/editor.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "invoicing/publish.h"
#include "mainwindow/helpers.h"
#include "mainwindow/teeth_row.h"
#include "phrasebook/phrasebook.h"
#include "ui/confirm_dialog.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/read_road.h"
#include "ui/styles.h"
#include "ui/worker.h"

namespace mainwindow {
using namespace ui::color;

Editor::Editor(ui::Page* page, WindowContext& context, Services& services, std::vector<std::string> clinics,
               invoicing::Composer& composer, const ScreenTable& screens)
    : QObject(page),
      page_(page),
      context_(context),
      services_(services),
      all_clinics_(std::move(clinics)),
      composer_(composer),
      draft_(composer.draft()),
      screens_(screens) {
    // The panels are children of the editor, so Qt deletes them with it.
    fields_ = new FieldsPanel(page_, composer_, context_, all_clinics_, this);
    connect(fields_->clinic_dropdown, &ui::Dropdown::selected, this, &Editor::on_clinic_select);
    stages_ = new StageDatesPanel(page_, draft_, context_, this);
    // The panel gets a question to ask rather than a value: it learns whether a save is running at
    // the moment it asks.
    technician_ = new TechnicianPanel(
        page_, composer_, context_, [this] { return saving_; }, this);
    chart_ = new ChartPanel(composer_, context_, this);
    items_ = new ItemsPanel(
        page_, composer_, context_, [this] { return saving_; }, this);
    // Taking an item back starts in the items panel and ends in edit_item, since it also concerns
    // the fields panel, which reads the service's template again.
    connect(items_, &ItemsPanel::take_back, this, &Editor::edit_item);
    connect(chart_, &ChartPanel::rows_rebuilt, this, &Editor::set_tab_order);
    shade_ = new ShadePanel(
        page_, composer_, context_, [this] { return saving_; }, this);
    header_ = new HeaderPanel(page_, draft_, context_, screens_, this);
    connect(header_, &HeaderPanel::settings_requested, this, &Editor::open_settings_dialog);
    build_labels();
    // Connected last, because on_draft_changed uses every panel without a null test and the draft
    // may report a change as soon as somebody listens.
    connect(&draft_, &invoicing::InvoiceDraft::changed, this, &Editor::on_draft_changed);
}

// The pointer is null when the view was never built or was already deleted with the page's view
// host, and deleting null does nothing. Otherwise the view goes here.
Editor::~Editor() { delete calculator_content.data(); }

QString Editor::t(const char* key) const { return mainwindow::t(context_, key); }

bool Editor::phrasebook_has_add_item_tooltip() const {
    // A language without a table of its own reads the Ukrainian one, as t() does.
    std::string lang = context_.language;
    // The fallback is applied before the question is put, so a language missing from the list gets
    // the answer for "uk", the texts it really shows.
    const auto langs = phrasebook::languages();
    if (std::find(langs.begin(), langs.end(), lang) == langs.end()) lang = "uk";
    return phrasebook::has_key("add_item", lang);
}

// ---- clinics ----------------------------------------------------------------------------------
void Editor::set_clinics(std::vector<std::string> clinics) {
    // The list is replaced before the options are shown again, and the draft's clinic is redrawn
    // last, over the new options.
    all_clinics_ = std::move(clinics);
    fields_->show_clinic_options();
    // The draft's clinic stays shown, also when the list no longer holds it.
    if (!draft_.clinic().name.empty()) fields_->redraw(invoicing::InvoiceDraft::Clinic);
}

void Editor::on_clinic_select(const QString& key) {
    // An empty key is no choice: the clinic and the composed items stay.
    if (key.isEmpty()) return;
    // A clinic chosen by hand discards the items composed so far, at once (and ends the edit of a
    // stored invoice, whose items they were).
    composer_.discard_items();
    // The items are already gone while the new clinic's data is still being read, so none of them
    // is left beside another clinic's prices.
    update_ui_data(key.toStdString());
}

// ---- clinic data ----------------------------------------------------------------------------------
void Editor::update_ui_data(const std::string& clinic, std::function<void()> done) {
    // Each call takes the next number, and an answer is used only while its number is the latest.
    // Choosing A takes 1 and then B takes 2; when A's slow answer arrives, 1 is not 2 and its data
    // is dropped, though its `done` still runs.
    const int generation = ++clinic_generation_;
    // Copied here on the UI thread, together with the read function, so that the worker's function
    // touches neither the draft nor the editor.
    const std::string currency = draft_.currency();
    auto read = services_.get_clinic_full_data;
    // `done` follows the first answer; a read that did not get through is made again until it does.
    struct Reading {
        std::function<void()> done;
        bool failed = false;
    };
    // Shared because the answer handler and the check after it must see the same state, over every
    // repeat of the read.
    auto reading = std::make_shared<Reading>(Reading{std::move(done)});
    // The last function says whether an answer is still wanted: while this is the latest choice,
    // or while `done` has not run yet. An outdated read therefore still gets to call its `done`
    // once.
    ui::run_read(
        this,
        [read, clinic, currency]() -> invoicing::ClinicContext {
            // No clinic, or no read function, counts as a successful read with empty data, so the
            // draft is loaded with a context that holds only the name.
            if (clinic.empty() || !read) return {};
            return read(clinic, currency);
        },
        [this, clinic, generation, reading](ui::WorkResult<invoicing::ClinicContext> r) {
            // A later choice of clinic wins over a slower earlier read.
            if (generation == clinic_generation_) {
                if (!r.ok()) {
                    // Told as the read that failed, never as a clinic gone; the clinic stays chosen
                    // without its prices until its data is read.
                    console::line("Error updating UI data: ", r.error);
                    ui::show_notice(page_,
                                    QString::fromStdString(phrasebook::get_t(
                                        "clinic_data_read_failed", context_.language,
                                        {{"ex", ui::failure_reason(r, context_.language)}})),
                                    RED.q(), 8000);
                    // Only the first failure puts the bare clinic into the draft. Later ones
                    // repeat the notice and leave the draft alone, so what was entered between two
                    // attempts is not loaded over.
                    if (!reading->failed) {
                        invoicing::ClinicContext unread;
                        unread.name = clinic;
                        composer_.load_clinic(std::move(unread));
                    }
                    reading->failed = true;
                } else if (!reading->failed || draft_.clinic().name == clinic) {
                    // After a failure the data is taken only if the draft still names this clinic,
                    // because the draft may have moved on to another one while the read was
                    // repeated.
                    invoicing::ClinicContext context = std::move(*r.value);
                    // The name asked for replaces whatever the read returned, so the draft's
                    // clinic and the comparison above use the same text.
                    context.name = clinic;
                    composer_.load_clinic(std::move(context));
                }
            }
            // The exchange empties `done` before calling it, so it runs once however many answers
            // follow, and a failed first read also sets it going.
            if (reading->done) std::exchange(reading->done, nullptr)();
        },
        [this, generation, reading] { return generation == clinic_generation_ || reading->done; });
}

void Editor::on_draft_changed(invoicing::InvoiceDraft::Changes what) {
    // Each panel redraws what its own flags say changed.
    fields_->redraw(what);
    // Each panel receives the whole set of flags and picks out its own; a new panel has to be
    // added to this list to follow the draft.
    technician_->redraw(what);
    chart_->redraw(what);
    shade_->redraw(what);
    stages_->redraw(what);
    header_->redraw(what);
    items_->redraw(what);
}

// Serves both the clear button and a save that resets. The composer empties the draft, and the
// panels follow through its change signal.
void Editor::reset_invoice(bool notice) {
    shade_->collapse();
    composer_.reset_invoice();
    // A cleared editor no longer works on a received order.
    page_->processing_order_id.reset();
    if (notice) ui::show_notice(page_, t("invoice_cleared"));
}

void Editor::confirm_clear() {
    // With nothing composed there is no question to ask, and the reset runs at once with its
    // notice.
    if (draft_.items().empty()) return reset_invoice(true);
    // Composed items are work: one click does not take them. Enter (and Escape) keep the draft.
    ui::ConfirmOptions o;
    o.title = t("clear_invoice_title");
    const auto count = static_cast<long long>(draft_.items().size());
    // The whole sentence follows the count's plural form ("1 item ... removes it").
    o.text = QString::fromStdString(phrasebook::get_plural("clear_invoice_msg", context_.language, count));
    o.action_text = t("btn_cancel_clear");
    o.cancel_text = t("cancel");
    o.action_color = RED_700.q();
    o.name = QStringLiteral("clear_invoice_dialog");
    auto* dialog = new ui::ConfirmDialog(o);
    // The reset hangs on this signal alone, so closing the dialog in another way changes nothing.
    // With the editor as the receiver, the connection ends if the editor is deleted first.
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog] {
        dialog->close();
        reset_invoice(true);
    });
    page_->open_dialog(dialog, QStringLiteral("clear_invoice"));
}

void Editor::reload_technicians() { technician_->reload(); }

void Editor::edit_item(std::uint64_t id) {
    // The item taken back is composed again, with its service's work template read anew.
    invoicing::Composer::TakeBack back = composer_.take_back(id);
    // An item may come back without a lookup, and then no template is read.
    if (back.lookup) fields_->start_template_lookup(*back.lookup);
}

// ---- labels and language -------------------------------------------------------------------------
void Editor::build_labels() {
    // The labels are made without a parent and wait for the layout to take them in. They exist
    // before the view does because the constructor calls this.
    auto make = [this](const char* key, const char* name) {
        auto* l = new QLabel(t(key));
        l->setObjectName(name);
        return l;
    };
    lbl_teeth = make("select_teeth", "lbl_teeth");
    ui::style_label(lbl_teeth, 12, true, BLUE_700.q());
    lbl_invoice_summary = make("invoice_summary", "lbl_invoice_summary");
    ui::style_label(lbl_invoice_summary, 15, true, GREY_900.q());
    lbl_subtotal = make("subtotal", "lbl_subtotal");
    ui::style_label(lbl_subtotal, 13, false, BLUE_800.q());
    lbl_discount = make("table_discount", "lbl_discount");
    ui::style_label(lbl_discount, 13, false, ORANGE_800.q());
    lbl_grand_total = make("grand_total", "lbl_grand_total");
    ui::style_label(lbl_grand_total, 13, true, BLUE_900.q());
    lbl_support = make("support", "lbl_support");
    lbl_support->setStyleSheet(
        QStringLiteral("font-size:10px;color:%1;font-weight:500;").arg(BLUE_GREY.css()));
}

// Needs the action buttons, so it must not run before the layout has been built. The draft is not
// touched: texts and tooltips are replaced on the controls that are there.
void Editor::apply_ui_translations() {
    fields_->apply_translations();
    chart_->apply_translations();
    header_->apply_translations();
    lbl_teeth->setText(t("select_teeth"));
    btn_save_only->setToolTip(t("btn_save_only"));
    btn_save_open->setToolTip(t("btn_save_open"));
    btn_save_send->setToolTip(t("btn_save_send"));
    btn_cancel_clear->setToolTip(t("btn_cancel_clear"));
    stages_->apply_translations();
    const std::pair<QLabel*, const char*> card_labels[] = {{lbl_invoice_summary, "invoice_summary"},
                                                           {lbl_subtotal, "subtotal"},
                                                           {lbl_discount, "table_discount"},
                                                           {lbl_grand_total, "grand_total"},
                                                           {lbl_support, "support"}};
    // Only the text is replaced; the font and colour set in build_labels stay.
    for (const auto& [label, key] : card_labels) label->setText(t(key));
    technician_->apply_translations();
    // The shade box and the item cards are drawn again as a whole instead of being relabelled
    // piece by piece.
    shade_->update();
    items_->render();
    name_controls();
}

void Editor::build_stage_and_action_buttons() {
    stages_->build();
    // The three save buttons lead into the same run_save and differ only in the kind they pass:
    // store only, with the document, or by mail.
    btn_save_only = ui::icon_button("SAVE_ROUNDED", BLUE_700.q(), t("btn_save_only"));
    btn_save_only->setObjectName("btn_save_only");
    connect(btn_save_only, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::only); });
    btn_save_open = ui::icon_button("PICTURE_AS_PDF", BLUE_700.q(), t("btn_save_open"));
    btn_save_open->setObjectName("btn_save_open");
    connect(btn_save_open, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::document); });
    btn_save_send = ui::icon_button("SEND_ROUNDED", BLUE_700.q(), t("btn_save_send"));
    btn_save_send->setObjectName("btn_save_send");
    connect(btn_save_send, &QToolButton::clicked, this, [this] { run_save(invoicing::SaveKind::mail); });
    btn_cancel_clear = ui::icon_button("DELETE_OUTLINE", RED_700.q(), t("btn_cancel_clear"));
    btn_cancel_clear->setObjectName("btn_cancel_clear");
    // Goes to confirm_clear and not straight to reset_invoice, so composed items are not lost to a
    // single click.
    connect(btn_cancel_clear, &QToolButton::clicked, this, &Editor::confirm_clear);
}

}  // namespace mainwindow
