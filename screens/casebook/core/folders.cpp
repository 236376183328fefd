// Patient folders: their names, the repair of earlier names and the media marks of the table.
#include "casebook/core/folders.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <iostream>
#include <vector>

#include "config/config.h"
#include "config/console.h"
#include "formats/formats.h"

namespace casebook {

namespace {

void console_line(const std::string& text) { console::line(text); }

// Letters of every script pass, and so do characters whose numeric type is decimal or digit: "7"
// and "²" stay, "½" goes. Path separators, dots and colons drop out as well, so a patient name
// cannot add a folder level.
bool kept_in_folder_name(UChar32 c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    if (u_isalpha(c)) return true;  // general category L
    int numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    return numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT;
}

// Moves the entries of `from` into `target` where their names are free; removes `from` when it
// ends up empty. Any failure ends this merge quietly.
void merge_into(const fs::path& from, const fs::path& target) {
    std::error_code ec;
    // The entries are collected before the first move, because a directory iterator need not cope
    // with entries that vanish while it runs.
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(from, ec)) children.push_back(entry.path());
    if (ec) return;
    for (const auto& child : children) {
        fs::path dest = target / child.filename();
        // A name already taken in the target is left where it is, and its folder then stays too,
        // as it does not end up empty.
        if (fs::exists(dest, ec) || ec) continue;
        fs::rename(child, dest, ec);
        if (!ec) continue;
        // A rename can fail where a copy works, for example across file systems. Only regular
        // files are copied, never over an existing one, and the source is removed only after a
        // complete copy. A subfolder that cannot be renamed stays.
        if (fs::is_regular_file(child, ec) && fs::copy_file(child, dest, fs::copy_options::none, ec) && !ec) {
            fs::last_write_time(dest, fs::last_write_time(child, ec), ec);
            fs::permissions(dest, fs::status(child, ec).permissions(), ec);
            fs::remove(child, ec);
        }
    }
    if (fs::is_empty(from, ec) && !ec && fs::remove(from, ec))
        console_line("[REPAIR] Merged and removed empty mangled folder: " + from.filename().string());
}

void repair(const fs::path& base, std::string_view invoice_num, const std::string& name,
            const fs::path& target) {
    std::error_code ec;
    // Listed in full first, since the renames below change the very directory being read.
    std::vector<fs::path> earlier;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        std::string entry_name = entry.path().filename().string();
        if (entry_name != name && folder_belongs_to(entry_name, invoice_num) && entry.is_directory(ec))
            earlier.push_back(entry.path());
    }
    if (ec) return;
    for (const auto& folder : earlier) {
        // Checked again for each folder: with two earlier folders and no target, the first is
        // renamed and so creates the target, and the second is then merged into it.
        if (!fs::exists(target, ec)) {
            fs::rename(folder, target, ec);
            if (!ec) console_line("[REPAIR] Renamed " + folder.filename().string() + " -> " + name);
        } else {
            merge_into(folder, target);
        }
    }
}

}  // namespace

std::string safe_patient_folder_name(std::string_view invoice_num, std::string_view patient) {
    std::string repaired = config::fix_mangled_string(patient);
    std::string kept;
    const char* s = repaired.data();
    int32_t length = static_cast<int32_t>(repaired.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves `i` past one character and gives a negative value for a malformed
        // sequence, which is dropped. Kept characters are copied as their original bytes.
        if (c >= 0 && kept_in_folder_name(c)) kept.append(s + start, s + i);
    }
    std::string cleaned = formats::trim(kept);
    return cleaned.empty() ? std::string(invoice_num) : std::string(invoice_num) + "_" + cleaned;
}

bool folder_belongs_to(std::string_view folder_name, std::string_view invoice_num) {
    if (invoice_num.empty() || folder_name.substr(0, invoice_num.size()) != invoice_num) return false;
    return folder_name.size() == invoice_num.size() || folder_name[invoice_num.size()] == '_';
}

fs::path prepare_patient_folder(const fs::path& base, std::string_view invoice_num,
                                std::string_view patient) {
    fs::create_directories(base);
    std::string name = safe_patient_folder_name(invoice_num, patient);
    fs::path target = base / name;
    // Runs before the target is looked for or created. An empty target made earlier would turn the
    // simple rename of an old folder into a merge.
    repair(base, invoice_num, name, target);
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    fs::create_directories(target, ec);
    if (!ec) return target;
    // The bare number still belongs to the invoice, so a later call finds this folder as an
    // earlier one and tries to bring it under the full name.
    target = base / std::string(invoice_num);
    fs::create_directories(target);
    return target;
}

std::set<std::string> invoices_with_media(const fs::path& base) {
    std::set<std::string> numbers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        // An error code per entry: a folder that cannot be read is skipped and the listing goes
        // on.
        std::error_code entry_ec;
        if (!entry.is_directory(entry_ec) || fs::is_empty(entry.path(), entry_ec) || entry_ec) continue;
        std::string name = entry.path().filename().string();
        numbers.insert(name.substr(0, name.find('_')));
    }
    return numbers;
}

std::set<std::string> invoices_with_media(const fs::path& base, const std::set<std::string>& numbers) {
    std::set<std::string> marked;
    if (numbers.empty()) return marked;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        std::string number = name.substr(0, name.find('_'));
        // An invoice can have several folders. Once one of them proved to hold something the
        // others are not opened, while an empty one leaves the next its chance.
        if (!numbers.count(number) || marked.count(number)) continue;
        std::error_code entry_ec;
        if (!entry.is_directory(entry_ec) || fs::is_empty(entry.path(), entry_ec) || entry_ec) continue;
        marked.insert(std::move(number));
    }
    return marked;
}

}  // namespace casebook
