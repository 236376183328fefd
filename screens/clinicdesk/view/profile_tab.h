// profile_tab: the laboratory profile form of the clinics screen: three cards (general, mail
// account, billing) of clickable tiles, each showing one stored profile value ("********" for a
// password that is set, "Not specified" for an empty value). A click asks the screen to edit that
// one field. The tab shows the values it is given and holds no other state. UI thread only.
#pragma once

#include <QScrollArea>
#include <functional>

#include "clinicdesk/core/desk_rules.h"

namespace clinicdesk {

// One field of the form: its column, label key with fallback, icon and whether it is a password.
struct ProfileField {
    const char* column;
    const char* label_key;
    const char* label_fallback;
    const char* icon;
    bool password;
};

// The form's fields in display order.
const std::array<ProfileField, PROFILE_COLUMNS.size()>& profile_fields();

class ProfileTab : public QScrollArea {
    Q_OBJECT
  public:
    ProfileTab(const ProfileValues& values, std::function<QString(const char* key, const char* fallback)> t,
               QWidget* parent = nullptr);

  signals:
    // The tile of profile_fields()[field] was clicked.
    void edit_requested(int field);
};

}  // namespace clinicdesk
