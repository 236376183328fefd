// The clinicdesk screen module: the app loads it from its screens folder and shows its view on the
// route "/clinicdesk".
#include <QObject>

#include "clinicdesk/view/desk_view.h"
#include "ui/screen_plugin.h"

class ClinicDeskPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new clinicdesk::DeskView(page, context);
    }
};

#include "clinicdesk_plugin.moc"
