#pragma once

#include <QString>

namespace SetAside {

// Renames a file that could not be read to "<name>.corrupt-<time stamp>" (with "-1", "-2",
// ... when that exists already), so that no later save can replace it. Returns the new
// path, or an empty string on failure.
QString keepAside(const QString& path);

} // namespace SetAside
