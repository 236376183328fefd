// text: our texts are UTF-8 std::string; Qt's are QString. The one conversion the views share.
#pragma once

#include <QString>
#include <string>

namespace ui {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace ui
