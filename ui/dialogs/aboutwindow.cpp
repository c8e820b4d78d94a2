/*
 * Fills a dialog laid out in a form with the program's icon, version, licence notice and a
 * plain-text page of library versions, data directory and credits. The constructor sets what stays
 * the same for the window's life, while showEvent() rebuilds the page from the configuration and
 * account. Both pointers are borrowed and may be null; the window owns just its form object.
 */
#include "ui/dialogs/aboutwindow.h"

#include "account/account.h"
#include "config/appconfig.h"
#include "ui/common/appservices.h"
#include "ui_aboutwindow.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QShowEvent>
#include <QStringList>

#include <openssl/crypto.h>

// Copies the global pointers as they are at this moment; a later change of the globals does not
// reach this window.
AboutWindow::AboutWindow(QWidget* parent)
    : AboutWindow(globalConfig, globalAccount, parent)
{
}

AboutWindow::AboutWindow(AppConfig* config, Account* account, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::AboutWindow)
    , config(config)
    , account(account)
{
    ui->setupUi(this);
    // Through an icon, which takes the double-size picture on a scaled screen; the form's
    // pixmap is the normal one blown up there.
    ui->labelIcon->setPixmap(
        QIcon(QStringLiteral(":/Icons/Parlox.png")).pixmap(ui->labelIcon->maximumSize()));
    // Fixes the window at the size the form gave it, so the texts set below cannot stretch it.
    setFixedSize(size());
    ui->labelVersion->setText(tr("Version %1").arg(version()));
    ui->labelContact->setText(
        tr("<p>Parlox is free software: you may use, study, share and improve it under the "
           "<a href=\"https://www.gnu.org/licenses/gpl-3.0.html\">GNU General Public "
           "License</a>, version 3 or later.</p>"
           "<p align=\"center\">Found a problem, or have an idea that would make Parlox "
           "better? Please report it to the people who run your Parlox server, or where you "
           "obtained Parlox.</p>"));
}

AboutWindow::~AboutWindow()
{
    delete ui;
}

QString AboutWindow::version()
{
    return QStringLiteral(PARLOX_VERSION);
}

QString AboutWindow::aboutText(const QString& dataDirectory)
{
    QStringList parts;
    parts << tr("Parlox %1, a desktop instant messenger.").arg(version());
    // One arg() call replaces the four markers in a single pass, so a data directory named "a%2b"
    // keeps its "%2". qVersion() is the Qt loaded at run time, QT_VERSION_STR the one compiled
    // against; the two can differ.
    parts << tr("Qt %1 (built with %2)\nOpenSSL: %3\nData directory: %4")
                 .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR),
                     QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)),
                     dataDirectory.isEmpty() ? tr("none") : dataDirectory);
    parts << tr("This program is free software: you can redistribute it and/or modify it "
                "under the terms of the GNU General Public License as published by the Free "
                "Software Foundation, either version 3 of the License, or (at your option) any "
                "later version (GPL-3.0-or-later).");
    parts << tr("This program is distributed in the hope that it will be useful, but WITHOUT "
                "ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS "
                "FOR A PARTICULAR PURPOSE. See the GNU General Public License for more details.");
    // If the resource cannot be opened, the icon paragraph is left out and the rest still appears.
    QFile icons(QStringLiteral(":/Legal/icons.txt"));
    if (icons.open(QIODevice::ReadOnly))
        parts << tr("Icons:") + QLatin1Char('\n') + QString::fromUtf8(icons.readAll()).trimmed();
    parts << tr("Emoji graphics: Twemoji 2.5.1, copyright Twitter, Inc. and other contributors, "
                "licensed CC-BY 4.0 (https://creativecommons.org/licenses/by/4.0/).");
    return parts.join(QStringLiteral("\n\n"));
}

void AboutWindow::showEvent(QShowEvent* event)
{
    // The data directory may have been changed in the settings since the last showing.
    QString dataDirectory;
    // Without a configuration the path stays empty and aboutText() prints "none". With record path
    // "/data" and user ID "42" the page shows "/data/42"; without a user ID it shows "/data".
    if (config) {
        dataDirectory = config->recordPath();
        const QString userID = account ? account->userID() : QString();
        if (!userID.isEmpty())
            dataDirectory = QDir(dataDirectory).filePath(userID);
        dataDirectory = QDir::toNativeSeparators(dataDirectory);
    }
    // Plain text: a path is shown as it is and can never turn into markup.
    ui->textAbout->setPlainText(aboutText(dataDirectory));
    QDialog::showEvent(event);
}
