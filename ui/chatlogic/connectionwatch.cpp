/*
 * Counts network failures in a row and reports a loss or recovery only on the call that brings it.
 */
#include "ui/chatlogic/connectionwatch.h"

ConnectionWatch::Change ConnectionWatch::failed()
{
    if (lost || ++failures < FailuresForLost)
        return Change::None;
    lost = true;
    return Change::Lost;
}

ConnectionWatch::Change ConnectionWatch::answered()
{
    failures = 0;
    if (!lost)
        return Change::None;
    lost = false;
    return Change::Restored;
}
