#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvel v2.3.9"));
    window.resize(1366, 970);
    window.setMinimumSize(1100, 700);
    window.show();
    return app.exec();
}
