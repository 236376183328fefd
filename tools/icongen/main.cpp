// Draws the window icon: Icon.png (256 x 256) and Icon.ico holding 16, 24, 32, 48, 64 and 256 pixel
// images. Run by hand when the drawing changes; the results are committed under assets.
//
//   quorvel_icongen <assets folder>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <vector>

#include "../teethgen/tooth_shapes.h"

namespace {

QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size;
    QLinearGradient bg(0, 0, 0, s);
    bg.setColorAt(0, QColor(41, 128, 185));
    bg.setColorAt(1, QColor(21, 67, 96));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.2, s * 0.2);
    // A lower first molar, crown up, in the middle.
    const double h = s * 0.82;
    const double w = h * 64.0 / 96.0;
    p.translate((s - w) / 2, (s - h) / 2);
    teethgen::paint_tooth(p, teethgen::spec_for(36), w, h);
    p.end();
    return image;
}

QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put16(QByteArray& b, int v) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}

void put32(QByteArray& b, quint32 v) {
    put16(b, int(v & 0xFFFF));
    put16(b, int(v >> 16));
}

// An ICO container whose entries are PNG images (the form Windows reads since Vista).
QByteArray ico_bytes(const std::vector<QImage>& images) {
    std::vector<QByteArray> payloads;
    for (const auto& img : images) payloads.push_back(png_bytes(img));
    QByteArray out;
    put16(out, 0);  // reserved
    put16(out, 1);  // type: icon
    put16(out, int(images.size()));
    quint32 offset = 6 + 16 * quint32(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        out.append(char(w >= 256 ? 0 : w));  // 0 stands for 256
        out.append(char(w >= 256 ? 0 : w));
        out.append(char(0));  // no palette
        out.append(char(0));  // reserved
        put16(out, 1);        // colour planes
        put16(out, 32);       // bits per pixel
        put32(out, quint32(payloads[i].size()));
        put32(out, offset);
        offset += quint32(payloads[i].size());
    }
    for (const auto& p : payloads) out.append(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <assets folder>\n", argv[0]);
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(".")) return 1;
    std::vector<QImage> images;
    for (int size : {16, 24, 32, 48, 64, 256}) images.push_back(draw_icon(size));
    if (!images.back().save(out.filePath("Icon.png"), "PNG")) return 1;
    QFile ico(out.filePath("Icon.ico"));
    if (!ico.open(QIODevice::WriteOnly) || ico.write(ico_bytes(images)) < 0) return 1;
    std::printf("Icon.png and Icon.ico written to %s\n", argv[1]);
    return 0;
}
