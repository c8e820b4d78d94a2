/*
 * Serves settings from two QSettings stores: a global one held for the object's whole life, and
 * one for a single user at a time, swapped when the user ID or the resolved directory changes.
 * Per-user getters and setters go through prepareUser(), which yields the matching store or
 * nullptr; each caller turns nullptr into its own fallback. Since just one user store is open,
 * alternating between two IDs closes and reopens a file on each switch. A store pointer must
 * therefore not be kept across calls.
 */
#include "config/appconfig.h"

#include "config/appconfig_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// These strings are the names in the stored files: after renaming one, values saved under the old
// name read as absent.
const QString RootServerKey = QStringLiteral("root_server");
const QString LastUserKey = QStringLiteral("last_user");
const QString RecordPathKey = QStringLiteral("record_path");
const QString FontFamilyKey = QStringLiteral("font_family");
const QString FontSizeKey = QStringLiteral("font_size");
const QString FontColorKey = QStringLiteral("font_color");
const QString FontStyleKey = QStringLiteral("font_style");
const QString TextAlignKey = QStringLiteral("text_align");
const QString SendShortcutKey = QStringLiteral("shortcut_send");
const QString OnlineStateKey = QStringLiteral("online_state");
const QString SpellCheckKey = QStringLiteral("spell_check");

// The ID names one directory below the record path; anything that would make it name
// another place ("..", a path with "/") is refused like an empty ID.
bool isDirectoryName(const QString& userID)
{
    // "10001" passes, "../x" fails on its slash. A zero character is refused because system path
    // calls end a name there.
    return !userID.isEmpty() && userID != QLatin1String(".") && userID != QLatin1String("..")
        && !userID.contains(QLatin1Char('/')) && !userID.contains(QChar(0));
}

// The execute bit is what lets the owner enter a directory; on Unix this is mode 0700.
const QFileDevice::Permissions OwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

} // namespace

// The user store stays null until the first per-user call. Organisation and application are given
// explicitly, so the global store does not depend on the names set in QCoreApplication.
AppConfigPrivate::AppConfigPrivate(AppConfig* q)
    : q(q)
    , global(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Parlox"),
          QStringLiteral("Desktop"))
{
}

// Any failure also closes the store that was open: after a call for "10001", a call with an empty
// ID writes out that user's file and returns nullptr.
QSettings* AppConfigPrivate::prepareUser(const QString& userID)
{
    if (!isDirectoryName(userID)) {
        releaseUser();
        return nullptr;
    }
    const QString recordPath = q->recordPath();
    QDir dir(recordPath);
    if (!dir.exists()) {
        // Its listing names every user of this machine: when we make it, it is ours alone.
        if (!QDir().mkpath(recordPath)) {
            releaseUser();
            return nullptr;
        }
        // Narrows the record path itself; parents that mkpath() created keep their default
        // permissions.
        QFile::setPermissions(recordPath, OwnerOnly);
    }
    // A failed cd() leaves dir at the record path, so mkdir() still works relative to it. If a
    // plain file has the user's name, both fail and the user is refused.
    if (!dir.cd(userID) && !(dir.mkdir(userID) && dir.cd(userID))) {
        releaseUser();
        return nullptr;
    }
    const QString userDir = dir.absolutePath();
    // The ID alone is not enough: when the record path moves from /a to /b, the same user must
    // switch from /a/10001 to /b/10001.
    if (user && userID == currentUserID && userDir == currentUserDir)
        return user.get();
    // The user's history, peer IDs and attachments: owner-only, also a directory that an
    // older version created readable by others.
    QFile::setPermissions(userDir, OwnerOnly);

    // Another user or another record path: write out the old file before opening the new.
    releaseUser();
    // Set only after releaseUser(), which clears both fields; otherwise the check above would not
    // match on the next call.
    currentUserID = userID;
    currentUserDir = userDir;
    user = std::make_unique<QSettings>(
        userDir + QLatin1String("/preference.ini"), QSettings::NativeFormat);
    return user.get();
}

// Destroying the QSettings writes its pending changes. Pointers obtained from prepareUser() dangle
// afterwards; calling this with no store open does no harm.
void AppConfigPrivate::releaseUser()
{
    user.reset();
    currentUserID.clear();
    currentUserDir.clear();
}

// An absent key and a directory that cannot be prepared both give "". Even a read can create the
// directories.
QString AppConfigPrivate::userValue(const QString& userID, const QString& key)
{
    QSettings* settings = prepareUser(userID);
    return settings ? settings->value(key).toString() : QString();
}

