/*
 * Lays out the lab's settings as a scrolling page of clickable tiles grouped into cards. A fixed
 * table of fields drives it: the constructor makes one tile per entry, in table order, then hands
 * the tiles to the cards by their position in that order. The tiles edit nothing themselves; a
 * click emits edit_requested with the field's index in the table. The order of the table therefore
 * ties together the layout and the meaning of the emitted index.
 */
#include "clinicdesk/view/profile_tab.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace clinicdesk {

namespace {

namespace color = ui::color;

// The label lets the mouse through, so a click on text inside a tile reaches the button beneath
// it. It has no parent yet; the layout it is added to provides one.
QLabel* styled(const QString& text, const QString& css, const char* name = nullptr) {
    auto* label = new QLabel(text);
    label->setStyleSheet(css);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (name) label->setObjectName(name);
    return label;
}

// Stacks the rows in the given order under a heading and a divider. Adding a row to the layout
// makes it a child of the card's body, so a widget can be passed to one card only.
QWidget* settings_card(const QString& title, const std::vector<QWidget*>& rows) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* heading = new QLabel(title.toUpper());
    ui::style_label(heading, 12, true, color::BLUE_700.q());
    heading->setFont(QFont(QStringLiteral("Verdana")));
    column->addWidget(heading);
    column->addWidget(ui::divider(1, color::GREY_200.q()));
    for (QWidget* row : rows) column->addWidget(row);
    return ui::card(body, color::WHITE.q(), 15);
}

}  // namespace

// Each entry gives the column the value is stored under, the key and fallback of its caption, its
// icon, and whether it is a password. The constructor places tiles by number, so moving or
// inserting an entry means changing the card groups there too. The table is built on the first
// call and lives until the program ends, so references to its entries stay valid.
const std::array<ProfileField, PROFILE_COLUMNS.size()>& profile_fields() {
    static const std::array<ProfileField, PROFILE_COLUMNS.size()> fields = {{
        {"My Name", "lab_name_label", "Name", "BUSINESS_ROUNDED", false},
        {"My Address", "address_label", "Address", "LOCATION_ON_ROUNDED", false},
        {"My Phone", "phone_label", "Phone", "PHONE_ENABLED_ROUNDED", false},
        {"My Email", "email_label", "Email", "ALTERNATE_EMAIL_ROUNDED", false},
        {"My Password", "app_pass_label", "Password", "PASSWORD_ROUNDED", true},
        {"smtp_server", "smtp_server_label", "SMTP", "DASHBOARD_ROUNDED", false},
        {"smtp_port", "port_label", "Port", "NUMBERS_ROUNDED", false},
        {"smtp_use_ssl", "ssl_label", "SSL", "SHIELD_ROUNDED", false},
        {"Payment Method", "payment_methods_label", "Payment", "PAYMENTS_ROUNDED", false},
    }};
    return fields;
}

ProfileTab::ProfileTab(const ProfileValues& values, std::function<QString(const char*, const char*)> t,
                       QWidget* parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("profile_tab"));
    setAccessibleName(t("lab_profile_title", "Lab Profile"));
    // Lets the body follow the width of the scroll area, so the tiles stretch with the window.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    ui::keep_focus_in_view(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(15);

    auto* header = new QHBoxLayout;
    header->addWidget(ui::icon_label(QStringLiteral("SETTINGS_SUGGEST_ROUNDED"), color::BLUE_800.q(), 30));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(styled(
        t("lab_profile_title", "Lab Profile"),
        QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(color::BLUE_GREY_900.css())));
    titles->addWidget(styled(t("lab_profile_subtitle", "Settings"),
                             QStringLiteral("font-size: 12px; color: %1;").arg(color::BLUE_GREY_500.css())));
    header->addLayout(titles, 1);
    column->addLayout(header);

    const QString not_specified = t("not_specified", "Not specified");
    std::vector<QWidget*> tiles;
    for (int i = 0; i < static_cast<int>(profile_fields().size()); ++i) {
        const ProfileField& f = profile_fields()[i];
        // The value is looked up by column name and not by `i`, so the tiles may stand in another
        // order than the stored values.
        const std::string& value = values[profile_index(f.column)];
        const QString label = t(f.label_key, f.label_fallback);
        auto* tile = new QPushButton;
        tile->setObjectName(QStringLiteral("tile_") + QString::fromLatin1(f.column));
        tile->setFlat(true);
        tile->setCursor(Qt::PointingHandCursor);
        // A push button takes its size from its own text and icon and not from a layout placed
        // inside it. Without this minimum the tile would be too low for its two lines of text.
        tile->setMinimumHeight(56);
        tile->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 6px; }"
                           "QPushButton:hover { background: %1; }")
                .arg(color::BLUE_GREY_50.css()));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(10, 0, 10, 0);
        auto* icon = ui::icon_label(QString::fromLatin1(f.icon), color::BLUE_GREY_400.q(), 22);
        // The icon lets the mouse through as the labels do, so the whole tile acts as one button.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        texts->addWidget(styled(label,
                                QStringLiteral("font-size: 11px; color: %1;").arg(color::BLUE_GREY_500.css()),
                                "tile_label"));
        texts->addWidget(styled(
            QString::fromStdString(tile_text(value, f.password, not_specified.toStdString())),
            QStringLiteral("font-size: 14px; font-weight: 500; color: %1;").arg(color::BLUE_GREY_900.css()),
            "tile_value"));
        row->addLayout(texts, 1);
        auto* chevron = ui::icon_label(QStringLiteral("CHEVRON_RIGHT"), color::BLUE_GREY_300.q(), 16);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chevron);
        // The row reads as its caption, with the value (a password hidden) as its description.
        tile->setAccessibleName(label);
        // Uses the same call as the visible value, so assistive tools are given the text that is
        // shown and not the raw value.
        tile->setAccessibleDescription(
            QString::fromStdString(tile_text(value, f.password, not_specified.toStdString())));
        // The index is captured by value because the loop variable is gone by the time of a click.
        // The receiver can use it directly with profile_fields(): a click on the Phone tile emits
        // 2.
        connect(tile, &QPushButton::clicked, this, [this, i] { emit edit_requested(i); });
        tiles.push_back(tile);
    }
    // General: name, address, phone. Mail: e-mail, password, then server, port and SSL side by side.
    column->addWidget(settings_card(t("general_info", "General"), {tiles[0], tiles[1], tiles[2]}));
    // A card takes one widget per row, so the three server tiles are first gathered in a container
    // that counts as a single row.
    auto* server_row = new QWidget;
    auto* side_by_side = new QHBoxLayout(server_row);
    side_by_side->setContentsMargins(0, 0, 0, 0);
    side_by_side->setSpacing(0);
    // Entries 5 to 7 are server, port and SSL; the equal stretch factors share the row's width
    // among them. With 0 to 2, 3, 4 and 8 in the cards, each of the nine tiles is placed once. A
    // tile left out would have no parent and would not appear on the page.
    for (int i = 5; i <= 7; ++i) side_by_side->addWidget(tiles[i], 1);
    column->addWidget(settings_card(t("email_security", "Email"), {tiles[3], tiles[4], server_row}));
    column->addWidget(settings_card(t("billing_details", "Billing"), {tiles[8]}));
    // Takes up the spare height, so the cards stay together at the top of a tall window.
    column->addStretch(1);
    // Set last, because a scroll area expects the widget to have its layout already; from here on
    // it owns the body and everything in it.
    setWidget(body);
}

}  // namespace clinicdesk
