// The window's texts draw every character: the emoji that the phrasebook's texts carry ("🛠",
// "➕", "⌛", ...) are not in the window's own font, so the system must supply a font that has them,
// or they show as empty boxes.
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>
#include <set>

#include "phrasebook/phrasebook.h"

namespace {

// The glyphs that `text` is drawn with in `font`, after the system's font fallback.
QList<QGlyphRun> glyph_runs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
}

}  // namespace

class TestEmojiGlyphs : public QObject {
    Q_OBJECT
    QFont window_font_;

  private slots:
    void initTestCase() {
        // The window's font, as the start-up sets it.
        QVERIFY(QFontDatabase::addApplicationFont(QStringLiteral(QUORVEL_ASSETS_DIR "/DejaVuSans.ttf")) >= 0);
        window_font_ = QFont(QStringLiteral("DejaVu Sans"));
        window_font_.setPixelSize(14);
    }

    void every_character_of_every_text_has_a_glyph() {
        const QRawFont own = QRawFont::fromFont(window_font_);
        QVERIFY(own.isValid());
        std::set<char32_t> checked;
        int texts_with_emoji = 0;
        for (const std::string& lang : phrasebook::languages()) {
            for (const std::string& key : phrasebook::keys(lang)) {
                const QString text = QString::fromStdString(phrasebook::get_t(key, lang));
                bool foreign = false;
                for (char32_t cp : text.toUcs4()) {
                    if (cp < 0x20 || own.supportsCharacter(cp)) continue;
                    foreign = true;
                    if (!checked.insert(cp).second) continue;
                    const QString alone = QString::fromUcs4(&cp, 1);
                    const auto runs = glyph_runs(alone, window_font_);
                    QVERIFY2(!runs.isEmpty(), qPrintable(alone));
                    for (const QGlyphRun& run : runs) {
                        for (quint32 glyph : run.glyphIndexes())
                            QVERIFY2(glyph != 0,
                                     qPrintable(QStringLiteral("U+%1 of \"%2\" (%3) has no font")
                                                    .arg(QString::number(quint32(cp), 16).toUpper(), text,
                                                         QString::fromStdString(key))));
                    }
                }
                texts_with_emoji += foreign;
            }
        }
        // The texts of the work-distribution button and the progress notices are among them.
        QVERIFY(checked.count(U'🛠'));
        QVERIFY(checked.count(U'⌛'));
        QVERIFY(texts_with_emoji >= 10);
    }

    void the_distribute_button_shows_its_emoji_in_colour() {
        // A missing glyph is drawn as a box in the pen's colour; a colour emoji font paints colours.
        const QString text = QString::fromStdString(phrasebook::get_t("btn_distribute_work", "en"));
        QVERIFY(text.startsWith(QStringLiteral("🛠")));
        QImage image(64, 40, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            p.setPen(Qt::black);
            QFont big = window_font_;
            big.setPixelSize(28);
            p.setFont(big);
            p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("🛠"));
        }
        int coloured = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60)
                    ++coloured;
            }
        QVERIFY2(coloured > 40, qPrintable(QStringLiteral("%1 coloured pixels").arg(coloured)));
    }
};

QTEST_MAIN(TestEmojiGlyphs)
#include "test_emoji_glyphs.moc"
