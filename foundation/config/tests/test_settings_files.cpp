// The settings files' owner on real files: what readers see, what reaches the disk, and when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings_files.h"
#include "testkit/competitor.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written in place, as a text editor or another program would.
void write_in_place(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> replace_with(const std::string& text) { return text; }

extern "C" char** environ;

// Starts `args` as a program of its own; its process id.
pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Starts `args` with its standard error and output written to `errors`.
pid_t start_telling(const std::vector<std::string>& args, const fs::path& errors) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// The exit code of `pid`, or -1 when it hangs (it is then killed): a program that hangs fails the
// test instead of holding it up. It hangs when it has not ended within a minute of a plain build
// (longer in a sanitizer build: testkit::competitor_bound) since the text `progress` gives last
// changed; without `progress`, since its start. A busy machine or a sanitizer build slows a worker
// of many rounds down, and it is not stopped while it gets on.
int exit_code_unless_hung(pid_t pid, const std::function<std::string()>& progress = {}) {
    const auto quiet_limit = std::chrono::duration<double>(testkit::competitor_bound(60.0));
    auto deadline = std::chrono::steady_clock::now() + quiet_limit;
    std::string last = progress ? progress() : std::string();
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (progress) {
            std::string now = progress();
            if (now != last) {
                last = std::move(now);
                deadline = std::chrono::steady_clock::now() + quiet_limit;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exited_cleanly(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-settings-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        settings::flush();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path file(const char* name = "s.json") const { return dir_ / name; }
};

TEST_F(SettingsFiles, ReadsTellMissingDamagedAndSoundFiles) {
    EXPECT_EQ(settings::read(file())->state, settings::Content::State::missing);
    write_in_place(file(), "\xEF\xBB\xBF{\"a\": 1}");
    auto c = settings::read(file());
    ASSERT_EQ(c->state, settings::Content::State::read);
    ASSERT_TRUE(c->is_object());
    EXPECT_EQ(c->json->at("a"), 1);
    write_in_place(file(), "{\"a\": ");
    c = settings::read(file());
    EXPECT_EQ(c->state, settings::Content::State::read);
    EXPECT_FALSE(c->json);
    write_in_place(file(), std::string(settings::MAX_FILE_BYTES + 1, ' '));
    c = settings::read(file());
    EXPECT_EQ(c->state, settings::Content::State::too_large);
    EXPECT_TRUE(c->text.empty());
}

// Another program edits the file in place at once after our read, with a text of the same size: the
// next read sees it all the same.
TEST_F(SettingsFiles, AChangeByAnotherProgramIsSeen) {
    write_in_place(file(), R"({"mode": "local"})");
    EXPECT_EQ(settings::read(file())->json->at("mode"), "local");
    for (const char* mode : {"cloud", "local", "cloud"}) {
        write_in_place(file(), std::string(R"({"mode": ")") + mode + "\"}");
        EXPECT_EQ(settings::read(file())->json->at("mode"), mode);
    }
    fs::remove(file());
    EXPECT_EQ(settings::read(file())->state, settings::Content::State::missing);
}

// An old, settled file is read once: later reads hand out the same content without reading it.
TEST_F(SettingsFiles, ASettledFileIsReadOnce) {
    write_in_place(file(), R"({"a": 1})");
    fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The inode's change time moved with the line above: wait until it is settled too.
    ASSERT_TRUE(testkit::eventually([&] { return settings::read(file()) == settings::read(file()); }));
    auto cached = settings::read(file());
    EXPECT_EQ(settings::read(file()), cached);
    EXPECT_EQ(cached->json->at("a"), 1);
    settings::forget(file());
    EXPECT_NE(settings::read(file()), cached);
}

TEST_F(SettingsFiles, AChangeIsWrittenOnceAndReadBack) {
    settings::change_now(file(), [](const settings::Content& c) {
        EXPECT_EQ(c.state, settings::Content::State::missing);
        return replace_with(R"({"a": 1})");
    });
    EXPECT_EQ(read_file(file()), R"({"a": 1})");
    EXPECT_EQ(settings::read(file())->json->at("a"), 1);
    // Nothing but the file itself is left in the folder: the temporary file was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A refused change writes nothing and reaches the caller.
    EXPECT_THROW(settings::change_now(file(),
                                      [](const settings::Content&) -> std::optional<std::string> {
                                          throw std::runtime_error("no");
                                      }),
                 std::runtime_error);
    EXPECT_FALSE(settings::change_later(
        file(), [](const settings::Content&) { return std::optional<std::string>(); }));
    settings::flush();
    EXPECT_EQ(read_file(file()), R"({"a": 1})");
}

// Quick changes (one per key typed) come back at once to every reader and end on disk with the
// last one.
TEST_F(SettingsFiles, ManyQuickChangesEndInTheLastValueOnDisk) {
    std::atomic<int> heard{0};
    settings::Subscription sub = settings::subscribe([&](const fs::path& f) {
        if (f == file()) ++heard;
    });
    std::string typed;
    for (int i = 0; i < 300; ++i) {
        typed += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(settings::change_later(file(), [typed](const settings::Content& c) {
            formats::json o = c.is_object() ? *c.json : formats::json::object();
            o["token"] = typed;
            return replace_with(formats::json_indented(o));
        }));
        // A second reader, on another thread, sees the change before any disk write.
        std::string seen;
        std::thread([&] { seen = settings::read(file())->json->at("token"); }).join();
        ASSERT_EQ(seen, typed);
    }
    EXPECT_EQ(heard, 300);
    settings::flush();
    formats::json expected = formats::json::object();
    expected["token"] = typed;
    EXPECT_EQ(read_file(file()), formats::json_indented(expected));
    settings::forget(file());
    EXPECT_EQ(settings::read(file())->json->at("token"), typed);
}

// A later write that fails leaves the file as it was; readers then see the disk again, and the
// listeners hear of it.
TEST_F(SettingsFiles, AFailedLaterWriteFallsBackToTheDisk) {
    const fs::path folder = dir_ / "gone";
    fs::create_directory(folder);
    const fs::path f = folder / "s.json";
    write_in_place(f, R"({"a": 1})");
    std::atomic<int> heard{0};
    settings::Subscription sub = settings::subscribe([&](const fs::path& p) {
        if (p == f) ++heard;
    });
    // The folder is replaced by a file between the change and its write: the write cannot happen.
    settings::change_later(f, [&](const settings::Content&) {
        fs::remove_all(folder);
        write_in_place(folder, "not a folder");
        return replace_with(R"({"a": 2})");
    });
    settings::flush();
    EXPECT_EQ(heard, 2);  // the change, then its failure
    EXPECT_EQ(settings::read(f)->state, settings::Content::State::missing);
}

// The screens' shared salary settings: a file that cannot be read is never written over.
TEST_F(SettingsFiles, SharedSettingsThatCannotBeReadAreNotWrittenOver) {
    const fs::path f = file("salary_settings.json");
    const std::string cases[] = {
        "{\"history_num_mode\": ",
        "[1]",
        "{\"salary_cond\": \"" + std::string(settings::MAX_FILE_BYTES, 'x') + "\"}",
    };
    for (const std::string& text : cases) {
        write_in_place(f, text);
        EXPECT_FALSE(config::read_salary_settings(f)) << text.substr(0, 30);
        EXPECT_TRUE(config::set_salary_setting(f, "salary_cond", "paid"));
        EXPECT_TRUE(config::set_salary_setting_later(f, "salary_cond", "paid"));
        settings::flush();
        EXPECT_EQ(read_file(f), text);
    }
}

// The same values give the same bytes as the one-line form every version wrote; a later change is
// the same bytes once written.
TEST_F(SettingsFiles, SharedSettingsKeepTheirBytes) {
    const fs::path f = file("salary_settings.json");
    write_in_place(f, R"({"history_num_mode": "internal", "x": [1, 2.5]})");
    EXPECT_FALSE(config::set_salary_setting_later(f, "salary_cond", "Доставлено"));
    EXPECT_EQ(config::read_salary_settings(f)->at("salary_cond"), "Доставлено");
    EXPECT_FALSE(config::set_salary_setting_later(f, "salary_all_time", true));
    settings::flush();
    EXPECT_EQ(
        read_file(f),
        R"({"history_num_mode": "internal", "x": [1, 2.5], "salary_cond": "\u0414\u043e\u0441\u0442\u0430\u0432\u043b\u0435\u043d\u043e", "salary_all_time": true})");
}

// Two programs change their own key of one shared settings file at once, 300 times each: both
// immediately, and one through the settings writer beside one immediately. Each reads the file
// again under the lock the other takes too, so both keys end with their last values.
TEST_F(SettingsFiles, TwoProgramsChangingOneFileKeepEachOthersChanges) {
    struct Case {
        const char* first;
        const char* second;
    };
    for (const Case c : {Case{"now", "now"}, Case{"later", "now"}, Case{"later", "later"}}) {
        SCOPED_TRACE(std::string(c.first) + " beside " + c.second);
        const fs::path f = dir_ / (std::string(c.first) + "-" + c.second) / "salary_settings.json";
        fs::create_directories(f.parent_path());
        const pid_t first = start({SETTINGS_FILE_WORKER, f.string(), "first", "300", c.first});
        const pid_t second = start({SETTINGS_FILE_WORKER, f.string(), "second", "300", c.second});
        EXPECT_TRUE(exited_cleanly(first));
        EXPECT_TRUE(exited_cleanly(second));
        const auto object = formats::parse_json(read_file(f));
        ASSERT_TRUE(object && object->is_object()) << read_file(f);
        EXPECT_EQ(object->value("first", formats::json()), 300) << read_file(f);
        EXPECT_EQ(object->value("second", formats::json()), 300) << read_file(f);
    }
}

// A program killed half-way through a write leaves its temporary file behind: the next write of
// the file, immediate or by the writer, clears the temporary files of that file's writes and
// nothing else.
TEST_F(SettingsFiles, TemporaryFilesOfKilledWritesGoAtTheNextWrite) {
    const std::vector<std::string> leftovers = {".s.json.a1B2c3", ".s.json.ZZZZZZ"};
    const std::vector<std::string> others = {".s.json.a1B2c",  ".s.json.a1B2c3d", "s.json.a1B2c3",
                                             ".t.json.a1B2c3", ".s.json.a-B2c3",  ".s.json.tmp-42",
                                             "s.json.damaged"};
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "by the writer" : "immediate");
        for (const auto& name : leftovers) write_in_place(dir_ / name, "{\"half\": ");
        for (const auto& name : others) write_in_place(dir_ / name, "kept");
        const std::string text = later ? R"({"a": 2})" : R"({"a": 1})";
        if (later) {
            ASSERT_TRUE(settings::change_later(
                file(), [text](const settings::Content&) { return replace_with(text); }));
            settings::flush();
        } else {
            settings::change_now(file(), [text](const settings::Content&) { return replace_with(text); });
        }
        EXPECT_EQ(read_file(file()), text);
        for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
        for (const auto& name : others) EXPECT_EQ(read_file(dir_ / name), "kept") << name;
    }
}

}  // namespace

// A program stopped while it holds a settings file's lock (a debugger, a frozen desktop) keeps
// nobody waiting for long: an immediate change fails saying so, and a program that leaves its
// change to the writer still closes. Once the holder is gone the file takes changes again.
TEST_F(SettingsFiles, AProgramStoppedHoldingTheLockKeepsNoOtherWaiting) {
    const fs::path f = file("salary_settings.json");
    write_in_place(f, R"({"kept": 1})");
    const pid_t holder = start({SETTINGS_FILE_WORKER, f.string(), "holder", "1", "stop"});
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    // The immediate change fails (exit 1); the one left to the writer is told on the console.
    struct Case {
        const char* mode;
        int exit_code;
    };
    for (const Case c : {Case{"now", 1}, Case{"later", 0}}) {
        SCOPED_TRACE(c.mode);
        const fs::path errors = dir_ / (std::string(c.mode) + ".err");
        const pid_t writer = start_telling({SETTINGS_FILE_WORKER, f.string(), c.mode, "1", c.mode}, errors);
        EXPECT_EQ(exit_code_unless_hung(writer), c.exit_code);
        EXPECT_NE(read_file(errors).find("Cannot write " + f.string() +
                                         ": another program holds the settings file"),
                  std::string::npos)
            << read_file(errors);
        EXPECT_EQ(read_file(f), R"({"kept": 1})");
    }

    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    EXPECT_FALSE(config::set_salary_setting(f, "after", 1));
    EXPECT_EQ(read_file(f), R"({"kept": 1, "after": 1})");
}

// A change in a folder this user may not write fails with the reason the lock file could not be
// made, not with what a second try to open it said.
TEST_F(SettingsFiles, AFolderThatCannotBeWrittenIsToldAsSuch) {
    const fs::path folder = dir_ / "not ours";
    fs::create_directory(folder);
    const fs::path f = folder / "salary_settings.json";
    write_in_place(f, R"({"kept": 1})");
    ::chmod(f.c_str(), 0666);
    std::vector<std::string> args = {SETTINGS_FILE_WORKER, f.string(), "mine", "1", "now"};
    if (::geteuid() == 0) {
        // The superuser writes any folder: the change is made as the unprivileged user instead.
        ::chmod(dir_.c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        args.push_back("as=65534");
    } else {
        ::chmod(folder.c_str(), 0555);
    }
    const fs::path errors = dir_ / "errors";
    EXPECT_EQ(exit_code_unless_hung(start_telling(args, errors)), 1);
    EXPECT_EQ(read_file(errors), "Cannot write " + f.string() + ": " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(f), R"({"kept": 1})");
    ::chmod(folder.c_str(), 0755);
}

// Two users of one computer share a settings folder and file that both may write. The lock file
// that either one's program makes (with the usual umask) is the other one's to mark as waited for,
// and a lock file removed by its holder between the other user's two opens of it is made anew: no
// change of either fails.
TEST_F(SettingsFiles, TwoUsersSharingOneFolderTakeTheLockInTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user's program needs the superuser to start it";
    const fs::path folder = dir_ / "shared";
    fs::create_directory(folder);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
    const fs::path f = folder / "salary_settings.json";
    write_in_place(f, "{}");
    ::chmod(f.c_str(), 0666);
    const mode_t umask_before = ::umask(022);
    mode_t held = 0;
    settings::change_now(f, [&](const settings::Content&) -> std::optional<std::string> {
        struct stat lock {};
        if (::stat((f.string() + ".lock").c_str(), &lock) == 0) held = lock.st_mode & 07777;
        return std::nullopt;
    });
    ::umask(umask_before);
    EXPECT_EQ(held, mode_t{0666});
    const fs::path mine_errors = dir_ / "mine", theirs_errors = dir_ / "theirs";
    const pid_t mine = start_telling({SETTINGS_FILE_WORKER, f.string(), "mine", "300", "now"}, mine_errors);
    const pid_t theirs =
        start_telling({SETTINGS_FILE_WORKER, f.string(), "theirs", "300", "now", "as=65534"}, theirs_errors);
    // Each change of either rewrites the file: the two get on while it changes.
    const auto changes = [&] { return read_file(f); };
    EXPECT_EQ(exit_code_unless_hung(mine, changes), 0) << read_file(mine_errors);
    EXPECT_EQ(exit_code_unless_hung(theirs, changes), 0) << read_file(theirs_errors);
    const auto object = formats::parse_json(read_file(f));
    ASSERT_TRUE(object && object->is_object()) << read_file(f);
    EXPECT_EQ(object->value("mine", formats::json()), 300) << read_file(f);
    EXPECT_EQ(object->value("theirs", formats::json()), 300) << read_file(f);
}

// Runs `work` in a child process of its own as the unprivileged user; its exit code, or -1. The
// child does only what a forked copy of a process with threads may (no allocation).
int as_another_user(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(work());
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another local user who may add files to the settings folder (one that everybody may, as /tmp)
// plants "<file>.lock" as a link to a file of the owner, or to a name in the owner's own folder. The
// owner's change follows neither: no file of the owner changes its mode or its bytes, none is made,
// and the change fails as while another program holds the lock.
TEST_F(SettingsFiles, ALinkPlantedAtTheLockChangesNoFileOfTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's program needs the superuser to start it";
    ::chmod(dir_.c_str(), 0755);
    const fs::path shared = dir_ / "shared", own = dir_ / "own";
    fs::create_directory(shared);
    fs::create_directory(own);
    ::chmod(shared.c_str(), 01777);
    ::chmod(own.c_str(), 0700);
    const fs::path secret = own / "secret.json", unmade = own / "unmade.json";
    write_in_place(secret, R"({"mine": 1})");
    ::chmod(secret.c_str(), 0600);
    struct Case {
        const char* what;
        fs::path settings;
        fs::path link_to;
    };
    const Case cases[] = {{"a link to the owner's file", shared / "one.json", secret},
                          {"a link to a name in the owner's folder", shared / "two.json", unmade}};
    for (const Case& c : cases) {
        write_in_place(c.settings, "{}");
        const std::string lock = c.settings.string() + ".lock", target = c.link_to.string();
        ASSERT_EQ(as_another_user([&] { return ::symlink(target.c_str(), lock.c_str()) == 0 ? 0 : 1; }), 0);
    }
    // Both changes at once: each waits as long as for a held lock.
    std::vector<std::exception_ptr> told(std::size(cases));
    std::vector<std::thread> changes;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        changes.emplace_back([&, i] { told[i] = config::set_salary_setting(cases[i].settings, "new", 1); });
    for (auto& change : changes) change.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(told[i]);
        const std::string text = settings::text_of(told[i]);
        EXPECT_NE(text.find("another program holds the settings file"), std::string::npos) << text;
        EXPECT_EQ(read_file(cases[i].settings), "{}");
    }
    EXPECT_EQ(read_file(secret), R"({"mine": 1})");
    EXPECT_EQ(mode_of(secret), mode_t{0600});
    EXPECT_FALSE(fs::exists(fs::symlink_status(unmade)));
}

// The owner's program was killed while it held the lock, which it leaves behind, in a folder that
// another user may only read: that user can neither open it nor hold it (a lock needs no more than
// a file to read), so the owner's next change is made at once.
TEST_F(SettingsFiles, AUserWhoMayOnlyReadTheFolderCannotHoldALeftLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's program needs the superuser to start it";
    ::chmod(dir_.c_str(), 0755);
    const fs::path f = file("salary_settings.json");
    write_in_place(f, R"({"kept": 1})");
    ::chmod(f.c_str(), 0644);
    const pid_t killed = start({SETTINGS_FILE_WORKER, f.string(), "holder", "1", "stop"});
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, WUNTRACED), killed);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, &status, 0);
    const std::string lock = f.string() + ".lock";
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(mode_of(lock) & 077, mode_t{0});

    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (::write(told[1], &held, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    char held = '?';
    EXPECT_EQ(::read(told[0], &held, 1), 1);
    ::close(told[0]);
    EXPECT_EQ(held, '0') << "another user holds the owner's lock";
    EXPECT_FALSE(config::set_salary_setting(f, "after", 1));
    EXPECT_EQ(read_file(f), R"({"kept": 1, "after": 1})");
    ::kill(reader, SIGKILL);
    ::waitpid(reader, &status, 0);
}

// A lock file that an older version left with a wider mode (0644 or 0666, as it made them) in a
// folder that another user may only read: that user opens it to read and holds it, and the
// owner's change is made at once all the same, on a lock file of its own.
TEST_F(SettingsFiles, AnOlderLockOfAWiderModeIsNeverTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's program needs the superuser to start it";
    ::chmod(dir_.c_str(), 0755);
    for (const mode_t older : {mode_t{0644}, mode_t{0666}}) {
        SCOPED_TRACE(older);
        const fs::path f = file(older == 0644 ? "a.json" : "b.json");
        write_in_place(f, R"({"kept": 1})");
        ::chmod(f.c_str(), 0644);
        const std::string lock = f.string() + ".lock";
        write_in_place(lock, "");
        ::chmod(lock.c_str(), older);

        int told[2];
        ASSERT_EQ(::pipe(told), 0);
        const pid_t reader = ::fork();
        if (reader == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (::write(told[1], &held, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(told[1]);
        char held = '?';
        EXPECT_EQ(::read(told[0], &held, 1), 1);
        ::close(told[0]);
        EXPECT_EQ(held, '1') << "the other user could not hold the older lock";
        const std::exception_ptr failure = config::set_salary_setting(f, "after", 1);
        EXPECT_FALSE(failure) << settings::text_of(failure);
        EXPECT_EQ(read_file(f), R"({"kept": 1, "after": 1})");
        EXPECT_FALSE(fs::exists(lock)) << "a lock file was left behind";
        int status = 0;
        ::kill(reader, SIGKILL);
        ::waitpid(reader, &status, 0);
    }
}

// A settings file shared through a symbolic link gets the change where the link leads and stays a
// link; one of two names gets it under both; either keeps the mode and the group that let another
// user read it.
TEST_F(SettingsFiles, ASettingsFileThatIsALinkOrHasTwoNamesIsChangedWhereItLies) {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    const fs::path target = shared / "salary_settings.json";
    struct Case {
        const char* what;
        fs::path named;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a symbolic link", file("linked.json"), [&] { fs::create_symlink(target, file("linked.json")); }},
        {"a second name", file("second.json"), [&] { fs::create_hard_link(target, file("second.json")); }},
    };
    const gid_t group = ::geteuid() == 0 ? 1001 : ::getegid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        write_in_place(target, R"({"kept": 1})");
        ::chmod(target.c_str(), 0640);
        ASSERT_EQ(::chown(target.c_str(), ::geteuid(), group), 0);
        c.make();
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        const std::exception_ptr failure = config::set_salary_setting(c.named, "new", 2);
        EXPECT_FALSE(failure) << settings::text_of(failure);
        EXPECT_EQ(read_file(target), R"({"kept": 1, "new": 2})");
        EXPECT_EQ(read_file(c.named), read_file(target));
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode_t{0640});
        EXPECT_EQ(after.st_gid, group);
        struct stat named {};
        ASSERT_EQ(::lstat(c.named.c_str(), &named), 0);
        if (c.what == std::string("a symbolic link")) {
            EXPECT_TRUE(S_ISLNK(named.st_mode)) << "the link was replaced by a file";
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        fs::remove(c.named);
    }
}

// The lock file lets in those that the settings file lets write it and nobody else, whatever the
// umask: its owner always, its group and everybody as the settings file gives them write.
TEST_F(SettingsFiles, TheLockFileLetsInOnlyTheSettingsFilesWriters) {
    const mode_t umask_before = ::umask(022);
    const std::pair<mode_t, mode_t> cases[] = {{0666, 0666}, {0664, 0660}, {0646, 0606},
                                               {0644, 0600}, {0600, 0600}, {0, 0600}};
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        const fs::path f = dir_ / ("s" + std::to_string(given) + ".json");
        if (given) {
            write_in_place(f, "{}");
            ::chmod(f.c_str(), given);
        }
        mode_t held = 0;
        settings::change_now(f, [&](const settings::Content&) -> std::optional<std::string> {
            held = mode_of(f.string() + ".lock");
            return std::nullopt;
        });
        EXPECT_EQ(held, expected);
    }
    ::umask(umask_before);
}

// A change left to the writer tells how it ended, once: stored, or given up with the reason, when
// the lock file cannot be made (a folder stands at its name, which stops the superuser too) or when
// another program holds the lock through the whole wait. A change given up leaves the file as it
// was, and readers see the file again.
TEST_F(SettingsFiles, ALaterChangeTellsHowItEnded) {
    struct Case {
        const char* name;
        std::function<pid_t(const fs::path& file)> block;  // a holder's process, or 0
        std::string told;                                  // a part of the reason; "" when stored
    };
    const Case cases[] = {
        {"stored", [](const fs::path&) { return pid_t{0}; }, ""},
        {"lock file cannot be made",
         [](const fs::path& f) {
             fs::create_directory(f.string() + ".lock");
             return pid_t{0};
         },
         std::strerror(EISDIR)},
        {"lock held by a stopped program",
         [](const fs::path& f) {
             const pid_t holder = start({SETTINGS_FILE_WORKER, f.string(), "holder", "1", "stop"});
             int status = 0;
             if (holder <= 0 || ::waitpid(holder, &status, WUNTRACED) != holder || !WIFSTOPPED(status))
                 return pid_t{-1};
             return holder;
         },
         "another program holds the settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path f = dir_ / c.name / "salary_settings.json";
        fs::create_directories(f.parent_path());
        write_in_place(f, R"({"kept": 1})");
        const pid_t holder = c.block(f);
        ASSERT_GE(holder, 0);
        std::mutex lock;
        std::vector<std::string> told;
        ASSERT_FALSE(config::set_salary_setting_later(f, "new", 2, [&](const std::exception_ptr& failure) {
            std::lock_guard guard(lock);
            told.push_back(settings::text_of(failure));
            // The kind of failure travels with it, for the window's words.
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const settings::HeldByAnother&) {
                EXPECT_EQ(std::string(c.name), "lock held by a stopped program");
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::is_a_directory);
            } catch (...) {
                ADD_FAILURE() << "an error of another kind";
            }
        }));
        settings::flush();
        ASSERT_EQ(told.size(), 1u);
        if (c.told.empty()) {
            EXPECT_EQ(told[0], "");
            EXPECT_EQ(read_file(f), R"({"kept": 1, "new": 2})");
        } else {
            EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
            EXPECT_EQ(read_file(f), R"({"kept": 1})");
            EXPECT_EQ(settings::read(f)->text, R"({"kept": 1})");
        }
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    }
}
