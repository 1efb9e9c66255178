// files-txt and check: an update folder as the program reads it.
//
// An update folder of the Windows edition holds installers named
// "YYYYMMDD SEQ Description.EXE" (installed in file-name order), their release
// notes (same name, ".rtf") and, with a signing key, "<name>.minisig". A DOS
// edition folder holds archives "NNN_PP.ZIP", their notes, and the control
// files UPIT.BAT, UPIT2.BAT and UPGRADE.CTL. The self-update folder holds
// "version.txt" and the program file it names. Over HTTPS the program sees a
// folder only through its "files.txt": one "name|size" line per file.

#include "AdminCommands.h"
#include "UpdateSignature.h"
#include "Utilities.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

namespace {

// files.txt counts as used in every check and is never listed in itself, so several loops below
// compare names against it exactly.
const QString listingName = QStringLiteral("files.txt");
const QString versionFileName = QStringLiteral("version.txt");
const QString signatureSuffix = QStringLiteral(".minisig");

// Returns the text from the last dot on, dot included, or an empty string when there is no dot:
// "512_04.ZIP" gives ".ZIP" and "UPIT" gives "". A dot inside a description also counts.
QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot);
}

// Replaces the last dot and what follows it, or appends when there is no dot. For example,
// "512_04.ZIP" with ".rtf" becomes "512_04.rtf", and an empty extension strips it, which the
// sequence parse in checkWindowsFolder relies on.
QString withExtension(const QString& name, const QString& extension)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? name : name.left(dot)) + extension;
}

// True only for a non-empty run of ASCII digits 0-9. Empty text is false, so a missing part of a
// name never passes as a number.
bool allDigits(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// The regular files of a folder (hidden ones too), by name, and its sub-folders.
void listFolder(const QString& folder, QMap<QString, qint64>* files, QStringList* folders)
{
    // Hidden and system entries are included so that every file a server could hand out is listed
    // or checked. QDir::Name orders the sub-folder list, and the QMap keeps file names in QString
    // order on its own. Entries that are neither a folder nor a regular file are dropped.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            folders->append(entry.fileName());
        else if (entry.isFile())
            files->insert(entry.fileName(), entry.size());
    }
}

// Checks one folder in a single pass. Each check marks the files it accounts for in m_used, or
// records why a file is left out in m_unusedWhy. Files that are fetched and run go to m_toRun.
// reportUnused then turns every file not marked used into a counted problem.
class FolderCheck final {
public:
    FolderCheck(const QString& folder, const QString& edition, const QString& keyPath)
        : m_folder(folder), m_edition(edition), m_keyPath(keyPath)
    {
    }

    int run()
    {
        // files.txt is marked used before any check, so it is never reported as unused. A
        // version.txt in the folder makes it a self-update folder whatever --edition says.
        listFolder(m_folder, &m_files, &m_folders);
        m_used.insert(listingName);
        if (m_files.contains(versionFileName))
            checkSelfUpdateFolder();
        else if (m_edition == QLatin1String("keltados"))
            checkDosFolder();
        else
            checkWindowsFolder();
        // These three must follow the edition check. Signatures are looked up only for the files
        // in m_toRun, and reportUnused relies on every earlier step having marked m_used.
        checkListing();
        checkSignatures();
        reportUnused();

        // Any counted problem makes the status 1, while notes never change it. The closing line
        // switches between "1 problem" and "N problems".
        if (m_problems == 0) {
            PrintOut(QStringLiteral("No problems found in %1").arg(m_folder));
            return 0;
        }
        PrintOut(m_problems == 1 ? QStringLiteral("1 problem found in %1").arg(m_folder)
                                 : QStringLiteral("%1 problems found in %2").arg(m_problems).arg(m_folder));
        return 1;
    }

private:
    // Every call adds to the count behind the exit status. An empty file name prints the text
    // alone.
    void problem(const QString& file, const QString& text)
    {
        ++m_problems;
        PrintOut(file.isEmpty() ? QStringLiteral("problem: ") + text
                                : QStringLiteral("problem: %1: %2").arg(file, text));
    }

    // Notes are printed but not counted, so they are advice and never a failure.
    void note(const QString& text) { PrintOut(QStringLiteral("note: ") + text); }

    // Only the first reason recorded for a file is kept, so an earlier, more specific reason wins.
    // The reason is shown only if no later step marks the file used.
    void unused(const QString& file, const QString& why)
    {
        if (!m_unusedWhy.contains(file))
            m_unusedWhy.insert(file, why);
    }

