#pragma once

#include <QIcon>
#include <QString>

// An icon of the compiled-in bundle (":/Icons/name.png", with its "name@2x.png" when the
// bundle has one and a screen has a device pixel ratio above 1), decoded by Qt's own PNG reader. A
// QIcon made from a file name first asks every installed image plugin (GIF, ICO, JPEG, SVG, ...)
// whether it reads the file, which loads each of them with its libraries; the log-in window, shown
// at start, needs none.
QIcon bundledIcon(const QString& path);
