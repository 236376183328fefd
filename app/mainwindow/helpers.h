// helpers: the main window's texts and display forms, free of widgets so tests reach them.
#pragma once

#include <QDate>
#include <QMargins>
#include <QRect>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/queries.h"

namespace mainwindow {

using json = nlohmann::ordered_json;

inline const char* const APP_VERSION = "2.3.9";
// "Quorvel v" and the version, without a blank.
QString window_title();

// Where the window opens on a screen whose free area (without panels) is `available`; `frame` is
// what the window's frame adds around its content. The content is 1366x970 where that fits, else
// as large as the area allows, never below the minimum 1100x700; the frame is centred in the area
// and, when the window is larger than the area, its top left corner stays inside it, so the title
// bar and the navigation can be reached.
inline constexpr int WINDOW_WIDTH = 1366, WINDOW_HEIGHT = 970;
inline constexpr int WINDOW_MIN_WIDTH = 1100, WINDOW_MIN_HEIGHT = 700;
QRect fit_window_geometry(const QRect& available, const QMargins& frame);

// The window's own state, shared by the shell, the editor and its dialogs: the interface language,
// the laboratory profile as last read (its technicians make the technician choice) and whether
// Shift is held (the tooth chart marks a range then). The invoice being composed, with the
// currency and the numbering system, is the shell's InvoiceDraft.
struct WindowContext {
    // The data files the editor and its panels work on (the shell's).
    database::Stores stores;
    std::string language = "uk";
    database::LabProfile profile;
    bool shift_pressed = false;
    // The list of clinics could not be read yet: the clinic box says so instead of "no clinics".
    bool clinics_unread = false;
};

// The text of `key` in the context's language.
QString t(const WindowContext& context, const char* key);

// A stored shade record (JSON object text) as one translated line; texts of an older form and
// values that are not objects come back unchanged.
QString format_shade_phrasebook(const WindowContext& context, const std::string& shade_db_value);

// `today` for the editor's header: "Mar 05, 2025" when `tooth_system` is "US" (Universal),
// else "05 Mar 2025" with the month names of `language`.
QString format_display_date(const std::string& tooth_system, const std::string& language, const QDate& today);

// A picked stage date as stored: "%d.%m.%Y".
QString stage_date_text(const QDate& day);
// The stage button's tooltip: the hint, and ": " with the date when one is set.
QString stage_tooltip(const WindowContext& context, const char* hint_key, const std::string& date_text);

// The technician options of the profile: (key, shown text) pairs, the empty key and "MULTIPLE"
// first, then each trimmed non-empty name of the profile's "technicians" text in order.
std::vector<std::pair<QString, QString>> technician_options(const WindowContext& context);

// The clinic options: (key, shown text) with "_" shown as a blank; one empty-key placeholder
// when there is no clinic.
std::vector<std::pair<QString, QString>> clinic_options(const WindowContext& context,
                                                        const std::vector<std::string>& clinics);

// The port typed into the connection dialog by formats::read_port (digits, 1 to 65535); nullopt
// for any other text, which is never stored.
std::optional<int> parse_port_field(const QString& text);

}  // namespace mainwindow
