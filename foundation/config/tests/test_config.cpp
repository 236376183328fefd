// Folder rules, network values, the teeth sync and the workbook choice.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "config/config_internal.h"
#include "config/folder_check.h"
#include "config_fixture.h"
#include "replace_file/replace_file.h"
#include "testkit/full_disk.h"

namespace {

using namespace config_test;

// Each case hands decide_run_folders an executable folder and a made-up environment. A development
// run uses the assets folder beside the program for both folders, even with HOME set. Otherwise
// the bundle is ../share/quorvel/assets and the data goes under HOME or an absolute XDG_DATA_HOME.
// An override of either folder makes the run count as not installed, and a bundle override alone
// moves the data folder too.
TEST(RunFolders, DevelopmentInstalledAndOverrides) {
    // mkdtemp writes the chosen name over the XXXXXX in this buffer, so the string must be
    // modifiable and is used only here.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-run-XXXXXX").string();
    fs::path root = mkdtemp(tmpl.data());
    fs::path dev_bin = root / "build" / "bin";
    // Only the development folder gets assets beside the program. The installed run's
    // share/quorvel/assets is never created, so its expected path cannot depend on the folder
    // being there.
    fs::create_directories(dev_bin / "assets");
    fs::path inst_bin = root / "usr" / "bin";
    fs::create_directories(inst_bin);

    struct Case {
        const char* name;
        fs::path exe_dir;
        std::map<std::string, std::string> env;
        fs::path bundle, base;
        bool installed;
    };
    const Case cases[] = {
        {"development run", dev_bin, {{"HOME", "/home/u"}}, dev_bin / "assets", dev_bin / "assets", false},
        {"installed run",
         inst_bin,
         {{"HOME", "/home/u"}},
         root / "usr" / "share" / "quorvel" / "assets",
         "/home/u/.local/share/Quorvel",
         true},
        {"installed run, XDG data home",
         inst_bin,
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}},
         root / "usr" / "share" / "quorvel" / "assets",
         "/xdg/Quorvel",
         true},
        {"relative XDG data home is ignored",
         inst_bin,
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}},
         root / "usr" / "share" / "quorvel" / "assets",
         "/home/u/.local/share/Quorvel",
         true},
        {"base override",
         inst_bin,
         {{"QUORVEL_BASE_DIR", "/data"}},
         root / "usr" / "share" / "quorvel" / "assets",
         "/data",
         false},
        {"bundle override", inst_bin, {{"QUORVEL_BUNDLE_DIR", "/res"}}, "/res", "/res", false},
    };
    for (const auto& c : cases) {
        // A static can be used in the lambda without a capture, so `env` carries no state of its
        // own; `current` must therefore point at this case before the folders are decided.
        static const std::map<std::string, std::string>* current;
        current = &c.env;
        auto env = [](const char* name) -> const char* {
            auto it = current->find(name);
            // An unset variable gives a null pointer, as getenv does. The text of a set one
            // belongs to the case's map and outlives the call.
            return it == current->end() ? nullptr : it->second.c_str();
        };
        auto f = config::internal::decide_run_folders(c.exe_dir, env);
        EXPECT_EQ(f.bundle_dir, c.bundle) << c.name;
        EXPECT_EQ(f.base_dir, c.base) << c.name;
        // The settings lie in the data folder in each of these cases, the overridden ones
        // included.
        EXPECT_EQ(f.settings_dir, c.base) << c.name;
        EXPECT_EQ(f.installed, c.installed) << c.name;
    }
    // This test has no fixture to clean up after it. The checks in the loop are EXPECTs, so a
    // failed one still lets the run reach this line.
    fs::remove_all(root);
}