    // Files whose names equal name without regard to case, the exact one first.
    QStringList namesLike(const QString& name) const
    {
        // The exact name comes first so that callers can test found.first() != name to spot a
        // match that differs only in letter case. Other variants follow in key order.
        QStringList found;
        if (m_files.contains(name))
            found << name;
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            if (it.key() != name && it.key().compare(name, Qt::CaseInsensitive) == 0)
                found << it.key();
        }
        return found;
    }

    // The release notes of an update or archive: found by name without
    // regard to case, then fetched under the name computed from the update's.
    void checkReleaseNotes(const QString& update)
    {
        // For example, "512_04.ZIP" needs "512_04.rtf". Every case variant is marked used so none
        // is reported twice, but only the exact computed name counts as fetched. A variant alone
        // still yields a problem.
        const QString notes = withExtension(update, QStringLiteral(".rtf"));
        const QStringList found = namesLike(notes);
        if (found.isEmpty()) {
            problem(update, QStringLiteral("no release notes (\"%1\" is missing)").arg(notes));
            return;
        }
        for (const QString& name : found)
            m_used.insert(name);
        if (found.first() != notes) {
            problem(found.first(), QStringLiteral("release notes of \"%1\" are found under this name but fetched as "
                                                  "\"%2\": on a server that tells letter case apart the fetch "
                                                  "fails and the run ends failed")
                                       .arg(update, notes));
        }
    }

    void checkWindowsFolder()
    {
        // Well-formed dates map to their updates, so that sequence widths can be compared within
        // each date after the first loop.
        QMap<QString, QStringList> updatesByDate;
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            const QString& name = it.key();
            const QString extension = extensionOf(name).toUpper();
            if (extension == QLatin1String(".MINISIG") || extension == QLatin1String(".RTF") || name == listingName)
                continue; // placed with the files they belong to
            // The first blank must sit at index 8 or later. For example, "12345 9 Fix.EXE" has its
            // blank at index 5 and is recorded as never installed, with 5 shown in the reason.
            const qsizetype blank = name.indexOf(QLatin1Char(' '));
            if (extension != QLatin1String(".EXE")) {
                unused(name, QStringLiteral("never installed: only programs named \"YYYYMMDD SEQ "
                                            "Description.EXE\" are updates"));
                continue;
            }
            if (blank < 0) {
                unused(name, QStringLiteral("never installed: an update's name is \"YYYYMMDD SEQ Description.EXE\" "
                                            "and this one has no blank"));
                continue;
            }
            if (blank < 8) {
                unused(name, QStringLiteral("never installed: its first blank follows only %1 characters; an "
                                            "update's name begins with the eight-digit date YYYYMMDD and a blank")
                                 .arg(blank));
                continue;
            }
            // From here the name counts as installed even if its first part is no valid date. It
            // joins m_toRun, so it needs a signature, and it gets a problem rather than an unused
            // reason. A blank past index 8 also fails the size test below.
            m_used.insert(name);
            m_toRun << name;
            const QString date = name.left(blank);
            // QDate rejects digit strings that are not real calendar dates, such as month 13.
            // Names that fail are left out of updatesByDate, so the width check never sees them.
            if (date.size() != 8 || !allDigits(date) ||
                !QDate::fromString(date, QStringLiteral("yyyyMMdd")).isValid()) {
                problem(name, QStringLiteral("\"%1\" is not a date YYYYMMDD: updates are installed in file-name "
                                             "order and compared with IgnoreBeforeDate as text")
                                  .arg(date));
            } else {
                updatesByDate[date] << name;
            }
            // Release notes are checked for every installed update, including those whose date is
            // not valid.
            checkReleaseNotes(name);
        }
        // Sequences are compared as text: within one date they need one width.
        for (auto it = updatesByDate.constBegin(); it != updatesByDate.constEnd(); ++it) {
            QMap<qsizetype, QStringList> byWidth;
            for (const QString& name : it.value()) {
                // mid(9) skips the eight-character date and its blank, which holds because only
                // names with an exact eight-character date reach this map. With no further blank,
                // the sequence is the rest without its extension.
                const QString rest = name.mid(9);
                const qsizetype blank = rest.indexOf(QLatin1Char(' '));
                const QString sequence = blank < 0 ? withExtension(rest, QString()) : rest.left(blank);
                byWidth[sequence.size()] << name;
            }
            // For a date D, "D 2 A.EXE" and "D 10 B.EXE" give sequences "2" and "10", of widths 1
            // and 2. As text "10" sorts before "2", so byWidth holds two keys. One problem is
            // reported per date, naming its first update, with the widths in ascending order.
            if (byWidth.size() > 1) {
                QStringList widths;
                for (auto w = byWidth.constBegin(); w != byWidth.constEnd(); ++w)
                    widths << QString::number(w.key());
                problem(it.value().first(),
                        QStringLiteral("the updates dated %1 have sequences of different widths (%2 characters): "
                                       "sequences are compared as text, so these install out of order")
                            .arg(it.key(), widths.join(QStringLiteral(", "))));
            }
        }
        if (m_toRun.isEmpty())
            note(QStringLiteral("the folder holds no update"));
    }

    void checkDosFolder()
    {
        const QStringList controlFiles = {QStringLiteral("UPIT.BAT"), QStringLiteral("UPIT2.BAT"),
                                          QStringLiteral("UPGRADE.CTL")};
        // For each control file, found lists the exact name first, then the other case variants in
        // key order. Only found.first() is marked used and run, and the others get an unused
        // reason. A control file with no match at all adds neither a problem nor a note here.
        for (const QString& control : controlFiles) {
            const QStringList found = namesLike(control);
            for (qsizetype i = 0; i < found.size(); ++i) {
                // The first match in name order is the one fetched.
                if (i == 0) {
                    m_used.insert(found.at(i));
                    m_toRun << found.at(i);
                } else {
                    unused(found.at(i), QStringLiteral("never fetched: \"%1\" is fetched as %2 instead (names are "
                                                       "matched without regard to case)")
                                            .arg(found.first(), control));
                }
            }
        }
        int archives = 0;
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            const QString& name = it.key();
            const QString extension = extensionOf(name).toUpper();
            // Files already settled, such as the control files and their case variants, are
            // skipped so they are not given the generic reason below.
            if (extension == QLatin1String(".MINISIG") || extension == QLatin1String(".RTF") || name == listingName ||
                m_used.contains(name) || m_unusedWhy.contains(name))
                continue;
            // The name must have exactly ten characters and end in ".ZIP" in any case. Characters
            // 0-2 and 4-5 must be digits, and character 3 is not tested, so "512-04.zip" passes as
            // well as "512_04.ZIP".
            if (name.size() == 10 && name.mid(6).toUpper() == QLatin1String(".ZIP")) {
                if (!allDigits(name.left(3)) || !allDigits(name.mid(4, 2))) {
                    unused(name, QStringLiteral("never fetched: characters 1-3 (version) and 5-6 (patch) of an "
                                                "update archive's name are digits, as in 512_04.ZIP"));
                    continue;
                }
                // Counts only accepted archives. The control files do not count, so a folder
                // holding them alone still gets the note below.
                ++archives;
                m_used.insert(name);
                m_toRun << name;
                checkReleaseNotes(name);
            } else if (extension == QLatin1String(".ZIP")) {
                unused(name, QStringLiteral("never fetched: an update archive's name has exactly ten characters, "
                                            "as in 512_04.ZIP (this one has %1)")
                                 .arg(name.size()));
            } else {
                unused(name, QStringLiteral("never fetched: only update archives NNN_PP.ZIP, their release notes "
                                            "(.rtf), UPIT.BAT, UPIT2.BAT and UPGRADE.CTL are read from a DOS "
                                            "edition folder"));
            }
        }
        if (archives == 0)
            note(QStringLiteral("the folder holds no update archive"));
    }

    void checkSelfUpdateFolder()
    {
        // Every file except signatures is given an unused reason up front. version.txt and the
        // program file are marked used, so their reason is never shown. Signatures are left for
        // checkSignatures to decide.
        m_used.insert(versionFileName);
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            if (extensionOf(it.key()).compare(signatureSuffix, Qt::CaseInsensitive) != 0)
                unused(it.key(), QStringLiteral("not used by the self-update: only version.txt, the program file "
                                                "it names and their signatures are read from this folder"));
        }
        const QString failing =
            QStringLiteral("the self-update check fails and every run ends with \"Unable to check for newer "
                           "versions of this program\"");
        QFile file(QDir(m_folder).filePath(versionFileName));
        if (!file.open(QIODevice::ReadOnly)) {
            problem(versionFileName, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
            return;
        }
        QHash<QString, QStringList> values; // lower-case name -> values in file order
        // Lines are split at '\n' and stripped of trailing '\r'. Lines without '=' are ignored,
        // and the split is at the first '='. "Version = 512" becomes the name "version" with the
        // value "512". Values are kept per name in file order, so repeats can be counted and the
        // first one used.
        for (QByteArray line : file.readAll().split('\n')) {
            while (line.endsWith('\r'))
                line.chop(1);
            const qsizetype equals = line.indexOf('=');
            if (equals < 0)
                continue;
            const QString name = QString::fromLocal8Bit(line.left(equals)).trimmed().toLower();
            values[name] << QString::fromLocal8Bit(line.mid(equals + 1)).trimmed();
        }
        // Only these two names are checked for repeats. The messages give them in their usual
        // case, "Version" and "UpdateFileName".
        for (const QString& name : {QStringLiteral("version"), QStringLiteral("updatefilename")}) {
            if (values.value(name).size() > 1)
                problem(versionFileName, QStringLiteral("\"%1\" is given %2 times; give it once")
                                             .arg(name == QLatin1String("version") ? QStringLiteral("Version")
                                                                                   : QStringLiteral("UpdateFileName"))
                                             .arg(values.value(name).size()));
        }

        qint64 version = -1;
        bool versionUsable = false;
        if (!values.contains(QStringLiteral("version"))) {
            problem(versionFileName, QStringLiteral("no \"Version\" line: ") + failing);
        } else {
            const QString text = values.value(QStringLiteral("version")).first();
            // The pattern allows only an optional sign and digits, so "5.1" or a value with inner
            // blanks fails. A digit string too large for qint64 matches but makes toLongLong fail,
            // which also ends up in the "not a whole number" problem.
            static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
            bool ok = whole.match(text).hasMatch();
            version = ok ? text.toLongLong(&ok) : -1;
            if (!ok) {
                problem(versionFileName,
                        QStringLiteral("\"Version\" is \"%1\", not a whole number: ").arg(text) + failing);
            } else if (version == -1) {
                problem(versionFileName, QStringLiteral("\"Version\" is -1, which counts as missing: ") + failing);
            } else if (version < 0) {
                problem(versionFileName, QStringLiteral("\"Version\" is %1: no program is ever older, so the new "
                                                        "build is never offered")
                                             .arg(version));
            } else {
                // Only zero or a positive Version is usable. Without one, the build-number
                // comparison at the end is skipped.
                versionUsable = true;
            }
        }

        // value(0) yields an empty string when there is no UpdateFileName line, so an empty value
        // and a missing line are treated alike.
        const QString newFile = values.value(QStringLiteral("updatefilename")).value(0);
        if (newFile.isEmpty()) {
            problem(versionFileName, QStringLiteral("no \"UpdateFileName\": a program older than \"Version\" cannot "
                                                    "fetch its new build, and its runs end with \"Unable to check "
                                                    "for newer versions of this program\""));
            return;
        }
        if (newFile.contains(QLatin1Char('/')) || newFile.contains(QLatin1Char('\\'))) {
            problem(versionFileName, QStringLiteral("\"UpdateFileName\" is \"%1\"; it must be a file name in this "
                                                    "folder, the program's own file name")
                                         .arg(newFile));
            return;
        }
        // The named file must exist under its exact name. A case variant is marked used so it is
        // not reported twice, but it is not added to m_toRun, so its signature is not checked.
        const QStringList found = namesLike(newFile);
        if (found.isEmpty() || found.first() != newFile) {
            problem(versionFileName,
                    found.isEmpty()
                        ? QStringLiteral("\"UpdateFileName\" names \"%1\", which is not in the folder: a program "
                                         "older than \"Version\" fails to fetch it and its runs end with \"Unable "
                                         "to check for newer versions of this program\"")
                              .arg(newFile)
                        : QStringLiteral("\"UpdateFileName\" names \"%1\", but the folder holds \"%2\": on a server "
                                         "that tells letter case apart the fetch fails")
                              .arg(newFile, found.first()));
            if (!found.isEmpty())
                m_used.insert(found.first());
            return;
        }
        // Only the exact file is run, so its signature is checked later.
        m_used.insert(newFile);
        m_toRun << newFile;
        if (!versionUsable)
            return;
        // The build number comes from GetBuildNumber, and an empty or non-numeric result gives a
        // note only. With Version 512, build 511 is a problem, build 514 gives a note that builds
        // 512 to 513 are not offered it, and 512 passes silently.
        const QString build = GetBuildNumber(QDir(m_folder).filePath(newFile));
        bool ok = false;
        const qint64 buildNumber = build.toLongLong(&ok);
        if (build.isEmpty() || !ok) {
            note(QStringLiteral("%1: no build number can be read from it here; make sure it is %2, the "
                                "\"Version\" of version.txt")
                     .arg(newFile)
                     .arg(version));
        } else if (buildNumber < version) {
            problem(newFile, QStringLiteral("its build number is %1, below \"Version\" %2: once installed it finds "
                                            "itself older again and fetches itself at every run")
                                 .arg(buildNumber)
                                 .arg(version));
        } else if (buildNumber > version) {
            note(QStringLiteral("%1: its build number %2 is above \"Version\" %3, so programs of builds %3 to %4 "
                                "are not offered it")
                     .arg(newFile)
                     .arg(buildNumber)
                     .arg(version)
                     .arg(buildNumber - 1));
        }
    }

    // "files.txt": read as the program reads it, then compared with the folder.
    void checkListing()
    {
        // A missing listing is only a note, not a counted problem.
        if (!m_files.contains(listingName)) {
            note(QStringLiteral("no files.txt: the folder cannot be read over HTTPS (marlowen-admin files-txt "
                                "FOLDER writes it)"));
            return;
        }
        QFile file(QDir(m_folder).filePath(listingName));
        if (!file.open(QIODevice::ReadOnly)) {
            problem(listingName, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
            return;
        }
        // The file is decoded as local 8-bit, matching how files-txt encodes names. The empty
        // element after a final newline is dropped, so "a|1\r\n" is one line, and any other empty
        // line is a problem.
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
        // The first line the reader cannot parse gets the "stops reading" tail, and later such
        // lines do not. Checking still goes on to the end, so every bad line is reported.
        bool unreadable = false;
        QSet<QString> listed;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QString line = lines.at(i);
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            const QString where = QStringLiteral("files.txt line %1").arg(i + 1);
            const QString stops = unreadable ? QString()
                                             : QStringLiteral(": the program stops reading the listing here and "
                                                              "the run fails");
            // The split is at the first bar, so a further bar ends up in the size text and fails
            // the decimal test.
            const qsizetype bar = line.indexOf(QLatin1Char('|'));
            if (bar < 0) {
                problem(where, (line.trimmed().isEmpty() ? QStringLiteral("empty line")
                                                         : QStringLiteral("no \"|\" between name and size")) +
                                   stops);
                unreadable = true;
                continue;
            }
            const QString name = TrimBlanks(line.left(bar));
            const QString sizeText = TrimBlanks(line.mid(bar + 1));
            // The size text, once trimmed, must be an optional sign and digits. toLongLong still
            // fails on overflow, which also counts as not decimal. A negative size passes here and
            // then differs from the real size.
            bool ok = decimal.match(sizeText).hasMatch();
            const qint64 size = ok ? sizeText.toLongLong(&ok, 10) : 0;
            if (!ok) {
                problem(where, QStringLiteral("the size \"%1\" is not a decimal number").arg(sizeText) + stops);
                unreadable = true;
                continue;
            }
            // An empty name, a repeated name and a self-listing are problems, but they do not mark
            // the listing unreadable. For a repeated line, the second size is not compared.
            if (name.isEmpty()) {
                problem(where, QStringLiteral("no file name"));
                continue;
            }
            if (listed.contains(name)) {
                problem(where, QStringLiteral("\"%1\" is listed twice").arg(name));
                continue;
            }
            listed.insert(name);
            if (name == listingName) {
                problem(where, QStringLiteral("files.txt lists itself"));
                continue;
            }
            // A listed name missing from the folder is reported with its case variant when there
            // is one. Sizes are compared only for exact names.
            if (!m_files.contains(name)) {
                const QStringList like = namesLike(name);
                problem(where, like.isEmpty() ? QStringLiteral("\"%1\" is not in the folder").arg(name)
                                              : QStringLiteral("\"%1\" is not in the folder, which holds \"%2\" "
                                                               "(letter case differs)")
                                                    .arg(name, like.first()));
            } else if (m_files.value(name) != size) {
                problem(where, QStringLiteral("\"%1\" is listed with %2 bytes but has %3")
                                   .arg(name)
                                   .arg(size)
                                   .arg(m_files.value(name)));
            }
        }
        // Every file in the folder except files.txt must be listed, while sub-folders are not
        // expected in it.
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            if (it.key() != listingName && !listed.contains(it.key()))
                problem(it.key(), QStringLiteral("in the folder but not in files.txt, so not seen over HTTPS"));
        }
    }

    void checkSignatures()
    {
        int unsignedCount = 0;
        // Every case variant of a signature is marked used. Without a key, a file counts as
        // unsigned unless its exact signature name exists, and no problem is raised. With a key, a
        // case-only match is a problem, and otherwise the reason from VerifyUpdateSignature
        // becomes the problem text.
        for (const QString& name : std::as_const(m_toRun)) {
            const QString signature = UpdateSignatureFileName(name);
            const QStringList found = namesLike(signature);
            for (const QString& s : found)
                m_used.insert(s);
            if (m_keyPath.isEmpty()) {
                if (found.isEmpty() || found.first() != signature)
                    ++unsignedCount;
                continue;
            }
            if (found.isEmpty() || found.first() != signature) {
                problem(name, found.isEmpty() ? QStringLiteral("no signature (%1 is missing)").arg(signature)
                                              : QStringLiteral("no signature (%1 is missing; the folder holds \"%2\", "
                                                               "whose letter case differs)")
                                                    .arg(signature, found.first()));
                continue;
            }
            QString reason;
            const QDir dir(m_folder);
            if (!VerifyUpdateSignature(dir.filePath(name), dir.filePath(signature), m_keyPath, &reason))
                problem(name, reason);
        }
        // The note appears only when some file runs, and it gives the unsigned count when there is
        // one, such as "2 of 5".
        if (m_keyPath.isEmpty() && !m_toRun.isEmpty()) {
            note(unsignedCount == 0 ? QStringLiteral("signatures not verified: give --key update.pub")
                                    : QStringLiteral("signatures not verified (give --key update.pub); %1 of %2 "
                                                     "files that run have none, which the program refuses when "
                                                     "update.pub is installed beside it")
                                          .arg(unsignedCount)
                                          .arg(m_toRun.size()));
        }
        // A signature of another file in the folder (release notes, say) is harmless.
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            const QString& name = it.key();
            // Signatures not yet accounted for are matched to their base name exactly. An existing
            // base marks the signature used, and any other signature gets an unused reason.
            if (!name.endsWith(signatureSuffix, Qt::CaseInsensitive) || m_used.contains(name))
                continue;
            const QString base = name.left(name.size() - signatureSuffix.size());
            if (m_files.contains(base))
                m_used.insert(name);
            else
                unused(name, QStringLiteral("signature of \"%1\", which is not in the folder").arg(base));
        }
    }

    void reportUnused()
    {
        // Files not marked used become problems, using the recorded reason when there is one.
        // Leftover release notes get their own text, and anything else is "never used".
        // Sub-folders give notes only.
        for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
            const QString& name = it.key();
            if (m_used.contains(name))
                continue;
            if (m_unusedWhy.contains(name))
                problem(name, m_unusedWhy.value(name));
            else if (extensionOf(name).compare(QLatin1String(".rtf"), Qt::CaseInsensitive) == 0)
                problem(name, QStringLiteral("release notes of no update in the folder: never shown"));
            else
                problem(name, QStringLiteral("never used"));
        }
        for (const QString& folder : std::as_const(m_folders))
            note(QStringLiteral("sub-folder %1 is not read (it is not listed over HTTPS)").arg(folder));
    }

    QString m_folder;
    QString m_edition;
    QString m_keyPath;
    // Maps file name to size in bytes, as listed by listFolder and compared with files.txt.
    QMap<QString, qint64> m_files;
    QStringList m_folders;
    QSet<QString> m_used;
    QHash<QString, QString> m_unusedWhy;
    // Holds the files fetched and run, in the order the checks added them. These are the files
    // whose signatures are checked.
    QStringList m_toRun;
    int m_problems = 0;
};

} // namespace

