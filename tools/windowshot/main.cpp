// Takes the picture of the main window kept in docs/: a sample laboratory (five clinics with their
// price lists) and a composition in progress, after the interface language was switched in the
// settings dialog the given number of times (each switch goes to the other language, so an even
// number ends in Ukrainian as it began). Prints how many pixels differ from the window before the
// switches.
//   xvfb-run -s "-screen 0 1400x1000x24" quorvel_windowshot OUTPUT.png [--switches N] [--compare EARLIER.png]
// With --compare it also prints how many pixels differ from an earlier picture.
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "mainwindow/teeth_row.h"
#include "phrasebook/phrasebook.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

void seed_clinics() {
    const char* const names[] = {"Білий_Зуб", "Дента_Плюс", "Клініка_Ортодент", "Стоматологія_Люкс",
                                 "Усмішка"};
    database::get_safe_db_connection(database::Stores::from_config().main(), [&](database::Connection& conn) {
        for (const char* name : names) {
            const std::string table = database::quote_identifier(name);
            conn.execute("CREATE TABLE " + table +
                         " (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, \"Email\" TEXT, "
                         "\"Address\" TEXT)");
            for (int w = 0; w < 20; ++w)
                conn.execute("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)",
                             {"Коронка цирконієва " + std::to_string(w), 50 + w * 5,
                              "Др. Коваленко " + std::to_string(w % 3),
                              "dr" + std::to_string(w % 3) + "@clinic.ua", "м. Київ, вул. Хрещатик, 22"});
        }
    });
}

// Chooses the other language in the settings dialog and saves, as a user does.
bool switch_language(ui::Page& page, mainwindow::Editor& editor, const std::string& to) {
    QTest::mouseClick(page.findChild<QToolButton*>("nav_settings"), Qt::LeftButton);
    QDialog* dialog = page.dialog_tagged("settings_dlg");
    if (!dialog) return false;
    dialog->findChild<ui::Dropdown*>("settings_language")->set_value(QString::fromStdString(to));
    QTest::mouseClick(dialog->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    const QString saved = QString::fromStdString(phrasebook::get_t("settings_saved", to));
    return QTest::qWaitFor([&] { return page.current_notice() && page.current_notice()->text() == saved; },
                           15000);
}

// The window once a notice on it has faded.
QImage settled_picture(ui::Page& page) {
    QTest::qWait(4500);
    return page.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Prints how many pixels differ from an earlier picture and the rectangle that holds them.
void report_difference(const QImage& now, const QImage& before) {
    if (now.size() != before.size()) {
        std::printf("sizes differ: %dx%d, before %dx%d\n", now.width(), now.height(), before.width(),
                    before.height());
        return;
    }
    long long differing = 0;
    QRect area;
    for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
            if (now.pixel(x, y) != before.pixel(x, y)) {
                ++differing;
                area |= QRect(x, y, 1, 1);
            }
    std::printf("%lld pixels differ from the earlier picture", differing);
    if (differing)
        std::printf(", within x %d-%d, y %d-%d", area.left(), area.right(), area.top(), area.bottom());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvel_windowshot OUTPUT.png [--switches N]\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    int switches = 2;
    QString reference;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--switches") switches = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--compare") reference = QString::fromLocal8Bit(argv[i + 1]);
    }

    QTemporaryDir base;
    qputenv("QUORVEL_BASE_DIR", base.path().toLocal8Bit());
    config::reload();
    seed_clinics();

    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    QSignalSpy started(shell, &mainwindow::Shell::started);
    shell->run_startup();
    if (!started.wait(60000)) {
        std::fprintf(stderr, "start-up did not finish\n");
        return 1;
    }
    mainwindow::Editor* e = shell->editor();
    // A composition in progress: what a change of language must leave as it was.
    page.findChild<ui::TextField*>("patient_input")->edit()->setText(QStringLiteral("Шевченко Олена"));
    page.findChild<ui::TextField*>("discount_input")->edit()->setText("5%");
    page.findChild<ui::NotesField*>("notes_input")
        ->edit()
        ->setPlainText(QStringLiteral("Зуби 11, 21: цирконій, примірка у вівторок"));
    auto* upper = page.findChild<mainwindow::TeethRow*>("teeth_row1");
    for (const char* tooth : {"11", "21", "16"}) QTest::mouseClick(upper->tooth_box(tooth), Qt::LeftButton);
    const QImage before = settled_picture(page);

    std::string language = shell->context().language;
    for (int i = 0; i < switches; ++i) {
        language = language == "uk" ? "en" : "uk";
        if (!switch_language(page, *e, language)) {
            std::fprintf(stderr, "the switch to %s did not finish\n", language.c_str());
            return 1;
        }
    }
    const QImage after = settled_picture(page);
    after.save(output);
    std::printf("window after %d language switches: %s\n", switches, qPrintable(output));
    std::printf("against the window before the switches: ");
    report_difference(after, before);
    if (!reference.isEmpty()) {
        std::printf("against %s: ", qPrintable(reference));
        report_difference(after, QImage(reference).convertToFormat(QImage::Format_RGB32));
    }
    delete shell;
    return 0;
}
