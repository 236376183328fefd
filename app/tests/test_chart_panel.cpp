// The editor's tooth chart on real widgets: the work type pickers, the chart commands and the
// two jaws, marked by click, by Shift-click ranges and by the keyboard.
#include "window_fixture.h"

using namespace windowtest;

class TestChartPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void tooth_chart_ranges_with_shift();
    void pictures_read_ahead_show_as_pictures_read_from_their_files();
    void a_picture_read_ahead_is_not_shown_once_its_file_changed();
    void a_picture_in_a_folder_named_in_a_non_utf8_locales_bytes_is_shown();
};

// The pictures the boxes of a row show, in the row's order.
static QList<QImage> row_pictures(mainwindow::TeethRow* row) {
    QList<QImage> out;
    for (const std::string& tooth : row->tooth_numbers())
        out << row->tooth_box(tooth)->findChild<QLabel*>("tooth_picture")->pixmap().toImage();
    return out;
}

void TestChartPanel::pictures_read_ahead_show_as_pictures_read_from_their_files() {
    // The window decodes the tooth pictures on a worker while it starts, and the chart's first build
    // takes them from there: rows built from pictures read ahead look as rows built from the files,
    // in both dentitions; a picture is taken once, and the next build reads its file again.
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    const std::string system = w.shell->draft().tooth_system();
    for (int round = 0; round < 2; ++round) {  // permanent teeth, then primary teeth
        for (const char* name : {"teeth_row1", "teeth_row2"}) {
            auto* row = w.find<mainwindow::TeethRow>(name);
            const invoicing::ToothRow numbers = row->tooth_numbers();
            const QList<QImage> from_files = row_pictures(row);
            QCOMPARE(from_files.size(), round == 0 ? 16 : 10);
            std::vector<std::string> paths;
            for (const std::string& tooth : numbers)
                paths.push_back(
                    mainwindow::tooth_picture(QString::fromStdString(tooth), QString::fromStdString(system)));
            QVERIFY(!paths.front().empty());
            mainwindow::read_pictures_ahead(paths);
            row->build_teeth(numbers, system, "Tooth");
            QCOMPARE(row_pictures(row), from_files);
            row->build_teeth(numbers, system, "Tooth");
            QCOMPARE(row_pictures(row), from_files);
        }
        QTest::mouseClick(w.find<QToolButton>("dentition_switch"), Qt::LeftButton);
    }
}

void TestChartPanel::a_picture_read_ahead_is_not_shown_once_its_file_changed() {
    // The pictures are read ahead while the window starts; a tooth picture the laboratory replaces
    // before the chart is built is shown as it is now, not as it was read.
    QTemporaryDir dir;
    const QString path = dir.filePath("tooth.png");
    auto write = [&](Qt::GlobalColor color, int side) {
        QImage image(side, side, QImage::Format_RGB32);
        image.fill(color);
        QVERIFY(image.save(path));
    };
    invoicing::InvoiceDraft draft;
    invoicing::Composer composer(draft);
    mainwindow::TeethRow row(
        composer, 0, [&](const QString&, const QString&) { return path.toStdString(); },
        [] { return false; });
    auto shown_colour = [&] {
        const QImage shown = row_pictures(&row).front();
        return shown.pixelColor(shown.width() / 2, shown.height() / 2);
    };
    const struct {
        const char* name;
        bool replaced;
        QColor expected;
    } cases[] = {
        {"the file as it was read", false, QColor(Qt::red)},
        {"the file replaced after it was read", true, QColor(Qt::blue)},
    };
    for (const auto& c : cases) {
        write(Qt::red, 40);
        mainwindow::read_pictures_ahead({path.toStdString()});
        if (c.replaced) write(Qt::blue, 48);
        row.build_teeth({"11"}, "FDI", "Tooth");
        const QColor shown = shown_colour();
        QVERIFY2(
            shown.red() > 200 == (c.expected.red() > 200) && shown.blue() > 200 == (c.expected.blue() > 200),
            c.name);
    }
}

