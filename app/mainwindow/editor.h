// editor: the invoice editor of the main window — every control of the form card and the invoice
// card, the header with its navigation, the footer, the stage dates and the re-labelling on a
// change of language. One Editor lives for the whole window; the router shows its
// calculator_content at "/".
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

#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "ui/widgets.h"

class QHBoxLayout;
class QVBoxLayout;
class QScrollArea;
class QListWidget;
class QDialog;

namespace ui {
class Page;
}

namespace mainwindow {

class TeethRow;

// The work behind the composition and save controls, installed by the composition and saving
// code. A control whose hook is not installed is shown disabled rather than pretending to work.
struct EditorHooks {
    std::function<void()> add_item;
    std::function<void()> open_shade_dialog;
    std::function<void()> open_distribution_dialog;
    std::function<void(const QString& service)> on_service_select;
    std::function<void(QToolButton* pressed)> handle_just_save;
    std::function<void(QToolButton* pressed)> handle_save_invoice;
    std::function<void(QToolButton* pressed)> handle_send_via_email;
    std::function<void(const json& record)> load_invoice_for_editing;
    std::function<void(const std::string& order_json)> load_received_order_for_processing;
};

// One work type of the tooth chart: code, colour and label key, in picker order.
struct ToothType {
    const char* code;
    ui::color::Rgb color;
    const char* label;
};
const std::vector<ToothType>& tooth_types_config();

// The picture file of a chart tooth ("18", or "A" for a primary tooth of the Universal chart) in
// `system`; empty when there is none (the box then shows a question mark).
QString tooth_picture(const QString& tooth, const QString& system);

// The shade codes the shade dialog offers for a zone, the empty text (no shade) first.
const std::vector<QString>& vita_colors();

class Editor : public QObject {
    Q_OBJECT
  public:
    // `screens`: the rows the header makes navigation buttons of; it must outlive the editor.
    Editor(ui::Page* page, json& state, Services& services, std::vector<std::string> clinics,
           EditorHooks hooks, const ScreenTable& screens = default_screen_table());
    ~Editor() override;

    // Loads `clinic` (empty for none) into the state and the controls; the clinic's data is read
    // on a worker thread. `done` runs on the UI thread afterwards (also when the read failed).
    void update_ui_data(const std::string& clinic, std::function<void()> done = {});
    // Makes the stage pickers, the stage and action buttons and the whole layout
    // (calculator_content); runs once, after the first clinic was loaded.
    void build_layout();
    void apply_ui_translations();
    void rebuild_teeth_interface();
    void render_items();
    // Takes the item at `index` out of the invoice and redraws the items and totals.
    void remove_item(int index);
    void reset_invoice();
    void update_shade_ui();
    // Forgets the chosen shade and shows the prompt again.
    void clear_shade();
    // Flips the chosen shade between its one-line view and the table of zones.
    void toggle_shade_view();
    void update_picker_ui();
    void set_active_type(const QString& code);
    void on_stage_date_picked(const char* state_key, const QDate& day);
    // A stage date taken from a stored invoice or a received order ("%d.%m.%Y", or empty): the
    // state keeps the text, the picker the parsed day (none when empty or unreadable), and the
    // button the matching look.
    void set_stage_date(const char* state_key, const std::string& text);
    void open_settings_dialog();
    // The two jaw rows for the state's tooth system and dentition.
    static std::pair<std::vector<QString>, std::vector<QString>> get_teeth_data(const json& state);

    QWidget* calculator_content = nullptr;

    // Named controls, shared with the handlers of the window.
    ui::Dropdown* clinic_dropdown = nullptr;
    ui::Dropdown* doctor_selector = nullptr;
    ui::TextField* patient_input = nullptr;
    ui::Dropdown* technician_dropdown = nullptr;
    QWidget* custom_work_display = nullptr;
    QWidget* technician_area = nullptr;
    ui::TextField* expenses_input = nullptr;
    ui::TextField* discount_input = nullptr;
    QCheckBox* fixed_qty_cb = nullptr;
    ui::NotesField* notes_input = nullptr;
    QCheckBox* include_notes_cb = nullptr;
    QWidget* notes_with_checkbox = nullptr;
    ui::NotesField* lab_notes_input = nullptr;
    ui::Dropdown* service_dropdown = nullptr;
    QToolButton* btn_show_all = nullptr;
    QToolButton* btn_clear_teeth = nullptr;
    QToolButton* dentition_switch = nullptr;
    QWidget* type_pickers_row = nullptr;
    TeethRow* teeth_row1 = nullptr;
    TeethRow* teeth_row2 = nullptr;
    QFrame* shade_display = nullptr;
    QListWidget* items_column = nullptr;
    QLabel* subtotal_text = nullptr;
    QLabel* discount_amount_text = nullptr;
    QLabel* total_text = nullptr;
    QLabel* date_display = nullptr;
    QLabel* address_display = nullptr;
    QLabel *lbl_settings = nullptr, *lbl_teeth = nullptr, *lbl_invoice_summary = nullptr,
           *lbl_subtotal = nullptr, *lbl_discount = nullptr, *lbl_grand_total = nullptr,
           *lbl_support = nullptr;
    QCalendarWidget *dp_received = nullptr, *dp_tryin = nullptr, *dp_delivered = nullptr;
    QToolButton *btn_received = nullptr, *btn_tryin = nullptr, *btn_delivered = nullptr;
    QToolButton *btn_save_only = nullptr, *btn_save_open = nullptr, *btn_save_send = nullptr,
                *btn_cancel_clear = nullptr;
    QToolButton* add_button = nullptr;
    // The navigation buttons by route ("settings" for the settings button) and their labels.
    std::map<QString, QToolButton*> nav_buttons;
    std::map<QString, QLabel*> nav_labels;

    const std::vector<std::string>& all_clinics() const { return all_clinics_; }
    // A reloaded clinic list: the dropdown's options in the start-up form.
    void set_clinics(std::vector<std::string> clinics);
    // The selected date of a stage picker (null when none was picked since the last reset).
    QDate picked_date(QCalendarWidget* picker) const;
    // Opens the picker of a stage button over the window.
    void open_picker(QCalendarWidget* picker);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QString t(const char* key) const;
    bool phrasebook_has_add_item_tooltip() const;
    void build_clinic_controls();
    void build_technician_controls();
    void build_teeth_controls();
    void build_shade_items_totals();
    void build_labels();
    void build_stage_and_action_buttons();
    QWidget* build_header();
    QWidget* build_cards();
    QWidget* build_footer();
    void on_clinic_select(const QString& key);
    void add_item_card(const json& item, int index, const QString& currency, double total);
    void set_stage_look(QToolButton* button, const char* hint_key, const std::string& date_text);
    void install_hook(QToolButton* button, const std::function<void(QToolButton*)>& hook);
    // Gives each navigation button the width its current label needs.
    void fit_nav_buttons();

    ui::Page* page_;
    json& state_;
    Services& services_;
    std::vector<std::string> all_clinics_;
    EditorHooks hooks_;
    const ScreenTable& screens_;
    std::map<QCalendarWidget*, QPointer<QDialog>> picker_popups_;
    std::map<QCalendarWidget*, QDate> picked_;
    int clinic_generation_ = 0;
};

}  // namespace mainwindow
