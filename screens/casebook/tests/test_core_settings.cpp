// The hidden-sums file and the number mode in "salary_settings.json", on real files.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "casebook/core/settings.h"
#include "config/settings_files.h"
#include "temp_folder.h"
#include "testkit/settings_lock.h"

using namespace casebook;

namespace {

class SettingsFiles : public ::testing::Test {
  protected:
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t files_in_dir() const {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }

    casebook_test::TempFolder temp{"casebook-settings"};
    const fs::path& dir = temp.path();
    fs::path sec() const { return dir / "sys_cache.ini"; }
    fs::path json() const { return dir / "salary_settings.json"; }
};

}  // namespace

TEST_F(SettingsFiles, PasswordIsStoredAsASaltedDigestAndReadsBack) {
    EXPECT_FALSE(load_security_settings(sec()).has_password());

    ASSERT_TRUE(save_security_settings(sec(), "k@y9", {"paid", "outlays"}).ok);
    std::string first = read(sec());
    EXPECT_EQ(first.find("k@y9"), std::string::npos) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos);
    auto s = load_security_settings(sec());
    EXPECT_TRUE(s.matches("k@y9"));
    EXPECT_FALSE(s.matches("k@y8"));
    EXPECT_EQ(s.hidden_keys, (std::vector<std::string>{"paid", "outlays"}));

    ASSERT_TRUE(save_security_settings(sec(), "k@y9", {"paid", "outlays"}).ok);
    EXPECT_NE(read(sec()), first);  // new random lead and salt
    EXPECT_TRUE(load_security_settings(sec()).matches("k@y9"));

    ASSERT_TRUE(save_security_settings(sec(), "abcd", {}).ok);
    s = load_security_settings(sec());
    EXPECT_TRUE(s.hidden_keys.empty());
    // Changing only the hidden items keeps the digest.
    s.hidden_keys = {"all"};
    ASSERT_TRUE(save_security_settings(sec(), s).ok);
    auto again = load_security_settings(sec());
    EXPECT_TRUE(again.matches("abcd"));
    EXPECT_EQ(again.hidden_keys, std::vector<std::string>{"all"});
    EXPECT_EQ(files_in_dir(), 1u);  // no temporary file left behind
}

TEST_F(SettingsFiles, PasswordsWithBlanksAtTheEndsAreRefused) {
    for (const char* bad : {" abc", "abc ", "abc\n", "\tabc", ""}) {
        EXPECT_TRUE(password_problem(bad).has_value()) << bad;
        EXPECT_FALSE(save_security_settings(sec(), bad, {"paid"}).ok);
    }
    EXPECT_FALSE(fs::exists(sec()));
    EXPECT_FALSE(password_problem("a bc").has_value());
}

TEST_F(SettingsFiles, LegacyPlainPasswordIsAcceptedOnceAndRewritten) {
    write(sec(), "  \nAbCdEfGhIjKl1234@paid_unpaid@XyZ0123\n\n");
    auto s = load_security_settings(sec());
    EXPECT_TRUE(s.matches("1234"));
    EXPECT_EQ(s.hidden_keys, (std::vector<std::string>{"paid", "unpaid"}));
    EXPECT_EQ(read(sec()), "  \nAbCdEfGhIjKl1234@paid_unpaid@XyZ0123\n\n");  // a reader writes nothing
    ASSERT_TRUE(keep_as_digest(sec()).ok);
    settings::flush();  // the settings writer rewrites it
    std::string rewritten = read(sec());
    // The password field after the 12-character lead now holds the salted digest (the random hex
    // may hold "1234" by chance, so the field's form is checked, not the absence of the digits).
    ASSERT_GE(rewritten.size(), 16u) << rewritten;
    EXPECT_EQ(rewritten.substr(12, 4), "$h1$") << rewritten;
    EXPECT_EQ(rewritten.find("1234@"), std::string::npos) << rewritten;
    auto again = load_security_settings(sec());
    EXPECT_TRUE(again.matches("1234"));
    EXPECT_EQ(again.hidden_keys, s.hidden_keys);

    // A password holding "@" is taken by its position.
    write(sec(), "AbCdEfGhIjKla@b1@@");
    s = load_security_settings(sec());
    EXPECT_TRUE(s.matches("a@b1"));
    EXPECT_TRUE(s.hidden_keys.empty());
}

