#pragma once

#include <QString>

// The account ID and password rules, the same as the client's log-in: an ID of 1 to 8
// decimal digits, a password of 1 to 16 ASCII letters or digits.
namespace AccountRules {

bool isValidID(const QString& id);
bool isValidPassword(const QString& password);

} // namespace AccountRules
