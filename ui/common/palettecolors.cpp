#include "ui/common/palettecolors.h"

#include <QtMath>

namespace {

double channel(double c)
{
    return c <= 0.03928 ? c / 12.92 : qPow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF())
        + 0.0722 * channel(rgb.blueF());
}

} // namespace

namespace PaletteColors {

bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

QColor readableOn(const QColor& preferred, const QColor& background, double minContrast)
{
    if (contrast(preferred, background) >= minContrast)
        return preferred;
    // Away from the background's lightness, in small steps, until it reads.
    const bool darken = luminance(background) > 0.18;
    QColor color = preferred.toHsl();
    const double hue = color.hslHueF();
    const double saturation = color.hslSaturationF();
    double lightness = color.lightnessF();
    for (int i = 0; i < 40; ++i) {
        lightness = qBound(0.0, lightness + (darken ? -0.025 : 0.025), 1.0);
        color = QColor::fromHslF(hue < 0 ? 0 : hue, saturation, lightness);
        if (contrast(color, background) >= minContrast)
            return color.toRgb();
    }
    return darken ? QColor(Qt::black) : QColor(Qt::white);
}

QColor attention(const QPalette& palette)
{
    // A warm orange: bright on a dark bar, deepened on a light one.
    return readableOn(QColor(0xff, 0xa0, 0x7a), palette.color(QPalette::Window));
}

QColor hint(const QPalette& palette)
{
    // Half way from the text to the field, as line edits draw their own placeholder.
    const QColor text = palette.color(QPalette::Text).toRgb();
    const QColor base = palette.color(QPalette::Base).toRgb();
    return QColor((text.red() + base.red()) / 2, (text.green() + base.green()) / 2,
        (text.blue() + base.blue()) / 2);
}

Banner warningBanner(const QPalette& palette)
{
    Banner banner;
    if (isDark(palette)) {
        banner.background = QColor(0x4a, 0x3b, 0x05);
        banner.border = QColor(0x8a, 0x6d, 0x10);
        banner.text = readableOn(QColor(0xff, 0xe4, 0x9a), banner.background, 7.0);
    } else {
        banner.background = QColor(0xff, 0xf4, 0xce);
        banner.border = QColor(0xe0, 0xc0, 0x60);
        banner.text = readableOn(QColor(0x5c, 0x46, 0x00), banner.background, 7.0);
    }
    return banner;
}

Marks findMarks(const QPalette& palette)
{
    Marks marks;
    if (isDark(palette)) {
        marks.match = QColor(0x6e, 0x5c, 0x00);
        marks.current = QColor(0xb0, 0x58, 0x00);
    } else {
        marks.match = QColor(0xff, 0xee, 0x70);
        marks.current = QColor(0xff, 0xa0, 0x40);
    }
    // Peer text may carry its own colour; on a mark the text takes one that reads on both.
    const QColor text = palette.color(QPalette::Text);
    const bool reads = contrast(text, marks.match) >= 4.5 && contrast(text, marks.current) >= 4.5;
    marks.text = reads ? text : isDark(palette) ? QColor(Qt::white) : QColor(Qt::black);
    return marks;
}

} // namespace PaletteColors
