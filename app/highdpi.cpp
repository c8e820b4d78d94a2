/*
 * Keeps the decision a pure function of its two arguments; only the apply step reads and changes
 * process state.
 */
#include "highdpi.h"

#include <QCoreApplication>

HighDpiDecision decideHighDpi(const QByteArray& scaleFactor, const QByteArray& screenScaleFactors)
{
    HighDpiDecision decision;
    // A variable set to an empty string counts as unset, while "2" in either one leaves both flags
    // false.
    if (scaleFactor.isEmpty() && screenScaleFactors.isEmpty()) {
        decision.setAutoScreenScaleFactor = true;
        decision.enableHighDpiScaling = true;
    }
    return decision;
}

void applyHighDpiRule()
{
    const HighDpiDecision decision =
        decideHighDpi(qgetenv("QT_SCALE_FACTOR"), qgetenv("QT_SCREEN_SCALE_FACTORS"));
    if (decision.setAutoScreenScaleFactor)
        qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    if (decision.enableHighDpiScaling)
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
}
