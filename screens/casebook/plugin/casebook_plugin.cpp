// The casebook screen module: the history screen for the route "/history".
#include <QObject>

#include "casebook/view/history_view.h"
#include "ui/screen_plugin.h"

class CasebookPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new casebook::HistoryView(page, context);
    }
};

#include "casebook_plugin.moc"
