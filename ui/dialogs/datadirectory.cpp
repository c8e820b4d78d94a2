/*
 * Finds out by trial whether a directory can take the user's data, and picks the directory for a
 * save. saveTarget calls prepare, so asking for a target can create the configured directory.
 */
#include "ui/dialogs/datadirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace DataDirectory {

Check prepare(const QString& path)
{
    if (path.isEmpty())
        return Check::CannotCreate;
    // A path that names an existing plain file is no directory either; mkpath then fails and the
    // answer is CannotCreate.
    QFileInfo info(path);
    if (!info.isDir() && !QDir().mkpath(path))
        return Check::CannotCreate;
    // Permission bits say nothing for root, read-only mounts or full disks: write a file.
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral(".parlox-write-test-XXXXXX")));
    // open() replaces the X's with a unique name, so no existing file is overwritten, and the
    // probe's destructor removes the file.
    if (!probe.open())
        return Check::NotWritable;
    const QByteArray data("ok");
    // write() may only fill a buffer; flush() hands the bytes to the system, where a full disk
    // shows.
    const bool written = probe.write(data) == data.size() && probe.flush();
    probe.close();
    return written ? Check::Ready : Check::NotWritable;
}

bool holdsHistory(const QString& recordPath, const QString& userID)
{
    if (recordPath.isEmpty() || userID.isEmpty())
        return false;
    // Record path /data and user 42 lead to /data/42/session.dat.
    const QDir userDir(QDir(recordPath).filePath(userID));
    return QFileInfo(userDir.filePath(QStringLiteral("session.dat"))).isFile();
}

QString problemText(Check check, const QString& path)
{
    switch (check) {
    case Check::Ready:
        return QString();
    case Check::CannotCreate:
        return QCoreApplication::translate("DataDirectory", "The folder %1 cannot be created.")
            .arg(path);
    case Check::NotWritable:
        return QCoreApplication::translate("DataDirectory", "Parlox cannot write in the folder %1.")
            .arg(path);
    }
    return QString();
}

SaveTarget saveTarget(const QString& configuredUserDir, const QString& loadedUserDir)
{
    // Empty must stay empty, because QDir takes an empty path for the current directory.
    const auto clean = [](const QString& path) {
        return path.isEmpty() ? QString() : QDir::cleanPath(QDir(path).absolutePath());
    };
    const QString configured = clean(configuredUserDir);
    const QString loaded = clean(loadedUserDir);
    // After cleaning, /data/42/ and /data/x/../42 are equal; the directory is then returned
    // without a probe.
    if (configured == loaded)
        return { loaded, false };
    if (!configured.isEmpty() && prepare(configured) == Check::Ready)
        return { configured, false };
    return { loaded, true };
}

QString fallbackText(const QString& wantedDir, const QString& usedDir)
{
    return QCoreApplication::translate("DataDirectory",
        "Parlox cannot write in the data directory chosen in the settings (%1). Your "
        "conversations were saved where they were loaded from instead: %2.")
        .arg(wantedDir, usedDir);
}

} // namespace DataDirectory
