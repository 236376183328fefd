// Material colours of the history screen that the shared palette does not name (yet).
#pragma once

#include "ui/palette.h"

namespace casebook::colors {

using ui::color::Rgb;
inline constexpr Rgb RED_200{0xEF, 0x9A, 0x9A};
inline constexpr Rgb GREEN_200{0xA5, 0xD6, 0xA7};
inline constexpr Rgb GREEN_400{0x66, 0xBB, 0x6A};
inline constexpr Rgb ORANGE_400{0xFF, 0xA7, 0x26};
inline constexpr Rgb TEAL_50{0xE0, 0xF2, 0xF1};
inline constexpr Rgb TEAL_400{0x26, 0xA6, 0x9A};
inline constexpr Rgb TEAL_700{0x00, 0x79, 0x6B};
inline constexpr Rgb PURPLE_700{0x7B, 0x1F, 0xA2};
inline constexpr Rgb AMBER_50{0xFF, 0xF8, 0xE1};
inline constexpr Rgb AMBER_100{0xFF, 0xEC, 0xB3};
inline constexpr Rgb BLUE_GREY_50{0xEC, 0xEF, 0xF1};
inline constexpr Rgb OUTLINE_VARIANT{0xCA, 0xC4, 0xD0};

}  // namespace casebook::colors
