#pragma once

#include <QSettings>
#include <QString>

#include <memory>

class AppConfig;

class AppConfigPrivate {
public:
    explicit AppConfigPrivate(AppConfig* q);

    // Prepares the user directory for userID and opens its "preference.ini" (kept open while
    // the ID and the resolved directory stay the same). Returns the per-user settings, or
    // nullptr when the directory cannot be prepared.
    QSettings* prepareUser(const QString& userID);
    QString userValue(const QString& userID, const QString& key);
    void setUserValue(const QString& userID, const QString& key, const QVariant& value);
    void releaseUser();

    AppConfig* q;
    QSettings global;
    std::unique_ptr<QSettings> user;
    QString currentUserID;
    QString currentUserDir;
};
