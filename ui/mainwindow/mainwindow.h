#pragma once

#include <QMainWindow>

#include <memory>

class Account;
class AppConfig;
class Conversation;
class MainWindowPrivate;

// The window the user works in after log-in: friend list, conversation tabs with their
// composers, state selector, application and tray menus, and the one-second polling cycle
// that drives all periodic work.
//
// Ending the program: closing the window from the window manager asks first; Quit in the
// application or tray menu, close() from code and requestExit(false) do not. Every way runs
// the same exit sequence once (offline request with a bounded wait, then "session.dat" is
// saved); further requests while it runs are ignored.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The services the window talks to. The default constructor takes the application-wide
    // ones; tests that run two logged-in windows in one process pass their own.
    struct Services {
        AppConfig* config = nullptr;
        Account* account = nullptr;
        Conversation* conversation = nullptr;
    };

    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(const Services& services, QWidget* parent = nullptr);
    ~MainWindow() override;

public slots:
    // Runs the exit sequence; with askUser the user is asked first (as for the window's
    // close button). For termination signals and the end of the desktop session.
    void requestExit(bool askUser);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<MainWindowPrivate> d;
};
