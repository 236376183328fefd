/*
 * Draws icons as text: the icon font turns a ligature name into one glyph, which icon_pixmap
 * paints on a transparent pixmap and shares through QPixmapCache. icon and icon_label are built on
 * that pixmap, and the font is looked up when the first uncached icon is drawn.
 */
#include "ui/icons.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QMutex>
#include <QPainter>
#include <QPixmapCache>

namespace ui {
namespace {

const char* const kFontFile = "MaterialIcons-Regular.ttf";
const char* const kSystemFont =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// Tries the paths in order and takes the first file that exists, loads and names a family; a file
// that fails any of these is passed over.
QString load_family() {
    QStringList candidates;
    const QString app_dir = QCoreApplication::applicationDirPath();
    candidates << QDir(app_dir).filePath(QStringLiteral("assets/") + kFontFile)
               << QDir(app_dir).filePath(QStringLiteral("../share/quorvel/assets/") + kFontFile)
               << QString::fromLatin1(kSystemFont);
    for (const QString& path : candidates) {
        if (!QFile::exists(path)) continue;
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0) continue;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) return families.first();
    }
    qWarning("[UI] Material Icons font not found; icons are drawn blank");
    return {};
}

}  // namespace

QString icon_font_family() {
    // The static runs the search once. An empty result is kept too, so a missing font is warned
    // about once and not looked for again.
    static QString family = load_family();
    return family;
}

QString ligature_name(const QString& name) {
    QString n = name.toLower();
    for (const char* suffix : {"_rounded", "_outlined", "_sharp"}) {
        const QString s = QString::fromLatin1(suffix);
        // "delete_outline" is an icon of its own; only the style suffixes are dropped.
        if (n.endsWith(s)) {
            n.chop(s.size());
            break;
        }
    }
    return n;
}

QPixmap icon_pixmap(const QString& name, const QColor& color, int size) {
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Tables draw the same few icons on every row: each is drawn once and then shared.
    const QString key =
        QStringLiteral("quorvel-icon:%1:%2:%3:%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(dpr);
    QPixmap cached;
    // The key holds all that changes the picture: name, colour with alpha, size and pixel ratio.
    if (QPixmapCache::find(key, &cached)) return cached;
    // Size 24 at a ratio of 2 gives 48 by 48 device pixels, while the painter below still works in
    // 24 logical ones.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    const QString family = icon_font_family();
    // The blank pixmap has the full size, so layouts keep their shape without the font.
    if (family.isEmpty()) return pm;
    QFont font(family);
    font.setPixelSize(size);
    // Keeps Qt from taking glyphs the icon font lacks from other fonts.
    font.setStyleStrategy(QFont::NoFontMerging);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, ligature_name(name));
    p.end();
    QPixmapCache::insert(key, pm);
    return pm;
}

QIcon icon(const QString& name, const QColor& color, int size) {
    QIcon ic;
    ic.addPixmap(icon_pixmap(name, color, size), QIcon::Normal);
    QColor faded = color;
    // 90 of 255 is about 35% opacity; the alpha is part of the cache key, so the faded icon gets
    // its own entry.
    faded.setAlpha(90);
    ic.addPixmap(icon_pixmap(name, faded, size), QIcon::Disabled);
    return ic;
}

QLabel* icon_label(const QString& name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(icon_pixmap(name, color, size));
    label->setFixedSize(size, size);
    label->setProperty("icon_name", name);
    return label;
}

}  // namespace ui
