// The program's window as it runs, for tests that meet it as a user does: the real shell and the
// real screen modules (loaded from `screens_dir`), over the stores of the data folder config names.
// Header only; UI thread.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <memory>

#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "testkit/competitor.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace realwindow {

// An object by its name, or its nearest named parent's, with its class: how a test names a fault.
inline QString where(QObject* object) {
    if (!object) return QStringLiteral("?");
    const QString kind = QLatin1String(object->metaObject()->className());
    for (QObject* o = object; o; o = o->parent())
        if (!o->objectName().isEmpty()) return o->objectName() + (o == object ? QString() : " / " + kind);
    return kind;
}

struct Window {
    std::unique_ptr<ui::ScreenModules> screens;
    std::unique_ptr<ui::Page> page;
    mainwindow::Shell* shell = nullptr;

    explicit Window(const QString& screens_dir) {
        screens = std::make_unique<ui::ScreenModules>(screens_dir);
        page = std::make_unique<ui::Page>();
        shell = new mainwindow::Shell(page.get(), mainwindow::default_services(), screens.get());
        page->resize(1400, 1000);
        page->show();
    }
    // Runs the start-up; true once the shell has started.
    bool start() {
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        return done.wait(30000);
    }
    template <class T>
    T* find(const QString& name) const {
        return page->findChild<T*>(name);
    }
    // How long a screen may take to show what its reads bring: a machine kept busy by other work and a
    // sanitizer build stretch the reads; a wait ends as soon as what it waits for stands.
    static constexpr int kShownWait = static_cast<int>(testkit::competitor_bound(30.0) * 1000);
    // The widget of type T named `name` once the window shows it enabled (a screen builds its
    // controls after its reads; the last shown one of that name); null after a wait.
    template <class T>
    T* shown(const char* name) const {
        T* found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                found = nullptr;
                for (T* t : page->findChildren<T*>(QString::fromLatin1(name)))
                    if (t->isVisible() && t->isEnabled()) found = t;
                return found != nullptr;
            },
            kShownWait);
        return found;
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    // Chooses `lang` in the settings dialog and saves; returns when the window has re-labelled.
    bool switch_language(const char* lang) {
        QTest::mouseClick(find<QWidget>("nav_settings"), Qt::LeftButton);
        QDialog* dlg = page->dialog_tagged("settings_dlg");
        if (!dlg) return false;
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value(lang);
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        // A held notice (what a reload took from the draft) keeps its place; the confirmation joins it.
        const QString saved = QString::fromStdString(phrasebook::get_t("settings_saved", lang));
        return QTest::qWaitFor([&] { return notice().split(QLatin1Char('\n')).contains(saved); }, 15000);
    }
};

}  // namespace realwindow
