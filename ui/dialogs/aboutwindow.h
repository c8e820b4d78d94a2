#pragma once

#include <QDialog>
#include <QString>

class Account;
class AppConfig;

namespace Ui {
class AboutWindow;
}

// The program's name, icon and version, the versions of the libraries it runs on, where it
// keeps its data, the licence and the credits of the artwork it ships with.
class AboutWindow : public QDialog {
    Q_OBJECT
public:
    // Shows the data directory of the application-wide configuration and account, or of
    // the ones given.
    explicit AboutWindow(QWidget* parent = nullptr);
    AboutWindow(AppConfig* config, Account* account, QWidget* parent = nullptr);
    ~AboutWindow() override;

    // The program version as the build defines it.
    static QString version();
    // The plain text of the "About" tab; dataDirectory is shown as given.
    static QString aboutText(const QString& dataDirectory);

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::AboutWindow* ui;
    AppConfig* config = nullptr;
    Account* account = nullptr;
};
