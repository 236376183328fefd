// draft: InvoiceDraft, the invoice being composed — the clinic context, the invoice's fields and
// items, the selection of the item being composed, the stage dates and the stored invoice it
// edits. Every change is announced by `changed` with what changed, so views redraw from the draft
// and never keep a copy of their own.
#pragma once

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "invoicing/chart.h"
#include "invoicing/clinic.h"
#include "invoicing/records.h"

namespace invoicing {

// A figure of a stored invoice as its load put it into a field: the field's text, and the cell as
// the store holds it. While the field still shows that text, a save writes the cell back as it is.
struct StoredFigure {
    std::string shown;
    json stored;
    bool operator==(const StoredFigure&) const = default;
};

// The stored invoice a draft edits; a new invoice has none.
struct EditedInvoice {
    long long id = 0;
    std::string number;
    std::string date;
    // The stored technician text of an invoice whose items carry no technicians' work entries (one
    // stored before per-item work, or from an older store): its work lives only in this text, which
    // a save keeps while the user leaves the technicians alone. Empty otherwise.
    std::string technician_text{};
    // The stored expenses and discount as loaded, the stored total (its figure, and the cell as
    // stored) and the items' subtotal: the discount and the total are written back as stored while
    // the discount text and the subtotal are the loaded ones.
    std::optional<StoredFigure> expenses{};
    std::optional<StoredFigure> discount{};
    std::optional<double> total{};
    double subtotal = 0.0;
    json stored_total{};
    bool operator==(const EditedInvoice&) const = default;
};

// The stage dates of the work, each "%d.%m.%Y" or empty.
enum class Stage { received, tryin, delivered };

class InvoiceDraft : public QObject {
    Q_OBJECT
  public:
    enum Change : unsigned {
        Settings = 1u << 0,  // currency, numbering system
        Clinic = 1u << 1,    // clinic context (prices, doctors, e-mails, address)
        Doctor = 1u << 2,
        Fields = 1u << 3,    // patient, expenses, notes, lab notes, print-notes flag
        Discount = 1u << 4,  // the discount text (the totals follow)
        Items = 1u << 5,
        Selection = 1u << 6,  // the marked teeth
        ChartRows = 1u << 7,  // which teeth the chart rows hold (dentition, hybrid rows)
        ActiveType = 1u << 8,
        Shade = 1u << 9,
        Service = 1u << 10,
        TechWork = 1u << 11,     // technician, technician work and its hand-edited flag
        ItemOptions = 1u << 12,  // fixed quantity, taken-back flag
        Stages = 1u << 13,
        Edited = 1u << 14,  // the stored invoice being edited
    };
    Q_DECLARE_FLAGS(Changes, Change)
    Q_FLAG(Changes)

    explicit InvoiceDraft(QObject* parent = nullptr);

    // Gathers the changes of several calls into one `changed` at the end of the outermost batch.
    class Batch {
      public:
        explicit Batch(InvoiceDraft& draft);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        InvoiceDraft& draft_;
    };

    // ---- settings ----
    const std::string& currency() const { return currency_; }  // "₴" until set
    void set_currency(const std::string& currency);
    const std::string& tooth_system() const { return tooth_system_; }  // "ISO" or Universal
    // Also puts the chart back to the rows of the system and the current dentition.
    void set_tooth_system(const std::string& system);

    // ---- clinic and invoice fields ----
    const ClinicContext& clinic() const { return clinic_; }
    // Loads a clinic context: the service choice is dropped and the first doctor chosen.
    void set_clinic(ClinicContext context);
    const std::string& doctor() const { return doctor_; }
    void set_doctor(const std::string& doctor);
    const std::string& patient() const { return patient_; }
    void set_patient(const std::string& patient);
    const std::string& discount_text() const { return discount_text_; }
    void set_discount_text(const std::string& text);
    const std::string& expenses() const { return expenses_; }
    void set_expenses(const std::string& text);
    const std::string& notes() const { return notes_; }
    void set_notes(const std::string& text);
    const std::string& lab_notes() const { return lab_notes_; }
    void set_lab_notes(const std::string& text);
    bool include_notes() const { return include_notes_; }
    void set_include_notes(bool include);