TEST_F(ConfigTest, DefaultsWithoutSettingsFile) {
    config::reload();
    EXPECT_EQ(config::BASE_DIR(), base_);
    EXPECT_EQ(config::SETTINGS_DIR(), base_);
    EXPECT_EQ(config::BUNDLE_DIR(), bundle_);
    EXPECT_EQ(config::DB_ROOT(), base_);
    EXPECT_EQ(config::DB_PATH(), (base_ / "Virure_zaz.db").string());
    EXPECT_EQ(config::DB_HISTORY_PATH(), (base_ / "Invoices_history.db").string());
    // SetUp makes only the base and bundle folders, so these four can exist only because loading
    // created them.
    for (const auto& dir :
         {config::DATA_DIR(), config::TEMP_DIR(), config::BACKUP_DIR(), config::TEETH_DIR()})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(config::FONT_BOLD(), bundle_ / "DejaVuSansMono-Bold.ttf");
    EXPECT_EQ(config::INTERNAL_TEETH_DIR(), bundle_ / "teeth");
    EXPECT_EQ(config::DATABASE_MODE(), "local");
    EXPECT_EQ(config::SERVER_URL(), "http://127.0.0.1:8000");
    EXPECT_EQ(config::API_TOKEN(), config::DEFAULT_API_TOKEN);
    // With no workbook in the folder a path is still given: the default name, although no such
    // file exists.
    EXPECT_EQ(config::EXCEL_FILE_PATH(), (base_ / "Sample.xlsx").string());

    const std::string token = config::DEFAULT_API_TOKEN;
    // The token's shape is checked, not its value: npos means that no character outside letters,
    // digits and the underscore was found.
    EXPECT_EQ(token.size(), 25u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string::npos);

    // New network values show in the getters at once, without a reload, and the URL is put
    // together from the address and the port.
    config::set_network_values("10.1.2.3", 9100, "tok");
    EXPECT_EQ(config::SERVER_URL(), "http://10.1.2.3:9100");
    EXPECT_EQ(config::API_TOKEN(), "tok");
}

// A stored database folder is used only when the settings are a JSON object naming a folder that
// exists; an empty, absent, missing or unreadable value falls back to the data folder without an
// error.
TEST_F(ConfigTest, CustomDatabaseFolder) {
    // The space and the non-ASCII letters make sure that the path survives the way through the
    // JSON text and back unchanged.
    fs::path custom = root_ / "Бази даних";
    fs::create_directories(custom);
    struct Case {
        const char* name;
        std::string content;
        fs::path db_root;
    };
    // The paths are pasted into the JSON unescaped, which works as long as the temporary folder's
    // path holds no quote or backslash.
    const Case cases[] = {
        {"present", "{\"custom_db_path\": \"" + custom.string() + "\"}", custom},
        {"empty", "{\"custom_db_path\": \"\"}", base_},
        {"absent", "{\"mode\": \"local\"}", base_},
        {"missing folder", "{\"custom_db_path\": \"" + (root_ / "gone").string() + "\"}", base_},
        {"bad JSON", "{\"custom_db_path\": ", base_},
        {"not an object", "[\"" + custom.string() + "\"]", base_},
    };
    for (const auto& c : cases) {
        settings(c.content);
        config::reload();
        EXPECT_EQ(config::DB_ROOT(), c.db_root) << c.name;
        EXPECT_EQ(config::get_db_root(), c.db_root) << c.name;
        EXPECT_EQ(config::DB_PATH(), (c.db_root / "Virure_zaz.db").string()) << c.name;
        EXPECT_EQ(config::DATA_DIR(), c.db_root / "Data") << c.name;
        EXPECT_EQ(config::BACKUP_DIR(), c.db_root / "Backups") << c.name;
        EXPECT_EQ(config::TEETH_DIR(), c.db_root / "teeth") << c.name;
        // The Temp folder stays in the data folder whatever database folder is chosen, unlike
        // Data, Backups and teeth, which move with it.
        EXPECT_EQ(config::TEMP_DIR(), base_ / "Temp") << c.name;
        EXPECT_TRUE(fs::is_directory(c.db_root / "Backups")) << c.name;
    }
}

TEST_F(ConfigTest, AStoredFolderThatCannotBeUsedGivesWayToTheDefault) {
    // A "custom folder" that is a file: nothing can be created below it. The run works in the
    // default folder and says which folder could not be used; the setting itself stays.
    write_file(root_ / "plain-file", "x");
    settings("{\"custom_db_path\": \"" + (root_ / "plain-file").string() + "\"}");
    EXPECT_NO_THROW(config::reload());
    EXPECT_EQ(config::DB_ROOT(), base_);
    // An ASSERT, because the lines below dereference the optional and must not run when it is
    // empty.
    ASSERT_TRUE(config::UNUSABLE_DB_ROOT().has_value());
    EXPECT_EQ(config::UNUSABLE_DB_ROOT()->folder, root_ / "plain-file");
    EXPECT_FALSE(config::UNUSABLE_DB_ROOT()->reason.empty());
}

