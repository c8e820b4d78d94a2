#include "entry.h"

#include "clientloader.h"
#include "config/appconfig.h"
#include "highdpi.h"
#include "loginwindow.h"
#include "parloxresources.h"
#include "terminationnotifier.h"
#include "translations.h"
#include "ui/common/bundledicon.h"

#include <QApplication>
#include <QSessionManager>

int runParlox(int argc, char* argv[], const std::function<void(QWidget*)>& afterShow,
    LinkedClient linkedClient)
{
    // Qt's generic network bearer lists every network interface every 10 s from a thread of
    // its own, and wakes the window's thread with the result; nothing here uses it, and an
    // idle client spent a tenth of its processor time on it.
    if (!qEnvironmentVariableIsSet("QT_EXCLUDE_GENERIC_BEARER"))
        qputenv("QT_EXCLUDE_GENERIC_BEARER", "1");

    applyHighDpiRule();
    // Icons come with @2x files; without this they would be scaled up and blurry.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    parloxInitResources();
#ifndef QT_NO_SESSIONMANAGER
    // At the end of the desktop session Qt would otherwise close every window itself, and the
    // main window would ask its confirmation question; the handler below ends the program
    // through the exit sequence without asking instead.
    QGuiApplication::setFallbackSessionManagementEnabled(false);
#endif

    int result = 0;
    {
        QApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral(PARLOX_VERSION));
        QGuiApplication::setDesktopFileName(QStringLiteral("org.parlox.Parlox"));
        QApplication::setWindowIcon(bundledIcon(QStringLiteral(":/Icons/Parlox.png")));
        // Before the first window: texts are translated when the windows are built.
        installTranslations(&app);

        // The rest of the client (its services, the network, the storage, the main window)
        // is loaded after the log-in window is shown, which then starts sooner. The services
        // are built after the application object and torn down before it (Qt objects and
        // QSettings outliving QApplication is fragile), after the log-in window.
        ClientLoader loader;
        std::unique_ptr<LoginBackend> linked;
        // Until then the window needs only the last user, from a short-lived reader of the
        // settings; the client's own one takes over when loaded.
        const QString lastUser = AppConfig().lastUser();
        LoginWindow loginWindow(lastUser, [&]() -> LoginBackend* {
            if (!linkedClient)
                return loader.loadOrQuit(&loginWindow);
            linked = linkedClient();
            return linked.get();
        });

        // A termination request (SIGTERM, SIGINT, SIGHUP, the end of the desktop session)
        // ends the program through the main window's exit sequence, without asking, so
        // that the history is saved. Before any log-in there is nothing to save.
        TerminationNotifier termination;
        auto endProgram = [&loginWindow] {
            if (loginWindow.isBackendLoaded())
                loginWindow.backend()->endProgram();
            else
                QCoreApplication::quit();
        };
        QObject::connect(
            &termination, &TerminationNotifier::terminationRequested, &app, endProgram);
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
            [endProgram](QSessionManager&) { endProgram(); });

        loginWindow.show();
        if (afterShow)
            afterShow(&loginWindow);
        result = app.exec();
    }
    parloxCleanupResources();
    return result;
}
