// tab_access: how assistive tools read a tab bar. Its tabs read and act as Qt's own do (the tabs
// first, then the two scroll buttons), but the current tab says it has the focus only while the
// tab bar has it: Qt's own says so always, so a screen reader looking for the focused object found
// a page's tab while the keyboard stood on a control inside that page.
// Installed with the window's other accessibility factories (install_accessibility). UI thread.
#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

namespace ui {

// The accessibility factory for QTabBar; none for any other object.
QAccessibleInterface* tab_bar_interface(const QString& class_name, QObject* object);

}  // namespace ui