// A stored database folder on a disk with free inodes but no free block: an empty file can still be
// made there, a store's first page cannot. The check says the disk is full.
TEST_F(ConfigTest, AStoredFolderOnAFullDiskIsToldAsFull) {
    testkit::FullDisk disk(root_ / "disk");
    if (!disk.made()) GTEST_SKIP() << "a full file system of the test's own needs the superuser to mount it";
    // Two error codes are equal only when both value and category match, so the check has to
    // report the full disk in the generic category that make_error_code(std::errc) gives.
    EXPECT_EQ(config::folder_write_failure(disk.folder()),
              std::make_error_code(std::errc::no_space_on_device));
    settings("{\"custom_db_path\": \"" + disk.folder().string() + "\"}");
    config::reload();
    EXPECT_EQ(config::DB_ROOT(), base_);
    ASSERT_TRUE(config::UNUSABLE_DB_ROOT().has_value());
    // The cause found by the folder check is kept with the refused folder, so the caller can tell
    // a full disk from other failures without reading the reason's text.
    EXPECT_EQ(config::UNUSABLE_DB_ROOT()->error, std::make_error_code(std::errc::no_space_on_device));
    // A folder with room takes the probe and keeps no trace of it.
    EXPECT_FALSE(config::folder_write_failure(root_));
    // The probe's name ends in the id of the process that checks, which here is the test itself.
    EXPECT_FALSE(fs::exists(root_ / (".quorvel_write_probe_" + std::to_string(::getpid()))));
}

// A start killed during its folder check left its probe: the next check removes it once its process
// has ended, and leaves a probe of a running process alone.
TEST_F(ConfigTest, AKilledStartsProbeGoesWithTheNextCheck) {
    const pid_t gone = fork();
    // _exit skips the exit handlers and stream buffers inherited from the test program, which
    // would otherwise run or be written a second time.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, an ended child remains a zombie whose id still exists; only after
    // this does the id stand for a process that is gone.
    waitpid(gone, nullptr, 0);
    struct Case {
        std::string name;
        bool stays;
    };
    // The parent process runs throughout the test, so its probe must stay. A name whose ending is
    // no process id, or is empty, cannot be tied to an ended process and stays as well.
    const Case cases[] = {
        {".quorvel_write_probe_" + std::to_string(gone), false},
        {".quorvel_write_probe_" + std::to_string(::getppid()), true},
        {".quorvel_write_probe_notapid", true},
        {".quorvel_write_probe_", true},
    };
    for (const Case& c : cases) std::ofstream(root_ / c.name) << "probe";
    EXPECT_FALSE(config::folder_write_failure(root_));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), c.stays) << c.name;
}

TEST_F(ConfigTest, NetworkSettings) {
    using Net = std::tuple<std::string, std::string, int, std::string>;
    const std::string dflt = config::DEFAULT_API_TOKEN;
    struct Case {
        const char* name;
        std::string content;
        Net expected;
    };
    // The port may be a number or a text: "9000" gives 9000, and 9000.9 is cut to 9000. With "80a"
    // reading stops at the port: the mode and address read before it are kept, the port stays
    // 8000, and the token keeps its default although "abc" is stored. The mode is passed on as it
    // stands, so "weird" comes through.
    const Case cases[] = {
        {"no file", "", {"local", "127.0.0.1", 8000, dflt}},
        {"all stored",
         R"({"database_mode": "client", "server_ip": "192.168.0.7", "server_port": 9001, "api_token": "abc"})",
         {"client", "192.168.0.7", 9001, "abc"}},
        {"port as text",
         R"({"server_port": "9000", "api_token": "abc"})",
         {"local", "127.0.0.1", 9000, "abc"}},
        {"port as real is truncated", R"({"server_port": 9000.9})", {"local", "127.0.0.1", 9000, dflt}},
        {"port text that is no integer stops reading",
         R"({"database_mode": "server", "server_ip": "10.0.0.2", "server_port": "80a", "api_token": "abc"})",
         {"server", "10.0.0.2", 8000, dflt}},
        {"invalid JSON", R"({"database_mode": "client",)", {"local", "127.0.0.1", 8000, dflt}},
        {"not an object", R"(["client"])", {"local", "127.0.0.1", 8000, dflt}},
        {"unchecked mode", R"({"database_mode": "weird"})", {"weird", "127.0.0.1", 8000, dflt}},
    };
    for (const auto& c : cases) {
        // The previous case's file must go first, since an empty `content` stands for no file at
        // all and writes none.
        fs::remove(base_ / "backup_settings.json");
        if (!c.content.empty()) settings(c.content);
        config::reload();
        EXPECT_EQ(config::load_network_settings(), c.expected) << c.name;
        // The getters must agree with the tuple that load_network_settings returns, so both are
        // checked against the same expected values.
        auto [mode, ip, port, token] = c.expected;
        EXPECT_EQ(config::DATABASE_MODE(), mode) << c.name;
        EXPECT_EQ(config::SERVER_URL(), "http://" + ip + ":" + std::to_string(port)) << c.name;
        EXPECT_EQ(config::API_TOKEN(), token) << c.name;
    }
}

