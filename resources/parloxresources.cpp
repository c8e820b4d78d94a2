/*
 * Registers and unregisters two Qt resource bundles, with one shared flag that turns repeated
 * calls into no-ops.
 */
#include "parloxresources.h"

#include <QtCore/qglobal.h>

// Q_INIT_RESOURCE must be used outside any namespace; these wrappers keep it so.
static void initIcons()
{
    Q_INIT_RESOURCE(parloxicons);
}
static void initEmoticons()
{
    Q_INIT_RESOURCE(parloxemoticons);
}
static void cleanupEmoticons()
{
    Q_CLEANUP_RESOURCE(parloxemoticons);
}
static void cleanupIcons()
{
    Q_CLEANUP_RESOURCE(parloxicons);
}

namespace {
bool registered = false;
}

void parloxInitResources()
{
    if (registered)
        return;
    initIcons();
    initEmoticons();
    registered = true;
}

void parloxCleanupResources()
{
    if (!registered)
        return;
    // Undone in reverse order of registration; clearing the flag afterwards lets
    // parloxInitResources() register both again.
    cleanupEmoticons();
    cleanupIcons();
    registered = false;
}
