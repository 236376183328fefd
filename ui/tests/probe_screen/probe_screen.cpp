// A minimal screen module, loaded by the tests to prove the plugin path end to end.
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/page.h"
#include "ui/screen_plugin.h"

class ProbeScreen : public QObject, public ui::ScreenPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUORVEL_SCREEN_PLUGIN_IID)
    Q_INTERFACES(ui::ScreenPlugin)
  public:
    QWidget* create_view(ui::Page* page, const ui::ScreenContext& context) override {
        // Has no parent here, so whoever receives the view must take ownership; the widgets below
        // are its children and go with it.
        auto* view = new QWidget;
        view->setObjectName(QStringLiteral("probe_view"));
        auto* layout = new QVBoxLayout(view);
        layout->addWidget(new QLabel(QStringLiteral("probe screen"), view));
        auto* back = new QPushButton(QStringLiteral("back"), view);
        back->setObjectName(QStringLiteral("probe_back"));
        // With the view as context object the connection ends when the view is destroyed. The page
        // is held as a bare pointer and must still exist at a click.
        QObject::connect(back, &QPushButton::clicked, view, [page] { page->go(QStringLiteral("/")); });
        layout->addWidget(back);
        auto* reload = new QPushButton(QStringLiteral("reload"), view);
        reload->setObjectName(QStringLiteral("probe_reload"));
        // Captures a copy of the context, because the reference parameter may no longer be valid
        // when the click comes.
        QObject::connect(reload, &QPushButton::clicked, view, [context] { context.refresh(); });
        layout->addWidget(reload);
        return view;
    }
};

#include "probe_screen.moc"
