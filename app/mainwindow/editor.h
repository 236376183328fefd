// editor: the invoice editor of the main window — the composition of its panels (header, fields,
// technician, chart, shade, items, stage dates), the layout of the two cards and the footer, the
// re-labelling on a change of language, the loaders and the save road. One Editor lives for the
// whole window; the router shows its view at "/".
#pragma once

#include <QCalendarWidget>
#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QToolButton>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "invoicing/composer.h"
#include "invoicing/loading.h"
#include "mainwindow/chart_panel.h"
#include "mainwindow/fields_panel.h"
#include "mainwindow/header_panel.h"
#include "mainwindow/helpers.h"
#include "mainwindow/items_panel.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "mainwindow/shade_panel.h"
#include "mainwindow/stage_dates_panel.h"
#include "mainwindow/technician_panel.h"
#include "ui/widgets.h"
#include "ui/worker.h"

class QHBoxLayout;
class QVBoxLayout;
class QScrollArea;
class QDialog;

namespace ui {
class Page;
template <class T>
struct WorkResult;
}  // namespace ui

namespace invoicing {
struct LoadedDraft;
struct SaveOutcome;
struct MarkOutcome;
enum class SaveKind;
enum class SaveStep;
}  // namespace invoicing

namespace mainwindow {

using invoicing::InvoiceDraft;
class TeethRow;
class SettingsDialog;

// A view of the invoice draft: every panel reads the draft and writes what the user does into
// it (through the composer), and the draft's change signal has each panel redraw what its flags
// say changed. The controls are the panels'; tests find them by object name.
class Editor : public QObject {
    Q_OBJECT
  public:
    // `screens`: the rows the header makes navigation buttons of; it must outlive the editor.
    // `composer` (and its draft) and `context` must outlive the editor.
    Editor(ui::Page* page, WindowContext& context, Services& services, std::vector<std::string> clinics,
           invoicing::Composer& composer, const ScreenTable& screens = default_screen_table());
    ~Editor() override;

    // The editor's whole view, made by build_layout (null before).
    QWidget* view() const { return calculator_content; }

    // Loads `clinic` (empty for none) into the draft; the clinic's data is read on a worker
    // thread. `done` runs on the UI thread afterwards (also when the read failed).
    void update_ui_data(const std::string& clinic, std::function<void()> done = {});
    // Makes the stage pickers, the stage and action buttons and the whole layout; runs once,
    // after the first clinic was loaded.
    void build_layout();
    void apply_ui_translations();
    // Empties the invoice for the next one; `notice` shows the "invoice cleared" notice (the
    // clear button), a save that resets shows its own.
    void reset_invoice(bool notice);
    // The clear button: an invoice with items is cleared only after the user agrees (Enter keeps
    // it); an empty one at once.
    void confirm_clear();
    // A stage date taken from a stored invoice or a received order (see StageDatesPanel).
    void set_stage_date(const char* state_key, const std::string& text) {
        stages_->set_stage_date(state_key, text);
    }
    void open_settings_dialog();
    // What the settings dialog chose: written into the profile on a worker (a write whose outcome
    // stays unknown is resolved by the store, ui::run_write), the dialog busy meanwhile. Only once
    // the profile holds them are they the window's: its profile (profile_changed), its language and
    // the draft's currency and tooth system; the window is re-labelled and the clinic read again. A
    // write that did not store them is told at once and leaves the window as it was.
    void apply_settings(const std::string& currency, const std::string& language,
                        const std::string& tooth_system);
    // The page's hand-offs: a stored invoice to edit (the history's record) and a received order's
    // JSON text. Each is read on a worker and put into the draft only when the whole load
    // succeeded; a failed load leaves the editor as it was and reports why. While a save runs, a
    // hand-off, and a load whose read ends, waits for the save's outcome to be shown.
    void load_stored_invoice(const json& record);
    void load_received_order(const std::string& order_json);
    // The technician choice made again from the profile (after the profile was reloaded).
    void reload_technicians();

    const std::vector<std::string>& all_clinics() const { return all_clinics_; }
    // A reloaded clinic list: the dropdown's options in the start-up form.
    void set_clinics(std::vector<std::string> clinics);
    // The selected date of a stage picker (null when none was picked since the last reset).
    QDate picked_date(QCalendarWidget* picker) const { return stages_->picked_date(picker); }

  signals:
    // The window's profile (the context's) changed: the stored profile holds new settings.
    void profile_changed();

