// The settings file accessors: defaults, the two written forms byte for byte (golden files),
// unknown keys kept in place, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "config/config.h"
#include "vaultkeeper/settings.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string golden(const std::string& name) {
    return read_file(fs::path(QUORVEL_TEST_DATA_DIR) / "tests" / "golden" / name);
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-settings-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        fs::create_directories(root_ / "bundle");
        setenv("QUORVEL_BASE_DIR", root_.c_str(), 1);
        setenv("QUORVEL_BUNDLE_DIR", (root_ / "bundle").c_str(), 1);
        config::reload();
        file_ = root_ / "backup_settings.json";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void expect_defaults(const char* why) {
        EXPECT_EQ(vaultkeeper::get_backup_mode(), "local") << why;
        EXPECT_EQ(vaultkeeper::get_database_mode(), "local") << why;
        EXPECT_EQ(vaultkeeper::get_custom_db_path(), std::nullopt) << why;
        EXPECT_EQ(vaultkeeper::get_server_settings(),
                  (vaultkeeper::ServerSettings{"127.0.0.1", 8000, config::DEFAULT_API_TOKEN}))
            << why;
        EXPECT_EQ(vaultkeeper::get_cached_language(), "uk") << why;
        EXPECT_EQ(vaultkeeper::get_backup_path(), config::BACKUP_DIR()) << why;
    }

    fs::path root_, file_;
};

TEST_F(SettingsTest, DefaultsWithoutFileAndFirstSetterWritesOnlyItsKeys) {
    EXPECT_EQ(vaultkeeper::SETTINGS_FILE(), file_);
    fs::remove(config::BACKUP_DIR());
    expect_defaults("no file");
    EXPECT_TRUE(fs::is_directory(config::BACKUP_DIR()));
    EXPECT_FALSE(fs::exists(file_));

    vaultkeeper::set_custom_db_path(std::nullopt);
    EXPECT_EQ(read_file(file_), golden("settings_empty_object.json"));
    vaultkeeper::set_custom_db_path(fs::path());
    EXPECT_EQ(read_file(file_), "{}");

    vaultkeeper::set_cached_language("en");
    EXPECT_EQ(read_file(file_), "{\n    \"language\": \"en\"\n}");
    EXPECT_EQ(vaultkeeper::get_cached_language(), "en");
}

// One file goes through every setter; after each the bytes must equal the golden file, the keys
// that no accessor knows stay in place, and the getters give the same texts in both forms.
TEST_F(SettingsTest, BothWrittenFormsMatchGoldenFiles) {
    write_file(file_, golden("settings_initial.json"));
    struct Step {
        const char* golden;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"settings_01_database_mode.json", [] { vaultkeeper::set_database_mode("server"); }},
        {"settings_02_backup_path.json",
         [] { vaultkeeper::set_backup_path(fs::path("C:\\Users\\Лаб\\Резерв 😀"), "cloud"); }},
        {"settings_03_custom_db_removed.json", [] { vaultkeeper::set_custom_db_path(std::nullopt); }},
        {"settings_04_server.json",
         [] { vaultkeeper::set_server_settings("192.168.1.20", 9000, "tok_123"); }},
        {"settings_05_language.json", [] { vaultkeeper::set_cached_language("en"); }},
        {"settings_06_backup_path_again.json", [] { vaultkeeper::set_backup_path("/var/backups"); }},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(read_file(file_), golden(step.golden)) << step.golden;
        EXPECT_EQ(vaultkeeper::get_database_mode(), "server") << step.golden;
    }
    EXPECT_EQ(vaultkeeper::get_backup_mode(), "local");
    EXPECT_EQ(vaultkeeper::get_cached_language(), "en");
    EXPECT_EQ(vaultkeeper::get_server_settings(),
              (vaultkeeper::ServerSettings{"192.168.1.20", 9000, "tok_123"}));
    // No temporary file is left beside the settings file.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root_))
        if (e.path().filename().string().find("backup_settings") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsTest, CyrillicFolderThroughBothForms) {
    fs::path folder = root_ / "Дані лабораторії";
    fs::create_directories(folder);
    vaultkeeper::set_custom_db_path(folder);
    EXPECT_NE(read_file(file_).find("Дані лабораторії"), std::string::npos);
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), folder);

    vaultkeeper::set_backup_path(folder);
    std::string compact = read_file(file_);
    EXPECT_EQ(compact.find("Дані"), std::string::npos);
    EXPECT_NE(compact.find("\\u0414\\u0430\\u043d\\u0456"), std::string::npos);
    for (unsigned char c : compact) EXPECT_LT(c, 0x80);
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), folder);
    EXPECT_EQ(vaultkeeper::get_backup_path(), folder);

    vaultkeeper::set_database_mode("client");
    EXPECT_NE(read_file(file_).find("Дані лабораторії"), std::string::npos);
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), folder);
    EXPECT_EQ(vaultkeeper::get_backup_path(), folder);
}

