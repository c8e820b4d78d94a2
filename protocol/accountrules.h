#pragma once

#include <QString>

// The account ID and password rules that the client checks before it logs in and that the
// server enforces: an ID of 1 to 8 decimal digits, a password of 1 to 16 ASCII letters or
// digits.
namespace AccountRules {

bool isValidID(const QString& id);
bool isValidPassword(const QString& password);

} // namespace AccountRules
