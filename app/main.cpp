// The program's entry: process-wide settings that must come before the application object,
// then the application, the shared services, the log-in window and the event loop.
#include "conversation/conversation.h"
#include "highdpi.h"
#include "loginwindow.h"
#include "parloxresources.h"
#include "terminationnotifier.h"
#include "ui/common/appservices.h"

#include <QApplication>
#include <QIcon>
#include <QSessionManager>

int main(int argc, char* argv[])
{
    // Changes the allocator of the whole process; only the entry may do that, and only once.
    Conversation::tuneAllocator();

    applyHighDpiRule();
    // Icons come with @2x files; without this they would be scaled up and blurry.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    parloxInitResources();

    int result = 0;
    {
        QApplication app(argc, argv);
        QCoreApplication::setApplicationVersion(QStringLiteral(PARLOX_VERSION));
        QGuiApplication::setDesktopFileName(QStringLiteral("parlox"));
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/Icons/Parlox.png")));

        // Built after the application object and torn down before it: Qt objects and
        // QSettings outliving QApplication is fragile.
        AppServices services;

        LoginWindow loginWindow;

        // A termination request (SIGTERM, SIGINT, SIGHUP, the end of the desktop session)
        // ends the program through the windows' own close handling, so that what must be
        // saved is saved.
        TerminationNotifier termination;
        auto endProgram = [&loginWindow] {
            QApplication::closeAllWindows();
            // Nothing left open (the log-in window alone, or a window that was already
            // hidden): nothing to save, so end the loop.
            if (!loginWindow.mainWindow() || !loginWindow.mainWindow()->isVisible())
                QCoreApplication::quit();
        };
        QObject::connect(
            &termination, &TerminationNotifier::terminationRequested, &app, endProgram);
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
            [endProgram](QSessionManager&) { endProgram(); });

        loginWindow.show();
        result = app.exec();
    }
    parloxCleanupResources();
    return result;
}
