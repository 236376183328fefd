// The vaultroom screen module: the storage and network settings screen for the route "/backup".
#include <QObject>

#include "ui/screen_context.h"
#include "ui/screen_plugin.h"
#include "vaultroom/view/vaultroom_view.h"

class VaultroomPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        // The window's language is the profile's: the one cached in the settings file may be older.
        return new vaultroom::VaultroomView(page, {}, context.profile().language);
    }
};

#include "vaultroom_plugin.moc"