void TestChartPanel::tooth_chart_ranges_with_shift() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    auto* upper = w.find<mainwindow::TeethRow>("teeth_row1");
    auto* lower = w.find<mainwindow::TeethRow>("teeth_row2");
    // Shift comes with the click, as Qt reports the keyboard modifiers.
    auto click = [&](mainwindow::TeethRow* row, const char* tooth, bool shift) {
        QTest::mouseClick(row->tooth_box(tooth), Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier);
    };
    auto selected = [&] {
        QStringList out;
        for (const auto& [tooth, code] : draft.selection()) out << QString::fromStdString(tooth + "=" + code);
        out.sort();
        return out;
    };
    auto picker = [&](const char* code) { return w.find<QToolButton>(QStringLiteral("picker_") + code); };
    struct Step {
        mainwindow::TeethRow* row;
        const char* tooth;
        bool shift;
        const char* type;
        QStringList expected;
    } steps[] = {
        // A Shift-click without an earlier click is a plain click.
        {upper, "13", true, "C", {"13=C"}},
        // Shift: every tooth between the anchor and this one, in chart order, either way.
        {upper, "21", true, "C", {"11=C", "12=C", "13=C", "21=C"}},
        {upper, "15", true, "V", {"11=V", "12=V", "13=V", "14=V", "15=V", "21=V"}},
        // An anchor in the other row: no range across jaws, a plain toggle.
        {lower, "31", true, "V", {"11=V", "12=V", "13=V", "14=V", "15=V", "21=V", "31=V"}},
        {lower, "31", false, "V", {"11=V", "12=V", "13=V", "14=V", "15=V", "21=V"}},
        {lower, "46", false, "C", {"11=V", "12=V", "13=V", "14=V", "15=V", "21=V", "46=C"}},
        // A plain click takes a tooth away whatever its type.
        {upper, "12", false, "Ck", {"11=V", "13=V", "14=V", "15=V", "21=V", "46=C"}},
    };
    for (const Step& s : steps) {
        QTest::mouseClick(picker(s.type), Qt::LeftButton);
        QCOMPARE(QString::fromStdString(draft.active_type()), QString(s.type));
        click(s.row, s.tooth, s.shift);
        QCOMPARE(selected(), s.expected);
    }
    // The chosen picker alone is bordered.
    QVERIFY(picker("Ck")->property("active").toBool());
    QVERIFY(!picker("C")->property("active").toBool());
    QVERIFY(picker("Ck")->styleSheet().contains(ui::color::BLUE_900.css()));
    QCOMPARE(w.find<QWidget>("type_pickers_row")->findChildren<QToolButton*>().size(), 18);
    // The Shift flag of the editor's last key event counts as well.
    w.shell->context().shift_pressed = true;
    click(upper, "11", false);  // anchor 12 (removed) -> 11: a range of two
    w.shell->context().shift_pressed = false;
    QCOMPARE(draft.selection().type_of("12"), std::optional<std::string>("Ck"));

    // The selected look: the type's colour as border and faint background, a badge with the code.
    QWidget* box14 = upper->tooth_box("14");
    QCOMPARE(box14->property("work_type").toString(), QString("V"));
    QCOMPARE(box14->property("border").value<QColor>(), ui::color::CYAN_400.q());
    QVERIFY(qAbs(box14->property("background").value<QColor>().alphaF() - 0.15) < 0.01);
    auto* badge = box14->findChild<QLabel*>("tooth_badge");
    QVERIFY(badge->isVisibleTo(box14));
    QCOMPARE(badge->text(), QString("V"));
    QWidget* box16 = upper->tooth_box("16");
    QVERIFY(!box16->findChild<QLabel*>("tooth_badge")->isVisibleTo(box16));
    QCOMPARE(box16->property("border").value<QColor>().alpha(), 0);
    QCOMPARE(box16->toolTip(), QString::fromStdString(phrasebook::get_t("tooth_label", "uk")) + " 16");
    // Upper teeth have their number above the picture, lower teeth below.
    auto number_above = [](QWidget* box) {
        return box->findChild<QLabel*>("tooth_number")->y() < box->findChild<QLabel*>("tooth_picture")->y();
    };
    QVERIFY(number_above(box16));
    QVERIFY(!number_above(lower->tooth_box("46")));

    // "E" fades picture and number behind the badge, "X" the picture only; a tooth without a
    // picture keeps its question mark at full strength as "X".
    {
        invoicing::ToothMap marks;
        marks.set("46", "E");
        marks.set("36", "X");
        marks.set("11", "Zz");  // no entry: drawn in the colour of "C", the badge shows the code
        draft.set_selection(marks);
    }
    QCOMPARE(lower->tooth_box("46")->property("column_opacity").toDouble(), 0.05);
    QCOMPARE(lower->tooth_box("46")->property("picture_opacity").toDouble(), 1.0);
    QCOMPARE(lower->tooth_box("36")->property("column_opacity").toDouble(), 1.0);
    QCOMPARE(lower->tooth_box("36")->property("picture_opacity").toDouble(), 0.15);
    QCOMPARE(upper->tooth_box("11")->property("border").value<QColor>(), ui::color::BLUE_400.q());
    QCOMPARE(upper->tooth_box("11")->findChild<QLabel*>("tooth_badge")->text(), QString("Zz"));

    // Show all: the teeth of every item and of the selection, primary teeth in their successors'
    // places; the selection takes them all.
    draft.append_item(invoicing::InvoiceItem::from_json(
        json::parse(R"({"name": "A", "teeth_dict": {"55": "C", "21": "Cm"}})")));
    draft.append_item(
        invoicing::InvoiceItem::from_json(json::parse(R"({"name": "B", "teeth_dict": {"21": "In"}})")));
    QTest::mouseClick(w.find<QToolButton>("btn_show_all"), Qt::LeftButton);
    QCOMPARE(upper->tooth_numbers()[3], std::string("55"));
    QVERIFY(!upper->tooth_box("15"));
    QCOMPARE(upper->tooth_box("55")->property("work_type").toString(), QString("C"));
    QCOMPARE(upper->tooth_box("21")->property("work_type").toString(), QString("In"));
    QCOMPARE(draft.selection().size(), size_t(5));
    // Clear: nothing marked, the rows of the dentition again.
    QTest::mouseClick(w.find<QToolButton>("btn_clear_teeth"), Qt::LeftButton);
    QVERIFY(draft.selection().empty());
    QCOMPARE(upper->tooth_numbers().front(), std::string("18"));
    QVERIFY(upper->tooth_box("15"));

    // The dentition switch: primary rows and the child icon; a range between two primary teeth.
    auto* dentition = w.find<QToolButton>("dentition_switch");
    QTest::mouseClick(dentition, Qt::LeftButton);
    QCOMPARE(upper->tooth_numbers().front(), std::string("55"));
    QCOMPARE(lower->tooth_numbers().back(), std::string("75"));
    QCOMPARE(dentition->property("icon_name").toString(), QString("CHILD_CARE"));
    QTest::mouseClick(picker("C"), Qt::LeftButton);
    click(upper, "53", false);
    click(upper, "62", true);
    QCOMPARE(selected(), (QStringList{"51=C", "52=C", "53=C", "61=C", "62=C"}));
    QTest::mouseClick(dentition, Qt::LeftButton);
    QCOMPARE(upper->tooth_numbers().front(), std::string("18"));
    QCOMPARE(dentition->property("icon_name").toString(), QString("PERSON"));
    QCOMPARE(draft.selection().size(), size_t(5));  // the selection survives the switch

    // Box sizes and picture scales in every chart.
    const std::tuple<const char*, bool, const char*, int, double> boxes[] = {
        {"ISO", false, "18", 50, 1.1}, {"ISO", false, "14", 42, 1.1}, {"ISO", false, "13", 34, 1.08},
        {"ISO", false, "41", 34, 0.9}, {"ISO", false, "33", 34, 1.0}, {"US", false, "1", 50, 1.1},
        {"US", false, "5", 42, 1.1},   {"US", false, "6", 34, 1.08},  {"US", false, "17", 50, 1.1},
        {"US", true, "A", 65, 1.0},    {"US", true, "C", 55, 1.0},    {"ISO", true, "55", 65, 1.0},
        {"ISO", true, "52", 50, 1.0}};
    for (const auto& [system, primary, tooth, width, scale] : boxes) {
        draft.set_tooth_system(system);
        draft.set_primary_teeth(primary);
        QWidget* box = upper->tooth_box(tooth) ? upper->tooth_box(tooth) : lower->tooth_box(tooth);
        QVERIFY2(box, tooth);
        QCOMPARE(box->width(), width);
        QCOMPARE(box->height(), 70);
        QCOMPARE(box->property("scale").toDouble(), scale);
    }
    draft.set_tooth_system("ISO");
    draft.set_primary_teeth(false);
    QTest::mouseClick(w.find<QToolButton>("btn_cancel_clear"), Qt::LeftButton);
}

// A home folder whose name is in the bytes of the user's KOI8-U locale: Qt would read the name as
// UTF-8 and find no file, so the chart reads its pictures by their bytes, ahead and at a build.
void TestChartPanel::a_picture_in_a_folder_named_in_a_non_utf8_locales_bytes_is_shown() {
    QTemporaryDir dir;
    const std::filesystem::path folder =
        std::filesystem::path(dir.path().toStdString()) / "\xef\xcb\xd3\xc1\xce\xc1";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "11.png").string();
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(dir.filePath("plain.png")));
    std::filesystem::copy_file(dir.filePath("plain.png").toStdString(), path);
    invoicing::InvoiceDraft draft;
    invoicing::Composer composer(draft);
    mainwindow::TeethRow row(
        composer, 0, [&](const QString&, const QString&) { return path; }, [] { return false; });
    for (const bool ahead : {true, false}) {
        if (ahead) mainwindow::read_pictures_ahead({path});
        row.build_teeth({"11"}, "FDI", "Tooth");
        const QImage shown = row_pictures(&row).front();
        QVERIFY2(!shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2).red() > 200,
                 ahead ? "read ahead" : "read at the build");
    }
}

QTEST_MAIN(TestChartPanel)
#include "test_chart_panel.moc"
