/*
 * Carries lists of account IDs through HTTP header values and recognises the token that asks for
 * them. sealIDs() joins the IDs behind the label, seals the text and encodes it as Base64;
 * openIDs() undoes those steps in reverse and validates the result. Both sides need the same
 * session key.
 */
#include "account/friendnotices.h"

#include "crypto/sealing.h"
#include "protocol/accountrules.h"

namespace {

const QByteArray Label = QByteArrayLiteral("PXN1:");

} // namespace

namespace FriendNotices {

QByteArray noticesHeader()
{
    return QByteArrayLiteral("Parlox-Notices");
}

QByteArray seenHeader()
{
    return QByteArrayLiteral("Parlox-Notices-Seen");
}

QByteArray declinedHeader()
{
    return QByteArrayLiteral("Parlox-Declined");
}

QByteArray declinedToken()
{
    return QByteArrayLiteral("declined");
}

bool asksForDeclines(const QByteArray& noticesValue)
{
    // "x, Declined" splits into "x" and " Declined"; trimming and lowercasing make the second
    // match, so the token itself must stay lowercase.
    for (const QByteArray& token : noticesValue.split(',')) {
        if (token.trimmed().toLower() == declinedToken())
            return true;
    }
    return false;
}

QByteArray sealIDs(const QByteArray& sessionKey, const QList<QString>& IDs)
{
    if (IDs.isEmpty())
        return QByteArray();
    QByteArray plain = Label;
    // Further IDs are dropped silently, since openIDs() refuses a list beyond this limit.
    const int count = qMin(int(IDs.size()), MaxIDs);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            plain += ',';
        plain += IDs.at(i).toLatin1();
    }
    const QByteArray sealed = Sealing::seal(sessionKey, plain);
    return sealed.isEmpty() ? QByteArray() : sealed.toBase64();
}

QList<QString> openIDs(const QByteArray& sessionKey, const QByteArray& value)
{
    // Base64 of MaxIDs IDs with their commas, sealed, is far below this.
    if (value.isEmpty() || value.size() > 4096)
        return {};
    // Strict decoding rejects stray characters, so surrounding whitespace is trimmed first.
    const auto decoded = QByteArray::fromBase64Encoding(
        value.trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    QByteArray plain;
    if (!Sealing::open(*decoded, sessionKey, plain) || !plain.startsWith(Label))
        return {};
    QList<QString> IDs;
    const QByteArray list = plain.mid(Label.size());
    if (list.isEmpty())
        return {};
    for (const QByteArray& part : list.split(',')) {
        const QString ID = QString::fromLatin1(part);
        // One bad ID discards the whole list; once 64 distinct IDs are held, even a repeated one
        // does.
        if (!AccountRules::isValidID(ID) || IDs.size() >= MaxIDs)
            return {};
        if (!IDs.contains(ID))
            IDs.append(ID);
    }
    return IDs;
}

} // namespace FriendNotices
