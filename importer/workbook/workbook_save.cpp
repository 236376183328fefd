// Writing a saved package to its file, keeping what the file's owner gave it.
#include <system_error>

#include "replace_file/replace_file.h"
#include "workbook/workbook_package.h"

namespace workbook::detail {

void write_workbook_file(const fs::path& file, const std::string& bytes, const replace_file::Turn* turn) {
    replace_file::Options options;
    options.turn = turn;
    try {
        replace_file::write(file, bytes, options);
    } catch (const std::system_error& e) {
        throw WorkbookError::of_system(WorkbookError::Kind::cannot_write, file.string(), e.code().value(),
                                       "Cannot write the workbook: " + file.string());
    }
}

}  // namespace workbook::detail
