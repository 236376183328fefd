// Times the laboratory screen's services list (the services of every clinic's price list) for a
// laboratory of 2,000 clinics, each price list of 40 services (a few hundred distinct in all), in
// local mode and in client mode against the network server on 127.0.0.1, beside the direct cost of
// the same reads on a raw connection. Prints the figures.
//
//   bench_services [clinics...]   (default 2000)
#include <cstdio>
#include <set>

#include "bench_store.h"
#include "benchroom/core/bench_core.h"
#include "database/queries.h"
#include "store_env/store_env.h"

namespace {

void fill(const std::string& path, int clinics) {
    bench::Db db(path);
    db.exec("BEGIN");
    for (int c = 0; c < clinics; ++c) {
        const std::string table = database::quote_identifier("Clinic_" + std::to_string(c));
        db.exec("CREATE TABLE " + table +
                " (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT)");
        bench::Stmt insert(db, ("INSERT INTO " + table +
                                " (\"Work\", \"Unit Price (USD)\", \"Doctor\") "
                                "VALUES (?, ?, 'Dr')")
                                   .c_str());
        for (int s = 0; s < 40; ++s)
            insert.text(1, "Service " + std::to_string((c * 7 + s * 13) % 600)).num(2, 100 + s).run();
    }
    db.exec("COMMIT");
}

void run(casestore_test::Mode mode, int clinics) {
    casestore_test::StoreEnv env(mode);
    fill(env.main_path(), clinics);
    const database::Stores stores = env.stores();
    std::size_t services = benchroom::unique_services(stores).size();  // warms the page cache
    const double ours = bench::median_ms(5, [&] { services = benchroom::unique_services(stores).size(); });
    // The same reads on a raw connection: one statement of every table's services.
    bench::Db db(env.main_path());
    const double direct = bench::median_ms(5, [&] {
        std::set<std::string> seen;
        for (int c = 0; c < clinics; ++c) {
            bench::Stmt read(db, ("SELECT DISTINCT \"Work\" FROM " +
                                  database::quote_identifier("Clinic_" + std::to_string(c)))
                                     .c_str());
            read.run([&](sqlite3_stmt* s) {
                seen.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            });
        }
    });
    bench::print_row(casestore_test::mode_name(mode) + ": " + std::to_string(services) + " services of " +
                         std::to_string(clinics) + " clinics",
                     ours, direct);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    const std::vector<long long> sizes = bench::sizes_from(argc, argv, 1, {2000});
    std::printf("The laboratory screen's services list (median of 5 runs)\n");
    for (long long clinics : sizes)
        for (auto mode : casestore_test::modes()) run(mode, static_cast<int>(clinics));
    return 0;
}