void AppConfigPrivate::setUserValue(
    const QString& userID, const QString& key, const QVariant& value)
{
    if (QSettings* settings = prepareUser(userID))
        settings->setValue(key, value);
}

AppConfig::AppConfig(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<AppConfigPrivate>(this))
{
}

// The per-user settings go first, then the global ones; each writes its file as it goes.
AppConfig::~AppConfig()
{
    d->releaseUser();
}

QString AppConfig::rootServer() const
{
    return d->global.value(RootServerKey).toString();
}

void AppConfig::setRootServer(const QString& rootServer)
{
    d->global.setValue(RootServerKey, rootServer);
}

QString AppConfig::lastUser() const
{
    return d->global.value(LastUserKey).toString();
}

void AppConfig::setLastUser(const QString& userID)
{
    d->global.setValue(LastUserKey, userID);
}

QString AppConfig::recordPath() const
{
    const QString path = d->global.value(RecordPathKey).toString();
    // The default is worked out on each call and not stored, so it follows a later change of the
    // application name.
    return path.isEmpty() ? defaultRecordPath() : path;
}

bool AppConfig::isDefaultRecordPath() const
{
    return d->global.value(RecordPathKey).toString().isEmpty();
}

// The open user store stays as it is until the next per-user call, which finds another directory
// and switches.
void AppConfig::setRecordPath(const QString& path)
{
    d->global.setValue(RecordPathKey, path);
}

QString AppConfig::defaultRecordPath()
{
    return QDir::homePath() + QLatin1String("/.local/share/") + QCoreApplication::applicationName();
}

QString AppConfig::userDir(const QString& userID)
{
    // currentUserDir is meaningful only after prepareUser() has succeeded, hence the order.
    return d->prepareUser(userID) ? d->currentUserDir : QString();
}

QString AppConfig::fontFamily(const QString& userID)
{
    return d->userValue(userID, FontFamilyKey);
}

void AppConfig::setFontFamily(const QString& userID, const QString& family)
{
    d->setUserValue(userID, FontFamilyKey, family);
}

QString AppConfig::fontSize(const QString& userID)
{
    return d->userValue(userID, FontSizeKey);
}

void AppConfig::setFontSize(const QString& userID, const QString& size)
{
    d->setUserValue(userID, FontSizeKey, size);
}

QString AppConfig::fontColor(const QString& userID)
{
    return d->userValue(userID, FontColorKey);
}

void AppConfig::setFontColor(const QString& userID, const QString& color)
{
    d->setUserValue(userID, FontColorKey, color);
}

QString AppConfig::fontStyle(const QString& userID)
{
    return d->userValue(userID, FontStyleKey);
}

void AppConfig::setFontStyle(const QString& userID, const QString& style)
{
    d->setUserValue(userID, FontStyleKey, style);
}

QString AppConfig::textAlign(const QString& userID)
{
    return d->userValue(userID, TextAlignKey);
}

void AppConfig::setTextAlign(const QString& userID, const QString& align)
{
    d->setUserValue(userID, TextAlignKey, align);
}

int AppConfig::sendShortcut(const QString& userID)
{
    // Does not go through userValue(), whose "" could not tell a missing key (0) from an unusable
    // directory (-1).
    QSettings* settings = d->prepareUser(userID);
    // A value that is not a number reads as 0.
    return settings ? settings->value(SendShortcutKey).toInt() : -1;
}

void AppConfig::setSendShortcut(const QString& userID, int shortcut)
{
    d->setUserValue(userID, SendShortcutKey, shortcut);
}

int AppConfig::onlineState(const QString& userID)
{
    QSettings* settings = d->prepareUser(userID);
    return settings ? settings->value(OnlineStateKey).toInt() : 0;
}

void AppConfig::setOnlineState(const QString& userID, int state)
{
    // sync() below writes the user's other pending settings too, not just this one.
    d->setUserValue(userID, OnlineStateKey, state);
    // Written at once: the choice must survive a crash of the same run.
    if (QSettings* settings = d->prepareUser(userID))
        settings->sync();
}

bool AppConfig::spellCheck(const QString& userID)
{
    QSettings* settings = d->prepareUser(userID);
    // The inner true covers a key never stored, the outer one a missing store.
    return settings ? settings->value(SpellCheckKey, true).toBool() : true;
}

void AppConfig::setSpellCheck(const QString& userID, bool enabled)
{
    d->setUserValue(userID, SpellCheckKey, enabled);
}
