// composer: the composition commands of the editor, working on an InvoiceDraft — loading a
// clinic, the chart's clicks and commands, removing items and clearing the invoice. The editor's
// controls call these; the draft's change signal redraws them.
#pragma once

#include <cstdint>
#include <string>

#include "invoicing/draft.h"
#include "invoicing/totals.h"

namespace database {
struct ClinicData;
}

namespace invoicing {

// The clinic context of `name` from a clinic data read.
ClinicContext to_clinic_context(const std::string& name, const database::ClinicData& data);
// Reads the context of `name` from the main store (empty name: no clinic). Runs a query: call it
// off the UI thread.
ClinicContext read_clinic_context(const std::string& name, const std::string& currency);

class Composer {
  public:
    explicit Composer(InvoiceDraft& draft) : draft_(draft) {}

    InvoiceDraft& draft() { return draft_; }
    const InvoiceDraft& draft() const { return draft_; }

    // Loads a clinic context; items, selection, shade, technician work, stage dates and fields
    // stay as they are.
    void load_clinic(ClinicContext context);
    // A clinic chosen by the user: the items composed so far are discarded, then it is loaded.
    void select_clinic(ClinicContext context);

    // A click on `tooth` of chart row `row` (0 upper, 1 lower); `shift` when Shift was held.
    void click_tooth(int row, const std::string& tooth, bool shift);
    void set_active_type(const std::string& code);
    // Marks the teeth of every item and of the selection (later ones win) and shows them on
    // hybrid rows.
    void show_all_teeth();
    // Unmarks every tooth and puts back the rows of the dentition.
    void clear_all_teeth();
    // Between permanent and primary teeth; the selection stays.
    void switch_dentition();

    // Removes the item with `id`; false when it is no longer there (a second quick click).
    bool remove_item(std::uint64_t id);
    // Empties the invoice for the next one of the same clinic: items, fields, stage dates,
    // selection, shade, technician work, the stored-invoice link; permanent teeth again. The
    // clinic, doctor, active work type and numbering system stay.
    void reset_invoice();

    TotalTexts totals() const;

  private:
    InvoiceDraft& draft_;
};

}  // namespace invoicing
