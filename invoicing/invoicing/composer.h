// composer: the composition commands of the editor, working on an InvoiceDraft — loading a
// clinic, the chart's clicks and commands, removing items and clearing the invoice. The editor's
// controls call these; the draft's change signal redraws them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "database/stores.h"
#include "invoicing/draft.h"
#include "invoicing/shade.h"
#include "invoicing/techwork.h"
#include "invoicing/totals.h"

namespace database {
struct ClinicData;
}

namespace invoicing {

// The clinic context of `name` from a clinic data read.
ClinicContext to_clinic_context(const std::string& name, const database::ClinicData& data);
// Reads the context of `name` from the main store (empty name: no clinic; a clinic whose table is
// gone: the address database::ADDRESS_CLINIC_GONE). Runs a query: call it off the UI thread. Throws
// the store's error when the read fails otherwise (the server away, say).
ClinicContext read_clinic_context(const database::Store& main_store, const std::string& name,
                                  const std::string& currency);

// A technician's work entry whose quantity is no whole number; what() says it in English.
class QuantityError : public std::runtime_error {
  public:
    QuantityError(std::string tech, std::string proc)
        : std::runtime_error("the quantity of " + tech + " (" + proc + ") is no whole number"),
          tech_(std::move(tech)),
          proc_(std::move(proc)) {}
    const std::string& tech() const { return tech_; }
    const std::string& proc() const { return proc_; }

  private:
    std::string tech_;
    std::string proc_;
};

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

    // ---- adding items ----
    enum class AddOutcome { no_service, added, merged };
    // Turns the selection (service, counted teeth in chart order, shade, technician work) into an
    // item, or merges it into the first equal item without teeth and with the same shade, then
    // clears the selection. `no_service` changes nothing. Throws QuantityError when a per
    // tooth work entry has a base quantity that is no whole number; nothing changes then.
    AddOutcome add_item();

    // ---- shade ----
    void save_shade(const ShadeChoice& choice) { draft_.set_shade(shade_record(choice)); }
    void clear_shade() { draft_.set_shade(""); }

    // ---- technician work ----
    // The technician choice. "MULTIPLE" asks for the distribution dialog: the choice goes back to
    // none and true is returned. Any other value (a name, or "" for none) is kept and the work of
    // the selection is emptied.
    bool choose_technician(const std::string& value);
    // Empties the technician work and shows the technician choice with no technician.
    void clear_custom_work();
    // The distribution dialog saved: the complete rows become the hand-edited work; without one
    // the work is cleared.
    void save_distribution(const std::vector<DistributionRow>& rows, const TechPrices& prices);

    // ---- service choice and its work template ----
    // A template lookup to run off the UI thread; its generation names the choice it belongs to.
    struct TemplateLookup {
        std::uint64_t generation = 0;
        std::string work_name;
    };
    // The service chosen (nullopt or "" for none). Returns the lookup to run when the service's
    // template may apply: not when no service is chosen, a single technician is chosen or the
    // work was distributed by hand.
    std::optional<TemplateLookup> choose_service(std::optional<std::string> key);
    // True while no later choice (service, technician, work, item, clearing) came after
    // `lookup`; a result of a lookup that is no longer current must be dropped.
    bool is_current(const TemplateLookup& lookup) const { return lookup.generation == generation_; }
    // Applies a lookup's result: template entries become the work (per tooth quantities not yet
    // multiplied), none clears the work. False, and nothing changes, when the lookup is stale.
    bool apply_template(const TemplateLookup& lookup,
                        const std::optional<std::vector<TechWorkEntry>>& entries);

    // ---- taking an item back ----
    struct TakeBack {
        bool found = false;  // false: the item is gone, nothing changed
        std::optional<TemplateLookup>
            lookup;  // an item without any technician work proposes the template again
    };
    // Puts the item's service (when the price list still offers it), dentition, teeth, shade and
    // technician work back into the selection and takes the item out of the list.
    TakeBack take_back(std::uint64_t id);

    // ---- reload ----
    // After the main store changed on another screen: the draft stays as it is (items, teeth,
    // shade, technician work, fields, stage dates, the edit of a stored invoice). `clinic`, the
    // draft's clinic read again (or another when it is gone), replaces the clinic context, keeping
    // the doctor (of the same clinic) and the chosen service where the new list still offers it;
    // none leaves the context as it was. Returns the services of the items that the price list no
    // longer offers (each once, in item order): the items keep their prices, the caller says so.
    std::vector<std::string> reload(std::optional<ClinicContext> clinic);

    // Empties the items; discarding the items of a stored invoice being edited ends that edit, so
    // a later save cannot overwrite it with unrelated content.
    void discard_items();

  private:
    void next_generation() { ++generation_; }

    InvoiceDraft& draft_;
    std::uint64_t generation_ = 0;
};

}  // namespace invoicing
