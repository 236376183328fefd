/*
 * Holds the state of an invoice being composed and turns each effective write into a `changed`
 * signal. Setters store the value and pass a change flag to `touch`, which collects flags in
 * `pending_` and emits them at once, or leaves them to the outermost `Batch` when one is open.
 * Most setters go through `assign` and stay silent on an equal value, while the clinic, chart row,
 * technician work and item list changes are announced without comparing. `revision_` moves only
 * for what a save stores.
 */
#include "invoicing/draft.h"

#include <algorithm>

namespace invoicing {

InvoiceDraft::InvoiceDraft(QObject* parent) : QObject(parent) {
    rows_ = get_teeth_data(tooth_system_, primary_teeth_);
}

InvoiceDraft::Batch::Batch(InvoiceDraft& draft) : draft_(draft) { ++draft_.batch_depth_; }

// Only the outermost batch emits, and only when something was touched: an inner one just lowers
// the depth.
InvoiceDraft::Batch::~Batch() {
    if (--draft_.batch_depth_ > 0 || !draft_.pending_) return;
    const Changes what = draft_.pending_;
    // Cleared before the emit, so that a slot which changes the draft again starts from an empty
    // set instead of announcing these flags twice.
    draft_.pending_ = {};
    emit draft_.changed(what);
}

void InvoiceDraft::touch(Change what) {
    // What a save stores; the item being composed (chart, shade, service, technician work) is not.
    constexpr unsigned stored = Settings | Clinic | Doctor | Fields | Discount | Items | Stages | Edited;
    // Counted per touch, not per signal, even inside a batch: a clinic change that also changes
    // the doctor raises it by 2 but emits once.
    if (what & stored) ++revision_;
    pending_ |= what;
    if (batch_depth_ > 0) return;
    const Changes all = pending_;
    pending_ = {};
    emit changed(all);
}

namespace {
// Assigns and reports whether anything changed.
template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}
}  // namespace

void InvoiceDraft::set_currency(const std::string& currency) {
    if (assign(currency_, currency)) touch(Settings);
}

void InvoiceDraft::set_tooth_system(const std::string& system) {
    // Joins the settings change and the row rebuild into one signal. The rebuild runs even for an
    // unchanged system, so hybrid rows are left either way.
    Batch batch(*this);
    if (assign(tooth_system_, system)) touch(Settings);
    rebuild_rows();
}

// Drops the service and doctor choice even for an equal context, so a caller that wants to keep
// them reads them first and sets them again, as `Composer::reload` does.
void InvoiceDraft::set_clinic(ClinicContext context) {
    Batch batch(*this);
    clinic_ = std::move(context);
    touch(Clinic);
    set_selected_service(std::nullopt);
    // Needs the new `clinic_` in place and at least one entry in the options.
    set_doctor(doctor_options(clinic_).front());
}

void InvoiceDraft::set_doctor(const std::string& doctor) {
    if (assign(doctor_, doctor)) touch(Doctor);
}
void InvoiceDraft::set_patient(const std::string& v) {
    if (assign(patient_, v)) touch(Fields);
}
void InvoiceDraft::set_discount_text(const std::string& v) {
    if (assign(discount_text_, v)) touch(Discount);
}
void InvoiceDraft::set_expenses(const std::string& v) {
    if (assign(expenses_, v)) touch(Fields);
}
void InvoiceDraft::set_notes(const std::string& v) {
    if (assign(notes_, v)) touch(Fields);
}
void InvoiceDraft::set_lab_notes(const std::string& v) {
    if (assign(lab_notes_, v)) touch(Fields);
}
void InvoiceDraft::set_include_notes(bool v) {
    if (assign(include_notes_, v)) touch(Fields);
}

std::uint64_t InvoiceDraft::append_item(InvoiceItem item) {
    // Overwrites whatever id came in. Ids start at 1 and are not reused after a removal or
    // `clear_items`.
    item.id = next_id_++;
    items_.push_back(std::move(item));
    touch(Items);
    return items_.back().id;
}

// The pointer leads into `items_`, so copy the item before adding or removing any.
const InvoiceItem* InvoiceDraft::item(std::uint64_t id) const {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InvoiceItem& i) { return i.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

bool InvoiceDraft::update_item(std::uint64_t id, InvoiceItem content) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InvoiceItem& i) { return i.id == id; });
    if (it == items_.end()) return false;
    content.id = id;
    *it = std::move(content);
    touch(Items);
    return true;
}

bool InvoiceDraft::remove_item(std::uint64_t id) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InvoiceItem& i) { return i.id == id; });
    if (it == items_.end()) return false;
    items_.erase(it);
    touch(Items);
    return true;
}

void InvoiceDraft::clear_items() {
    items_.clear();
    touch(Items);
}

void InvoiceDraft::set_selection(ToothMap selection) {
    if (assign(selection_, std::move(selection))) touch(Selection);
}

void InvoiceDraft::set_active_type(const std::string& code) {
    if (assign(active_type_, code)) touch(ActiveType);
}

void InvoiceDraft::set_primary_teeth(bool primary) {
    Batch batch(*this);
    if (assign(primary_teeth_, primary)) touch(ChartRows);
    rebuild_rows();
}

void InvoiceDraft::rebuild_rows() {
    rows_ = get_teeth_data(tooth_system_, primary_teeth_);
    hybrid_rows_ = false;
    // Rebuilt rows are drawn anew even when they hold the same teeth.
    touch(ChartRows);
}

void InvoiceDraft::show_hybrid_rows(ToothRows rows) {
    rows_ = std::move(rows);
    hybrid_rows_ = true;
    touch(ChartRows);
}

void InvoiceDraft::set_shade(const std::string& shade) {
    if (assign(shade_, shade)) touch(Shade);
}

void InvoiceDraft::set_selected_service(std::optional<std::string> key) {
    if (assign(selected_service_, std::move(key))) touch(Service);
}

void InvoiceDraft::set_technician(const std::string& technician) {
    if (assign(technician_, technician)) touch(TechWork);
}

// Replaces entries, summary and flag together.
void InvoiceDraft::set_tech_work(std::vector<TechWorkEntry> entries, std::string summary,
                                 bool manually_edited) {
    tech_work_ = std::move(entries);
    tech_work_summary_ = std::move(summary);
    tech_work_manually_edited_ = manually_edited;
    touch(TechWork);
}

void InvoiceDraft::set_fixed_qty(bool fixed) {
    if (assign(fixed_qty_, fixed)) touch(ItemOptions);
}

void InvoiceDraft::set_taken_back(bool taken_back) {
    if (assign(taken_back_, taken_back)) touch(ItemOptions);
}

const std::string& InvoiceDraft::stage_date(Stage stage) const {
    // The enum value is the index: received 0, tryin 1, delivered 2. A further stage needs a
    // larger array.
    return stage_dates_[static_cast<int>(stage)];
}

void InvoiceDraft::set_stage_date(Stage stage, const std::string& text) {
    if (assign(stage_dates_[static_cast<int>(stage)], text)) touch(Stages);
}

void InvoiceDraft::set_edited_invoice(std::optional<EditedInvoice> edited) {
    if (assign(edited_, std::move(edited))) touch(Edited);
}

}  // namespace invoicing
