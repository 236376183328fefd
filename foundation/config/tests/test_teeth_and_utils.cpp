// Tooth maps and picture lookup, and the small file utilities.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "formats/formats.h"
#include "testkit/stand_in_opener.h"
#include "testkit/testkit.h"

namespace {

using namespace config_test;

// Sampled pairs are checked here, so the sizes matter too: 32 keys with 32 different targets prove
// that no two Universal numbers share an ISO number.
TEST(ToothMaps, ConvertBetweenSystems) {
    const auto& us = config::US_TO_ISO_MAPPING();
    ASSERT_EQ(us.size(), 32u);
    // The pairs are the two ends of each quadrant. Numbering runs round the mouth, so it falls
    // from 18 to 11 for 1 to 8, then rises from 21 to 28 for 9 to 16, and the lower jaw does the
    // same.
    const std::vector<std::pair<int, int>> us_cases = {{1, 18},  {8, 11},  {9, 21},  {16, 28},
                                                       {17, 38}, {24, 31}, {25, 41}, {32, 48}};
    for (auto [universal, fdi] : us_cases) EXPECT_EQ(us.at(universal), fdi) << universal;
    std::set<int> targets;
    for (auto [k, v] : us) targets.insert(v);
    EXPECT_EQ(targets.size(), 32u);

    const auto& primary = config::US_PRIMARY_TO_ISO_MAPPING();
    ASSERT_EQ(primary.size(), 20u);
    // The first and last letter of each run of five: A to E fall from 55 to 51, F to J rise from
    // 61 to 65.
    const std::vector<std::pair<std::string, int>> letters = {{"A", 55}, {"E", 51}, {"F", 61}, {"J", 65},
                                                              {"K", 75}, {"O", 71}, {"P", 81}, {"T", 85}};
    for (const auto& [letter, fdi] : letters) EXPECT_EQ(primary.at(letter), fdi) << letter;

    const auto& pictures = config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING();
    ASSERT_EQ(pictures.size(), 20u);
    // The quadrant drops by 4 and positions 1 to 3 stay, but the primary molars 4 and 5 take the
    // pictures of the permanent molars 6 and 7: 54 gives 16, not 14.
    const std::vector<std::pair<int, int>> picture_cases = {{51, 11}, {53, 13}, {54, 16}, {55, 17}, {64, 26},
                                                            {65, 27}, {72, 32}, {74, 36}, {83, 43}, {85, 47}};
    for (auto [prim, perm] : picture_cases) EXPECT_EQ(pictures.at(prim), perm) << prim;
}

// Every entry of the three maps, written out as the numbering systems define them.
const std::map<int, int> kUniversalToFdi = {
    {1, 18},  {2, 17},  {3, 16},  {4, 15},  {5, 14},  {6, 13},  {7, 12},  {8, 11},
    {9, 21},  {10, 22}, {11, 23}, {12, 24}, {13, 25}, {14, 26}, {15, 27}, {16, 28},
    {17, 38}, {18, 37}, {19, 36}, {20, 35}, {21, 34}, {22, 33}, {23, 32}, {24, 31},
    {25, 41}, {26, 42}, {27, 43}, {28, 44}, {29, 45}, {30, 46}, {31, 47}, {32, 48},
};
// Keys are upper case only; a lower-case letter is the lookup's business, not the map's.
const std::map<std::string, int> kPrimaryLetterToFdi = {
    {"A", 55}, {"B", 54}, {"C", 53}, {"D", 52}, {"E", 51}, {"F", 61}, {"G", 62},
    {"H", 63}, {"I", 64}, {"J", 65}, {"K", 75}, {"L", 74}, {"M", 73}, {"N", 72},
    {"O", 71}, {"P", 81}, {"Q", 82}, {"R", 83}, {"S", 84}, {"T", 85},
};
const std::map<int, int> kPrimaryToPicture = {
    {51, 11}, {52, 12}, {53, 13}, {54, 16}, {55, 17}, {61, 21}, {62, 22}, {63, 23}, {64, 26}, {65, 27},
    {71, 31}, {72, 32}, {73, 33}, {74, 36}, {75, 37}, {81, 41}, {82, 42}, {83, 43}, {84, 46}, {85, 47},
};

TEST(ToothMaps, EveryEntry) {
    // Comparing whole maps also catches an extra or missing key, which checks by at() on chosen
    // keys would not show.
    EXPECT_EQ(config::US_TO_ISO_MAPPING(), kUniversalToFdi);
    EXPECT_EQ(config::US_PRIMARY_TO_ISO_MAPPING(), kPrimaryLetterToFdi);
    EXPECT_EQ(config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING(), kPrimaryToPicture);
}

TEST_F(ConfigTest, ToothPictureLookup) {
    // Makes 11 to 18, 21 to 28, 31 to 38 and 41 to 48. No picture is written for 51 to 85, so a
    // primary tooth can only be found through the picture map.
    for (int q = 1; q <= 4; ++q)
        for (int p = 1; p <= 8; ++p)
            write_file(bundle_ / "teeth" / (std::to_string(q * 10 + p) + ".png"), "png");
    write_file(bundle_ / "teeth" / "8.png", "not a tooth");  // shipped by mistake, never asked for under US
    config::reload();
    // With 8.png gone, the number 8 can give a picture only by being converted to 11, so the
    // unconverted lookups below must find nothing.
    fs::remove(config::TEETH_DIR() / "8.png");
    // Builds the expected path without looking at the disk; the lookup itself has to prove that
    // the file is there.
    auto pic = [&](int fdi) {
        return std::optional<std::string>((config::TEETH_DIR() / (std::to_string(fdi) + ".png")).string());
    };
    const std::optional<std::string> none;

    EXPECT_EQ(config::get_tooth_image_path(8, "US"), pic(11));
    EXPECT_EQ(config::get_tooth_image_path(8, "ISO"), none);
    EXPECT_EQ(config::get_tooth_image_path(8, "us"), none);  // only "US" converts Universal numbers
    // 11 is a valid number in both systems, so the system argument alone decides: Universal 11 is
    // ISO 23, while ISO 11 stays 11.
    EXPECT_EQ(config::get_tooth_image_path(11, "US"), pic(23));
    EXPECT_EQ(config::get_tooth_image_path(11, "ISO"), pic(11));
    EXPECT_EQ(config::get_tooth_image_path("18", "ISO"), pic(18));
    // Leaving the system out must act like "US": 30 becomes 46. Taken as ISO, 30 would have no
    // picture.
    EXPECT_EQ(config::get_tooth_image_path(30), pic(46));
    // 55 lies outside the Universal range of 1 to 32, so even under "US" it is taken as an ISO
    // primary number and gets picture 17.
    EXPECT_EQ(config::get_tooth_image_path(55, "US"), pic(17));
    EXPECT_EQ(config::get_tooth_image_path(54, "ISO"), pic(16));
    // Letters mean the same tooth under either system and in either case: "t" is T, then 85, then
    // picture 47.
    for (const char* system : {"US", "ISO"}) {
        EXPECT_EQ(config::get_tooth_image_path("A", system), pic(17)) << system;
        EXPECT_EQ(config::get_tooth_image_path("a", system), pic(17)) << system;
        EXPECT_EQ(config::get_tooth_image_path("t", system), pic(47)) << system;
    }
    // "1a" must not be read as tooth 1, and "ї" is one character but two bytes in UTF-8.
    for (const char* bad : {"Z", "AB", "", "1a", "ї", " "})
        EXPECT_EQ(config::get_tooth_image_path(bad), none) << bad;
    EXPECT_EQ(config::get_tooth_image_path(0), none);
    EXPECT_EQ(config::get_tooth_image_path(-3), none);

    // Every tooth of both systems, in every form a caller gives it.
    for (const auto& [universal, fdi] : kUniversalToFdi) {
        EXPECT_EQ(config::get_tooth_image_path(universal, "US"), pic(fdi)) << universal;
        EXPECT_EQ(config::get_tooth_image_path(std::to_string(universal), "US"), pic(fdi)) << universal;
        EXPECT_EQ(config::get_tooth_image_path(fdi, "ISO"), pic(fdi)) << fdi;
    }
    // A letter takes two steps, first to the ISO number and then to the picture: B gives 54, which
    // gives 16.
    for (const auto& [letter, fdi] : kPrimaryLetterToFdi) {
        const int picture = kPrimaryToPicture.at(fdi);
        EXPECT_EQ(config::get_tooth_image_path(letter, "US"), pic(picture)) << letter;
        EXPECT_EQ(config::get_tooth_image_path(formats::lower(letter), "ISO"), pic(picture)) << letter;
        EXPECT_EQ(config::get_tooth_image_path(fdi, "ISO"), pic(picture)) << fdi;
        EXPECT_EQ(config::get_tooth_image_path(std::to_string(fdi), "US"), pic(picture)) << fdi;
    }

    // The lookup asks the file system every time.
    fs::remove(config::TEETH_DIR() / "46.png");
    // The same call found 46.png earlier in this test, so a remembered result would show up here.
    EXPECT_EQ(config::get_tooth_image_path(30), none);
}

TEST_F(ConfigTest, QrPictureOrder) {
    config::reload();
    EXPECT_EQ(config::get_qr_path(), std::nullopt);
    write_file(base_ / "mycode.bmp", "b");
    // The last but one of the lower-case choices is enough while it stands alone; the .png added
    // next must win over both .jpg and .bmp.
    EXPECT_EQ(config::get_qr_path(), (base_ / "mycode.bmp").string());
    write_file(base_ / "mycode.jpg", "j");
    write_file(base_ / "mycode.png", "p");
    EXPECT_EQ(config::get_qr_path(), (base_ / "mycode.png").string());

    // The extensions are tried in a fixed order, upper-case ones last; other names do not count.
    struct Case {
        std::vector<const char*> files;
        const char* found;
    };
    // Files are written in the listed order, which must not affect the result. The cases need a
    // file system that tells upper from lower case, or "mycode.JPG" would already be found as
    // "mycode.jpg".
    const Case cases[] = {
        {{"mycode.JPG", "mycode.PNG"}, "mycode.PNG"},
        {{"mycode.JPG", "mycode.bmp", "mycode.jpeg"}, "mycode.jpeg"},
        {{"mycode.JPG"}, "mycode.JPG"},
        {{"mycode.gif", "MyCode.png", "mycode"}, nullptr},
    };
    for (const auto& c : cases) {
        // Files left from the previous case, or from the checks above, could win the search, so
        // each case starts without them. Folders are left alone.
        for (const auto& e : fs::directory_iterator(base_))
            if (e.is_regular_file()) fs::remove(e.path());
        for (const char* f : c.files) write_file(base_ / f, "x");
        auto expected = c.found ? std::optional<std::string>((base_ / c.found).string()) : std::nullopt;
        EXPECT_EQ(config::get_qr_path(), expected) << (c.found ? c.found : "none");
    }
}

TEST_F(ConfigTest, TemporaryDocumentsStayInTheTempFolder) {
    config::reload();
    const fs::path temp = config::TEMP_DIR();
    EXPECT_EQ(config::get_temp_pdf_path(), (temp / "Invoice_preview.pdf").string());
    // The LL suffix picks the numeric overload, which turns the number into text and goes through
    // the same cleaning as a typed name.
    EXPECT_EQ(config::get_temp_pdf_path(241005143000LL), (temp / "Invoice_241005143000.pdf").string());
    EXPECT_EQ(config::get_temp_pdf_path("Report_2024-01-01_2024-01-31"),
              (temp / "Invoice_Report_2024-01-01_2024-01-31.pdf").string());
    EXPECT_EQ(config::get_temp_pdf_path("Internal_007"), (temp / "Invoice_Internal_007.pdf").string());
    EXPECT_EQ(config::get_temp_pdf_path("Коваль"), (temp / "Invoice_Коваль.pdf").string());
    // Each forbidden character becomes an underscore and dots stay, so "../../etc/passwd" ends as
    // "Invoice_.._.._etc_passwd.pdf", a single name directly in the temp folder.
    for (const char* hostile : {"../../etc/passwd", "..\\..\\x", "a/b", "x\ny", "c:*?\"<>|"}) {
        fs::path p = config::get_temp_pdf_path(hostile);
        EXPECT_EQ(p.parent_path(), temp) << hostile;
        EXPECT_EQ(p.filename().string().rfind("Invoice_", 0), 0u) << hostile;
        EXPECT_EQ(p.filename().string().find_first_of("/\\\n:*?\"<>|"), std::string::npos) << hostile;
    }
    // A very long typed name still gives a valid file name, cut between characters.
    std::string long_name;
    // The letter takes two bytes in UTF-8, so 150 of them make 300 bytes, over the 200 that
    // get_temp_pdf_path keeps.
    for (int i = 0; i < 150; ++i) long_name += "ж";
    fs::path p = config::get_temp_pdf_path(long_name);
    // Here the name is 8 bytes of prefix, 200 of letters and 4 of extension, 212 in all.
    EXPECT_LE(p.filename().string().size(), 255u);
    // Six bytes are one whole letter plus ".pdf"; a cut through the middle of a letter would leave
    // a stray byte here.
    EXPECT_EQ(p.filename().string().substr(p.filename().string().size() - 6), "ж.pdf");
}

TEST_F(ConfigTest, ClearTempFolderDeletesOnlyInvoiceFiles) {
    config::reload();
    const fs::path temp = config::TEMP_DIR();
    write_file(temp / "Invoice_1.pdf", "1");
    write_file(temp / "Invoice_preview.pdf", "2");
    // Lacks the "Invoice_" prefix, while the folder below has the prefix but is no regular file:
    // each fails a different one of the two conditions for deletion.
    write_file(temp / "keep.pdf", "3");
    fs::create_directories(temp / "Invoice_folder");
    config::clear_temp_folder();
    EXPECT_FALSE(fs::exists(temp / "Invoice_1.pdf"));
    EXPECT_FALSE(fs::exists(temp / "Invoice_preview.pdf"));
    EXPECT_TRUE(fs::exists(temp / "keep.pdf"));
    EXPECT_TRUE(fs::is_directory(temp / "Invoice_folder"));
}

// The outcome that open_file hands to its callback, waited for.
struct OpenOutcome {
    // Guards the result and the count, because the callback may run on the watcher thread of
    // run_xdg_open while the test polls arrived().
    std::mutex mutex;
    std::optional<config::OpenResult> result;
    int calls = 0;
    // The callback keeps a pointer to this object, so the object must outlive the call. Read the
    // result only once arrived() has returned true.
    config::OpenDone callback() {
        return [this](config::OpenResult r) {
            std::lock_guard lock(mutex);
            result = std::move(r);
            ++calls;
        };
    }
    bool arrived() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
};

TEST_F(ConfigTest, OpenFileStartsTheOpenerOnlyForExistingPaths) {
    config::reload();
    std::vector<std::string> opened;
    // A replaced opener runs inside open_file on the caller's thread, so the list can be read
    // right after the call without a lock.
    config::set_file_opener([&](const std::string& p) {
        opened.push_back(p);
        return config::OpenResult{};
    });
    OpenOutcome missing;
    config::open_file(base_ / "missing.pdf", missing.callback());
    // For a missing path the callback runs before open_file returns, so no waiting is needed. The
    // result is the default one, which counts as ok.
    ASSERT_TRUE(missing.arrived());
    EXPECT_TRUE(missing.result->ok);
    EXPECT_TRUE(opened.empty());
    write_file(base_ / "doc.pdf", "%PDF");
    // The callback is optional; here the opener's own record shows that the call went through.
    config::open_file(base_ / "doc.pdf");
    EXPECT_EQ(opened, std::vector<std::string>{(base_ / "doc.pdf").string()});

    config::set_file_opener([](const std::string&) { return config::OpenResult{false, "no opener"}; });
    OpenOutcome failed;
    config::open_file(base_ / "doc.pdf", failed.callback());
    ASSERT_TRUE(failed.arrived());
    EXPECT_FALSE(failed.result->ok);
    EXPECT_EQ(failed.result->message, "no opener");
    // The opener is global to the process. An empty one brings back the real xdg-open road for
    // whatever runs next.
    config::set_file_opener({});
}

// The real opener road, with an xdg-open of the test's own first on PATH: the call never waits for
// it, a status other than 0 soon after the start is a failure, and one that stays open is no failure.
TEST_F(ConfigTest, OpenFileNeverWaitsForTheOpenerAndReportsItsFailure) {
    config::reload();
    config::set_file_opener({});
    write_file(base_ / "doc.pdf", "%PDF");
    struct Case {
        const char* name;
        int exit_code;
        int stays;
        bool ok;
    };
    const Case cases[] = {
        {"no viewer (exit 3)", 3, 0, false},
        {"opened and gone", 0, 0, true},
        {"viewer stays open", 0, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::StandInOpener opener(c.exit_code, c.stays);
        OpenOutcome outcome;
        config::open_file(base_ / "doc.pdf", outcome.callback());
        // Only the viewer that stays open can show this: the other two may have ended by
        // themselves before the check.
        if (c.stays > 0) {
            EXPECT_FALSE(opener.ended()) << "open_file waited for the viewer";
        }
        // The answer comes from the watcher thread, either when it sees the process end or when
        // its settle time has passed, so the test has to poll.
        ASSERT_TRUE(testkit::eventually([&] { return outcome.arrived(); }));
        EXPECT_EQ(outcome.result->ok, c.ok) << outcome.result->message;
        // The message must carry the exit status, as in "xdg-open exited with status 3".
        if (!c.ok) {
            EXPECT_NE(outcome.result->message.find("3"), std::string::npos) << outcome.result->message;
        }
        EXPECT_EQ(opener.last_path(), (base_ / "doc.pdf").string());
        // For a viewer that stays open, the watcher reports once after the settle time and later
        // reaps the process silently; a second report would raise this count.
        EXPECT_EQ(outcome.calls, 1);
    }

    // No opener at all: PATH holds nothing that is called xdg-open.
    const std::string old_path = ::getenv("PATH");
    ::setenv("PATH", base_.string().c_str(), 1);
    OpenOutcome none;
    // The program is searched for during this call, so the old PATH can be put back as soon as it
    // returns, before the outcome is checked.
    config::open_file(base_ / "doc.pdf", none.callback());
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(testkit::eventually([&] { return none.arrived(); }));
    EXPECT_FALSE(none.result->ok);
}

TEST_F(ConfigTest, HistoryNumberMode) {
    config::reload();
    struct Case {
        const char* name;
        std::optional<std::string> content;
        const char* mode;
    };
    // Anything but a string under the key falls back to "external", whether the file is missing,
    // broken or of another shape. A string is handed back unchecked, as "custom" shows.
    const Case cases[] = {
        {"missing file", std::nullopt, "external"},
        {"missing key", R"({"other": 1})", "external"},
        {"invalid JSON", R"({"history_num_mode": )", "external"},
        {"a list", R"(["internal"])", "external"},
        {"internal", R"({"x": 2, "history_num_mode": "internal"})", "internal"},
        {"other value as stored", R"({"history_num_mode": "custom"})", "custom"},
        {"after a byte-order mark", "\xEF\xBB\xBF{\"history_num_mode\": \"internal\"}", "internal"},
    };
    for (const auto& c : cases) {
        // Without the removal, a case with no content would read the file of the case before it.
        fs::remove(base_ / "salary_settings.json");
        if (c.content) write_file(base_ / "salary_settings.json", *c.content);
        EXPECT_EQ(config::get_history_num_mode(), c.mode) << c.name;
    }
}

// The history's number mode and the salary choices share one file: each writer changes only its
// own key, and a file that holds no settings object is never written over.
TEST_F(ConfigTest, SharedSettingsKeepEveryWritersKeys) {
    config::reload();
    const fs::path file = config::salary_settings_file();
    EXPECT_EQ(file, base_ / "salary_settings.json");
    fs::remove(file);
    // A missing file reads as an empty object, unlike a damaged one, which gives nullopt; that is
    // why the first write may create the file.
    EXPECT_EQ(*config::read_salary_settings(file), formats::json::object());
    // The setter returns an exception pointer, so false means that the write succeeded.
    EXPECT_FALSE(config::set_salary_setting(file, "history_num_mode", "internal"));
    EXPECT_FALSE(config::set_salary_setting(file, "salary_all_time", false));
    EXPECT_FALSE(config::set_salary_setting(file, "salary_cond", "Доставлено"));
    // Sets a key that is already there: its value is replaced and the two salary keys stay.
    EXPECT_FALSE(config::set_salary_setting(file, "history_num_mode", "external"));
    EXPECT_EQ(
        read_file(file),
        R"({"history_num_mode": "external", "salary_all_time": false, "salary_cond": "\u0414\u043e\u0441\u0442\u0430\u0432\u043b\u0435\u043d\u043e"})");

    // Writers of several threads take turns: no key is lost.
    std::vector<std::thread> writers;
    // Each write reads the whole file, changes one key and writes everything back. If two
    // overlapped, both would start from the same text and the later one would drop the other's
    // key.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back(
            [&, i] { EXPECT_FALSE(config::set_salary_setting(file, "k" + std::to_string(i), i)); });
    for (auto& w : writers) w.join();
    // Three keys from the steps above and eight from the threads, k0 to k7.
    EXPECT_EQ(config::read_salary_settings(file)->size(), 11u);

    // One text is cut-off JSON, the other is valid JSON but a list; both must be refused.
    for (const char* damaged : {R"({"history_num_mode": )", "[1, 2]"}) {
        write_file(file, damaged);
        EXPECT_FALSE(config::read_salary_settings(file));
        // Here true means that an exception came back. The refusal is raised before any new text
        // is made, so the bytes on disk stay as they were.
        EXPECT_TRUE(config::set_salary_setting(file, "salary_cond", "paid"));
        EXPECT_EQ(read_file(file), damaged);
    }
}

TEST(MangledText, RepairsNamesReadThroughDosCodePages) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The first letter is the bytes D0 9E in UTF-8. Code page 866 shows them as "╨Ю" and 437 as
    // "╨₧"; the repair writes the characters back to those bytes and reads them as UTF-8.
    const std::string name = "Олександр Їжак";
    // Where input and expected are equal, the text must come back untouched. "Abc╨def" has the
    // marker, but its byte D0 followed by "d" is no valid UTF-8. If the Greek mu were accepted as
    // E6, "μÇÇ" would become E6 80 80, a valid character, and the wrong repair would pass.
    const Case cases[] = {
        {"through code page 866", "╨Ю╨╗╨╡╨║╤Б╨░╨╜╨┤╤А ╨З╨╢╨░╨║", name},
        {"through code page 437", "╨₧╨╗╨╡╨║╤ü╨░╨╜╨┤╤Ç ╨ç╨╢╨░╨║", name},
        {"no marker, however garbled", "Ð\u009eÐ»ÐµÐºÑ\u0081", "Ð\u009eÐ»ÐµÐºÑ\u0081"},
        {"marker among Latin letters", "Abc╨def", "Abc╨def"},
        // Control characters keep their own bytes in the DOS code pages.
        {"control characters kept", "╨Ю╨╗\x7f╨╡\x1a\x1c", "Ол\x7fе\x1a\x1c"},
        // The Greek mu has no place in code page 437 (its 0xE6 is the micro sign), so no code
        // page gives a valid text here.
        {"Greek mu is not in code page 437", "╨₧μÇÇ", "╨₧μÇÇ"},
        {"correct name", name, name},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::fix_mangled_string(c.input), c.expected) << c.name;
}

}  // namespace