// A picture's bytes as a PNG frames them (signature first, end chunk last) around `text`.
std::string png(const std::string& text) {
    // The lengths are given because the end chunk starts with zero bytes, at which a string made
    // from a plain literal would stop. The text between need not be a real chunk: whole_png
    // compares only the first 8 and last 12 bytes.
    return std::string("\x89PNG\r\n\x1a\n", 8) + text + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

TEST_F(ConfigTest, TeethSyncFollowsModificationTimes) {
    using namespace std::chrono_literals;
    const fs::path shipped = bundle_ / "teeth";
    const fs::path working = base_ / "teeth";
    const auto t0 = fs::file_time_type::clock::now() - 10h;
    for (const char* n : {"11", "12", "13", "14"}) {
        write_file(shipped / (std::string(n) + ".png"), png(std::string("new ") + n));
        // The time is set after the writing, because writing the file sets it to the present.
        fs::last_write_time(shipped / (std::string(n) + ".png"), t0);
    }
    write_file(shipped / "notes.txt", "not a picture");
    // An unusual set of permissions, so that a copy that merely got the default ones would be
    // noticed.
    fs::permissions(shipped / "11.png",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // 11: no working copy; 12: older copy; 13: copy with the same time; 14: newer copy.
    write_file(working / "12.png", png("old 12"));
    fs::last_write_time(working / "12.png", t0 - 1h);
    // The two spaces matter little, the length does: this copy has 8 + 10 + 12 = 30 bytes and the
    // shipped one 26. With equal times, only the size tells that it must be copied again.
    write_file(working / "13.png", png("edited  13"));
    fs::last_write_time(working / "13.png", t0);
    write_file(working / "14.png", png("edited 14"));
    fs::last_write_time(working / "14.png", t0 + 1h);

    config::reload();
    EXPECT_EQ(read_file(working / "11.png"), png("new 11"));
    // The copy takes over the shipped picture's time. With the time of copying instead, it would
    // look newer than the shipped one and pass for the lab's own picture.
    EXPECT_EQ(fs::last_write_time(working / "11.png"), t0);
    EXPECT_EQ(fs::status(working / "11.png").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(read_file(working / "12.png"), png("new 12"));
    EXPECT_EQ(read_file(working / "13.png"), png("new 13"))
        << "our copy with another size than the shipped one";
    EXPECT_EQ(read_file(working / "14.png"), png("edited 14"));
    EXPECT_FALSE(fs::exists(working / "notes.txt"));

    // A second start copies nothing: the working copy of 11 may be edited and is kept.
    write_file(working / "11.png", png("edited 11"));
    fs::last_write_time(working / "11.png", t0 + 1h);
    config::sync_teeth_icons();
    EXPECT_EQ(read_file(working / "11.png"), png("edited 11"));
}

// A start on a nearly full disk left a picture cut short (at 0 bytes, or part of it) with a newer
// time than the shipped one: a later start makes it whole again, and what a killed copy left goes.
TEST_F(ConfigTest, TeethSyncRepairsPicturesThatAreNotWhole) {
    using namespace std::chrono_literals;
    const fs::path shipped = bundle_ / "teeth";
    const fs::path working = base_ / "teeth";
    const auto t0 = fs::file_time_type::clock::now() - 10h;
    const std::string whole = png(std::string(3000, 'x'));
    struct Case {
        const char* tooth;
        std::string left;
    };
    const Case cases[] = {
        {"21", ""},                     // the copy's file made, nothing written
        {"22", whole.substr(0, 1000)},  // a first part written
        {"23", whole.substr(0, whole.size() - 1)},
        {"24", std::string(whole.size(), '\0')},  // the room taken, the bytes never written
    };
    for (const Case& c : cases) {
        write_file(shipped / (std::string(c.tooth) + ".png"), whole);
        fs::last_write_time(shipped / (std::string(c.tooth) + ".png"), t0);
        // Written now, each copy is newer than the shipped picture at t0, so neither the time nor
        // the size comparison asks for a new one. Only whole_png does: 21 is shorter than the 20
        // bytes needed, 22 and 23 lack the end, and 24 has the full 3020 bytes but no signature.
        write_file(working / (std::string(c.tooth) + ".png"), c.left);
    }
    // The sync finds ".png." at position 3 of this name and takes the 6 characters from position
    // 1, "21.png", as the picture it belongs to. is_temporary_file_of then decides by the whole
    // name, so the longer ending below is left alone.
    write_file(working / ".21.png.a1B2c3", "half");
    write_file(working / ".21.png.notOurs7", "another program's");

    config::reload();
    for (const Case& c : cases) {
        const fs::path picture = working / (std::string(c.tooth) + ".png");
        EXPECT_EQ(read_file(picture), whole) << c.tooth;
        EXPECT_EQ(fs::last_write_time(picture), t0) << c.tooth;
    }
    EXPECT_FALSE(fs::exists(working / ".21.png.a1B2c3"));
    EXPECT_TRUE(fs::exists(working / ".21.png.notOurs7"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(working)) ++files;
    // The four repaired pictures and the one file of another program.
    EXPECT_EQ(files, std::size(cases) + 1) << "no temporary file stays beside the pictures";
}

// A picture the lab gave a second name (linked into a folder of its own), whose copy a start killed
// half-way left cut short: the next start puts its old bytes back with the time they had, so that
// it is still judged the program's copy and made the shipped picture; it is never taken for the
// lab's own. One that the lab saved over meanwhile stays the lab's, its old bytes kept and told.
TEST_F(ConfigTest, TeethCopyCutShortWithTwoNamesIsPutBackAsTheProgramsCopy) {
    using namespace std::chrono_literals;
    const fs::path shipped = bundle_ / "teeth", working = base_ / "teeth";
    // Two days back, so that the newer shipped picture at t0 + 24h still lies in the past.
    const auto t0 = fs::file_time_type::clock::now() - 48h;
    const std::string old_picture = png(std::string(100 << 10, 'o')),
                      new_picture = png(std::string(100 << 10, 'n')), labs = png("the lab's own drawing");
    struct Case {
        const char* tooth;
        bool lab_saved;  // the lab saved its own picture over it after the killed start
    };
    const Case cases[] = {{"31", false}, {"32", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tooth);
        const std::string name = std::string(c.tooth) + ".png";
        const fs::path link = root_ / ("chart-" + name);
        write_file(shipped / name, old_picture);
        fs::last_write_time(shipped / name, t0);
        config::reload();
        ASSERT_EQ(read_file(working / name), old_picture);
        // With a second name the file cannot simply be replaced by a rename, which would leave the
        // link on the old bytes. It is written in place behind a kept copy, so a kill can leave it
        // half-written.
        fs::create_hard_link(working / name, link);
        write_file(shipped / name, new_picture);
        fs::last_write_time(shipped / name, t0 + 24h);
        // The start that copies the newer picture is killed with half of it written.
        const pid_t child = ::fork();
        if (child == 0) {
            int writes = 0;
            // The hook is set in the child only, so the parent's later reload runs undisturbed.
            // SIGKILL cannot be caught, so no destructor or handler tidies up after the cut.
            replace_file::set_step_hook([&](std::string_view step) {
                if (step == "write" && ++writes == 2) ::raise(SIGKILL);
            });
            try {
                // If the kill never comes, the child ends normally with _exit and the parent's
                // WIFSIGNALED check fails the test.
                config::reload();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was not cut short";
        // The rest of the case proves something only if the working copy was really damaged.
        ASSERT_NE(read_file(working / name), old_picture);
        if (c.lab_saved) write_file(working / name, labs);

        ::testing::internal::CaptureStdout();
        // The repair comes before the sync's judgement: the old bytes return with time t0, the
        // shipped picture at t0 + 24h is newer, and so it is copied. Put back with the present
        // time, the whole old picture would count as newer and stay.
        config::reload();
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (!c.lab_saved) {
            // Compared inside EXPECT_TRUE so that a failure does not print two pictures of about
            // 100 KB each.
            EXPECT_TRUE(read_file(working / name) == new_picture)
                << "the old copy was taken for the lab's own";
            // The second name shows the new picture too, so the two names still lead to one file.
            EXPECT_TRUE(read_file(link) == new_picture);
            EXPECT_EQ(fs::last_write_time(working / name), t0 + 24h);
            EXPECT_TRUE(config::KEPT_OLD_BYTES().empty());
        } else {
            EXPECT_EQ(read_file(working / name), labs);
            // An ASSERT, because the next line takes the first element.
            ASSERT_EQ(config::KEPT_OLD_BYTES().size(), 1u);
            const config::KeptOldBytes& kept = config::KEPT_OLD_BYTES()[0];
            EXPECT_EQ(kept.file, working / name);
            EXPECT_TRUE(read_file(kept.copy) == old_picture);
            EXPECT_NE(out.find(kept.copy.string()), std::string::npos) << out;
        }
    }
}

TEST_F(ConfigTest, TeethSyncFailureIsReportedAndLoadingGoesOn) {
    write_file(bundle_ / "teeth" / "11.png", "p");
    // A plain file in the folder's place makes create_directories throw before any picture is
    // looked at, so the failure is caught around the whole sync and reported once.
    write_file(base_ / "teeth", "a file where the folder should be");
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(config::reload());
    std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the very start, so the notice has to be the first
    // thing printed.
    EXPECT_EQ(out.rfind("Notice: Teeth icons sync info: ", 0), 0u) << out;
    EXPECT_EQ(config::DB_PATH(), (base_ / "Virure_zaz.db").string());
}

TEST_F(ConfigTest, WorkbookChoice) {
    fs::path custom = root_ / "db";
    fs::create_directories(custom);
    settings("{\"custom_db_path\": \"" + custom.string() + "\"}");
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        fs::path expected;
    };
    // The database folder is searched before the data folder. A "~$" lock file is never chosen
    // itself, yet it keeps the choice in the database folder, where the default name is then
    // given. Only the last extension counts, so "lab.xlsx.bak" is no workbook.
    const Case cases[] = {
        {"no workbook anywhere", {}, base_ / "Sample.xlsx"},
        {"only in the data folder", {base_ / "prices.xlsx"}, base_ / "prices.xlsx"},
        {"database folder first", {base_ / "prices.xlsx", custom / "lab.xlsx"}, custom / "lab.xlsx"},
        {"only a lock file in the database folder",
         {base_ / "prices.xlsx", custom / "~$lab.xlsx"},
         custom / "Sample.xlsx"},
        {"other extensions do not count",
         {custom / "lab.xls", custom / "lab.xlsx.bak"},
         base_ / "Sample.xlsx"},
    };
    for (const auto& c : cases) {
        // Files of the previous case go from both folders, but the settings file stays: without it
        // the database folder would fall back to the data folder.
        for (auto dir : {base_, custom})
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file() && e.path().filename() != "backup_settings.json")
                    fs::remove(e.path());
        for (const auto& f : c.files) write_file(f, "zip");
        config::reload();
        EXPECT_EQ(config::EXCEL_FILE_PATH(), c.expected.string()) << c.name;
    }

    // Two workbooks: the one listed first by the folder.
    write_file(custom / "a.xlsx", "zip");
    write_file(custom / "b.xlsx", "zip");
    // A folder is listed in no specified order, so the test reads the order itself instead of
    // expecting a.xlsx before b.xlsx.
    fs::path first;
    for (const auto& e : fs::directory_iterator(custom))
        if (e.path().extension() == ".xlsx" && first.empty()) first = e.path();
    EXPECT_EQ(config::find_excel_file(custom), first);
}

}  // namespace