// The rewrite of an older file is left to the settings writer, which writes it only over the file
// as it was read: a password another program stored meanwhile stays.
TEST_F(SettingsFiles, LegacyRewriteKeepsAFileChangedMeanwhile) {
    const std::string older = "AbCdEfGhIjKl1234@paid@";
    write(sec(), older);
    settings::forget(sec());
    {
        testkit::SettingsLockHolder holder(sec());
        ASSERT_TRUE(holder.holds());
        EXPECT_TRUE(load_security_settings(sec()).matches("1234"));
        ASSERT_TRUE(keep_as_digest(sec()).ok);  // left to the writer, which waits for the lock
        EXPECT_EQ(read(sec()), older);
        // Another program stores its own password before the writer has the lock.
        write(sec(), "ZyXwVuTsRqPo9876@all@");
    }
    settings::flush();
    EXPECT_EQ(read(sec()), "ZyXwVuTsRqPo9876@all@");
}

TEST_F(SettingsFiles, DamagedSecurityFilesGiveNothingAndStayAsTheyAre) {
    const std::string cases[] = {
        "short",
        "AbCdEfGhIjKl1234nothing",                     // no "@" after the password
        "AbCdEfGhIjKl$h1$@paid@notadigest",            // the digest form with a broken tail
        std::string("AbCdEfGhIjKl12\xff\xfe@paid@x"),  // no UTF-8
    };
    for (const auto& text : cases) {
        write(sec(), text);
        auto s = load_security_settings(sec());
        EXPECT_FALSE(s.has_password()) << text;
        EXPECT_TRUE(s.hidden_keys.empty()) << text;
        EXPECT_EQ(read(sec()), text);
    }
    write(sec(), "AbCdEfGhIjKlabcd@");  // the shortest file that still reads
    EXPECT_TRUE(load_security_settings(sec()).matches("abcd"));
}

TEST_F(SettingsFiles, NumberModeKeepsTheOtherKeys) {
    EXPECT_EQ(num_mode_of(load_history_settings(json())), "external");
    ASSERT_TRUE(save_num_mode(json(), "internal").ok);
    EXPECT_EQ(read(json()), R"({"history_num_mode": "internal"})");

    write(
        json(),
        "{\n  \"salary_percent\": 40,\n  \"history_num_mode\": \"internal\",\n  \"техніки\": [\"Іван\"]\n}");
    ASSERT_TRUE(save_num_mode(json(), "external").ok);
    EXPECT_EQ(
        read(json()),
        R"({"salary_percent": 40, "history_num_mode": "external", "\u0442\u0435\u0445\u043d\u0456\u043a\u0438": ["\u0406\u0432\u0430\u043d"]})");
    EXPECT_EQ(num_mode_of(load_history_settings(json())), "external");
    EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(SettingsFiles, ByteOrderMarkIsSkipped) {
    write(json(), "\xEF\xBB\xBF{\"a\": 1, \"history_num_mode\": \"internal\"}");
    EXPECT_EQ(num_mode_of(load_history_settings(json())), "internal");
    ASSERT_TRUE(save_num_mode(json(), "external").ok);
    EXPECT_EQ(read(json()), R"({"a": 1, "history_num_mode": "external"})");
}

TEST_F(SettingsFiles, UnreadableSettingsAreNeverOverwritten) {
    for (const std::string text : {"{\"a\": 1,", "[1, 2]", "\"internal\""}) {
        write(json(), text);
        auto loaded = load_history_settings(json());
        EXPECT_TRUE(loaded.damaged) << text;
        EXPECT_EQ(num_mode_of(loaded), "external");
        auto saved = save_num_mode(json(), "internal");
        EXPECT_FALSE(saved.ok);
        EXPECT_FALSE(saved.message.empty());
        EXPECT_EQ(read(json()), text);
    }
}

// A process whose first use of the TLS library is the password's digest sets it up as the network
// roads do: it is still standing after the exit handlers ran, so a worker thread still ending then
// never finds it torn down under it.
TEST(PasswordDigest, AsTheFirstUseOfTheTlsLibraryLeavesItStandingAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered first, so run after every handler the digest's first use registers.
            std::atexit([] {
                if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(3);
            });
            SecuritySettings settings;
            settings.password_digest = std::string(32, '0') + "." + std::string(64, '0');
            if (settings.matches("k@y9")) std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
