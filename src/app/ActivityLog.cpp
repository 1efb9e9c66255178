#include "ActivityLog.h"

#include "ProcessStart.h"
#include "os/LocaleInfo.h"
#include "Utilities.h"

#include <QFile>

namespace {

constexpr qsizetype SplitColumn = 50;

bool isBlank(char32_t c)
{
    return c == U' ';
}

using Chars = QList<uint>;

QString toText(const Chars& chars, qsizetype from, qsizetype count)
{
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + from, count);
}

Chars trimmedRight(Chars s)
{
    while (!s.isEmpty() && isBlank(s.last()))
        s.removeLast();
    return s;
}

Chars trimmedBoth(Chars s)
{
    s = trimmedRight(std::move(s));
    qsizetype lead = 0;
    while (lead < s.size() && isBlank(s.at(lead)))
        ++lead;
    return s.mid(lead);
}

// Texts from outside (server messages, database errors, file names) may hold
// line ends or other control characters; in the files each becomes a blank,
// so every line starts with its stamp.
QString singleLine(QString Text)
{
    for (QChar& c : Text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
    }
    return Text;
}

} // namespace

QString ActivityLogFileName()
{
    return ProgramFolder + QStringLiteral("TARNWELD.LOG");
}

QStringList SplitLogMessage(const QString& Text)
{
    // Counted in characters, so a character is never split.
    QStringList pieces;
    Chars rest = Text.toUcs4();
    while (rest.size() > SplitColumn) {
        qsizetype j = SplitColumn; // 1-based position
        while (j < rest.size() && !isBlank(rest.at(j - 1)))
            ++j;
        const Chars piece = trimmedRight(rest.mid(0, j));
        rest = trimmedBoth(rest.mid(j));
        pieces << (pieces.isEmpty() ? QString() : QStringLiteral("  ")) + toText(piece, 0, piece.size());
    }
    if (!rest.isEmpty() || pieces.isEmpty())
        pieces << (pieces.isEmpty() ? QString() : QStringLiteral("  ")) + toText(rest, 0, rest.size());
    return pieces;
}

QString FormatLogTimeStamp(const QDateTime& When, const QString& DateSeparator, const QString& TimeSeparator)
{
    const QDate d = When.date();
    const QTime t = When.time();
    const int hour12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(d.month()) + DateSeparator + two(d.day()) + DateSeparator +
           QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') + two(hour12) +
           TimeSeparator + two(t.minute()) + TimeSeparator + two(t.second()) + QLatin1Char(' ') +
           (t.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

void LogActivity(const QString& Text)
{
    try {
        static const sys::DateTimeSeparators separators = sys::localeSeparators();
        const QString stamp =
            FormatLogTimeStamp(QDateTime::currentDateTime(), fromNative(separators.date), fromNative(separators.time));
        QFile file(ActivityLogFileName());
        const bool made = !file.exists();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        // The desktop user's viewer reads it; no one else writes it.
        if (made)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                QFileDevice::ReadOther);
        QByteArray bytes;
        for (const QString& piece : SplitLogMessage(singleLine(Text)))
            bytes += (stamp + QStringLiteral(": ") + piece).toLocal8Bit() + "\r\n";
        file.write(bytes);
        file.close();
    } catch (...) {
        // The log never fails visibly.
    }
}

bool WriteErrorFile(const QString& Path, const QString& Text, bool Log)
{
    // The host's upgrade folder may be writable by its users: the file is
    // made anew and renamed into place, so a link planted under its name is
    // replaced, not followed.
    const bool written = PublishFile(Path, singleLine(Text).toLocal8Bit() + "\r\n");
    if (Log)
        LogActivity(QStringLiteral("ERROR: ") + Text);
    return written;
}
