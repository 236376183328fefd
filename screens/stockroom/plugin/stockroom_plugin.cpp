// The screen module of the materials inventory: the application loads it by name for "/inventory".
#include <QObject>

#include "stockroom/view/stockroom_view.h"
#include "ui/page.h"
#include "ui/screen_plugin.h"

namespace stockroom {

class StockroomPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new StockroomView(page, context);
    }
};

}  // namespace stockroom

#include "stockroom_plugin.moc"
