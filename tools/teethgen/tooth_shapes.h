// Outlines of the permanent teeth, drawn crown up (as a lower-jaw tooth stands) on a 64 x 96
// canvas. The tooth pictures and the window icon are painted from these.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

namespace teethgen {

// The kind alone picks the outline function in outline_for, so a new one needs a case there;
// without it the outline stays empty and nothing is painted.
enum class Kind { central_incisor, lateral_incisor, canine, premolar, molar };

struct ToothSpec {
    Kind kind;
    bool upper;          // upper-jaw teeth are drawn crown down
    bool mirrored;       // quadrants 2 and 3 face the other way
    bool split_root;     // premolar with two roots (upper first premolar)
    bool palatal_root;   // upper molars show their third root behind the others
    bool fused_roots;    // third molars: shorter roots that run together
    double scale = 1.0;  // second and third molars are a little smaller
};

// The tooth of an FDI number 11-48.
inline ToothSpec spec_for(int fdi) {
    // For example 36 gives quadrant 3 and position 6: a lower, mirrored molar at full size. The
    // number is not checked, and a position of 0 or 9 would fall to the default case and become a
    // molar at 0.86.
    const int quadrant = fdi / 10;
    const int position = fdi % 10;
    // The empty braces clear the flags and leave scale at 1.0, so the cases below set just what
    // differs.
    ToothSpec s{};
    s.upper = quadrant == 1 || quadrant == 2;
    s.mirrored = quadrant == 2 || quadrant == 3;
    switch (position) {
        case 1:
            s.kind = Kind::central_incisor;
            break;
        case 2:
            s.kind = Kind::lateral_incisor;
            break;
        case 3:
            s.kind = Kind::canine;
            break;
        case 4:
        case 5:
            s.kind = Kind::premolar;
            s.split_root = s.upper && position == 4;
            break;
        default:
            s.kind = Kind::molar;
            s.palatal_root = s.upper;
            s.fused_roots = position == 8;
            s.scale = position == 6 ? 1.0 : position == 7 ? 0.94 : 0.86;
    }
    return s;
}

// The paths share the 64 x 96 canvas, crown up and unmirrored; paint_tooth does the turning.
// neck_y is where the crown ends, and it serves both as the centre of shrinking and as the start
// of the root shading.
struct ToothOutline {
    QPainterPath crown;
    QPainterPath roots;
    QPainterPath back_root;  // drawn first, lighter (palatal root of upper molars)
    QPainterPath grooves;    // lines on the crown
    double neck_y = 44;
};

// Both arguments are half widths around x = 32: incisor(17, 12) has its edge from x 15 to 49 and
// its neck from 20 to 44. edge_half must stay above 4, the size of the rounded corners, or the top
// line would run backwards.
inline ToothOutline incisor(double edge_half, double neck_half) {
    ToothOutline t;
    const double cx = 32;
    QPainterPath c;
    c.moveTo(cx - neck_half, 44);
    c.cubicTo(cx - neck_half - 3, 32, cx - edge_half - 1, 18, cx - edge_half, 9);
    c.quadTo(cx - edge_half, 5, cx - edge_half + 4, 5);
    c.lineTo(cx + edge_half - 4, 5);
    c.quadTo(cx + edge_half, 5, cx + edge_half, 9);
    c.cubicTo(cx + edge_half + 1, 18, cx + neck_half + 3, 32, cx + neck_half, 44);
    c.closeSubpath();
    t.crown = c;
    QPainterPath r;
    // The root starts at y 42, two units inside the crown, so that the crown painted over it hides
    // its closing line.
    r.moveTo(cx - neck_half, 42);
    r.cubicTo(cx - neck_half + 1, 64, cx - 5, 84, cx - 2, 91);
    r.quadTo(cx, 94, cx + 2, 91);
    r.cubicTo(cx + 5, 84, cx + neck_half - 1, 64, cx + neck_half, 42);
    r.closeSubpath();
    t.roots = r;
    QPainterPath g;  // the faint lobes of the labial surface
    g.moveTo(cx - edge_half / 3, 8);
    g.cubicTo(cx - edge_half / 3, 18, cx - neck_half / 3, 28, cx - neck_half / 3, 34);
    // A second moveTo keeps the two lobes apart; a lineTo or curve from the first would join them.
    g.moveTo(cx + edge_half / 3, 8);
    g.cubicTo(cx + edge_half / 3, 18, cx + neck_half / 3, 28, cx + neck_half / 3, 34);
    t.grooves = g;
    return t;
}

inline ToothOutline canine() {
    ToothOutline t;
    const double cx = 32;
    QPainterPath c;
    c.moveTo(cx - 12, 44);
    c.cubicTo(cx - 16, 36, cx - 19, 26, cx - 17, 19);
    c.cubicTo(cx - 14, 13, cx - 6, 7, cx - 1, 3);
    c.quadTo(cx, 2, cx + 1, 3);
    c.cubicTo(cx + 6, 7, cx + 14, 13, cx + 17, 19);
    c.cubicTo(cx + 19, 26, cx + 16, 36, cx + 12, 44);
    c.closeSubpath();
    t.crown = c;
    QPainterPath r;
    r.moveTo(cx - 12, 42);
    r.cubicTo(cx - 11, 66, cx - 5, 86, cx - 2, 93);
    // The control point at 95 is not reached: the curve turns at y 94, which leaves room for half
    // the pen's width before the canvas ends at 96.
    r.quadTo(cx, 95, cx + 2, 93);
    r.cubicTo(cx + 5, 86, cx + 11, 66, cx + 12, 42);
    r.closeSubpath();
    t.roots = r;
    QPainterPath g;  // the ridge from the cusp tip
    g.moveTo(cx, 6);
    g.cubicTo(cx - 1, 16, cx - 1, 26, cx, 34);
    t.grooves = g;
    return t;
}

inline ToothOutline premolar(bool split_root) {
    ToothOutline t;
    const double cx = 32;
    QPainterPath c;
    c.moveTo(cx - 12, 44);
    c.cubicTo(cx - 17, 38, cx - 19, 28, cx - 18, 20);
    c.cubicTo(cx - 17, 13, cx - 13, 7, cx - 8, 6);
    c.cubicTo(cx - 5, 6, cx - 3, 11, cx, 12);
    // This cusp tops out at y 7 and the left one at 6, so the crown is not symmetric and mirroring
    // shows.
    c.cubicTo(cx + 3, 11, cx + 5, 7, cx + 9, 7);
    c.cubicTo(cx + 14, 8, cx + 17, 13, cx + 18, 20);
    c.cubicTo(cx + 19, 28, cx + 17, 38, cx + 12, 44);
    c.closeSubpath();
    t.crown = c;
    QPainterPath r;
    // Both roots are one closed path that climbs back to the fork at y 68, so no line is drawn
    // across the place where they meet.
    if (split_root) {
        r.moveTo(cx - 12, 42);
        r.cubicTo(cx - 12, 62, cx - 10, 80, cx - 8, 89);
        r.quadTo(cx - 6, 92, cx - 4, 89);
        r.cubicTo(cx - 3, 80, cx - 1, 72, cx, 68);
        r.cubicTo(cx + 1, 72, cx + 3, 80, cx + 4, 89);
        r.quadTo(cx + 6, 92, cx + 8, 89);
        r.cubicTo(cx + 10, 80, cx + 12, 62, cx + 12, 42);
    } else {
        r.moveTo(cx - 12, 42);
        r.cubicTo(cx - 11, 64, cx - 6, 84, cx - 2, 91);
        r.quadTo(cx, 93, cx + 2, 91);
        r.cubicTo(cx + 6, 84, cx + 11, 64, cx + 12, 42);
    }
    r.closeSubpath();
    t.roots = r;
    QPainterPath g;  // central groove between the two cusps
    g.moveTo(cx, 13);
    g.lineTo(cx, 22);
    t.grooves = g;
    return t;
}

inline ToothOutline molar(bool palatal_root, bool fused_roots, bool three_cusps) {
    ToothOutline t;
    const double cx = 32;
    QPainterPath c;
    c.moveTo(cx - 21, 46);
    c.cubicTo(cx - 26, 40, cx - 28, 30, cx - 27, 22);
    c.cubicTo(cx - 27, 14, cx - 24, 8, cx - 19, 7);
    // The valleys between three cusps lie at x 23 and 41, y 13; with two cusps there is one in the
    // middle, also at y 13. The grooves further down start one unit below these points, so move
    // them together.
    if (three_cusps) {
        c.cubicTo(cx - 15, 7, cx - 12, 12, cx - 9, 13);
        c.cubicTo(cx - 6, 9, cx - 3, 7, cx, 7);
        c.cubicTo(cx + 3, 7, cx + 6, 9, cx + 9, 13);
        c.cubicTo(cx + 12, 12, cx + 15, 7, cx + 19, 7);
    } else {
        c.cubicTo(cx - 13, 6, cx - 8, 7, cx - 5, 11);
        c.quadTo(cx, 15, cx + 5, 11);
        c.cubicTo(cx + 8, 7, cx + 13, 6, cx + 19, 7);
    }
    c.cubicTo(cx + 24, 8, cx + 27, 14, cx + 27, 22);
    c.cubicTo(cx + 28, 30, cx + 26, 40, cx + 21, 46);
    c.closeSubpath();
    t.crown = c;
    // A molar's neck is two units lower than the default, and the roots above y 46 overlap the
    // crown as in the other teeth.
    t.neck_y = 46;

    QPainterPath r;
    if (fused_roots) {
        r.moveTo(cx - 21, 44);
        r.cubicTo(cx - 19, 62, cx - 12, 78, cx - 6, 83);
        r.quadTo(cx - 2, 86, cx, 80);
        r.quadTo(cx + 2, 86, cx + 6, 83);
        r.cubicTo(cx + 12, 78, cx + 19, 62, cx + 21, 44);
    } else {
        r.moveTo(cx - 21, 44);
        r.cubicTo(cx - 21, 64, cx - 19, 80, cx - 16, 89);
        r.quadTo(cx - 13, 93, cx - 10, 89);
        r.cubicTo(cx - 9, 78, cx - 5, 62, cx, 58);
        r.cubicTo(cx + 5, 62, cx + 9, 78, cx + 10, 89);
        r.quadTo(cx + 13, 93, cx + 16, 89);
        r.cubicTo(cx + 19, 80, cx + 21, 64, cx + 21, 44);
    }
    r.closeSubpath();
    t.roots = r;

    // Teeth 18 and 28 come with both flags set, and the fused roots win: they end near y 84, so a
    // back root reaching about 93 would stick out below them.
    if (palatal_root && !fused_roots) {
        QPainterPath b;
        b.moveTo(cx - 7, 46);
        b.cubicTo(cx - 6, 66, cx - 3, 84, cx - 1, 92);
        b.quadTo(cx + 1, 94, cx + 2, 92);
        b.cubicTo(cx + 4, 84, cx + 7, 66, cx + 8, 46);
        b.closeSubpath();
        t.back_root = b;
    }
    QPainterPath g;  // grooves between the cusps
    if (three_cusps) {
        g.moveTo(cx - 9, 14);
        g.lineTo(cx - 10, 24);
        g.moveTo(cx + 9, 14);
        g.lineTo(cx + 10, 24);
    } else {
        g.moveTo(cx, 14);
        g.lineTo(cx, 26);
    }
    t.grooves = g;
    return t;
}

inline ToothOutline outline_for(const ToothSpec& s) {
    switch (s.kind) {
        case Kind::central_incisor:
            return s.upper ? incisor(17, 12) : incisor(10, 7.5);
        case Kind::lateral_incisor:
            return s.upper ? incisor(13, 9.5) : incisor(11, 8);
        case Kind::canine:
            return canine();
        case Kind::premolar:
            return premolar(s.split_root);
        case Kind::molar:
            // Upper molars get two cusps and lower ones three, decided here by the jaw and not by
            // a field of the spec.
            return molar(s.palatal_root, s.fused_roots, !s.upper);
    }
    return {};
}

// Paints the tooth into a `w` x `h` area of `p` (its transform already placed there).
inline void paint_tooth(QPainter& p, const ToothSpec& s, double w, double h) {
    ToothOutline t = outline_for(s);
    // Each QTransform call acts on points before the calls made earlier, so read this block from
    // the bottom up: shrink around the neck, turn upside down, mirror, then fit to w x h. An upper
    // tooth's edge at y 5 lands at 96 - 5 = 91, and a mirrored x of 22 at 64 - 22 = 42.
    QTransform tr;
    tr.scale(w / 64.0, h / 96.0);
    if (s.mirrored) {
        tr.translate(64, 0);
        tr.scale(-1, 1);
    }
    if (s.upper) {
        tr.translate(0, 96);
        tr.scale(1, -1);
    }
    // Smaller teeth shrink around the middle of the neck.
    tr.translate(32, t.neck_y);
    tr.scale(s.scale, s.scale);
    tr.translate(-32, -t.neck_y);

    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    // The true combines with the transform the caller has set; replacing it would lose the shift
    // that centres the tooth in the icon. The save and restore around the drawing give the
    // caller's painter back as it was.
    p.setTransform(tr, true);

    const QColor outline(78, 72, 66);
    // The width is in canvas units and scales with the tooth: about 3.5 pixels in the 256 pixel
    // icon, but only about 0.2 in the 16 pixel one.
    QPen pen(outline, 1.6);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);

    // Painted before the roots, which then cover it except in the gap below their fork.
    if (!t.back_root.isEmpty()) {
        p.setBrush(QColor(214, 196, 160));
        p.drawPath(t.back_root);
    }
    QLinearGradient root_fill(0, t.neck_y, 0, 96);
    root_fill.setColorAt(0, QColor(236, 222, 190));
    root_fill.setColorAt(1, QColor(222, 200, 156));
    p.setBrush(root_fill);
    p.drawPath(t.roots);

    // The brightest point lies at x = 10 + 0.35 * 44 = 25.4, left of the middle. The gradient goes
    // through the same transform as the paths, so on a mirrored tooth it moves to the right.
    QLinearGradient crown_fill(10, 0, 54, 0);
    crown_fill.setColorAt(0, QColor(238, 236, 228));
    crown_fill.setColorAt(0.35, QColor(255, 255, 252));
    crown_fill.setColorAt(1, QColor(226, 222, 210));
    p.setBrush(crown_fill);
    p.drawPath(t.crown);

    // The grooves are open lines; with the crown's brush still set, drawPath would also fill the
    // area between a bent groove and its chord.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(170, 162, 150), 1.0, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(t.grooves);
    p.restore();
}

}  // namespace teethgen
