// chart: the tooth numbering rules of the chart — the rows of each numbering system and dentition,
// the hybrid rows, typed tooth lists, the look of a tooth box, and what a click on a tooth does to
// the selection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "invoicing/records.h"

namespace invoicing {

// A tooth key is the text of its number ("18", "55") or the capital letter of a Universal primary
// tooth ("A"). "ISO" is the FDI system; any other system text means Universal.
using ToothRow = std::vector<std::string>;
struct ToothRows {
    ToothRow upper;
    ToothRow lower;
    bool operator==(const ToothRows&) const = default;
};

// A key of letters only, or of digits only whose value is above 50.
bool is_primary_tooth(const std::string& tooth);

// The rows of the chart for `system` and the dentition.
ToothRows get_teeth_data(const std::string& system, bool primary_teeth);

// The permanent rows of `system` in which the slot of a permanent tooth holds its primary
// predecessor when that predecessor is marked in `selected`.
ToothRows get_hybrid_teeth_data(const std::string& system, const ToothMap& selected);

// Chart order of the hybrid rows of `selected`: upper row, then lower row.
ToothRow chart_order(const std::string& system, const ToothMap& selected);

// A typed list of teeth: parts separated by ";" or ",", single numbers or ranges "a-b". A range
// whose ends both stand on the permanent chart follows the chart order between them; any other
// range counts up or down. Parts that do not read are skipped; never fails.
std::vector<long long> parse_teeth_string(const std::string& text, const std::string& system = "US");

// How a tooth box of a row is drawn.
struct ToothBoxLook {
    int width = 34;      // 65/55/50 in a row of 10 teeth, else 50/42/34
    double scale = 1.0;  // the picture's scale factor
    bool upper = true;   // the number stands above the picture
    bool primary = false;
    bool operator==(const ToothBoxLook&) const = default;
};
ToothBoxLook tooth_box_look(const std::string& tooth, const std::string& system, std::size_t row_size);

// The anchor of a Shift range: the last clicked tooth and its row (0 upper, 1 lower, -1 none).
struct ChartAnchor {
    std::string tooth;
    int row = -1;
    bool operator==(const ChartAnchor&) const = default;
};

// A click on `tooth` of row `row` whose keys are `row_keys`. With Shift and an anchor in the same
// row, every tooth between the anchor and the click takes `active` (none is removed). Otherwise a
// marked tooth is taken away whatever its type, an unmarked one gets `active`. The anchor moves to
// the click in every case.
void toggle_tooth(ToothMap& selected, ChartAnchor& anchor, const ToothRow& row_keys, int row,
                  const std::string& tooth, const std::string& active, bool shift);

}  // namespace invoicing
