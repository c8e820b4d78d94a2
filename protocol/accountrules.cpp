/*
 * Both checks bound the length first and then accept a string only if each character lies in a
 * permitted ASCII range.
 */
#include "protocol/accountrules.h"

namespace AccountRules {

bool isValidID(const QString& id)
{
    if (id.isEmpty() || id.size() > 8)
        return false;
    for (const QChar c : id) {
        // A plain range comparison rejects the non-ASCII digits that QChar::isDigit() would
        // accept.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool isValidPassword(const QString& password)
{
    if (password.isEmpty() || password.size() > 16)
        return false;
    for (const QChar c : password) {
        const ushort u = c.unicode();
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace AccountRules