// A help option anywhere wins. Otherwise exactly one non-option argument naming a folder is
// required. If any name cannot be listed, each such name is printed, nothing is written and the
// status is 1.
int RunFilesTxt(const QStringList& args)
{
    for (const QString& arg : args) {
        if (IsHelpOption(arg))
            return ShowUsage(FilesTxtUsage);
    }
    if (args.size() != 1 || args.first().isEmpty() || args.first().startsWith(QLatin1Char('-')))
        return UsageError(FilesTxtUsage);
    const QString folder = args.first();
    if (!QFileInfo(folder).isDir()) {
        PrintError(QStringLiteral("marlowen-admin: %1 is not a folder").arg(folder));
        return UsageError(FilesTxtUsage);
    }
    QMap<QString, qint64> files;
    QStringList folders;
    listFolder(folder, &files, &folders);
    QByteArray listing;
    int count = 0;
    bool representable = true;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QString& name = it.key();
        if (name == listingName)
            continue;
        // The reader trims each part and splits at the first bar.
        if (name.contains(QLatin1Char('|')) || TrimBlanks(name) != name || name.contains(QLatin1Char('\n')) ||
            name.contains(QLatin1Char('\r'))) {
            PrintError(QStringLiteral("marlowen-admin: \"%1\" cannot be listed in files.txt (a bar, a line break, "
                                      "or blanks at either end of the name); rename it")
                           .arg(name));
            representable = false;
            continue;
        }
        // Lines come in name order as "name|size" with CRLF endings. For example, a 1000-byte
        // "512_04.ZIP" gives "512_04.ZIP|1000\r\n". The count excludes files.txt itself.
        listing += name.toLocal8Bit() + '|' + QByteArray::number(it.value()) + "\r\n";
        ++count;
    }
    if (!representable)
        return 1;
    // QSaveFile writes to a temporary file and replaces files.txt only on commit, so a failed
    // write leaves the old listing in place.
    QSaveFile out(QDir(folder).filePath(listingName));
    if (!out.open(QIODevice::WriteOnly) || out.write(listing) != listing.size() || !out.commit()) {
        PrintError(QStringLiteral("marlowen-admin: %1 cannot be written (%2)")
                       .arg(QDir(folder).filePath(listingName), out.errorString()));
        return 1;
    }
    PrintOut(QStringLiteral("Wrote %1 with %2 files").arg(QDir(folder).filePath(listingName)).arg(count));
    for (const QString& sub : std::as_const(folders))
        PrintOut(QStringLiteral("note: sub-folder %1 is not listed").arg(sub));
    return 0;
}