// A setter that changes nothing still rewrites the file in its own form.
TEST_F(SettingsTest, UnchangedObjectIsRewrittenInTheSettersForm) {
    write_file(file_, "{\"mode\": \"cloud\", \"note\": \"\\u0457\"}");
    vaultkeeper::set_custom_db_path(std::nullopt);
    EXPECT_EQ(read_file(file_), "{\n    \"mode\": \"cloud\",\n    \"note\": \"ї\"\n}");
    vaultkeeper::set_backup_path(config::BACKUP_DIR(), "cloud");
    EXPECT_EQ(read_file(file_), "{\"mode\": \"cloud\", \"note\": \"\\u0457\", \"backup_path\": \"" +
                                    config::BACKUP_DIR().string() + "\"}");
}

// A stored backup folder is used as long as it exists, even when the default one has moved with
// another database folder.
TEST_F(SettingsTest, StoredBackupFolderOutlivesAMovedDefault) {
    const fs::path first_default = config::BACKUP_DIR();
    vaultkeeper::set_backup_path(first_default);
    fs::path other_db = root_ / "other-db";
    fs::create_directories(other_db);
    vaultkeeper::set_custom_db_path(other_db);
    config::reload();
    ASSERT_EQ(config::BACKUP_DIR(), other_db / "Backups");
    EXPECT_EQ(vaultkeeper::get_backup_path(), first_default);
    fs::remove_all(first_default);
    EXPECT_EQ(vaultkeeper::get_backup_path(), other_db / "Backups");
}

TEST_F(SettingsTest, UnreadableOrForeignContent) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::string huge = "{\"language\": \"en\", \"pad\": \"" + std::string(2u << 20, 'x') + "\"}";
    const Case invalid[] = {{"not JSON", "{\"language\": \"en\", "},
                            {"empty", ""},
                            {"bad UTF-8", "{\"language\": \"\xC3\x28\"}"},
                            {"larger than a settings file may be", huge}};
    const fs::path kept = file_.string() + ".damaged";
    for (const auto& c : invalid) {
        fs::remove(kept);
        write_file(file_, c.content);
        expect_defaults(c.name);
        // A setter never writes over what it cannot read: the file is kept aside as it was, and the
        // setter's keys go to a new file.
        vaultkeeper::set_cached_language("en");
        EXPECT_EQ(read_file(file_), "{\n    \"language\": \"en\"\n}") << c.name;
        EXPECT_EQ(read_file(kept), c.content) << c.name;
        EXPECT_EQ(vaultkeeper::get_database_mode(), "local") << c.name;
    }
    // A second damaged file does not replace the first one kept aside.
    write_file(file_, "{");
    vaultkeeper::set_database_mode("client");
    EXPECT_EQ(read_file(kept), huge);
    EXPECT_EQ(read_file(file_.string() + ".damaged-2"), "{");

    // A byte-order mark that a text editor left is read past, as config reads it.
    write_file(file_, "\xEF\xBB\xBF{\"language\": \"en\", \"database_mode\": \"client\"}");
    EXPECT_EQ(vaultkeeper::get_cached_language(), "en");
    vaultkeeper::set_server_settings("10.0.0.9", 8100, "tok");
    EXPECT_EQ(vaultkeeper::get_database_mode(), "client");
    EXPECT_EQ(vaultkeeper::get_server_settings(), (vaultkeeper::ServerSettings{"10.0.0.9", 8100, "tok"}));

    // Valid JSON that is no object: getters give defaults, every setter fails and leaves it.
    for (const std::string content : {"[\"server\", 9000]", "\"text\"", "42", "null", "true"}) {
        write_file(file_, content);
        expect_defaults(content.c_str());
        const std::function<void()> setters[] = {
            [] { vaultkeeper::set_backup_path("/x"); },
            [] { vaultkeeper::set_custom_db_path(fs::path("/x")); },
            [] { vaultkeeper::set_database_mode("server"); },
            [] { vaultkeeper::set_server_settings("1.2.3.4", 1, "t"); },
            [] { vaultkeeper::set_cached_language("en"); },
        };
        for (const auto& set : setters) {
            EXPECT_THROW(set(), std::runtime_error) << content;
            EXPECT_EQ(read_file(file_), content);
        }
    }
}

