// Times the received-orders work: (1) one scan of 45 order mails from a real dovecot on 127.0.0.1
// (TLS, login, search, 30 fetches, the rows stored, the mails flagged and expunged), and a scan of
// 45 mails of which the 30 newest carry no order (all 15 orders are read), then the next scan that
// no longer fetches those 30; (2) the list of one month holding 10,000 orders: the read of every
// row (for comparison), the read of the first page with its count, the same with a search, and a
// reload of the open screen and the opening of the screen, each until its first page is drawn. Local mode,
// and client mode against the network server on 127.0.0.1. Prints the figures (aims: scan under 2 s, list
// under 100 ms).
//
//   bench_orderinbox [orders]   (default 10000)
#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "mailserver/mailserver.h"
#include "orderinbox/core/inbox_core.h"
#include "orderinbox/view/inbox_view.h"
#include "store_env/store_env.h"
#include "ui/page.h"

using namespace orderinbox;
using casestore_test::Mode;
using casestore_test::Sql;

namespace {

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string order_mail(int i) {
    return "From: Dr <doc@clinic.ua>\r\nSubject: QV-ORDER " + std::to_string(i) + "\r\nMessage-ID: <b" +
           std::to_string(i) +
           "@clinic.ua>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nOrder\r\n--b\r\nContent-Type: application/json; "
           "name=\"o.qvorder\"\r\n"
           "Content-Disposition: attachment; filename=\"o.qvorder\"\r\n\r\n"
           "{\"order_num\": \"B-" +
           std::to_string(i) + "\", \"patient_name\": \"Олена " + std::to_string(i) +
           "\", \"doctor_name\": \"Dr\", \"items\": [{\"name\": \"Crown\", \"qty\": 2, \"price\": "
           "1500}]}\r\n--b--\r\n";
}

void prepare(Mode mode) {
    casestore::init_casestore(database::Stores::from_config().history(), true);
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    (void)mode;
}

// A store and a dovecot holding `mails`, with the laboratory's profile naming that mailbox.
struct MailboxBench {
    MailboxBench(Mode mode, const std::vector<std::string>& mails) : env(mode) {
        prepare(mode);
        setenv("QUORVEL_CA_FILE", imap.ca_file().c_str(), 1);
        Sql(env.main_path())
            .exec(
                "DELETE FROM My_Info; INSERT INTO My_Info (\"My Email\", \"My Password\", language) VALUES "
                "('lab@example.com', 'secret', 'en')");
        imap.append(mails);
    }
    // One scan, its time added to `runs`; a scan that fails or stores other than `expected` says so.
    void timed_scan(std::vector<double>& runs, int expected) const {
        const database::Stores stores = database::Stores::from_config();
        const database::LabProfile profile = database::get_my_info(stores.main());  // as the shell reads it
        QElapsedTimer t;
        t.start();
        ScanResult res = scan(stores, profile, "en", Endpoint{"localhost", imap.port()});
        runs.push_back(ms(t));
        if (!res.ok || res.count != expected)
            std::printf("  scan failed (%d stored): %s %s\n", res.count, res.message.c_str(),
                        res.diagnostics.c_str());
    }
    casestore_test::StoreEnv env;
    mailserver::ImapServer imap{"lab@example.com", "secret"};
};

void bench_scan(Mode mode) {
    std::vector<double> runs;
    for (int r = 0; r < 3; ++r) {
        std::vector<std::string> mails;
        for (int i = 1; i <= 45; ++i) mails.push_back(order_mail(i));
        MailboxBench(mode, mails).timed_scan(runs, 30);
    }
    std::printf("%-7s scan of 45 mails (30 read and stored):  median %8.1f ms  (aim < 2000)\n",
                casestore_test::mode_name(mode).c_str(), median(runs));
}

std::string reply_mail(int i) {
    return "From: Dr <doc@clinic.ua>\r\nSubject: Re: QV-ORDER " + std::to_string(i) +
           " question\r\nMessage-ID: <r" + std::to_string(i) +
           "@clinic.ua>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nWhen is it ready?\r\n";
}

void bench_orderless(Mode mode) {
    std::vector<double> firsts, seconds;
    for (int r = 0; r < 3; ++r) {
        std::vector<std::string> mails;
        for (int i = 1; i <= 15; ++i) mails.push_back(order_mail(i));
        for (int i = 1; i <= 30; ++i) mails.push_back(reply_mail(i));
        MailboxBench bench(mode, mails);
        bench.timed_scan(firsts, 15);
        bench.timed_scan(seconds, 0);
        auto sessions = bench.imap.sessions(3);  // the append and the two scans
        if (r == 0)
            std::printf("%-7s   mails downloaded: first scan %lld, next scan %lld\n",
                        casestore_test::mode_name(mode).c_str(), sessions[sessions.size() - 2].body_count,
                        sessions.back().body_count);
    }
    std::printf(
        "%-7s scan of 45 mails, 30 without an order:  median %8.1f ms (15 stored) | next scan %8.1f ms\n",
        casestore_test::mode_name(mode).c_str(), median(firsts), median(seconds));
}

void bench_list(Mode mode, int count, ui::Page& page) {
    casestore_test::StoreEnv env(mode);
    prepare(mode);
    Sql(env.main_path()).exec("DELETE FROM My_Info; INSERT INTO My_Info (language) VALUES ('en')");
    const QDate today = QDate::currentDate();
    {
        Sql history(env.history_path());
        history.exec("BEGIN");
        for (int i = 0; i < count; ++i) {
            const std::string date = today.toString("yyyy-MM-").toStdString() + (i % 28 < 9 ? "0" : "") +
                                     std::to_string(1 + i % 28) + " 10:" + std::to_string(10 + i % 50) +
                                     ":00";
            history.exec(
                "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, status, "
                "raw_json) VALUES ('N" +
                std::to_string(i) + "', '" + date + "', 'Д-р Петренко', 'Усмішка " + std::to_string(i % 40) +
                "', 'Пацієнт " + std::to_string(i) +
                "', 'New', "
                "'{\"order_num\": \"N" +
                std::to_string(i) + "\", \"patient_name\": \"x\", \"items\": []}')");
        }
        history.exec("COMMIT");
    }
    const Period period{false, today.year(), today.month()};
    std::vector<double> all_rows, loads, searches;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        auto rows = load_orders(database::Stores::from_config(), period);
        all_rows.push_back(ms(t));
    }
    long long total = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        total = load_order_page(database::Stores::from_config(), period, "", 1).total;
        loads.push_back(ms(t));
    }
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        auto found = load_order_page(database::Stores::from_config(), period, "усмішка 3", 1);
        searches.push_back(ms(t));
    }
    std::vector<double> opens;
    for (int i = 0; i < 3; ++i) {
        page.clear_views();
        QElapsedTimer t;
        t.start();
        ui::ScreenContext context(database::Stores::from_config());
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        auto* view = new InboxView(&page, context, Endpoint{"localhost", 1});
        int loaded = 0, synced = 0;
        QObject counters;  // the counting connections end with this iteration
        QObject::connect(view, &InboxView::loaded, &counters, [&loaded] { ++loaded; });
        QObject::connect(view, &InboxView::synced, &counters, [&synced] { ++synced; });
        page.push_view(QStringLiteral("/orders"), view);
        page.refresh();
        while (loaded == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        view->table()->viewport()->repaint();
        opens.push_back(ms(t));
        while (synced == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    // A reload of the open screen (a month step, a sync or a deletion ends with one).
    auto* view = static_cast<InboxView*>(page.top_view());
    auto reload = [view] {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            int loaded = 0;
            auto c = QObject::connect(view, &InboxView::loaded, [&loaded] { ++loaded; });
            QElapsedTimer t;
            t.start();
            view->load();
            while (loaded == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            view->table()->viewport()->repaint();
            runs.push_back(ms(t));
            QObject::disconnect(c);
        }
        return median(runs);
    };
    std::printf(
        "%-7s month of %lld orders: all rows read %6.1f ms | first page read %5.1f ms | search read %5.1f ms"
        " | reload to first page %6.1f ms | screen open to first page %6.1f ms  (aim < 100)\n",
        casestore_test::mode_name(mode).c_str(), total, median(all_rows), median(loads), median(searches),
        reload(), median(opens));

    // The same month after 19 earlier months of as many orders: a month reads its own part of the date
    // index, the current one as the earliest.
    Sql(env.history_path())
        .exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(19 * count - 1) +
              ") INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, status, "
              "raw_json) SELECT 'E' || i, strftime('%Y-%m-', date('" +
              today.toString("yyyy-MM-01").toStdString() + "', '-' || (1 + i / " + std::to_string(count) +
              ") || ' months')) || printf('%02d 10:00:00', 1 + i % 28), 'Д-р Петренко', 'Усмішка', "
              "'Пацієнт ' || i, 'New', '{}' FROM n");
    const QDate earliest = today.addMonths(-19);
    std::vector<double> current_reads, earliest_reads;
    long long earliest_total = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        load_order_page(database::Stores::from_config(), period, "", 1);
        current_reads.push_back(ms(t));
        t.restart();
        earliest_total = load_order_page(database::Stores::from_config(),
                                         {false, earliest.year(), earliest.month()}, "", 1)
                             .total;
        earliest_reads.push_back(ms(t));
    }
    std::printf(
        "%-7s   among %d orders of 20 months: first page read %5.1f ms (earliest month, %lld orders: %5.1f "
        "ms)"
        " | reload to first page %6.1f ms\n",
        casestore_test::mode_name(mode).c_str(), 20 * count, median(current_reads), earliest_total,
        median(earliest_reads), reload());
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    ui::Page page;
    page.resize(1366, 970);
    page.show();
    for (Mode mode : casestore_test::modes()) {
        bench_scan(mode);
        bench_orderless(mode);
        bench_list(mode, count, page);
    }
    return 0;
}