    // ---- items ----
    const std::vector<InvoiceItem>& items() const { return items_; }
    // Appends `item` under a new id, which it returns.
    std::uint64_t append_item(InvoiceItem item);
    // The item with `id`, or nullptr when it is no longer in the draft.
    const InvoiceItem* item(std::uint64_t id) const;
    // Replaces the content of the item with `id` (its id stays); false when it is gone.
    bool update_item(std::uint64_t id, InvoiceItem content);
    // Takes the item with `id` out; false (and nothing changes) when it is no longer there.
    bool remove_item(std::uint64_t id);
    void clear_items();

    // ---- the item being composed ----
    const ToothMap& selection() const { return selection_; }
    void set_selection(ToothMap selection);
    const ChartAnchor& anchor() const { return anchor_; }
    void set_anchor(ChartAnchor anchor) { anchor_ = std::move(anchor); }
    const std::string& active_type() const { return active_type_; }
    void set_active_type(const std::string& code);
    bool primary_teeth() const { return primary_teeth_; }
    // Also puts the chart back to the rows of the system and the new dentition.
    void set_primary_teeth(bool primary);
    // The teeth the two chart rows hold now.
    const ToothRows& rows() const { return rows_; }
    bool hybrid_rows() const { return hybrid_rows_; }
    // The rows of the numbering system and dentition (leaves hybrid rows).
    void rebuild_rows();
    // Shows hybrid rows until the next rebuild.
    void show_hybrid_rows(ToothRows rows);
    const std::string& shade() const { return shade_; }
    void set_shade(const std::string& shade);
    const std::optional<std::string>& selected_service() const { return selected_service_; }
    void set_selected_service(std::optional<std::string> key);
    // The technician chosen in the technician choice ("" none, "MULTIPLE" distributed work).
    const std::string& technician() const { return technician_; }
    void set_technician(const std::string& technician);
    const std::vector<TechWorkEntry>& tech_work() const { return tech_work_; }
    const std::string& tech_work_summary() const { return tech_work_summary_; }
    bool tech_work_manually_edited() const { return tech_work_manually_edited_; }
    void set_tech_work(std::vector<TechWorkEntry> entries, std::string summary, bool manually_edited);
    bool fixed_qty() const { return fixed_qty_; }
    void set_fixed_qty(bool fixed);
    // An item taken back from the list is in the editor and not yet added again.
    bool taken_back() const { return taken_back_; }
    void set_taken_back(bool taken_back);

    // ---- stage dates and the stored invoice ----
    const std::string& stage_date(Stage stage) const;
    void set_stage_date(Stage stage, const std::string& text);
    const std::optional<EditedInvoice>& edited_invoice() const { return edited_; }
    void set_edited_invoice(std::optional<EditedInvoice> edited);

    // Counts the changes of what a save stores (not those of the item being composed): work started
    // on the draft (a save road) applies its result only while the revision is the one it started
    // from.
    std::uint64_t revision() const { return revision_; }

  signals:
    void changed(invoicing::InvoiceDraft::Changes what);

  private:
    void touch(Change what);

    int batch_depth_ = 0;
    Changes pending_;
    std::uint64_t next_id_ = 1;
    std::uint64_t revision_ = 0;

    std::string currency_ = "\u20b4";
    std::string tooth_system_ = "ISO";
    ClinicContext clinic_;
    std::string doctor_, patient_, discount_text_, expenses_, notes_, lab_notes_;
    bool include_notes_ = false;
    std::vector<InvoiceItem> items_;
    ToothMap selection_;
    ChartAnchor anchor_;
    std::string active_type_ = "C";
    bool primary_teeth_ = false;
    ToothRows rows_;
    bool hybrid_rows_ = false;
    std::string shade_;
    std::optional<std::string> selected_service_;
    std::string technician_;
    std::vector<TechWorkEntry> tech_work_;
    std::string tech_work_summary_;
    bool tech_work_manually_edited_ = false;
    bool fixed_qty_ = false;
    bool taken_back_ = false;
    std::string stage_dates_[3];
    std::optional<EditedInvoice> edited_;
};

}  // namespace invoicing

Q_DECLARE_OPERATORS_FOR_FLAGS(invoicing::InvoiceDraft::Changes)
