#pragma once

#include "server/servercontext.h"

#include <QHostAddress>
#include <QString>

class Store;

// Slows password guessing without letting anybody lock the owner out. Failures are counted
// in the store (so every process on the database sees them, and a restart forgets nothing)
// under three keys:
//   - the pair (ID, address): the first few failures are free, then each one locks the pair
//     for a window that doubles up to a ceiling;
//   - the address, over all IDs: guessing across many accounts from one place is locked the
//     same way after a larger number of free failures;
//   - the ID, over all addresses: only a slow-down for the addresses that already failed on
//     this ID. An address without failures on the ID still gets in, and so does one that
//     logged in to it successfully within the last 30 days even after a typo (the owner's
//     usual places), so an attacker elsewhere cannot keep the owner out.
// A successful log-in clears the pair's count and makes the address known to the ID; it
// clears neither the address count (a log-in to one's own account must not buy guesses at
// others) nor the ID-wide count (the owner's log-in must not buy the attackers guesses). While
// locked, every attempt fails exactly as a wrong password would, and is not counted. IPv6 addresses
// count by their /64 network, which one host usually owns whole.
class LoginThrottle {
public:
    struct Settings {
        int freeFailures = 5; // per (ID, address)
        int freeAddressFailures = 30; // per address, over all IDs
        int freeIdFailures = 20; // per ID, over all addresses
        qint64 firstLockMs = 30 * 1000;
        qint64 maxLockMs = 15 * 60 * 1000;
        qint64 forgetAfterMs = 24 * 3600 * 1000; // a count this old starts over
        // An address count goes sooner: a shared address (NAT) collects others' typos.
        qint64 forgetAddressAfterMs = 3600 * 1000;
        // An address that logged in to an ID is known to it this long.
        qint64 knownAddressMs = qint64(30) * 24 * 3600 * 1000;
    };

    LoginThrottle(Store* store, Clock clock);
    LoginThrottle(Store* store, Clock clock, const Settings& settings);

    bool isLocked(const QString& id, const QHostAddress& address = QHostAddress()) const;
    // The latest time any of the applicable locks runs to; 0 when not locked.
    qint64 lockedUntil(const QString& id, const QHostAddress& address = QHostAddress()) const;
    void recordFailure(const QString& id, const QHostAddress& address = QHostAddress());
    void recordSuccess(const QString& id, const QHostAddress& address = QHostAddress());
    // Forgets counts that are old and not locked.
    int purge();

    static QString addressKey(const QHostAddress& address);

private:
    qint64 lockFor(int failures, int free) const;
    void count(const QString& key, int free, qint64 forgetAfter, qint64 now, const QString& what);

    Store* m_store;
    Clock m_clock;
    Settings m_settings;
};
