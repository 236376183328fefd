// The editor in client mode while its server cannot be reached: what it could not read is told as a
// read that failed, never as data that is not there, and is read once the server answers. Real window,
// real server on 127.0.0.1, a proxy before it that stands for the way there; picks by keys.
#include "lossy_proxy/lossy_proxy.h"
#include "testkit/dropdown_pick.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace windowtest;

class TestServerAway : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_clinic_picked_while_the_server_is_away_is_read_once_it_answers();
};

// A clinic picked while the server is away: the window says its data could not be read, in the
// window's language and the read's words, and shows no "clinic deleted"; once the server answers,
// the clinic's address and prices are there without another pick.
void TestServerAway::a_clinic_picked_while_the_server_is_away_is_read_once_it_answers() {
    ClientWindow client(screens_dir_.path());
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& c) {
        for (const char* table : {"\"Aurora\"", "\"Bright_Smile\""})
            c.execute(std::string("CREATE TABLE ") + table +
                      " (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, "
                      "\"Doctor\" TEXT, \"Doctor Email\" TEXT)");
        c.execute("INSERT INTO \"Aurora\" VALUES (0, 'Scan', 10, 'Kyiv, Khreshchatyk 1', 'Dr A', '')");
        c.execute(
            "INSERT INTO \"Bright_Smile\" VALUES (0, 'Crown', 100, 'Lviv, Svobody 5', 'Dr Oksana', '')");
    });
    QVERIFY(client.start());
    Window& w = client.window();
    QTRY_COMPARE(w.shell->draft().clinic().name, std::string("Aurora"));
    const std::string lang = w.shell->context().language;
    const database::Stores stores = w.shell->context().stores;
    auto said = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, lang)); };

    testing_proxy::LossyProxy proxy(client.port(), "");
    proxy.set_away(true);
    stores.server->set(proxy.url(), config::DEFAULT_API_TOKEN);
    const auto direct_again =
        qScopeGuard([&] { stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN); });
    QComboBox* clinics = w.find<ui::Dropdown>("clinic_dropdown")->combo();
    const int bright = clinics->findData(QStringLiteral("Bright Smile"));
    QVERIFY(bright >= 0);
    QVERIFY(testkit::pick_by_keys(clinics, bright, testkit::Take::return_key));
    const QString failed = said("clinic_data_read_failed").section('{', 0, 0);
    QTRY_VERIFY_WITH_TIMEOUT(w.notice().startsWith(failed), 30000);
    QVERIFY2(w.notice().size() > failed.size(), qPrintable(w.notice()));  // with the read's reason
    QLabel* address = w.find<QLabel>("address_display");
    QVERIFY2(!address->text().contains(said("clinic_not_found")), qPrintable(address->text()));
    QCOMPARE(w.shell->draft().clinic().name, std::string("Bright Smile"));
    QVERIFY(w.shell->draft().clinic().prices.empty());

    proxy.set_away(false);
    QTRY_VERIFY_WITH_TIMEOUT(address->text().contains(QStringLiteral("Lviv, Svobody 5")), 30000);
    QCOMPARE(w.shell->draft().clinic().prices.size(), std::size_t(1));
    QCOMPARE(w.shell->draft().clinic().doctors, (std::vector<std::string>{"Dr Oksana"}));
}

QTEST_MAIN(TestServerAway)
#include "test_server_away.moc"
