#include "ui/wintrim.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <vector>

#include "config/config.h"

namespace wintrim {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> candidate_folders() {
    std::vector<fs::path> folders;
    try {
        folders.push_back(config::BUNDLE_DIR());
    } catch (const std::exception&) {
        // Without the configured folders the other candidates still serve.
    }
    if (QCoreApplication::instance())
        folders.emplace_back(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) folders.push_back(cwd);
    return folders;
}

// Widgets first (the application's window is a widget), then bare windows.
bool set_on_window(const QString& title, const QIcon& icon) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isWindow() && widget->windowTitle() == title) {
                widget->setWindowIcon(icon);
                return true;
            }
        }
    }
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->title() == title) {
            window->setIcon(icon);
            return true;
        }
    }
    return false;
}

bool has_window(const QString& title) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isWindow() && widget->windowTitle() == title) return true;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->title() == title) return true;
    return false;
}

}  // namespace

std::optional<fs::path> icon_path() {
    for (const auto& folder : candidate_folders()) {
        std::error_code ec;
        const fs::path candidate = folder / ICON_FILE_NAME;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

bool set_icon_for_title(const QString& title) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const auto path = icon_path();
    if (!path) return false;
    if (!has_window(title)) return false;
    // By its bytes: Qt would read a file name in a non-UTF-8 locale's bytes as UTF-8.
    QPixmap picture;
    if (const auto bytes = config::read_file_bytes(*path, 16u << 20))
        picture.loadFromData(QByteArray::fromStdString(*bytes));
    const QIcon icon(picture);
    // An unreadable file gives an icon without any size.
    if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
    return set_on_window(title, icon);
}

IconTask::IconTask(QString title, int retries, int delay_ms, QObject* parent)
    : QObject(parent), title_(std::move(title)), retries_(retries), delay_ms_(delay_ms) {}

void IconTask::start() { QTimer::singleShot(0, this, &IconTask::attempt); }

void IconTask::cancel() { finish(false); }

void IconTask::attempt() {
    if (done_) return;
    if (attempts_ >= retries_) {
        finish(false);
        return;
    }
    ++attempts_;
    bool ok = false;
    try {
        ok = set_icon_for_title(title_);
    } catch (const std::exception&) {
        // A failing attempt counts as a miss; the next one starts from scratch.
    }
    if (ok) {
        finish(true);
        return;
    }
    // The wait also follows the last failed attempt.
    QTimer::singleShot(delay_ms_, this, &IconTask::attempt);
}

void IconTask::finish(bool applied) {
    if (done_) return;
    done_ = true;
    emit finished(applied, attempts_);
    deleteLater();
}

IconTask* apply_window_icon(const QString& title, int retries, double delay) {
    const int delay_ms = static_cast<int>(std::lround(std::max(0.0, delay) * 1000.0));
    auto* task = new IconTask(title, std::max(0, retries), delay_ms, QCoreApplication::instance());
    // The first attempt runs from the event loop, never inside the caller.
    task->start();
    return task;
}

}  // namespace wintrim
