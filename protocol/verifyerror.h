#pragma once

#include <QMetaType>
#include <QObject>

// The outcome of a log-in, the same numbers and names for the account and the record
// service. Each service class derives from this to carry the names in its own scope
// (Account::VerifyError, Account::Ok, Conversation::NetworkError).
class VerifyOutcome {
    Q_GADGET
public:
    enum VerifyError : int {
        Ok = 0,
        NetworkError = 1,
        VersionNotSupported = 2,
        IncorrectIDFormat = 3, // the ID (the record service: the session ID) is malformed
        IncorrectPasswordFormat = 4, // the password (the record service: the session key)
        AuthenticationFailed = 5,
        // The server answered a log-in step with its server-error status: it cannot store
        // right now (disk full, database down). Not a wrong password.
        ServerError = 6,
        UnknownError = 255,
    };
    Q_ENUM(VerifyError)
};
