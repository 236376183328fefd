// The field for a real number, typed key by key: both decimal separators read, anything else that is
// made of digits and separators stays in the field and is refused in words.
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "ui/decimal_field.h"

class TestDecimalField : public QObject {
    Q_OBJECT
  private slots:
    void reads_either_separator_and_two_decimals();
    void typed_text_stays_and_a_refusal_is_told();
    void a_kept_stored_text_is_no_refusal_and_edits_by_keys();
};

void TestDecimalField::reads_either_separator_and_two_decimals() {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12,5", 12.5}, {"12.5", 12.5}, {"120,5", 120.5}, {" 7,25 ", 7.25}, {",5", 0.5},    {"12,", 12.0},
        {"0", 0.0},     {"125", 125.0}, {"1,2,3", {}},    {"1.2,3", {}},    {"12,555", {}}, {"", {}},
        {",", {}},      {"1e3", {}},    {"-5", {}},       {"12 5", {}},     {"١٢", {}},  // digits of another
                                                                                         // script are no
                                                                                         // digits here
    };
    for (const auto& c : cases) QCOMPARE(ui::read_decimal(QString::fromUtf8(c.text)), c.value);
    QCOMPARE(ui::read_decimal(QStringLiteral("12,555"), 3), std::optional<double>(12.555));
}

void TestDecimalField::typed_text_stays_and_a_refusal_is_told() {
    const struct {
        const char* typed;
        const char* shown;
        bool refused;
    } cases[] = {
        {"12,5", "12,5", false},    {"12.5", "12.5", false}, {"1,2,3", "1,2,3", true},
        {"12,555", "12,555", true}, {"12a5", "125", false},  // a letter is not taken, as before
    };
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("amount"));
    column->addWidget(edit);
    column->addWidget(new QLabel(QStringLiteral("below")));
    QLabel* hint = ui::make_decimal_field(edit, QStringLiteral("Type a number"));
    QCOMPARE(hint->objectName(), QStringLiteral("amount_hint"));
    QCOMPARE(column->indexOf(hint), 1);  // right below its field
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const auto& c : cases) {
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(c.typed));
        QCOMPARE(edit->text(), QString::fromLatin1(c.shown));
        QCOMPARE(hint->isVisible(), c.refused);
        QCOMPARE(edit->accessibleDescription(), c.refused ? QStringLiteral("Type a number") : QString());
    }
    edit->clear();
    QVERIFY(!hint->isVisible());
}

// A stored value shown as stored ("-5.0", "12.555") is no refusal while the field holds it; by keys
// its digits still change and its "-" may go, but no new character other than a digit or separator is
// taken.
void TestDecimalField::a_kept_stored_text_is_no_refusal_and_edits_by_keys() {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("amount"));
    column->addWidget(edit);
    const QString stored = QStringLiteral("-5.0");
    QLabel* hint = ui::make_decimal_field(edit, QStringLiteral("Type a number"), 2,
                                          [&](const QString& text) { return text == stored; });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    edit->setText(stored);
    QVERIFY(!hint->isVisible());
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("-5."));
    QVERIFY(hint->isVisible());  // no longer the stored text: read by the typed rule
    QTest::keyClicks(edit, QStringLiteral("0e"));
    QCOMPARE(edit->text(), QStringLiteral("-5.0"));  // the "e" is not taken
    QVERIFY(!hint->isVisible());
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QStringLiteral("5.0"));
    QVERIFY(!hint->isVisible());
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClicks(edit, QStringLiteral("+"));
    QCOMPARE(edit->text(), QStringLiteral("5.0"));  // nor a new sign
    QTest::keyClicks(edit, QStringLiteral("-"));
    QCOMPARE(edit->text(), stored);  // but the stored text itself, typed back, is taken
    QVERIFY(!hint->isVisible());
}

QTEST_MAIN(TestDecimalField)
#include "test_decimal_field.moc"
