/*
 * Decides whether a name is a plain file name and returns the reason for refusing it, or an empty
 * string when it passes. The QString overload runs its cheap character and shape checks first. It
 * ends with a round trip through the system encoding and the byte limit. The QByteArray overload
 * decodes strict UTF-8 and refuses NUL bytes. It then fills the optional Name and applies the same
 * QString checks.
 */
#include "FileNameRule.h"

#include <QList>
#include <QStringDecoder>
#include <QStringEncoder>

namespace filenames {

namespace {

// Takes the part before the first dot, drops trailing blanks and compares it without case. For
// example "com3 .txt" becomes "COM3" and matches, while "COM0" and "COM10" fail the digit or
// length test.
bool isReservedDeviceName(const QString& Name)
{
    // Windows ignores an extension and trailing blanks after a device name.
    QString base = Name.left(Name.indexOf(QLatin1Char('.')) < 0 ? Name.size() : Name.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX") ||
        base == QLatin1String("NUL"))
        return true;
    return base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))) &&
           base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9');
}

} // namespace

QString PlainNameFault(const QString& Name)
{
    if (Name.isEmpty())
        return QStringLiteral("the name is empty");
    if (Name == QLatin1String(".") || Name == QLatin1String(".."))
        return QStringLiteral("the name is a folder reference");
    if (!Name.isValidUtf16())
        return QStringLiteral("the name is not valid Unicode");
    for (const QChar c : Name) {
        const char16_t u = c.unicode();
        // Covers C0 controls, including NUL, and DEL together with the C1 range 0x7F to 0x9F.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return QStringLiteral("the name holds a control character");
        if (u == 0xfffd)
            return QStringLiteral("the name holds a replaced character");
        if (QStringView(u"\"<>|?*:/\\").contains(c))
            return QStringLiteral("the name holds the character %1").arg(c);
    }
    if (Name.endsWith(QLatin1Char('.')) || Name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("the name ends with a dot or blank");
    if (isReservedDeviceName(Name))
        return QStringLiteral("the name is a reserved device name");
    // Counts code points, so a character outside the Basic Multilingual Plane counts once toward
    // the limit, not twice.
    if (Name.toUcs4().size() > MaxNameCharacters)
        return QStringLiteral("the name is longer than %1 characters").arg(MaxNameCharacters);
    QStringEncoder encoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    const QByteArray local = encoder.encode(Name);
    if (encoder.hasError())
        return QStringLiteral("the name cannot be written in the local encoding");
    QStringDecoder decoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    const QString back = decoder.decode(local);
    // Any character the local encoding cannot hold unchanged comes back different, so the
    // comparison refuses it.
    if (decoder.hasError() || back != Name)
        return QStringLiteral("the name cannot be written in the local encoding");
    // Measured in local bytes, so a name under 200 characters can still fail when multibyte
    // characters push it past 240 bytes.
    if (local.size() > MaxNameBytes)
        return QStringLiteral("the name is longer than %1 bytes").arg(MaxNameBytes);
    return QString();
}

QString PlainNameFault(const QByteArray& Raw, QString* Name)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = decoder.decode(Raw);
    if (decoder.hasError())
        return QStringLiteral("the name is not valid UTF-8");
    if (Raw.contains('\0'))
        return QStringLiteral("the name holds a control character");
    // Name is filled whenever the bytes decode without a NUL, even when the checks below then
    // refuse the name.
    if (Name)
        *Name = decoded;
    return PlainNameFault(decoded);
}

} // namespace filenames
