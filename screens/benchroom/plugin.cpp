// The screen module of the laboratory workshop: the application loads it by name for "/laboratory".
#include <QObject>

#include "benchroom/benchroom_view.h"
#include "ui/page.h"
#include "ui/screen_plugin.h"

namespace benchroom {

class BenchroomPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, std::function<void()> refresh) override {
        return new BenchroomView(page, std::move(refresh));
    }
};

}  // namespace benchroom

#include "plugin.moc"