TEST_F(SettingsTest, StoredValuesThatCannotBeUsed) {
    const std::string dflt = config::DEFAULT_API_TOKEN;
    struct Case {
        const char* name;
        std::string content;
        vaultkeeper::ServerSettings server;
    };
    const Case cases[] = {
        {"port as text",
         R"({"server_ip": "10.0.0.5", "server_port": "9000", "api_token": "t1"})",
         {"10.0.0.5", 9000, "t1"}},
        {"port as real", R"({"server_port": 9000.7, "api_token": "t1"})", {"127.0.0.1", 9000, "t1"}},
        {"port of letters ends the reading",
         R"({"server_ip": "10.0.0.5", "server_port": "abc", "api_token": "t1"})",
         {"10.0.0.5", 8000, dflt}},
        {"port null ends the reading",
         R"({"server_port": null, "api_token": "t1"})",
         {"127.0.0.1", 8000, dflt}},
    };
    for (const auto& c : cases) {
        write_file(file_, c.content);
        EXPECT_EQ(vaultkeeper::get_server_settings(), c.server) << c.name;
    }

    // A typed port that is no integer is refused before anything is written.
    write_file(file_, R"({"server_ip": "10.0.0.5", "server_port": 9000, "api_token": "t1"})");
    const std::string before = read_file(file_);
    EXPECT_THROW(vaultkeeper::set_server_settings("1.1.1.1", std::string_view("90x"), "t2"),
                 std::invalid_argument);
    EXPECT_EQ(read_file(file_), before);
    vaultkeeper::set_server_settings("1.1.1.1", std::string_view(" 9100 "), "t2");
    EXPECT_EQ(vaultkeeper::get_server_settings(), (vaultkeeper::ServerSettings{"1.1.1.1", 9100, "t2"}));

    // Modes and languages are stored and returned unchecked.
    vaultkeeper::set_database_mode("mainframe");
    EXPECT_EQ(vaultkeeper::get_database_mode(), "mainframe");

    // A stored backup folder that is gone or empty gives the default one, created; the stored
    // value stays in the file.
    for (const char* stored : {"/nonexistent/quorvel/backups", ""}) {
        vaultkeeper::set_backup_path(stored, "cloud");
        fs::remove(config::BACKUP_DIR());
        EXPECT_EQ(vaultkeeper::get_backup_path(), config::BACKUP_DIR()) << stored;
        EXPECT_TRUE(fs::is_directory(config::BACKUP_DIR()));
        EXPECT_NE(read_file(file_).find(std::string("\"backup_path\": \"") + stored + "\""),
                  std::string::npos);
    }

    // A stored custom folder that is gone reads as none.
    write_file(file_, R"({"custom_db_path": "/nonexistent/quorvel/db"})");
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), std::nullopt);
}

TEST_F(SettingsTest, WriteFailureReachesTheCaller) {
    // The settings folder is gone: the setter fails and nothing is created.
    fs::path gone = root_ / "gone";
    setenv("QUORVEL_BASE_DIR", gone.c_str(), 1);
    fs::create_directories(gone);
    config::reload();
    fs::remove_all(gone);
    EXPECT_THROW(vaultkeeper::set_database_mode("server"), std::runtime_error);
    EXPECT_FALSE(fs::exists(gone));
    // The default backup folder's parent is gone too: no folder is made, the caller gets the error.
    EXPECT_THROW(vaultkeeper::get_backup_path(), std::filesystem::filesystem_error);
    EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