int RunCheck(const QStringList& args)
{
    QString folder;
    QString edition = QStringLiteral("kelta32");
    QString keyPath;
    // --edition and --key need a following argument. When one is the last argument, it falls
    // through to the option branch and gives a usage error. An --edition other than kelta32 or
    // keltados is also a usage error, and a second folder argument is rejected.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (IsHelpOption(arg))
            return ShowUsage(CheckUsage);
        if (arg == QLatin1String("--edition") && i + 1 < args.size()) {
            edition = args.at(++i);
            if (edition != QLatin1String("kelta32") && edition != QLatin1String("keltados"))
                return UsageError(CheckUsage);
        } else if (arg == QLatin1String("--key") && i + 1 < args.size() && !args.at(i + 1).isEmpty()) {
            keyPath = args.at(++i);
        } else if (arg.startsWith(QLatin1Char('-')) || !folder.isEmpty() || arg.isEmpty()) {
            return UsageError(CheckUsage);
        } else {
            folder = arg;
        }
    }
    if (folder.isEmpty())
        return UsageError(CheckUsage);
    if (!QFileInfo(folder).isDir()) {
        PrintError(QStringLiteral("marlowen-admin: %1 is not a folder").arg(folder));
        return UsageError(CheckUsage);
    }
    // A folder that exists but cannot be read gives status 1 rather than the usage status 2.
    if (!QDir(folder).isReadable()) {
        PrintError(QStringLiteral("marlowen-admin: the folder %1 cannot be read").arg(folder));
        return 1;
    }
    // The key is read here only so that an unusable key path fails with status 2 before any check
    // output. FolderCheck gets the path, not the key object.
    if (!keyPath.isEmpty()) {
        minisign::PublicKey key;
        QString reason;
        if (!minisign::initialize() || !minisign::readPublicKey(keyPath, &key, &reason)) {
            PrintError(QStringLiteral("marlowen-admin: the public key cannot be used: ") + reason);
            return UsageError(CheckUsage);
        }
    }
    return FolderCheck(folder, edition, keyPath).run();
}
