#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

// Installs the translations of a locale (by default the system's, from LANG, LC_MESSAGES or
// LC_ALL) into the application: the program's own catalogue, built in, and Qt's for its
// standard buttons and dialogs where the system has it. The translators live as long as
// the application. Returns the name of the program's catalogue that was loaded (e.g.
// "parlox_de"), empty when the program stays in English.
QString installTranslations(QCoreApplication* app, const QLocale& locale = QLocale());
