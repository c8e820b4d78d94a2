#pragma once

#include <QByteArray>

// The start-up high-DPI rule: a user who set QT_SCALE_FACTOR or QT_SCREEN_SCALE_FACTORS
// has chosen the scaling and gets exactly that; otherwise Qt scales by the screen's own
// factor (QT_AUTO_SCREEN_SCALE_FACTOR=1 and Qt::AA_EnableHighDpiScaling).
struct HighDpiDecision {
    bool setAutoScreenScaleFactor = false; // set QT_AUTO_SCREEN_SCALE_FACTOR to "1"
    bool enableHighDpiScaling = false; // set Qt::AA_EnableHighDpiScaling
};

HighDpiDecision decideHighDpi(const QByteArray& scaleFactor, const QByteArray& screenScaleFactors);

// Reads the environment and applies the decision. Must run before QApplication exists.
void applyHighDpiRule();
