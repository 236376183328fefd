// The screen module of the received orders: the application loads it by name for "/orders".
#include <QObject>

#include "orderinbox/view/inbox_view.h"
#include "ui/page.h"
#include "ui/screen_plugin.h"

namespace orderinbox {

class OrderInboxPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new InboxView(page, context);
    }
};

}  // namespace orderinbox

#include "orderinbox_plugin.moc"
