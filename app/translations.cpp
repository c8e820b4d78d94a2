#include "translations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

QString installTranslations(QCoreApplication* app, const QLocale& locale)
{
    Q_INIT_RESOURCE(parlox_translations);
    // Qt's own first: a translator installed later is asked first, and the program's texts
    // must not be shadowed by a same-named one of Qt's.
    auto* qt = new QTranslator(app);
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;

    auto* own = new QTranslator(app);
    if (!own->load(
            locale, QStringLiteral("parlox"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
        delete own;
        return QString();
    }
    QCoreApplication::installTranslator(own);
    return QFileInfo(own->filePath()).baseName();
}
