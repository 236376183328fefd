// card_shadow: the soft shadow under the window's cards. A graphics effect would render the card and
// everything inside it into a picture and blur it on every paint (a cursor blinking in a field of
// the card repaints the whole card); here the shadow is a picture made once per look and reused,
// painted by a small widget of its own right below the card in the card's parent.
#pragma once

#include <QColor>
#include <QPoint>

class QWidget;

namespace ui {

// How a card's shadow looks: the blur radius, the offset and the colour of a drop shadow, cast by a
// rounded rectangle with corners of `corner_radius` (the card's own outline).
struct ShadowLook {
    int blur_radius = 14;
    QPoint offset{0, 2};
    QColor color{0, 0, 0, 50};
    int corner_radius = 12;
};

// The shadow of the window's cards (see card_frame).
ShadowLook card_shadow_look();

// Gives `card` its shadow: a widget below the card in the card's parent, which follows the card's
// place, size, visibility, stacking and parent (the card may get its parent later). The shadow ends
// with the card. Call once per card, on the UI thread.
void add_card_shadow(QWidget* card, const ShadowLook& look = card_shadow_look());

}  // namespace ui
