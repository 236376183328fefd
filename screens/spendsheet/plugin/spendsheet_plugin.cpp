// The screen module of the outlays and salaries: the application loads it by name for "/outlays".
#include <QObject>

#include "spendsheet/view/spendsheet_view.h"
#include "ui/page.h"
#include "ui/screen_plugin.h"

namespace spendsheet {

class SpendsheetPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new SpendsheetView(page, context);
    }
};

}  // namespace spendsheet

#include "spendsheet_plugin.moc"
