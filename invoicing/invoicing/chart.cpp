/*
 * Turns tooth keys into chart rows, number lists and box sizes, and applies clicks to a selection.
 * The permanent rows of get_teeth_data are the base: get_hybrid_teeth_data rewrites slots in them,
 * chart_order joins the result into one row, and parse_teeth_string takes its range order from
 * them. tooth_box_look reduces a key to a base number and derives jaw, width and scale from it.
 * Apart from constant tables nothing is kept between calls; toggle_tooth changes the selection and
 * anchor its caller passes in.
 */
#include "invoicing/chart.h"

#include <algorithm>
#include <map>

#include "config/config.h"
#include "formats/formats.h"

namespace invoicing {
namespace {

// Both ends are included and the direction follows from their order. The end test comes after the
// push, so equal ends give one key.
void add_run(ToothRow& row, int from, int to) {
    const int step = from <= to ? 1 : -1;
    for (int n = from;; n += step) {
        row.push_back(std::to_string(n));
        if (n == to) break;
    }
}

bool is_iso(const std::string& system) { return system == "ISO"; }

// Slot of a permanent tooth -> its primary predecessor.
const std::map<std::string, std::string>& successor_table(const std::string& system) {
    static const std::map<std::string, std::string> fdi = [] {
        std::map<std::string, std::string> m;
        // Position 1 to 5 of quadrant q maps to the same position of quadrant q + 4: 11 gives 51,
        // 25 gives 65. Positions 6 to 8 have no primary predecessor and get no entry.
        for (int q = 1; q <= 4; ++q)
            for (int p = 1; p <= 5; ++p) m[std::to_string(q * 10 + p)] = std::to_string((q + 4) * 10 + p);
        return m;
    }();
    static const std::map<std::string, std::string> universal = [] {
        std::map<std::string, std::string> m;
        // Upper slots 4 to 13 take A to J, lower slots 20 to 29 take K to T, in rising number
        // order.
        for (int n = 4; n <= 13; ++n) m[std::to_string(n)] = std::string(1, static_cast<char>('A' + n - 4));
        for (int n = 20; n <= 29; ++n) m[std::to_string(n)] = std::string(1, static_cast<char>('K' + n - 20));
        return m;
    }();
    return is_iso(system) ? fdi : universal;
}

bool all_of(const std::string& s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// Base number of a tooth: the FDI number of a Universal primary letter, else its integer value.
int base_number(const std::string& tooth, const std::string& system, bool primary) {
    if (primary && system == "US") {
        auto it = config::US_PRIMARY_TO_ISO_MAPPING().find(tooth);
        // An unknown key falls back to 51, a primary number, so the caller's quadrant and width
        // rules still work.
        return it == config::US_PRIMARY_TO_ISO_MAPPING().end() ? 51 : it->second;
    }
    auto n = formats::parse_int(tooth);
    // The bounds keep the cast to int from losing digits; text that is no number, or one beyond
    // them, counts as tooth 11.
    return n && *n >= -1000000 && *n <= 1000000 ? static_cast<int>(*n) : 11;
}

bool in(int n, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), n) != set.end(); }

}  // namespace

bool is_primary_tooth(const std::string& tooth) {
    if (all_of(tooth, formats::ascii_alpha)) return true;
    if (all_of(tooth, formats::ascii_digit)) {
        auto n = formats::parse_int(tooth);
        return !n || *n > 50;  // digits too many for a number are no permanent tooth either
    }
    return false;
}

ToothRows get_teeth_data(const std::string& system, bool primary_teeth) {
    ToothRows rows;
    if (is_iso(system) && !primary_teeth) {
        // The order within a row is the order on screen and also the order that typed and Shift
        // ranges follow, so it must not be sorted.
        add_run(rows.upper, 18, 11), add_run(rows.upper, 21, 28);
        add_run(rows.lower, 48, 41), add_run(rows.lower, 31, 38);
    } else if (is_iso(system)) {
        add_run(rows.upper, 55, 51), add_run(rows.upper, 61, 65);
        add_run(rows.lower, 85, 81), add_run(rows.lower, 71, 75);
    } else if (!primary_teeth) {
        add_run(rows.upper, 1, 16), add_run(rows.lower, 32, 17);
    } else {
        for (char c = 'A'; c <= 'J'; ++c) rows.upper.emplace_back(1, c);
        for (char c = 'T'; c >= 'K'; --c) rows.lower.emplace_back(1, c);
    }
    return rows;
}

