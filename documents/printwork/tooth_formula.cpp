// The graphical tooth formula: two jaw rows of tooth cells centred on the page, each with the
// tooth's picture and number, marked teeth with a coloured border and a work-type badge.
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "config/config.h"
#include "formats/formats.h"
#include "printwork/printwork.h"

namespace printwork {

namespace {

// Draws the upper jaw's row of tooth cells above the lower jaw's and records the geometry of each
// drawn cell in formula_cells_. The marked teeth decide the chart: primary only, or permanent with
// marked primary teeth swapped in. Each row's widths are summed first to centre it, then each cell
// is painted in layers: background, picture or cross, border, number, badge. Colours, line width,
// font and cursor are left as last set, except that text returns to black and page breaking to the
// caller's setting.
constexpr double cell_h = 16.0;
constexpr double gap = 0.5;
// Measured from top to top, so 3 remain free between rows 16 high; the whole chart takes 19 + 16 =
// 35.
constexpr double row_pitch = 19.0;

const std::map<std::string, Rgb>& color_map() {
    // Built once, on first use. Keys are case-sensitive: "I" would not find "i".
    static const std::map<std::string, Rgb> m = {
        {"C", {66, 165, 245}}, {"Cm", {120, 144, 156}}, {"Ck", {92, 107, 192}}, {"In", {255, 179, 0}},
        {"On", {245, 124, 0}}, {"f", {171, 71, 188}},   {"K", {141, 110, 99}},  {"i", {229, 57, 53}},
        {"Ci", {244, 81, 30}}, {"V", {38, 198, 218}},   {"P", {79, 195, 247}},  {"Ct", {144, 202, 249}},
        {"Ab", {0, 151, 167}}, {"Br", {139, 195, 74}},  {"Rt", {67, 160, 71}},  {"R", {81, 45, 168}},
        {"X", {240, 98, 146}}, {"E", {255, 255, 255}},
    };
    return m;
}

// Universal primary letters to FDI numbers (the chart needs them only for the cell widths).
int primary_letter_fdi(const std::string& letter) {
    const std::string up = formats::ascii_upper(letter);
    const auto& map = config::US_PRIMARY_TO_ISO_MAPPING();
    auto it = map.find(up);
    if (it == map.end()) throw std::invalid_argument("not a primary tooth letter: " + letter);
    return it->second;
}

bool all_of(const std::string& s, bool (*pred)(char)) {
    // The empty check is needed because std::all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_primary(const std::string& key) {
    // Letters mean a primary tooth whatever the numbering system; mixed text such as "1a" is
    // neither kind and ends as false.
    if (all_of(key, formats::ascii_alpha)) return true;
    if (all_of(key, formats::ascii_digit)) {
        // Compared as a value of any length: a long run of digits is still above 50.
        const size_t first = key.find_first_not_of('0');
        // A key of zeros only has no digits left to compare, and substr would throw on this
        // position.
        if (first == std::string::npos) return false;
        const std::string digits = key.substr(first);
        // The length is tested first, so std::stoi never sees a number too long for int. "050"
        // gives false and "051" true.
        return digits.size() > 2 || std::stoi(digits) > 50;
    }
    return false;
}

// Rows hold text because their entries are looked up among the keys of the teeth map.
std::vector<std::string> numbers(std::initializer_list<int> list) {
    std::vector<std::string> out;
    for (int n : list) out.push_back(std::to_string(n));
    return out;
}

std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    // Both ends are included and the direction follows the arguments: range(18, 11) counts down
    // through eight numbers.
    for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1)
        out.push_back(std::to_string(n));
    return out;
}

template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

double cell_width(const std::string& tooth, const std::string& system, bool pure_primary) {
    if (is_primary(tooth)) {
        // US letters are converted to two-digit numbers, so one last-digit rule serves both
        // systems. Other keys must be numeric, or std::stoi throws.
        const int fdi = (system == "US" && all_of(tooth, formats::ascii_alpha)) ? primary_letter_fdi(tooth)
                                                                                : std::stoi(tooth);
        const int last = fdi % 10;
        // Primary cells are wider when the chart has only ten per row: tooth 54 gets 16 there, but
        // 15 among permanent teeth.
        if (last == 4 || last == 5) return pure_primary ? 16 : 15;
        if (last == 3) return pure_primary ? 14 : 12;
        return pure_primary ? 12 : 10;
    }
    const int n = std::stoi(tooth);
    if (system == "US") {
        // US numbers run on through both jaws, so the last digit says nothing about the kind of
        // tooth and the numbers are listed.
        static const std::vector<int> molars = {1, 2, 3, 14, 15, 16, 17, 18, 19, 30, 31, 32};
        static const std::vector<int> premolars = {4, 5, 12, 13, 20, 21, 28, 29};
        if (std::find(molars.begin(), molars.end(), n) != molars.end()) return 11.5;
        if (std::find(premolars.begin(), premolars.end(), n) != premolars.end()) return 9.5;
        return 7.5;
    }
    // In two-digit numbers the last digit is the position counted from the midline, so 16 and 46
    // get the same width.
    const int last = n % 10;
    if (last >= 6 && last <= 8) return 11.5;
    if (last == 4 || last == 5) return 9.5;
    return 7.5;
}

