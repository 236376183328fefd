// casebook folders: the patient folders of the invoices, one per invoice inside config::DATA_DIR,
// named "<invoice number>_<patient>" (or the number alone when the name keeps nothing).
//
// A folder belongs to an invoice when its name is the invoice number or begins with the number
// and "_": the folder "1011_Ann" never belongs to invoice 101. The repair renames or merges only
// such folders. Nothing here talks to the user; the repair writes console lines ("[REPAIR] ...").
// The functions touch the file system only and are called from a worker thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace casebook {

namespace fs = std::filesystem;

// The folder name of an invoice: the patient name repaired (config::fix_mangled_string), reduced
// to letters, digits, blanks, "-" and "_" and trimmed; "<number>_<name>", or "<number>" alone.
std::string safe_patient_folder_name(std::string_view invoice_num, std::string_view patient);

// Whether `folder_name` is one of the invoice's folders ("<number>" or "<number>_...").
bool folder_belongs_to(std::string_view folder_name, std::string_view invoice_num);

// Brings the invoice's folders together under the current name and returns the folder to open:
// an earlier folder of the invoice is renamed to the current name when that does not exist yet,
// otherwise merged into it (entries whose names are free move over, a file that cannot be moved is
// copied and its source removed; an earlier folder left empty is removed). Creates `base` and the
// folder when missing; when the named folder cannot be created, the folder of the number alone is
// used. Throws std::filesystem::filesystem_error when neither can be created.
fs::path prepare_patient_folder(const fs::path& base, std::string_view invoice_num, std::string_view patient);

// The invoice numbers whose folder in `base` holds at least one entry (one listing of `base`; the
// number is the folder name up to its first "_"). Empty when `base` cannot be read.
std::set<std::string> invoices_with_media(const fs::path& base);
// The same for the invoice numbers of `numbers` only: the listing reads names alone, and only the
// folders of those invoices are opened.
std::set<std::string> invoices_with_media(const fs::path& base, const std::set<std::string>& numbers);

}  // namespace casebook
