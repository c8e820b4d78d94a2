#pragma once

#include <QObject>
#include <QString>

#include <memory>

class AppConfigPrivate;

// The program's persistent settings, on two levels:
// - global settings shared by every account on this machine ("root_server", "last_user",
//   "record_path"), kept by QSettings for organisation "Parlox", application "Desktop";
// - per-user settings in "preference.ini" inside the user's data directory (composer font
//   and the send shortcut).
// It also owns the rule that maps a user ID to that directory: the record path (the stored
// "record_path", or the default data directory when it is empty) followed by "/" and the ID.
//
// Every per-user call first prepares the user directory, creating the record path (with its
// parents) and the user's subdirectory as needed. The record path is read again each time,
// so a changed "record_path" takes effect at the next access; nothing is moved. When the
// directory cannot be prepared (empty ID, an ID that is not a plain directory name, paths
// that cannot be created) getters return "" (sendShortcut: -1), setters write nothing and
// userDir() returns "". Nothing is shown to the user.
//
// Values reach the files when QSettings synchronises them, at the latest on destruction.
// GUI thread only.
class AppConfig : public QObject {
    Q_OBJECT
public:
    explicit AppConfig(QObject* parent = nullptr);
    ~AppConfig() override;

    QString rootServer() const;
    void setRootServer(const QString& rootServer);
    QString lastUser() const;
    void setLastUser(const QString& userID);

    // The stored "record_path", or defaultRecordPath() when that is empty.
    QString recordPath() const;
    bool isDefaultRecordPath() const;
    // "" selects the default data directory.
    void setRecordPath(const QString& path);
    // The home directory, "/.local/share/" and the application name as QCoreApplication
    // reports it (the executable's file name when none is set).
    static QString defaultRecordPath();

    // The user's data directory, created if needed, or "" when it cannot be prepared.
    QString userDir(const QString& userID);

    QString fontFamily(const QString& userID);
    void setFontFamily(const QString& userID, const QString& family);
    QString fontSize(const QString& userID);
    void setFontSize(const QString& userID, const QString& size);
    // The colour's name: "#" and six lower-case hexadecimal digits.
    QString fontColor(const QString& userID);
    void setFontColor(const QString& userID, const QString& color);
    // Comma-separated subset of "bold", "italic", "underline", "strikeout", "overline".
    QString fontStyle(const QString& userID);
    void setFontStyle(const QString& userID, const QString& style);
    // "left", "center", "right" or "".
    QString textAlign(const QString& userID);
    void setTextAlign(const QString& userID, const QString& align);
    // The key combination that sends a message (e.g. Return or Ctrl+Return as an int);
    // 0 when absent or not a number, -1 when the user directory cannot be prepared.
    int sendShortcut(const QString& userID);
    void setSendShortcut(const QString& userID, int shortcut);
    // The online state the user chose last (an Account::OnlineState value); 0 when none was
    // stored or the user directory cannot be prepared.
    int onlineState(const QString& userID);
    void setOnlineState(const QString& userID, int state);
    // Whether the composer checks spelling; on unless the user turned it off (also when the
    // user directory cannot be prepared).
    bool spellCheck(const QString& userID);
    void setSpellCheck(const QString& userID, bool enabled);

private:
    std::unique_ptr<AppConfigPrivate> d;
};
