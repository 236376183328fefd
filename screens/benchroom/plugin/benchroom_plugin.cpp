// The screen module of the laboratory workshop: the application loads it by name for "/laboratory".
#include <QObject>
#include <exception>
#include <stdexcept>
#include <string>

#include "benchroom/core/bench_core.h"
#include "benchroom/view/benchroom_view.h"
#include "benchroom_data/benchroom_data.h"
#include "database/database.h"
#include "ui/page.h"
#include "ui/screen_plugin.h"

namespace benchroom {

class BenchroomPlugin : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        return new BenchroomView(page, context);
    }
    // The workshop tables of the main store, and the agenda's index of the history store.
    void prepare_stores(const ui::ScreenContext& context) override {
        try {
            benchroom_data::init_laboratory_db(context.stores().main());
        } catch (const std::exception& e) {
            std::throw_with_nested(
                database::SetupFailed(context.stores().main_path,
                                      std::string("Failed to initialize laboratory schema: ") + e.what()));
        }
        try {
            prepare_agenda_index(context.stores());
        } catch (const std::exception& e) {
            std::throw_with_nested(
                database::SetupFailed(context.stores().history_path,
                                      std::string("Failed to prepare the agenda's index: ") + e.what()));
        }
    }
};

}  // namespace benchroom

#include "benchroom_plugin.moc"