ToothRows get_hybrid_teeth_data(const std::string& system, const ToothMap& selected) {
    ToothRows rows = get_teeth_data(system, false);
    const auto& table = successor_table(system);
    // Slots are replaced in place, so both rows keep their 16 positions. With "55" marked in ISO,
    // the slot of 15 shows 55; if 15 is marked too, the primary tooth still takes the slot.
    for (ToothRow* row : {&rows.upper, &rows.lower})
        for (std::string& slot : *row) {
            auto it = table.find(slot);
            if (it != table.end() && selected.contains(it->second)) slot = it->second;
        }
    return rows;
}

ToothRow chart_order(const std::string& system, const ToothMap& selected) {
    ToothRows rows = get_hybrid_teeth_data(system, selected);
    rows.upper.insert(rows.upper.end(), rows.lower.begin(), rows.lower.end());
    return rows.upper;
}

std::vector<long long> parse_teeth_string(const std::string& text, const std::string& system) {
    std::vector<long long> out;
    if (text.empty()) return out;
    std::vector<long long> order;
    {
        // Reduces the system as is_iso does, and always takes the permanent rows, whose keys are
        // all digits; std::stoll would throw on the letters of the Universal primary rows.
        const ToothRows rows = get_teeth_data(is_iso(system) ? "ISO" : "US", false);
        for (const ToothRow* row : {&rows.upper, &rows.lower})
            for (const std::string& t : *row) order.push_back(std::stoll(t));
    }
    // Parts: split at ";" or ",", each separator taking the white space after it.
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ';' || text[i] == ',') {
            parts.emplace_back();
            while (i + 1 < text.size() && formats::ascii_space(text[i + 1])) ++i;
        } else {
            parts.back() += text[i];
        }
    }
    for (const std::string& part : parts) {
        const auto dash = part.find('-');
        if (dash == std::string::npos) {
            if (auto n = formats::parse_int(part)) out.push_back(*n);
            continue;
        }
        // A part with a second dash, such as "11-13-15", is skipped whole.
        if (part.find('-', dash + 1) != std::string::npos) continue;
        auto a = formats::parse_int(part.substr(0, dash));
        auto b = formats::parse_int(part.substr(dash + 1));
        if (!a || !b) continue;
        auto pa = std::find(order.begin(), order.end(), *a);
        auto pb = std::find(order.begin(), order.end(), *b);
        if (pa != order.end() && pb != order.end()) {
            // The ends are put in chart order, so the typed direction does not matter here: in ISO
            // both "13-23" and "23-13" give 13, 12, 11, 21, 22, 23. The + 1 is needed because
            // insert leaves out its end position.
            auto [from, to] = std::minmax(pa, pb);
            out.insert(out.end(), from, to + 1);
        } else if (*b >= *a) {
            for (long long n = *a; n <= *b; ++n) out.push_back(n);
        } else {
            // Off the permanent chart the typed direction is kept: in ISO "55-53" gives 55, 54,
            // 53.
            for (long long n = *a; n >= *b; --n) out.push_back(n);
        }
    }
    return out;
}

