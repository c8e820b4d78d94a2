#pragma once

#include <QString>

// Checks on a user data directory (the record path), shared by the preference dialog, which
// tests a directory when it is chosen, and the main window, which tests it again before it
// saves at exit and falls back to the directory it loaded from.
namespace DataDirectory {

enum class Check {
    Ready, // exists (or was created) and a file could be written and removed in it
    CannotCreate, // missing and could not be created
    NotWritable, // exists, but no file can be written in it
};

// Creates the directory with its parents when missing, then writes and removes a probe
// file in it.
Check prepare(const QString& path);

// Whether the record path already holds saved conversations of this user.
bool holdsHistory(const QString& recordPath, const QString& userID);

// A sentence for the user saying what is wrong with the directory ("" for Ready).
QString problemText(Check check, const QString& path);

// Where the user's conversations are saved. configuredUserDir is the user's directory under
// the record path in force now (AppConfig::userDir(), "" when it cannot be prepared): the
// settings may have moved it since the session was loaded from loadedUserDir. It is used
// when a file can be written in it; otherwise the save goes back to loadedUserDir and
// fellBack is set, so that the caller tells the user (fallbackText()).
struct SaveTarget {
    QString directory;
    bool fellBack = false;
};
SaveTarget saveTarget(const QString& configuredUserDir, const QString& loadedUserDir);

// Tells the user that the conversations went to usedDir instead of wantedDir.
QString fallbackText(const QString& wantedDir, const QString& usedDir);

} // namespace DataDirectory
