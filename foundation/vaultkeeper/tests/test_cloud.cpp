/*
 * Feeds the Google Drive detection code a fake machine whose system name, volumes, files and
 * environment are plain data, then compares the answers with expected ones. Each test fills a
 * FakePlatform and passes it to the vaultkeeper functions, which query it through the
 * PlatformProbe interface. Windows cases cover volume labels, drive letters and client programs;
 * others cover Darwin, Linux and variable expansion. The last test uses the probe of the machine
 * running it, so its expectations must hold on a real system.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testkit/locale.h"
#include "vaultkeeper/cloud.h"

using vaultkeeper::PlatformProbe;

namespace {

class FakePlatform : public PlatformProbe {
  public:
    std::string system = "Windows";
    std::vector<Volume> mounted;
    std::set<std::string> files;
    std::map<std::string, std::string> env;
    // Every path asked about, in call order; mutable because exists() is const yet has to record.
    mutable std::vector<std::string> looked_up;

    std::string system_name() const override { return system; }
    std::vector<Volume> volumes() const override { return mounted; }
    bool exists(const std::string& path) const override {
        // Recorded before the lookup, so paths that turn out to be absent are logged too.
        looked_up.push_back(path);
        return files.count(path) > 0;
    }
    std::optional<std::string> environment(const std::string& name) const override {
        auto it = env.find(name);
        // An undefined name gives nullopt, which stays distinct from a variable defined as an
        // empty string.
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
};

// The fake compares paths as exact strings, so these must equal the expanded variable plus the
// program's subpath, character for character.
const std::string kFs = R"(C:\Program Files\Google\Drive File Stream\GoogleDriveFS.exe)";
const std::string kSync = R"(C:\Program Files (x86)\Google\Drive\googledrivesync.exe)";

}  // namespace

TEST(CloudDrive, WindowsVolumeSearch) {
    struct Case {
        const char* what;
        std::vector<PlatformProbe::Volume> volumes;
        // Also decides the installed check: these cases set no files, so a drive counts as
        // installed exactly when a volume is found.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"labelled drive", {{R"(C:\)", "System"}, {R"(G:\)", "Google Drive"}}, R"(G:\)"},
        {"label containing the words", {{R"(H:\)", "My Google Drive"}}, R"(H:\)"},
        {"other case does not count", {{R"(G:\)", "GOOGLE DRIVE"}, {R"(D:\)", "google drive"}}, std::nullopt},
        {"lowest letter wins", {{R"(G:\)", "Google Drive"}, {R"(E:\)", "Google Drive 2"}}, R"(E:\)"},
        {"unreadable drive has no label", {{R"(A:\)", ""}, {R"(Z:\)", "Google Drive"}}, R"(Z:\)"},
        {"no volumes", {}, std::nullopt},
        // A volume mounted into a folder has no drive letter of its own.
        {"folder mount point", {{R"(C:\Mounts\GD\)", "Google Drive"}, {R"(K:\)", "Google Drive"}}, R"(K:\)"},
        // A letter in lower case is the same drive, whatever the process locale (under tr_TR the C
        // library upper-cases "i" to "i").
        {"letter in lower case", {{R"(j:\)", "Google Drive"}, {R"(i:\)", "Google Drive"}}, R"(I:\)"},
    };
    for (const char* name : testkit::machine_text_locales) {
        SCOPED_TRACE(name);
        testkit::ScopedLocale locale(name);
        // Stops the test if the locale can't be set; otherwise the cases could pass without having
        // run under it.
        ASSERT_TRUE(locale.made()) << locale.why_not();
        for (const auto& c : cases) {
            FakePlatform platform;
            platform.mounted = c.volumes;
            EXPECT_EQ(vaultkeeper::get_gdrive_path(platform), c.expected) << c.what;
            EXPECT_EQ(vaultkeeper::is_gdrive_installed(platform), c.expected.has_value()) << c.what;
        }
    }
}

TEST(CloudDrive, WindowsClientProgramsCountWithoutAMountedDrive) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::set<std::string> files;
        bool installed;
    };
    const Case cases[] = {
        {"drive file stream", {{"PROGRAMFILES", R"(C:\Program Files)"}}, {kFs}, true},
        {"old sync client",
         {{"PROGRAMFILES", R"(C:\Program Files)"}, {"PROGRAMFILES(X86)", R"(C:\Program Files (x86))"}},
         {kSync},
         true},
        // Without the variable the second path stays unexpanded and is not found.
        {"no x86 folder variable", {{"PROGRAMFILES", R"(C:\Program Files)"}}, {kSync}, false},
        {"nothing installed", {{"PROGRAMFILES", R"(C:\Program Files)"}}, {}, false},
    };
    for (const auto& c : cases) {
        FakePlatform platform;
        platform.env = c.env;
        platform.files = c.files;
        // No volumes are mounted, so a client program alone must not produce a drive path.
        EXPECT_FALSE(vaultkeeper::get_gdrive_path(platform).has_value()) << c.what;
        EXPECT_EQ(vaultkeeper::is_gdrive_installed(platform), c.installed) << c.what;
    }
    // With no files present neither lookup succeeds, so both candidates get tried and the log
    // shows their order and exact spelling.
    FakePlatform bare;
    bare.env = {{"PROGRAMFILES", R"(C:\Program Files)"}};
    vaultkeeper::is_gdrive_installed(bare);
    EXPECT_EQ(bare.looked_up,
              (std::vector<std::string>{kFs, R"(%PROGRAMFILES(X86)%\Google\Drive\googledrivesync.exe)"}));
}

TEST(CloudDrive, MacFolderRuleAndOtherSystems) {
    FakePlatform mac;
    mac.system = "Darwin";
    // The matching label is not enough here: the answer stays empty until the folder
    // /Volumes/GoogleDrive, spelled without a space, exists.
    mac.mounted = {{"/Volumes/Google Drive", "Google Drive"}};
    EXPECT_EQ(vaultkeeper::get_gdrive_path(mac), std::nullopt);
    EXPECT_FALSE(vaultkeeper::is_gdrive_installed(mac));
    mac.files = {"/Volumes/GoogleDrive"};
    EXPECT_EQ(vaultkeeper::get_gdrive_path(mac), std::optional<std::string>("/Volumes/GoogleDrive"));
    EXPECT_TRUE(vaultkeeper::is_gdrive_installed(mac));

    FakePlatform linux_pc;
    linux_pc.system = "Linux";
    linux_pc.mounted = {{"/media/g", "Google Drive"}};
    // Holds what satisfies the Windows and Darwin rules at once, so an empty result shows that the
    // system name decides.
    linux_pc.files = {"/Volumes/GoogleDrive", kFs};
    linux_pc.env = {{"PROGRAMFILES", R"(C:\Program Files)"}};
    EXPECT_EQ(vaultkeeper::get_gdrive_path(linux_pc), std::nullopt);
    EXPECT_FALSE(vaultkeeper::is_gdrive_installed(linux_pc));
}

TEST(CloudDrive, VariableExpansionKeepsUndefinedNames) {
    FakePlatform platform;
    platform.env = {{"A", "x"}, {"B C", "y"}};
    // An undefined name keeps its percent signs and scanning goes on after it: %MISSING%\%A%
    // becomes %MISSING%\x. A percent sign without a closing partner, as in "50% off" or "%A", is
    // left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"%A%\\b", "x\\b"},     {"%B C%", "y"}, {"%MISSING%\\%A%", "%MISSING%\\x"},
        {"50% off", "50% off"}, {"%A", "%A"},   {"plain", "plain"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(vaultkeeper::expand_windows_variables(in, platform), out) << in;
}

TEST(CloudDrive, ThisSystemAnswersThroughTheRealProbe) {
    const auto& platform = vaultkeeper::system_platform();
#ifdef __linux__
    EXPECT_EQ(platform.system_name(), "Linux");
    EXPECT_FALSE(vaultkeeper::get_gdrive_path().has_value());
    EXPECT_FALSE(vaultkeeper::is_gdrive_installed());
#endif
    // From here on the checks run on every system, so they rely on general facts such as at least
    // one volume and an existing root.
    EXPECT_FALSE(platform.volumes().empty());
    EXPECT_TRUE(platform.exists("/"));
    EXPECT_FALSE(platform.exists("/no/such/path/anywhere"));
    EXPECT_FALSE(platform.environment("QV_SURELY_UNDEFINED_VARIABLE").has_value());
}
