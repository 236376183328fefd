// fields_panel: the editor's invoice fields — clinic, doctor and patient, the service with its
// work template (read on a worker), the fixed quantity switch, expenses, discount and the two
// notes — redrawn on the draft's clinic, doctor, field, discount, service and item option flags.
#pragma once

#include <QCheckBox>
#include <QObject>
#include <string>
#include <vector>

#include "invoicing/composer.h"
#include "mainwindow/helpers.h"
#include "ui/widgets.h"

namespace ui {
class Page;
}

namespace mainwindow {

class FieldsPanel : public QObject {
    Q_OBJECT
  public:
    // `clinics` is the editor's clinic list; it must outlive the panel.
    FieldsPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                const std::vector<std::string>& clinics, QObject* parent);

    void redraw(invoicing::InvoiceDraft::Changes what);
    void apply_translations();
    // The clinic choice offers the clinic list again, the first one chosen.
    void show_clinic_options();
    // The add button: the item being composed into the invoice, or why not.
    void add_item();
    // Reads the work template of a chosen or taken-back service and applies it when the choice
    // is still the current one.
    void start_template_lookup(invoicing::Composer::TemplateLookup lookup);

    ui::Dropdown* clinic_dropdown = nullptr;
    ui::Dropdown* doctor_selector = nullptr;
    ui::TextField* patient_input = nullptr;
    ui::Dropdown* service_dropdown = nullptr;
    QCheckBox* fixed_qty_cb = nullptr;
    ui::TextField* expenses_input = nullptr;
    QLabel* expenses_hint = nullptr;  // below the expenses while their text is no number
    ui::TextField* discount_input = nullptr;
    QLabel* discount_hint = nullptr;  // below the discount while its text reads as no amount or percent
    ui::NotesField* notes_input = nullptr;
    QCheckBox* include_notes_cb = nullptr;
    QWidget* notes_with_checkbox = nullptr;  // the notes with the print switch in their corner
    ui::NotesField* lab_notes_input = nullptr;

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    void on_service_select(const QString& key);
    void show_clinic();
    void show_fields();

    ui::Page* page_;
    invoicing::Composer& composer_;
    const WindowContext& context_;
    const std::vector<std::string>& all_clinics_;
};

}  // namespace mainwindow