double scale_multiplier(const std::string& tooth, const std::string& system) {
    if (is_primary(tooth) || !all_of(tooth, formats::ascii_digit)) return 1.0;
    const int n = std::stoi(tooth);
    if (system == "US") {
        // Holds the same factors as the quadrant rules below, under US numbers: 8 and 9 match 11
        // and 21 at 1.2. Change both together.
        static const std::map<int, double> us = {{8, 1.2},  {9, 1.2},   {7, 1.05}, {10, 1.05},
                                                 {6, 1.15}, {11, 1.15}, {24, 0.9}, {25, 0.9},
                                                 {23, 0.9}, {26, 0.9},  {22, 1.1}, {27, 1.1}};
        auto it = us.find(n);
        return it == us.end() ? 1.0 : it->second;
    }
    const int quadrant = n / 10;
    const int last = n % 10;
    const bool upper = quadrant == 1 || quadrant == 2;
    const bool lower = quadrant == 3 || quadrant == 4;
    if (upper) return last == 1 ? 1.2 : last == 2 ? 1.05 : last == 3 ? 1.15 : 1.0;
    if (lower) return last == 1 || last == 2 ? 0.9 : last == 3 ? 1.1 : 1.0;
    return 1.0;
}

}  // namespace

void PDFInvoice::draw_graphical_formula(double start_y, const TeethMap& teeth_data,
                                        const std::string& system) {
    // The list describes the latest chart only.
    formula_cells_.clear();
    bool has_primary = false;
    bool has_permanent = false;
    // The conditional picks which flag to set. An empty map sets neither, so the permanent chart
    // is drawn.
    for (const auto& [key, code] : teeth_data) (is_primary(key) ? has_primary : has_permanent) = true;
    const bool pure_primary = has_primary && !has_permanent;
    const bool iso = system == "ISO";

    std::vector<std::string> row1;
    std::vector<std::string> row2;
    if (pure_primary) {
        if (iso) {
            // Each row is listed from left to right as drawn, so 85 stands under 55.
            row1 = numbers({55, 54, 53, 52, 51, 61, 62, 63, 64, 65});
            row2 = numbers({85, 84, 83, 82, 81, 71, 72, 73, 74, 75});
        } else {
            row1 = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
            row2 = {"T", "S", "R", "Q", "P", "O", "N", "M", "L", "K"};
        }
    } else {
        std::map<std::string, std::string> prim_map;
        if (iso) {
            row1 = concat(range(18, 11), range(21, 28));
            row2 = concat(range(48, 41), range(31, 38));
            // Maps each permanent place to the primary tooth there by adding 4 to the quadrant: 15
            // gives 55 and 41 gives 81.
            for (int q = 1; q <= 4; ++q)
                for (int p = 1; p <= 5; ++p)
                    prim_map[std::to_string(q * 10 + p)] = std::to_string((q + 4) * 10 + p);
        } else {
            row1 = range(1, 16);
            row2 = range(32, 17);
            const char* letters = "ABCDEFGHIJ";
            // Places 4 to 13 take A to J; the loop below gives 20 to 29 the letters K to T.
            for (int i = 0; i < 10; ++i) prim_map[std::to_string(4 + i)] = std::string(1, letters[i]);
            const char* lower = "KLMNOPQRST";
            for (int i = 0; i < 10; ++i) prim_map[std::to_string(20 + i)] = std::string(1, lower[i]);
        }
        // Only a primary tooth that is marked takes over a place: with 55 and 11 marked, 15 is
        // shown as 55 and the rest stay permanent. If 15 and 55 are both marked, 55 is shown.
        for (auto* row : {&row1, &row2})
            for (std::string& tooth : *row)
                if (auto it = prim_map.find(tooth); it != prim_map.end() && teeth_data.count(it->second))
                    tooth = it->second;
    }

    // The chart is drawn where the caller put it; its small text cells never start a page.
    const bool auto_break = auto_page_break();
    set_auto_page_break(false);
    double y = start_y;
    const std::vector<std::string>* rows[] = {&row1, &row2};
    // Selects the form of exists that reports failure through this variable, so a path that cannot
    // be checked counts as no picture.
    std::error_code exists_error;
    for (int jaw_idx = 0; jaw_idx < 2; ++jaw_idx) {
        const std::vector<std::string>& row = *rows[jaw_idx];
        double total_w = 0;
        for (const std::string& tooth : row) total_w += cell_width(tooth, system, pure_primary);
        // There is one gap fewer than cells: sixteen permanent cells sum to 152, plus 15 gaps of
        // 0.5, giving 159.5.
        total_w += (static_cast<double>(row.size()) - 1) * gap;
        double x = (page_width - total_w) / 2;
        for (const std::string& tooth : row) {
            const double w = cell_width(tooth, system, pure_primary);
            auto found = teeth_data.find(tooth);
            const bool selected = found != teeth_data.end();
            // The "C" for an unmarked tooth is only a filler: its colour is never used, because
            // border and badge take it for marked teeth only.
            const std::string t_type = selected ? found->second : "C";
            auto color = color_map().find(t_type);
            // An unknown code gets the same blue as "C", and the badge still prints the code
            // itself.
            const Rgb rgb = color == color_map().end() ? Rgb{66, 165, 245} : color->second;
            if (selected && t_type == "E") {
                // The tooth is not drawn or recorded, but its width is still used up, so its
                // neighbours keep their places.
                x += w + gap;
                continue;
            }
            ToothCell cell_info{tooth, x, y, w, cell_h, selected, selected ? t_type : "", false};

            set_fill_color({250, 250, 250});
            // Fill only; the border comes after the picture so that the picture cannot cover it.
            rect(x, y, w, cell_h, false, true);

            if (selected && t_type == "X") {
                set_draw_color({200, 200, 200});
                set_line_width(0.6);
                // The cross keeps 2 from each edge; the 14 is cell_h less 2 and must follow it if
                // the height changes.
                line(x + 2, y + 2, x + w - 2, y + 14);
                line(x + w - 2, y + 2, x + 2, y + 14);
            } else if (auto path = res_.tooth_image ? res_.tooth_image(tooth, system) : std::nullopt;
                       path && std::filesystem::exists(*path, exists_error)) {
                const double box_w = w - 1.5;
                // Leaves room for the number, which takes y + 1 to y + 4 in the upper row and y +
                // 12.5 to y + 15.5 in the lower. The picture box is 10 high in both.
                const double box_y = y + (jaw_idx == 0 ? 4.5 : 1.5);
                try {
                    const auto [orig_w, orig_h] = image_pixel_size(*path);
                    if (orig_w <= 0 || orig_h <= 0) throw std::runtime_error("empty picture");
                    // Fits the picture into the box, then applies the tooth's factor, which may
                    // take it past the box. For tooth 11, box_w is 6; a 100 by 200 picture gives
                    // min(0.05, 0.06) * 1.2 = 0.06, so 6 by 12, and centring lets it stand out by
                    // 1 above and below.
                    const double ratio =
                        std::min(10.0 / orig_h, box_w / orig_w) * scale_multiplier(tooth, system);
                    const double final_w = orig_w * ratio;
                    const double final_h = orig_h * ratio;
                    image(*path, x + 0.75 + (box_w - final_w) / 2, box_y + (10 - final_h) / 2, final_w,
                          final_h);
                } catch (const std::exception&) {
                    // With no usable size the picture takes the full box width, without centring
                    // or the tooth's factor.
                    image(*path, x + 0.75, box_y, box_w);
                }
                cell_info.picture = true;
            }

            if (selected) {
                set_draw_color(rgb);
                set_line_width(0.6);
            } else {
                set_draw_color({235, 235, 235});
                set_line_width(0.1);
            }
            rect(x, y, w, cell_h, true, false);

            set_text_color({120, 120, 120});
            set_font(true, 6);
            // Set afresh for each cell, because cell moves the cursor and the badge moves it
            // again.
            set_xy(x, jaw_idx == 0 ? y + 1 : y + cell_h - 3.5);
            cell(w, 3, tooth, "", After::Right, Align::Center);

            if (selected && t_type != "X") {
                set_font(true, 7);
                // The font must be set first, since string_width measures with the current one. A
                // code 1.5 wide gets the minimum of 5, one 4 wide gets 7.
                const double badge_w = std::max(string_width(t_type) + 3, 5.0);
                const double badge_x = x + (w - badge_w) / 2;
                // Centres the badge: 5.75 + 4.5 + 5.75 is the cell height of 16.
                const double badge_y = y + 5.75;
                set_draw_color(rgb);
                set_line_width(0.3);
                rect(badge_x, badge_y, badge_w, 4.5, true, false);
                set_text_color(rgb);
                set_xy(badge_x, badge_y + 0.5);
                cell(badge_w, 3.5, t_type, "", After::Right, Align::Center);
            }
            // Unmarked and crossed-out teeth are recorded too. The entry is added last because the
            // picture flag is set during drawing.
            formula_cells_.push_back(cell_info);
            x += w + gap;
        }
        y += row_pitch;
    }
    set_text_color({0, 0, 0});
    // Restores the saved value instead of switching breaks on, so a caller who had them off keeps
    // them off.
    set_auto_page_break(auto_break);
}

}  // namespace printwork
