// What the window says when a workbook cannot be imported or exported: where the workbook is damaged
// or what it holds too much of, and why a write failed, wholly in the window's language.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "database/queries.h"
#include "importer/importer.h"
#include "importer/sheet_rules.h"
#include "importer/tests/importer_fixture.h"
#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace importer_test {
namespace {

using MessagesTest = ExchangeTest;

// Changes the part `name` of the workbook `file`, which is written again.
void change_part(const fs::path& file, const std::string& name,
                 const std::function<void(std::string&)>& change) {
    auto parts = workbook::detail::read_zip(bytes_of(file), SIZE_MAX);
    std::vector<const workbook::detail::Part*> order;
    for (auto& part : parts) {
        if (part.name == name) change(part.data);
        order.push_back(&part);
    }
    std::ofstream(file, std::ios::binary) << workbook::detail::write_zip(order);
}

// Spoils a byte in the middle of the packed bytes of the part `name`, so that it does not unpack.
void spoil_part(const fs::path& file, const std::string& name) {
    std::string bytes = bytes_of(file);
    const std::size_t header = bytes.find(name) - 30;  // the part's local header
    auto number = [&](std::size_t at) {
        return std::size_t(std::uint8_t(bytes[at])) | std::uint8_t(bytes[at + 1]) << 8;
    };
    const std::size_t data = header + 30 + number(header + 26) + number(header + 28);
    bytes[data + 8] = char(bytes[data + 8] ^ 0x5A);
    std::ofstream(file, std::ios::binary) << bytes;
}

const std::string FIRST_ROW = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)";

// The words of `message` in Latin letters, once the names it quotes (`names`) are taken out.
std::vector<std::string> latin_words(std::string message, const std::vector<std::string>& names) {
    for (const auto& name : names)
        for (std::size_t at; (at = message.find(name)) != std::string::npos;) message.erase(at, name.size());
    std::vector<std::string> words;
    const std::regex word("[A-Za-z]{2,}");
    for (std::sregex_iterator it(message.begin(), message.end(), word), end; it != end; ++it)
        words.push_back(it->str());
    return words;
}

// Each reason a workbook is refused for, made as it happens (a file that is no workbook, a sheet
// whose markup is broken, a part that does not unpack, ...), and what the import says of it in
// English and in Ukrainian, naming the sheet. No word of a library's English is left in Ukrainian.
TEST_F(MessagesTest, WorkbookRefusalsSayWhereTheWorkbookIsDamagedInTheWindowsLanguage) {
    using Sheets = std::vector<std::pair<std::string, std::string>>;
    const std::string north = "North Clinic";
    auto book = [&](const std::string& cells, const std::string& shared = "<si><t>Crown</t></si>") {
        return [=, this] {
            xlsx_fixture::write_parts(excel_path(), Sheets{{"My Info", FIRST_ROW}, {north, cells}}, shared);
        };
    };
    const std::string damaged_en =
        "Critical Error: The workbook 'Sample.xlsx' is damaged in the sheet 'North Clinic'";
    const std::string damaged_uk =
        "Критична помилка: Книга Excel 'Sample.xlsx' пошкоджена в аркуші 'North Clinic'";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string en, uk;
    };
    const Case cases[] = {
        {"a text file named .xlsx", [&] { std::ofstream(excel_path()) << "Work;Unit Price\nCrown;150\n"; },
         "Critical Error: 'Sample.xlsx' is not an Excel workbook (.xlsx), or the file is damaged",
         "Критична помилка: Файл 'Sample.xlsx' не є книгою Excel (.xlsx) або пошкоджений"},
        {"a sheet whose markup is broken", book(FIRST_ROW + "<row r=2></row>"), damaged_en, damaged_uk},
        {"a sheet that declares an entity",
         [&] {
             book(FIRST_ROW)();
             change_part(excel_path(), "xl/worksheets/sheet2.xml", [](std::string& xml) {
                 xml.insert(xml.find("?>") + 2, R"(<!DOCTYPE worksheet [<!ENTITY crown "Crown">]>)");
             });
         },
         damaged_en, damaged_uk},
        {"a sheet's part that does not unpack",
         [&] {
             std::string rows = FIRST_ROW;
             for (int r = 2; r < 200; ++r)
                 rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
                         std::to_string(r * 7) + "</v></c></row>";
             book(rows)();
             spoil_part(excel_path(), "xl/worksheets/sheet2.xml");
         },
         damaged_en, damaged_uk},
        {"a cell of a shared text that does not exist",
         book(FIRST_ROW + R"(<row r="2"><c r="A2" t="s"><v>4294967294</v></c></row>)"), damaged_en,
         damaged_uk},
        {"shared texts whose markup is broken", book(FIRST_ROW, "<si><t>Crown</t></si><si><t>Bridge</si>"),
         "Critical Error: The workbook 'Sample.xlsx' is damaged in its list of shared texts",
         "Критична помилка: Книга Excel 'Sample.xlsx' пошкоджена в списку спільних текстів"},
        {"a sheet nested too deep",
         book(FIRST_ROW + R"(<row r="2"><c r="A2" t="inlineStr"><is>)" +
              [] {
                  std::string nest;
                  for (int i = 0; i < 300; ++i) nest += "<x>";
                  for (int i = 0; i < 300; ++i) nest += "</x>";
                  return nest;
              }() +
              "</is></c></row>"),
         "Critical Error: 'Sample.xlsx' is not a readable workbook: the sheet 'North Clinic' nests its "
         "elements more than 256 levels deep",
         "Критична помилка: Файл 'Sample.xlsx' не є книгою Excel, яку можна прочитати: аркуш 'North Clinic' "
         "вкладає елементи глибше ніж на 256 рівнів"},
    };
    for (const Case& c : cases) {
        c.make();
        for (const char* lang : {"en", "uk"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + lang);
            fs::remove(db_path());
            database::reset_my_info_schema_check();
            make_store(lang);
            auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, std::string(lang) == "en" ? c.en : c.uk);
            if (std::string(lang) == "uk") {
                EXPECT_EQ(latin_words(message, {"Sample.xlsx", north, "Excel", ".xlsx"}),
                          std::vector<std::string>{})
                    << message;
            }
        }
    }
}

