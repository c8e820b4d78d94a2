/*
 * Virtual destructors that let entries and lists be deleted through their bases.
 */
#include "storage/abstractsession.h"

SessionEntry::~SessionEntry() = default;

AbstractSession::~AbstractSession() = default;