ToothBoxLook tooth_box_look(const std::string& tooth, const std::string& system, std::size_t row_size) {
    ToothBoxLook look;
    const bool us = system == "US";
    look.primary = is_primary_tooth(tooth);
    const int base = base_number(tooth, system, look.primary);
    const int quadrant = base / 10;
    // A permanent Universal number has no quadrant digit, so its jaw comes from 16 being the last
    // upper tooth. All other bases are read as FDI numbers, Universal primary letters included.
    look.upper = us && !look.primary ? base <= 16 : in(quadrant, {1, 2, 5, 6});

    // Ten boxes is the length of a purely primary row; the primary teeth of a hybrid row go to the
    // other branch.
    if (row_size == 10) {
        const int units = base % 10;
        look.width = units == 4 || units == 5 ? 65 : units == 3 ? 55 : 50;
    } else {
        // In a longer row a primary tooth takes the width of the permanent tooth it is mapped to,
        // so the row keeps its spacing. Without a mapping its own base is used.
        int w = base;
        if (look.primary) {
            auto it = config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().find(base);
            if (it != config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().end()) w = it->second;
            if (us) {
                // The widths below go by Universal number, so the FDI number is looked up
                // backwards. If no entry matches, 8 remains, which gives the narrowest width, 34.
                int universal = 8;
                for (const auto& [key, value] : config::US_TO_ISO_MAPPING())
                    if (value == w) {
                        universal = key;
                        break;
                    }
                w = universal;
            }
        }
        if (us) {
            look.width = in(w, {1, 2, 3, 14, 15, 16, 17, 18, 19, 30, 31, 32}) ? 50
                         : in(w, {4, 5, 12, 13, 20, 21, 28, 29})              ? 42
                                                                              : 34;
        } else {
            const int units = w % 10;
            look.width = units >= 6 && units <= 8 ? 50 : units == 4 || units == 5 ? 42 : 34;
        }
    }

    // Primary teeth leave here, so the classes below deal with permanent numbers alone.
    if (look.primary) {
        look.scale = 1.0;
        return look;
    }
    // A number outside the known positions, such as 40 in Universal, stays other and is drawn at
    // scale 1.0.
    enum { central, lateral, canine, premolar, molar, other } cls = other;
    bool upper_jaw;
    if (us) {
        upper_jaw = base <= 16;
        if (in(base, {8, 9, 24, 25}))
            cls = central;
        else if (in(base, {7, 10, 23, 26}))
            cls = lateral;
        else if (in(base, {6, 11, 22, 27}))
            cls = canine;
        else if (in(base, {4, 5, 12, 13, 20, 21, 28, 29}))
            cls = premolar;
        else if (in(base, {1, 2, 3, 14, 15, 16, 17, 18, 19, 30, 31, 32}))
            cls = molar;
    } else {
        upper_jaw = quadrant == 1 || quadrant == 2;
        // The remainder of a negative number is negative in C++; adding 10 first brings it into 0
        // to 9, so -3 gives 7.
        const int units = ((base % 10) + 10) % 10;
        cls = units == 1                 ? central
              : units == 2               ? lateral
              : units == 3               ? canine
              : units == 4 || units == 5 ? premolar
              : units >= 6 && units <= 8 ? molar
                                         : other;
    }
    switch (cls) {
        case central:
        case lateral:
            look.scale = upper_jaw ? 1.1 : 0.9;
            break;
        case canine:
            look.scale = upper_jaw ? 1.08 : 1.0;
            break;
        case premolar:
        case molar:
            look.scale = 1.1;
            break;
        case other:
            look.scale = 1.0;
            break;
    }
    return look;
}

void toggle_tooth(ToothMap& selected, ChartAnchor& anchor, const ToothRow& row_keys, int row,
                  const std::string& tooth, const std::string& active, bool shift) {
    const auto from = std::find(row_keys.begin(), row_keys.end(), anchor.tooth);
    // The anchor must still be a key of this row: hybrid rows can replace a slot after the click
    // that set it. If it is gone, the Shift click acts as a plain one.
    if (shift && !anchor.tooth.empty() && anchor.row == row && from != row_keys.end()) {
        const auto to = std::find(row_keys.begin(), row_keys.end(), tooth);
        if (to != row_keys.end()) {
            // Orders the ends so that a range works in both directions: with keys 18, 17, 16, 15
            // and the anchor on 15, Shift on 17 marks 17, 16 and 15. Both ends were found, so the
            // inclusive loop stays within the row.
            auto [lo, hi] = std::minmax(from, to);
            for (auto it = lo; it <= hi; ++it) selected.set(*it, active);
        }
    } else if (selected.contains(tooth)) {
        selected.erase(tooth);
    } else {
        selected.set(tooth, active);
    }
    anchor = {tooth, row};
}

}  // namespace invoicing