// The reasons that reach the window from a file and its disk or from a workbook's size, told by
// `failure_text` in both languages: values beyond the limit up to a named sheet, and a write that
// failed while a spreadsheet program holds the file open (as another system reports it, with a
// permission error).
TEST_F(MessagesTest, SizesAndWritesAreToldInTheWindowsLanguage) {
    std::string prices = FIRST_ROW;
    for (int r = 2; r < 40'000; ++r)
        prices += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" +
                  std::to_string(r) + ".5</v></c></row>";
    xlsx_fixture::write_parts(excel_path(),
                              {{"My Info", FIRST_ROW}, {"North Clinic", prices}, {"South", prices}});
    workbook::ReadLimits small;
    small.max_kept_bytes = 1u << 20;
    std::optional<workbook::WorkbookError> kept;
    try {
        workbook::read_workbook(excel_path(), small);
    } catch (const workbook::WorkbookError& e) {
        kept = e;
    }
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->sheet(), "South");

    std::ofstream(excel_path().parent_path() / ".~lock.Sample.xlsx#") << "user,host,0;";
    const auto busy =
        workbook::WorkbookError::of_system(workbook::WorkbookError::Kind::cannot_write, excel_path().string(),
                                           EACCES, "Cannot write the workbook");
    const std::string path = excel_path().string();
    struct Case {
        const workbook::WorkbookError& error;
        std::string en, uk;
    };
    const Case cases[] = {
        {*kept,
         "'Sample.xlsx' is not a readable workbook: the values of the sheets up to 'South' take more than 1 "
         "MiB",
         "Файл 'Sample.xlsx' не є книгою Excel, яку можна прочитати: значення аркушів до 'South' включно "
         "займають "
         "понад 1 МіБ"},
        {busy,
         "The workbook " + path +
             " could not be written: the file is open in another program; close it and export again. It was "
             "left as it was.",
         "Не вдалося записати книгу Excel " + path +
             ": файл відкрито в іншій програмі; закрийте його й повторіть експорт. Книгу залишено без змін."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(importer::rules::failure_text(c.error, "en", excel_path()), c.en);
        const std::string uk = importer::rules::failure_text(c.error, "uk", excel_path());
        EXPECT_EQ(uk, c.uk);
        EXPECT_EQ(latin_words(uk, {path, "Sample.xlsx", "South", "Excel"}), std::vector<std::string>{}) << uk;
    }
}

}  // namespace
}  // namespace importer_test