  private:
    // The save road of one press, on a snapshot of the draft: the editor stays locked until its
    // outcome is shown, and the outcome is applied only to the draft revision it was taken from.
    void run_save(invoicing::SaveKind kind);
    void finish_save(const QString& tag, const std::string& address, std::optional<long long> order,
                     ui::WorkResult<invoicing::SaveOutcome> result);
    // Tells a mark the road left after the invoice was stored: nothing when it is stored, `failed`
    // (around the reason) when not; one whose outcome is unknown is said to be so and asked of the
    // store until it answers, then told as stored or not.
    void tell_mark(const invoicing::MarkOutcome& mark, std::function<QString(const QString&)> failed);
    // Locks (or frees) every control that changes the draft, the stage dates, the navigation and the
    // loaders, and shows the busy indicator; a hand-off that arrived meanwhile is loaded on unlocking.
    void set_saving(bool saving);
    void show_save_step(invoicing::SaveStep step);
    // The settings the profile now holds become the window's, and the notice says so.
    void settings_stored(const std::string& currency, const std::string& language,
                         const std::string& tooth_system);
    void apply_load(const invoicing::LoadedDraft& loaded);
    // The outcome of a load's read, applied unless a newer hand-off came meanwhile.
    void land_stored_invoice(int generation, ui::WorkResult<std::optional<invoicing::LoadedDraft>> result);
    void land_received_order(int generation, ui::WorkResult<invoicing::OrderLoad> result);
    // While a save road runs, keeps `land` for its end (true) unless a hand-off already waits there.
    bool wait_for_save(std::function<void()> land);
    QString t(const char* key) const;
    bool phrasebook_has_add_item_tooltip() const;
    void build_labels();
    void build_stage_and_action_buttons();
    QWidget* build_cards(QWidget* parent);
    QWidget* build_footer(QWidget* parent);
    void on_clinic_select(const QString& key);
    // Redraws what the draft says changed.
    void on_draft_changed(invoicing::InvoiceDraft::Changes what);
    // Accessible names of the controls that show no text of their own, in the current language.
    void name_controls();
    // The keyboard's way through the editor: header, form top to bottom, invoice card, footer.
    void set_tab_order();
    // Takes an item back into the editor (the items panel asked, after its warning).
    void edit_item(std::uint64_t id);

    ui::Page* page_;
    WindowContext& context_;
    Services& services_;
    std::vector<std::string> all_clinics_;
    invoicing::Composer& composer_;
    invoicing::InvoiceDraft& draft_;
    const ScreenTable& screens_;
    ChartPanel* chart_ = nullptr;            // the tooth chart
    ShadePanel* shade_ = nullptr;            // the shade box and its dialog
    FieldsPanel* fields_ = nullptr;          // clinic, doctor, patient, service and the invoice fields
    HeaderPanel* header_ = nullptr;          // the title, the navigation and the address
    ItemsPanel* items_ = nullptr;            // the item cards and the totals
    TechnicianPanel* technician_ = nullptr;  // the technician choice and work
    StageDatesPanel* stages_ = nullptr;      // the stage date buttons
    int clinic_generation_ = 0;
    int load_generation_ = 0;             // a newer hand-off drops the result of an older load
    int order_generation_ = 0;            // the latest received order handed over
    bool saving_ = false;                 // a save road runs
    std::function<void()> pending_load_;  // a hand-off that waits for the save road to end
    QPointer<QWidget> save_opener_;       // the control that held the focus when the road began
    bool settings_writing_ = false;       // the settings dialog's choice is being stored
    QPointer<SettingsDialog> settings_dialog_;

    // Owned by the page's view host, which may go first as the window closes.
    QPointer<QWidget> calculator_content;
    QWidget* form_content_ = nullptr;  // the form card's controls
    QWidget* save_busy_ = nullptr;     // the busy indicator of a save road, with its step
    QLabel* save_step_label_ = nullptr;
    QLabel *lbl_teeth = nullptr, *lbl_invoice_summary = nullptr, *lbl_subtotal = nullptr,
           *lbl_discount = nullptr, *lbl_grand_total = nullptr, *lbl_support = nullptr;
    QToolButton *btn_save_only = nullptr, *btn_save_open = nullptr, *btn_save_send = nullptr,
                *btn_cancel_clear = nullptr;
    QToolButton* add_button = nullptr;
};

}  // namespace mainwindow
