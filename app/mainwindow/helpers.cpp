/*
 * Turns the window's context and stored values into the texts, option lists and geometry the main
 * window shows. The functions keep no state: language, profile and flags are read from the
 * arguments on each call, so a caller must ask again after a change. Fixed words go through t(),
 * which looks them up in the phrasebook; option lists pair a key with the text shown for it.
 */
#include "mainwindow/helpers.h"

#include <QRegularExpression>
#include <algorithm>

#include "formats/formats.h"
#include "formats/typed_number.h"
#include "invoicing/records.h"
#include "invoicing/techwork.h"
#include "phrasebook/phrasebook.h"
#include "phrasebook/shade_line.h"

namespace mainwindow {

QString window_title() { return QStringLiteral("Quorvel v") + QString::fromLatin1(APP_VERSION); }

// Works on the outer frame for placing and returns the content's rectangle. With no frame, a
// 1280x720 area gives 1280x720. A 1000x600 area gives the minimum 1100x700, whose centred left
// edge would be at -50 and is moved back to 0.
QRect fit_window_geometry(const QRect& available, const QMargins& frame) {
    const int free_width = available.width() - frame.left() - frame.right();
    const int free_height = available.height() - frame.top() - frame.bottom();
    // The minimum is applied last, so it wins over a small or even negative free width.
    const int width = std::max(WINDOW_MIN_WIDTH, std::min(WINDOW_WIDTH, free_width));
    const int height = std::max(WINDOW_MIN_HEIGHT, std::min(WINDOW_HEIGHT, free_height));
    QRect outer(0, 0, width + frame.left() + frame.right(), height + frame.top() + frame.bottom());
    outer.moveCenter(available.center());
    // Larger than the area: the title bar and the left edge stay on the screen.
    if (outer.left() < available.left()) outer.moveLeft(available.left());
    if (outer.top() < available.top()) outer.moveTop(available.top());
    return QRect(outer.left() + frame.left(), outer.top() + frame.top(), width, height);
}

QString t(const WindowContext& context, const char* key) {
    return QString::fromStdString(phrasebook::get_t(key, context.language));
}

QString format_shade_phrasebook(const WindowContext& context, const std::string& shade_db_value) {
    return QString::fromStdString(phrasebook::shade_line(shade_db_value, context.language));
}

QString format_display_date(const std::string& system, const std::string& lang, const QDate& today) {
    const QString day = QStringLiteral("%1").arg(today.day(), 2, 10, QLatin1Char('0'));
    const QString year = QString::number(today.year());
    auto month_name = [&](const std::string& l) {
        const auto& months = phrasebook::get_list("months", l);
        const size_t i = static_cast<size_t>(today.month() - 1);
        // A list with too few names yields the month's number instead of reading past its end.
        return i < months.size() ? QString::fromStdString(months[i]) : QString::number(today.month());
    };
    // The "US" form takes English month names whatever `lang` is.
    if (system == "US") return month_name("en") + " " + day + ", " + year;
    return day + " " + month_name(lang) + " " + year;
}

QString stage_date_text(const QDate& day) { return day.toString(QStringLiteral("dd.MM.yyyy")); }

QString stage_tooltip(const WindowContext& context, const char* hint_key, const std::string& date_text) {
    const QString hint = t(context, hint_key);
    if (date_text.empty()) return hint;
    return hint + ": " + QString::fromStdString(date_text);
}

std::vector<std::pair<QString, QString>> technician_options(const WindowContext& context) {
    std::vector<std::pair<QString, QString>> out = {
        {QString(), t(context, "not_specified")},
        {QStringLiteral("MULTIPLE"), t(context, "btn_distribute_work")}};
    // A name serves as its own key, so the choice holds the name itself.
    for (const std::string& name : invoicing::profile_technicians(context.profile.technicians))
        out.emplace_back(QString::fromStdString(name), QString::fromStdString(name));
    return out;
}

std::vector<std::pair<QString, QString>> clinic_options(const WindowContext& context,
                                                        const std::vector<std::string>& clinics) {
    std::vector<std::pair<QString, QString>> out;
    if (clinics.empty()) {
        // The placeholder keeps the list from being empty; its empty key marks that no clinic is
        // chosen.
        out.emplace_back(QString(),
                         t(context, context.clinics_unread ? "clinics_unread" : "no_clinics_found"));
        return out;
    }
    for (const std::string& c : clinics) {
        const QString key = QString::fromStdString(c);
        // Replaces in a copy: the key "A_B" stays as it is and "A B" is shown.
        out.emplace_back(key, QString(key).replace('_', ' '));
    }
    return out;
}

std::optional<int> parse_port_field(const QString& text) { return formats::read_port(text.toStdString()); }

}  // namespace mainwindow
