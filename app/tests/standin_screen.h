// standin_screen: a screen that the window tests give to ScreenModules in place of a module file,
// with a view and a store preparation of the test's own.
#pragma once

#include <functional>

#include "ui/screen_plugin.h"

namespace mainwindow_test {

struct StandInScreen : ui::ScreenPlugin {
    std::function<QWidget*()> view;                         // builds the view (or throws)
    std::function<void()> prepare;                          // the store preparation (or nothing)
    std::function<void(const ui::ScreenContext&)> context;  // sees the context each build is given

    QWidget* create_view(ui::Page*, const ui::ScreenContext& given) override {
        if (context) context(given);
        return view ? view() : nullptr;
    }
    void prepare_stores(const ui::ScreenContext&) override {
        if (prepare) prepare();
    }
};

}  // namespace mainwindow_test
