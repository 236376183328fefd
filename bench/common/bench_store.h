// What the benchmarks share: the store size argument, medians of timed runs, and a history store of
// a given number of invoices built the way a laboratory's grows (five years, 1-3 items per invoice,
// 1-3 technicians' jobs per item, every invoice numbered). A built store is kept in
// /tmp/quorvel-bench-cache and copied for each run, so only the first run of a size pays for it.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "formats/formats.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "10k", "100k", "1M" or a plain number; 0 when the text is none of these.
inline long long parse_size(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    const std::string unit = end ? end : "";
    if (unit.empty()) return static_cast<long long>(n);
    if (unit == "k" || unit == "K") return static_cast<long long>(n * 1000);
    if (unit == "m" || unit == "M") return static_cast<long long>(n * 1000000);
    return 0;
}

inline std::string size_label(long long n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

// The sizes named on the command line (default: 10k 100k 1M, or `defaults`).
inline std::vector<long long> sizes_from(int argc, char** argv, int first = 1,
                                         std::vector<long long> defaults = {10000, 100000, 1000000}) {
    std::vector<long long> sizes;
    for (int i = first; i < argc; ++i)
        if (long long n = parse_size(argv[i]); n > 0) sizes.push_back(n);
    if (sizes.empty()) sizes = std::move(defaults);
    return sizes;
}

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The median of `runs` timings of `work`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        work();
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Two medians of `runs` timings each, the program's work and the direct cost of the same work run
// in turns (ours, direct, ours, direct, ...), so that a change of the machine's load touches both
// alike rather than moving their ratio.
struct Paired {
    double ours = 0.0;
    double direct = 0.0;
};
inline Paired paired_median_ms(int runs, const std::function<void()>& ours,
                               const std::function<void()>& direct) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        ours();
        a.push_back(ms_since(t0));
        t0 = Clock::now();
        direct();
        b.push_back(ms_since(t0));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

// One figure beside the direct cost of the same work.
inline void print_row(const std::string& what, double ms, double direct_ms) {
    std::printf("  %-52s %9.2f ms   direct %9.2f ms   (x%.1f)\n", what.c_str(), ms, direct_ms,
                direct_ms > 0 ? ms / direct_ms : 0.0);
}

// A raw SQLite connection for the direct costs and the filling; exits on any error.
class Db {
  public:
    explicit Db(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail();
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return db_; }
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() const {
        std::fprintf(stderr, "sqlite: %s\n", db_ ? sqlite3_errmsg(db_) : "out of memory");
        std::exit(1);
    }

  private:
    sqlite3* db_ = nullptr;
};

// A statement prepared once on a raw connection, bound and stepped to its end per run.
class Stmt {
  public:
    Stmt(const Db& db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db.get(), sql, -1, &s_, nullptr) != SQLITE_OK) db.fail();
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& text(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    Stmt& integer(int i, long long v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // Steps to the end; returns the rows seen and calls `row` for each.
    long long run(const std::function<void(sqlite3_stmt*)>& row = {}) {
        long long n = 0;
        for (;;) {
            const int rc = sqlite3_step(s_);
            if (rc == SQLITE_ROW) {
                ++n;
                if (row) row(s_);
            } else if (rc == SQLITE_DONE) {
                break;
            } else {
                db_.fail();
            }
        }
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return n;
    }
    sqlite3_stmt* get() const { return s_; }

  private:
    const Db& db_;
    sqlite3_stmt* s_ = nullptr;
};

inline const char* const PATIENTS[] = {
    "Іваненко Олег",   "Петренко Марія", "Коваль Андрій",   "Smith John",    "Шевченко Ірина",
    "Бондаренко Юлія", "Kowalski Jan",   "Ткаченко Віктор", "Мельник Софія", "Brown Emma"};
inline const char* const CLINICS[] = {"Smile Dent", "Дента Плюс", "White Tooth", "Клініка Усмішка",
                                      "OrthoLine"};
inline const char* const DOCTORS[] = {"Dr Oleh",     "Др. Білик", "Dr Adams",
                                      "Др. Кравець", "Dr Novak",  "Др. Савчук"};
inline const char* const TECHS[] = {"Іван", "Ольга", "Петро", "Марта"};
inline const char* const SERVICES[] = {"Crown", "Коронка E.max", "Inlay", "Вінір", "Bridge", "Імплант"};
inline const char* const PROCESSES[] = {"Model", "Моделювання", "Glaze", "Фрезерування", "Wax"};

// Fills a store that has the tables but no indexes: invoices 2020-2024, all in one transaction
// through prepared statements.
inline void fill_history(const fs::path& path, long long count) {
    Db db(path);
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    db.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
    db.exec("BEGIN");
    Stmt inv(
        db,
        "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, "
        "paid, paid_amount, discount, currency, technician, notes, date_received, date_tryin, "
        "date_delivered, tech_data) VALUES (?, ?, ?, ?, 'Kyiv', ?, ?, ?, ?, ?, ?, ?, '₴', ?, ?, ?, ?, ?, ?)");
    Stmt item(db,
              "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item, "
              "shade, teeth_dict, tech_data) VALUES (?, ?, '11, 12', ?, 2, ?, '', "
              "'{\"11\": \"C\", \"12\": \"C\"}', ?)");
    Stmt job(
        db,
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price) VALUES (?, ?, ?, 2, 10.0)");
    Stmt num(db, "INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (?, ?)");
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const long long start = 1577836800;  // 2020-01-01
    const long long span = 5LL * 365 * 86400;
    for (long long i = 1; i <= count; ++i) {
        const long long t = start + span * i / count;
        const auto dt = formats::local_date_time(t);
        const std::string stage = formats::format_date(dt, "%d.%m.%Y");
        const double total = 500.0 + pick(9500);
        const int paid = pick(3);
        const double discount = pick(5) == 0 ? 50.0 : (pick(10) == 0 ? -25.0 : 0.0);
        const std::string tech = TECHS[pick(4)];
        inv.integer(1, i)
            .text(2, formats::format_date(dt, "%y%m%d%H%M%S"))
            .text(3, formats::format_date(dt, "%Y-%m-%d %H:%M"))
            .text(4, CLINICS[pick(5)])
            .text(5, DOCTORS[pick(6)])
            .text(6, "doctor" + std::to_string(pick(50)) + "@clinic.ua")
            .text(7, std::string(PATIENTS[pick(10)]) + " " + std::to_string(i % 997))
            .num(8, total)
            .integer(9, paid)
            .num(10, paid == 2 ? total / 2 : (paid == 1 ? total : 0))
            .num(11, discount)
            .text(12, tech)
            .text(13, pick(4) == 0 ? "термінова робота" : "")
            .text(14, stage)
            .text(15, stage)
            .text(16, stage)
            .text(17, "[{\"tech\": \"" + tech + "\", \"proc\": \"Model\", \"qty\": 2, \"price\": 10.0}]")
            .run();
        num.integer(1, i).integer(2, i).run();
        const int items = 1 + pick(3);
        for (int k = 0; k < items; ++k) {
            item.integer(1, i).text(2, SERVICES[pick(6)]).num(3, 250).num(4, 500).text(5, "[]").run();
            const int jobs = 1 + pick(3);
            for (int j = 0; j < jobs; ++j)
                job.integer(1, i).text(2, TECHS[pick(4)]).text(3, PROCESSES[pick(5)]).run();
        }
    }
    db.exec("COMMIT");
}

// The cached history store of `count` invoices, built on first use. Leaves config pointing at the
// folder it was built in; callers point it at their own folder afterwards.
inline fs::path cached_history_store(long long count) {
    const fs::path cache = fs::temp_directory_path() / "quorvel-bench-cache";
    const fs::path store = cache / ("Invoices_history-" + size_label(count) + ".db");
    if (fs::exists(store)) return store;
    const fs::path work = cache / ("build-" + std::to_string(::getpid()));
    fs::create_directories(work);
    setenv("QUORVEL_BASE_DIR", work.c_str(), 1);
    std::ofstream(work / "backup_settings.json") << "{}";
    config::reload();
    const auto t0 = Clock::now();
    // The schema as the program makes it; the indexes are made once the rows are in, which is faster,
    // and the triggers that keep each invoice's shown discount are left out meanwhile (they would work
    // it out again at every row, reading the items without their index); the program works the
    // figures out once the rows are in.
    casestore::init_casestore(database::Stores::from_config().history(), true);
    {
        Db db(config::DB_HISTORY_PATH());
        std::vector<std::string> drops;
        Stmt names(db,
                   "SELECT type, name FROM sqlite_master WHERE (type = 'index' AND name LIKE 'idx_%') OR "
                   "type = 'trigger'");
        names.run([&](sqlite3_stmt* s) {
            drops.push_back(std::string("DROP ") + reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) +
                            " " + reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        });
        for (const auto& sql : drops) db.exec(sql);
    }
    fill_history(config::DB_HISTORY_PATH(), count);
    {
        Db db(config::DB_HISTORY_PATH());
        for (const auto& [name, sql] : database::shown_discount_triggers()) db.exec(sql);
    }
    casestore::init_casestore(database::Stores::from_config().history(), true);
    // One whole file, its log folded in, that copies of it are made from.
    database::close_kept_connections();
    Db(config::DB_HISTORY_PATH()).exec("PRAGMA journal_mode=DELETE");
    fs::rename(config::DB_HISTORY_PATH(), store);
    fs::remove_all(work);
    std::printf("built a history store of %s invoices in %.1f s (%.0f MB), cached as %s\n",
                size_label(count).c_str(), ms_since(t0) / 1000, fs::file_size(store) / 1e6, store.c_str());
    return store;
}

// A fresh data folder with a copy of the cached store of `count` invoices; config points at it.
inline fs::path data_folder_with_store(long long count, const std::string& name) {
    const fs::path store = cached_history_store(count);
    const fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(store, dir / "Invoices_history.db");
    // The copy's pages reach the disk now, not inside the first timed commit.
    if (FILE* f = std::fopen((dir / "Invoices_history.db").c_str(), "r+")) {
        ::fsync(fileno(f));
        std::fclose(f);
    }
    setenv("QUORVEL_BASE_DIR", dir.c_str(), 1);
    std::ofstream(dir / "backup_settings.json") << "{}";
    config::reload();
    return dir;
}

}  // namespace bench
