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

} // namespace DataDirectory
