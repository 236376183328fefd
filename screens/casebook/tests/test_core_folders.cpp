// Patient folder names, the repair of earlier folders of an invoice and the media marks.
#include <gtest/gtest.h>

#include <fstream>

#include "casebook/core/folders.h"
#include "temp_folder.h"

using namespace casebook;

namespace {

// Checks how an invoice number and a patient's name become a folder name, which folders on disk
// count as an invoice's own, and how earlier ones are renamed or merged into the wanted one. The
// folder tests lay out files under `base`, call the code under test and then read the disk back.
// `base` itself is not created by the fixture, so a test that writes nothing first starts without
// a data folder.
class PatientFolders : public ::testing::Test {
  protected:
    // Parents come first because an ofstream creates no directories; the temporary stream closes
    // at the end of its statement, so the text is on disk before the tested call.
    void file(const fs::path& p, const std::string& text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A missing file reads as an empty string, so a match with non-empty text also proves that the
    // file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    casebook_test::TempFolder temp{"casebook-folders"};
    // Must stay below `temp`: members are initialised in order of declaration, and this one uses
    // its path.
    fs::path base = temp.path() / "Data";
};

}  // namespace

// Outer spaces and punctuation go while inner spaces stay, doubled ones too; a name with nothing
// left, such as "...", gives the bare number without an underscore.
TEST(FolderNames, CleanedPatientNames) {
    struct Case {
        const char *num, *patient, *want;
    } cases[] = {
        {"101", "  Шевченко  Т.Г. ", "101_Шевченко  ТГ"},
        {"101", "O'Neil J./K", "101_ONeil JK"},
        {"101", "Anna-Maria_2 Łódź", "101_Anna-Maria_2 Łódź"},
        {"101", "", "101"},
        {"101", "...", "101"},
        {"101", "\xD9\xA3 x", "101_\xD9\xA3 x"},  // an Arabic-Indic digit is a digit
    };
    for (const auto& c : cases) EXPECT_EQ(safe_patient_folder_name(c.num, c.patient), c.want) << c.patient;
}

// The number must be the whole name or be followed by an underscore, so "1011_Ann" is not taken
// for 101.
TEST(FolderNames, OnlyTheInvoicesOwnFoldersBelongToIt) {
    struct Case {
        const char* folder;
        bool belongs;
    } cases[] = {{"101", true},   {"101_Ann", true}, {"101_", true},     {"1011_Ann", false},
                 {"1011", false}, {"10", false},     {"x101_Ann", false}};
    for (const auto& c : cases) EXPECT_EQ(folder_belongs_to(c.folder, "101"), c.belongs) << c.folder;
    EXPECT_FALSE(folder_belongs_to("anything", ""));
}

TEST_F(PatientFolders, MissingDataFolderIsCreated) {
    fs::path target = prepare_patient_folder(base, "101", "Ann");
    EXPECT_EQ(target, base / "101_Ann");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(PatientFolders, RenamedPatientTakesTheFolderAlong) {
    file(base / "101_Ann" / "photo.jpg", "p");
    file(base / "1011_Ann" / "other.jpg");  // another invoice whose number starts the same
    file(base / "101_note.txt");            // a file, not a folder
    fs::path target = prepare_patient_folder(base, "101", "Anna");
    EXPECT_EQ(target, base / "101_Anna");
    EXPECT_EQ(read(target / "photo.jpg"), "p");
    EXPECT_FALSE(fs::exists(base / "101_Ann"));
    EXPECT_TRUE(fs::exists(base / "1011_Ann" / "other.jpg"));
    EXPECT_TRUE(fs::is_regular_file(base / "101_note.txt"));
}

TEST_F(PatientFolders, EarlierFoldersAreMergedWithoutOverwriting) {
    file(base / "101_Anna" / "same.jpg", "current");
    file(base / "101_Ann" / "same.jpg", "earlier");
    file(base / "101_Ann" / "only.jpg", "moved");
    // Nested on purpose: the merge has to keep the "sub" level.
    file(base / "101" / "sub" / "deep.jpg", "deep");
    fs::path target = prepare_patient_folder(base, "101", "Anna");
    EXPECT_EQ(read(target / "same.jpg"), "current");
    EXPECT_EQ(read(target / "only.jpg"), "moved");
    EXPECT_EQ(read(target / "sub" / "deep.jpg"), "deep");
    EXPECT_EQ(read(base / "101_Ann" / "same.jpg"), "earlier");  // kept: its name is taken
    EXPECT_FALSE(fs::exists(base / "101"));                     // emptied, removed
}

TEST_F(PatientFolders, FolderOfTheNumberAloneTakesTheNameOnceThereIsOne) {
    file(base / "101" / "a.jpg");
    fs::path target = prepare_patient_folder(base, "101", "Ann");
    EXPECT_EQ(target, base / "101_Ann");
    EXPECT_TRUE(fs::exists(target / "a.jpg"));
    EXPECT_FALSE(fs::exists(base / "101"));
}

TEST_F(PatientFolders, MediaMarksFollowNonEmptyFoldersOfTheInvoice) {
    EXPECT_TRUE(invoices_with_media(base).empty());  // no data folder yet
    file(base / "101_Ann" / "a.jpg");
    // Left empty, so 102 gets no mark.
    fs::create_directories(base / "102_Bob");
    file(base / "103" / "b.jpg");
    file(base / "104_note.txt");
    EXPECT_EQ(invoices_with_media(base), (std::set<std::string>{"101", "103"}));
}
