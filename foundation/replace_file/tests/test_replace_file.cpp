// The one road that writes a file anew: whole at every instant (a writer killed at any of its steps,
// beside the file and in place), one writer at a time, and what the file's owner gave it kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "replace_file/replace_file.h"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that differ all along, so that a mix of two of them is told from either.
std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>('a' + random() % 26);
    return out;
}

// The names in `folder` other than `expected`.
std::set<std::string> others_in(const fs::path& folder, const std::set<std::string>& expected) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!expected.count(name)) names.insert(name);
    }
    return names;
}

class ReplaceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quorvel-replace-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        fs::create_directory(dir_ / "files");
        replace_file::set_journal_folder(dir_ / "journal");
    }
    void TearDown() override {
        replace_file::set_step_hook({});
        replace_file::set_journal_folder({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes `bytes` to `file` in a child process that is killed at the `stop`-th step of the write
    // (of the steps named `only`, where given); returns whether it was killed (else the write ended
    // first).
    bool write_killed_at(const fs::path& file, const std::string& bytes, int stop, std::string* at,
                         std::string_view only = {}) {
        int told[2];
        if (::pipe(told) != 0) return false;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(told[0]);
            int steps = 0;
            replace_file::set_step_hook([&](std::string_view step) {
                if (!only.empty() && step != only) return;
                if (++steps < stop) return;
                const std::string name(step);
                if (::write(told[1], name.data(), name.size()) < 0) ::_exit(3);
                ::raise(SIGKILL);
            });
            try {
                replace_file::write(file, bytes);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(told[1]);
        char step[64] = {};
        const ssize_t n = ::read(told[0], step, sizeof step - 1);
        ::close(told[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (at) *at = n > 0 ? std::string(step, static_cast<std::size_t>(n)) : "";
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the write failed";
        return WIFSIGNALED(status);
    }

    fs::path dir_;
};

// A writer killed at any step of either road leaves the old bytes or the new ones, whole, under
// every name of the file, once the next start has put back what a write in place left unfinished;
// what the killed writer left beside the file goes with the next write.
TEST_F(ReplaceFile, AWriterKilledAtAnyStepLeavesTheOldOrTheNewFileWhole) {
    const std::string old_bytes = pattern(200 << 10, 1), new_bytes = pattern(300 << 10, 2);
    const fs::path file = dir_ / "files" / "Prices.xlsx", other = dir_ / "files" / "Also.xlsx";
    struct Road {
        const char* what;
        bool two_names;
        std::set<std::string> steps;  // every step the road takes
    };
    const Road roads[] = {
        {"beside the file, renamed into place",
         false,
         {"temporary", "fsync", "rename", "renamed", "fsync folder"}},
        {"in place, a file of two names",
         true,
         {"journal", "fsync", "journal kept", "fsync folder", "write", "truncate", "written"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        std::set<std::string> stopped_at;
        bool old_seen = false, new_seen = false;
        for (int stop = 1;; ++stop) {
            SCOPED_TRACE(stop);
            fs::remove(other);
            put(file, old_bytes);
            if (road.two_names) fs::create_hard_link(file, other);
            std::string at;
            if (!write_killed_at(file, new_bytes, stop, &at)) break;
            ASSERT_LT(stop, 100);
            stopped_at.insert(at);
            replace_file::recover();
            const std::string now = bytes_of(file);
            EXPECT_TRUE(now == old_bytes || now == new_bytes) << "a mix after a kill at " << at;
            old_seen |= now == old_bytes;
            new_seen |= now == new_bytes;
            if (road.two_names) {
                EXPECT_TRUE(bytes_of(other) == now) << "the other name differs after a kill at " << at;
            }
            // The next write goes through and leaves nothing beside the file or in the journal.
            replace_file::write(file, old_bytes);
            EXPECT_EQ(bytes_of(file), old_bytes);
            std::set<std::string> names{"Prices.xlsx"};
            if (road.two_names) names.insert("Also.xlsx");
            EXPECT_EQ(others_in(dir_ / "files", names), std::set<std::string>{}) << "after a kill at " << at;
            if (fs::exists(dir_ / "journal")) {
                EXPECT_EQ(others_in(dir_ / "journal", {}), std::set<std::string>{})
                    << "after a kill at " << at;
            }
        }
        EXPECT_EQ(stopped_at, road.steps);
        EXPECT_TRUE(old_seen && new_seen);
        EXPECT_EQ(bytes_of(file), new_bytes) << "the write that was not stopped";
    }
}

// The order of the steps that reach the disk: the new bytes are synced before a name leads to them,
// and the folder that holds the new name is synced after the rename; in place, the copy of the old
// bytes is synced and named before the file is touched, and the file synced before the copy goes.
// A machine that stops at any instant (whose unsynced pages are lost, unlike a killed program's)
// then finds the old file or the new one whole.
TEST_F(ReplaceFile, NewBytesReachTheDiskBeforeANameLeadsToThem) {
    struct Road {
        const char* what;
        bool two_names;
        std::vector<std::string> steps;  // in their order, a step repeated for each piece told once
    };
    const Road roads[] = {
        {"beside the file", false, {"temporary", "fsync", "rename", "renamed", "fsync folder"}},
        {"in place",
         true,
         {"journal", "fsync", "journal kept", "fsync folder", "write", "truncate", "fsync", "written",
          "fsync folder"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const fs::path file = dir_ / "files" / (std::to_string(&road - roads) + ".xlsx");
        put(file, pattern(150 << 10, 5));
        if (road.two_names) fs::create_hard_link(file, dir_ / "files" / ("also-" + file.filename().string()));
        std::vector<std::string> steps;
        replace_file::set_step_hook([&](std::string_view step) {
            if (steps.empty() || steps.back() != step) steps.emplace_back(step);
        });
        const std::string new_bytes = pattern(200 << 10, 6);
        replace_file::write(file, new_bytes);
        replace_file::set_step_hook({});
        EXPECT_EQ(steps, road.steps);
        EXPECT_EQ(bytes_of(file), new_bytes);
    }
}

std::string stat_times(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "(none)";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A write in place killed half-way, and then another writer's save of the file (another program
// writing it over in place, a colleague's export through this road with a journal of their own, a
// program that renames its new file into place): the next start leaves that save as it is. Where
// the killed write's old bytes were still in the journal they are kept in a named copy beside the
// journal, and told; the journal goes. Where nobody wrote since, the old bytes are put back as
// they were, with the file's time before the write.
TEST_F(ReplaceFile, AKilledWriteInPlaceIsPutBackOnlyWhereNobodyWroteSince) {
    const fs::path file = dir_ / "files" / "Prices.xlsx", other = dir_ / "files" / "Link.xlsx";
    const std::string old_bytes = pattern(300 << 10, 11), saved = pattern(250 << 10, 13);
    enum class Writer { nobody, in_place, colleague, renamed };
    struct Case {
        const char* what;
        Writer writer;
        bool kept_beside;
    };
    const Case cases[] = {
        {"nobody wrote since", Writer::nobody, false},
        {"another program wrote it over in place", Writer::in_place, true},
        {"a colleague's export, told done", Writer::colleague, true},
        {"another program renamed its file into place", Writer::renamed, false},
    };
    struct Kill {
        const char* step;
        std::size_t new_size;
    };
    // A shorter export is cut to its size after its bytes are in: killed before the cut, the file
    // holds the new bytes and the old ones' tail (in one block where they meet).
    const Kill kills[] = {{"write", 200 << 10}, {"truncate", (200 << 10) + 100}};
    for (const Kill& kill : kills) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", killed at its first " + kill.step);
            fs::remove_all(dir_ / "journal");
            fs::remove(other);
            put(file, old_bytes);
            fs::create_hard_link(file, other);
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(30));
            const std::string time_before = stat_times(file);
            std::string at;
            ASSERT_TRUE(write_killed_at(file, pattern(kill.new_size, 12), 1, &at, kill.step));
            ASSERT_EQ(at, kill.step);
            if (c.writer == Writer::in_place) put(file, saved);
            if (c.writer == Writer::renamed) {
                put(dir_ / "files" / "new.xlsx", saved);
                fs::rename(dir_ / "files" / "new.xlsx", file);
            }
            if (c.writer == Writer::colleague) {
                const pid_t child = ::fork();
                if (child == 0) {
                    replace_file::set_journal_folder(dir_ / "colleague");
                    try {
                        replace_file::write(file, saved);
                    } catch (...) {
                        ::_exit(2);
                    }
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }

            const replace_file::Recovery recovery = replace_file::recover();
            if (c.writer == Writer::nobody) {
                EXPECT_EQ(recovery.put_back, 1u);
                EXPECT_TRUE(bytes_of(file) == old_bytes) << "the old bytes were not put back";
                EXPECT_EQ(stat_times(file), time_before) << "the put-back changed the file's time";
            } else {
                EXPECT_EQ(recovery.put_back, 0u);
                EXPECT_TRUE(bytes_of(file) == saved) << "the later save was lost";
            }
            if (c.kept_beside) {
                ASSERT_EQ(recovery.kept.size(), 1u);
                EXPECT_EQ(recovery.kept[0].file, file);
                EXPECT_EQ(recovery.kept[0].copy.parent_path(), dir_ / "journal");
                EXPECT_TRUE(bytes_of(recovery.kept[0].copy) == old_bytes) << "the old bytes were not kept";
                EXPECT_EQ(others_in(dir_ / "journal", {recovery.kept[0].copy.filename().string()}),
                          std::set<std::string>{});
            } else {
                EXPECT_TRUE(recovery.kept.empty());
                EXPECT_EQ(others_in(dir_ / "journal", {}), std::set<std::string>{});
            }
            // A later start finds nothing more to do and leaves the kept copy to the lab.
            const replace_file::Recovery again = replace_file::recover();
            EXPECT_EQ(again.put_back, 0u);
            EXPECT_TRUE(again.kept.empty());
            if (c.kept_beside) {
                EXPECT_TRUE(fs::exists(recovery.kept[0].copy));
            }
        }
    }
}

// The journal of a write in place that still runs is not its to put back: a start beside a running
// writer leaves the file to it.
TEST_F(ReplaceFile, TheStartLeavesAWriteInPlaceThatStillRunsToItsWriter) {
    const fs::path file = dir_ / "files" / "book.xlsx";
    const std::string old_bytes = pattern(100 << 10, 3), new_bytes = pattern(150 << 10, 4);
    put(file, old_bytes);
    fs::create_hard_link(file, dir_ / "files" / "other.xlsx");
    int steps = 0;
    std::size_t put_back = 99;
    replace_file::set_step_hook([&](std::string_view step) {
        if (step == "write" && ++steps == 2) put_back = replace_file::recover().put_back;
    });
    replace_file::write(file, new_bytes);
    EXPECT_EQ(put_back, 0u);
    EXPECT_EQ(bytes_of(file), new_bytes);
}

// Two writers of one file of two names at once take turns: each reads the figure and writes the
// next one while it holds the file, so no writing is lost and the file is whole after every one.
TEST_F(ReplaceFile, TwoWritersAtOnceTakeTurns) {
    const fs::path file = dir_ / "files" / "count.txt";
    put(file, "0");
    fs::create_hard_link(file, dir_ / "files" / "count-too.txt");
    constexpr int each = 25;
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < each; ++i) {
                try {
                    const replace_file::Turn turn = replace_file::Turn::take(file, std::chrono::minutes(2));
                    const int n = std::stoi(bytes_of(file));
                    replace_file::Options options;
                    options.turn = &turn;
                    replace_file::write(file, std::to_string(n + 1) + std::string(4096, ' '), options);
                } catch (...) {
                    ::_exit(2);
                }
            }
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(std::stoi(bytes_of(file)), 2 * each);
    EXPECT_EQ(bytes_of(dir_ / "files" / "count-too.txt"), bytes_of(file));
}

// The copy of a file's old bytes goes only to a folder of this user's that nobody else may enter:
// where the journal folder is open to others (who could read the copy, or plant one), a write in
// place is refused and the file keeps its bytes.
TEST_F(ReplaceFile, AJournalFolderOthersMayEnterIsNotUsed) {
    const fs::path open = dir_ / "open", file = dir_ / "files" / "book.xlsx";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    replace_file::set_journal_folder(open);
    put(file, "kept");
    fs::create_hard_link(file, dir_ / "files" / "other.xlsx");
    try {
        replace_file::write(file, "new");
        ADD_FAILURE() << "written over with its old bytes kept where others may read them";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EACCES);
    }
    EXPECT_EQ(bytes_of(file), "kept");
    EXPECT_TRUE(fs::is_empty(open));
}

// An access ACL of one named user with read (the mask read too), as setfacl writes it.
std::string acl_giving_read_to(uid_t user) {
    auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        std::memcpy(e.data() + 4, &id, 4);
        return e;
    };
    const std::uint32_t version = 2, none = 0xFFFFFFFF;
    std::string acl(4, '\0');
    std::memcpy(acl.data(), &version, 4);
    return acl + entry(0x01, 6, none) + entry(0x02, 4, user) + entry(0x04, 0, none) + entry(0x10, 4, none) +
           entry(0x20, 0, none);
}

std::string attribute(const fs::path& file, const char* name) {
    char value[256];
    const ssize_t n = ::getxattr(file.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(n));
}

// What the owner gave the file stays: its POSIX ACL and extended attributes, its mode, owner and
// group, the link it is reached through (its target gets the bytes) and its other names.
TEST_F(ReplaceFile, TheFileKeepsItsAclAttributesModeOwnerLinksAndNames) {
    const fs::path target = dir_ / "files" / "shared.xlsx", link = dir_ / "files" / "link.xlsx",
                   second = dir_ / "files" / "second.xlsx";
    put(target, "old");
    const std::string acl = acl_giving_read_to(65534);
    if (::setxattr(target.c_str(), "user.quorvel.origin", "lab", 3, 0) != 0 ||
        ::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no extended attributes or ACLs: " << std::strerror(errno);
    const bool superuser = ::geteuid() == 0;
    if (superuser) {
        ASSERT_EQ(::chown(target.c_str(), 1000, 1001), 0);
    }
    fs::create_symlink(target.filename(), link);
    struct Case {
        const char* what;
        fs::path written;
        bool second_name;
    };
    const Case cases[] = {
        {"written through its name", target, false},
        {"written through a link to it", link, false},
        {"written with a second name", target, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.second_name) fs::create_hard_link(target, second);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        const std::string text = "new " + std::to_string(++round);
        replace_file::write(c.written, text);
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(bytes_of(target), text);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(attribute(target, "user.quorvel.origin"), "lab");
        EXPECT_EQ(attribute(target, "system.posix_acl_access"), acl);
        if (c.second_name) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(bytes_of(second), text);
        }
    }
    EXPECT_EQ(others_in(dir_ / "files", {"shared.xlsx", "link.xlsx", "second.xlsx"}),
              std::set<std::string>{});
}

// A file that nobody may write (mode 0444), even the superuser, is not written over: the write is
// refused with the system's word for it and the file stays as it was. A new file takes the mode
// asked for, less the umask.
TEST_F(ReplaceFile, AReadOnlyFileIsRefusedAndANewFileTakesTheUsualMode) {
    const fs::path file = dir_ / "files" / "read-only.xlsx";
    put(file, "kept");
    ::chmod(file.c_str(), 0444);
    try {
        replace_file::write(file, "new");
        ADD_FAILURE() << "a read-only file was written over";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EACCES);
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(bytes_of(file), "kept");

    const mode_t umask_before = ::umask(027);
    replace_file::Options options;
    options.new_mode = 0666;
    replace_file::write(dir_ / "files" / "new.pdf", "made", options);
    ::umask(umask_before);
    struct stat made {};
    ASSERT_EQ(::stat((dir_ / "files" / "new.pdf").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, mode_t{0640});
}

}  // namespace
