// Draws the shipped tooth pictures: one transparent 64 x 96 PNG per permanent tooth, named by its
// FDI number. Run by hand when the drawings change; the results are committed under assets/teeth.
//
//   quorvel_teethgen <output folder>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "tooth_shapes.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(".")) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (int quadrant = 1; quadrant <= 4; ++quadrant) {
        for (int position = 1; position <= 8; ++position) {
            const int fdi = quadrant * 10 + position;
            QImage image(64, 96, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            teethgen::paint_tooth(painter, teethgen::spec_for(fdi), 64, 96);
            painter.end();
            const QString path = out.filePath(QString::number(fdi) + ".png");
            if (!image.save(path, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
    }
    std::printf("32 tooth pictures written to %s\n", argv[1]);
    return 0;
}
