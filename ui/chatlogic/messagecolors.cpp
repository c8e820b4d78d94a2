/*
 * Derives a view's colours from its palette by measured contrast: channel() feeds luminance(),
 * which feeds contrast(), and readableOn() shifts a colour's lightness until that ratio is met.
 * fromPalette() reads the base first, since the other colours are fitted to or mixed with it.
 * standard() takes the same path with a palette built here.
 */
#include "ui/chatlogic/messagecolors.h"

#include <QPalette>

#include <cmath>

namespace {

qreal channel(qreal c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

qreal luminance(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF())
        + 0.0722 * channel(rgb.blueF());
}

QColor mixed(const QColor& a, const QColor& b, qreal share)
{
    const QColor x = a.toRgb(), y = b.toRgb();
    return QColor::fromRgbF(x.redF() * share + y.redF() * (1 - share),
        x.greenF() * share + y.greenF() * (1 - share), x.blueF() * share + y.blueF() * (1 - share));
}

} // namespace

qreal MessageColors::contrast(const QColor& a, const QColor& b)
{
    const qreal la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The default ratio is within reach on any base: at the switching luminance of 0.18, white gives
// 1.05 / 0.23 = 4.57 and black 0.23 / 0.05 = 4.6.
QColor MessageColors::readableOn(const QColor& wanted, const QColor& base, qreal ratio)
{
    if (contrast(wanted, base) >= ratio)
        return wanted;
    // Away from the base: lighter on a dark base, darker on a light one.
    const bool lighter = luminance(base) < 0.18;
    const QColor hsl = wanted.toHsl();
    // A grey has hue -1, passed on below as 0, which changes nothing at zero saturation.
    const qreal hue = hsl.hslHueF(), saturation = hsl.hslSaturationF();
    qreal lightness = hsl.lightnessF();
    QColor best = wanted;
    // Fifty steps of 0.02 span the whole lightness range.
    for (int step = 0; step < 50; ++step) {
        lightness = qBound(0.0, lightness + (lighter ? 0.02 : -0.02), 1.0);
        best = QColor::fromHslF(hue < 0 ? 0 : hue, saturation, lightness).toRgb();
        if (contrast(best, base) >= ratio || lightness <= 0 || lightness >= 1)
            break;
    }
    return best;
}

MessageColors MessageColors::fromPalette(const QPalette& palette)
{
    MessageColors colors;
    colors.base = palette.color(QPalette::Active, QPalette::Base);
    colors.text = palette.color(QPalette::Active, QPalette::Text);
    colors.own = readableOn(QColor(0x33, 0x99, 0x66), colors.base);
    colors.peer = readableOn(QColor(0x00, 0x66, 0xcc), colors.base);
    // Black on white mixes to a grey of 0.45, whose contrast of about 4.8 passes unchanged.
    colors.secondary = readableOn(mixed(colors.text, colors.base, 0.55), colors.base);
    colors.failed = readableOn(QColor(0xcc, 0x00, 0x00), colors.base);
    colors.link = readableOn(palette.color(QPalette::Active, QPalette::Link), colors.base);
    // A background, so it is not pushed away from the base.
    colors.band = mixed(colors.text, colors.base, 0.07);
    return colors;
}

MessageColors MessageColors::standard()
{
    QPalette palette(Qt::black, Qt::white);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Link, QColor(0x00, 0x00, 0xff));
    return fromPalette(palette);
}
