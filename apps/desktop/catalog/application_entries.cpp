/*
 * Turns a tree of desktop entry files into catalog records and icon names. Both lookups share one
 * walk: it lists folders through an ApplicationEntrySource, parses each candidate file, takes the
 * program from its Exec value, reduces that to an executable identity and hands it to a callback
 * that decides whether to go on. The scan keeps the first entry per identity and sorts by name at
 * the end; the icon lookup stops at the first match that has an icon. Apart from the static system
 * source, no state outlives a call.
 */
#include "apps/desktop/catalog/application_entries.h"

#include "platform/host/processes/process_paths.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <deque>
#include <functional>

namespace zolv::desktop {
namespace {

namespace limits = application_catalog_limits;
namespace host = platform::host;

const QString kEntrySuffix = QStringLiteral("desktop");
const QString kEntryGroup = QStringLiteral("[Desktop Entry]");

class SystemEntrySource final : public ApplicationEntrySource
{
public:
    QStringList folders() const override
    {
        return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    }
    bool isLink(const QString &path) const override { return QFileInfo(path).isSymLink(); }
    std::vector<Entry> list(const QString &folder) const override
    {
        std::vector<Entry> entries;
        // Sorting by name makes the walk's order repeatable, and with it the choice of which entry
        // wins when two start the same program.
        const QFileInfoList infos = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        // isDir() follows links, so a link to a folder would count as a folder too; the extra test
        // keeps the two flags exclusive.
        for (const QFileInfo &info : infos)
            entries.push_back({info.fileName(), info.isDir() && !info.isSymLink(), info.isSymLink(), info.size()});
        return entries;
    }
    bool read(const QString &path, qint64 limit, QByteArray &content) const override
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // A longer file is cut at the limit, not refused; the walk compares the listed size with
        // the same limit beforehand.
        content = file.read(limit);
        return true;
    }
    QString findProgram(const QString &name) const override { return QStandardPaths::findExecutable(name); }
    QString canonicalExecutable(const QString &path) const override
    {
        const QFileInfo info(path);
        if (!info.exists() || !info.isExecutable())
            return {};
        // A folder can pass the exists and executable tests above, so the resolved target must
        // also be a regular file.
        const QFileInfo target(info.canonicalFilePath());
        return target.isFile() ? target.filePath() : QString();
    }
};

// Splits an "Exec=" value into arguments: blanks separate, double quotes group, and inside quotes
// a backslash takes the next character literally.
QStringList execArguments(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool started = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            // A backslash that ends the value has no next character and is kept as it is.
            if (c == u'\\' && i + 1 < exec.size())
                current += exec.at(++i);
            else if (c == u'"')
                quoted = false;
            else
                current += c;
        } else if (c == u'"') {
            quoted = true;
            // A quote starts an argument even when nothing is inside it: a "" b gives three
            // arguments, the middle one empty, while a run of blanks gives none.
            started = true;
        } else if (c.isSpace()) {
            if (started)
                arguments.append(current);
            current.clear();
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (started)
        arguments.append(current);
    return arguments;
}

// The defaults decide for missing keys: without a Type the entry is not an application, and
// without Hidden or NoDisplay it is shown.
struct DesktopEntry {
    QString name;
    QString exec;
    QString icon;
    bool application = false;
    bool shown = true;
};

// Reads keys only inside the [Desktop Entry] group, so the Name or Exec of another group cannot
// replace the main one. When a key repeats, the last value wins, but once `shown` is false nothing
// sets it back. Localized keys such as Name[de] match none of the names and are ignored.
DesktopEntry parseDesktopEntry(const QByteArray &content)
{
    DesktopEntry entry;
    bool inGroup = false;
    for (const QByteArray &rawLine : content.split('\n')) {
        // Trimming also removes the carriage return of files with Windows line ends.
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inGroup = line == kEntryGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // Skips lines without an equals sign as well as those with nothing before it.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // Only the first equals sign splits, so Exec=env A=1 tool keeps the value "env A=1 tool".
        const QString value = line.mid(equals + 1).trimmed();
        if (key == u"Type")
            entry.application = value == u"Application";
        else if (key == u"Name")
            entry.name = value;
        else if (key == u"Exec")
            entry.exec = value;
        else if (key == u"Icon")
            entry.icon = value;
        else if ((key == u"Hidden" || key == u"NoDisplay") && value == u"true")
            entry.shown = false;
    }
    return entry;
}

} // namespace

const ApplicationEntrySource &ApplicationEntrySource::system()
{
    static const SystemEntrySource source;
    return source;
}

// The path is checked before and after resolving because the canonical path may be a different
// string. Two entries that reach one file through different links end up with the same identity,
// which the scan relies on to drop duplicates.
QString executableIdentity(const ApplicationEntrySource &source, const QString &path)
{
    if (!host::isAbsoluteProcessPath(path) || !host::isValidProcessPath(path))
        return {};
    const QString canonical = source.canonicalExecutable(path);
    if (canonical.isEmpty() || !host::isValidProcessPath(canonical))
        return {};
    return host::normalizeProcessPath(canonical);
}

QString entryProgram(const ApplicationEntrySource &source, const QString &exec)
{
    const QStringList arguments = execArguments(exec);
    qsizetype first = 0;
    // Comparing the file name alone accepts both env and /usr/bin/env.
    if (!arguments.isEmpty() && QFileInfo(arguments.front()).fileName() == u"env") {
        first = 1;
        // For env LANG=C /usr/bin/tool, `first` moves from 1 to 2 and the path is returned. The
        // slash test lets a program path that itself contains an equals sign, such as
        // /opt/a=b/run, end the loop.
        while (first < arguments.size() && arguments.at(first).contains(u'=') && !arguments.at(first).startsWith(u'/'))
            ++first;
    }
    // Covers an empty Exec value and an env followed by nothing but settings.
    if (first >= arguments.size())
        return {};
    const QString program = arguments.at(first);
    // A relative path with a slash is returned unresolved; executableIdentity then refuses it
    // because it is not absolute.
    if (program.contains(u'/'))
        return program;
    return source.findProgram(program);
}

QVariantMap catalogRecord(const QString &identity, const QString &name)
{
    return {
        {QStringLiteral("identity"), identity},
        {QStringLiteral("name"), name},
        {QStringLiteral("app"), name},
        {QStringLiteral("pid"), 0},
        {QStringLiteral("instanceId"), QString()},
        {QStringLiteral("running"), false},
        {QStringLiteral("quiet"), true},
        {QStringLiteral("activeSession"), false},
        {QStringLiteral("audioSession"), false},
        {QStringLiteral("supported"), true},
    };
}

namespace {

// Breadth-first walk of the source's folders within the limits: `visit` gets each shown
// application entry with the identity of the program it starts, and ends the walk by returning false.
void walkApplicationEntries(const ApplicationEntrySource &source,
                            const std::function<bool(const QString &identity, const DesktopEntry &entry, const QString &fileName)> &visit)
{
    struct Folder {
        QString path;
        int depth = 0;
    };
    std::deque<Folder> queue;
    for (const QString &folder : source.folders()) {
        // All paths below are built by appending to the folder, so a relative one is dropped here.
        if (host::isAbsoluteProcessPath(folder))
            queue.push_back({folder, 0});
    }
    int entriesLookedAt = 0;
    while (!queue.empty() && entriesLookedAt < limits::kMaxEntriesLookedAt) {
        const Folder folder = queue.front();
        queue.pop_front();
        // The source's own folders arrive without a link flag, so they are tested here.
        if (source.isLink(folder.path))
            continue;
        for (const ApplicationEntrySource::Entry &entry : source.list(folder.path)) {
            if (entriesLookedAt >= limits::kMaxEntriesLookedAt)
                return;
            // Links, folders and unrelated files count as well: the limit bounds the work over all
            // folders together, not the number of results.
            ++entriesLookedAt;
            if (entry.link)
                continue;
            const QString path = folder.path + u'/' + entry.name;
            if (entry.folder) {
                // Subfolders go to the back of the queue, so all starting folders are listed
                // before any subfolder.
                if (folder.depth < limits::kDeepestFolder)
                    queue.push_back({path, folder.depth + 1});
                continue;
            }
            if (QFileInfo(entry.name).suffix().compare(kEntrySuffix, Qt::CaseInsensitive) != 0
                || entry.size > limits::kMaxEntryFileBytes)
                continue;
            QByteArray content;
            if (!source.read(path, limits::kMaxEntryFileBytes, content))
                continue;
            const DesktopEntry parsed = parseDesktopEntry(content);
            if (!parsed.application || !parsed.shown || parsed.exec.isEmpty())
                continue;
            const QString identity = executableIdentity(source, entryProgram(source, parsed.exec));
            if (!identity.isEmpty() && !visit(identity, parsed, entry.name))
                return;
        }
    }
}

} // namespace

QVariantList scanApplicationEntries(const ApplicationEntrySource &source)
{
    QVariantList records;
    QSet<QString> identities;
    walkApplicationEntries(source, [&](const QString &identity, const DesktopEntry &parsed, const QString &fileName) {
        // Returning true moves on to the next entry; the first one found keeps its name, and
        // nearer folders come first.
        if (identities.contains(identity))
            return true;
        identities.insert(identity);
        // Without a Name the file name serves, less its last suffix: org.example.Tool.desktop
        // becomes org.example.Tool.
        const QString name = parsed.name.isEmpty() ? QFileInfo(fileName).completeBaseName() : parsed.name;
        records.append(catalogRecord(identity, name));
        return records.size() < limits::kMaxRecords;
    });

    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Being stable, the sort leaves names that compare equal, such as "Editor" and "editor", in
    // the walk's order.
    std::stable_sort(records.begin(), records.end(), [&collator](const QVariant &a, const QVariant &b) {
        return collator.compare(a.toMap().value(QStringLiteral("name")).toString(),
                                b.toMap().value(QStringLiteral("name")).toString()) < 0;
    });
    return records;
}

QString entryIcon(const ApplicationEntrySource &source, const QString &identity)
{
    QString icon;
    walkApplicationEntries(source, [&](const QString &entryIdentity, const DesktopEntry &parsed, const QString &) {
        // The comparison is exact, so `identity` must already have the form executableIdentity
        // returns. A matching entry without an icon is passed over, so a later one can still
        // supply it.
        if (entryIdentity != identity || parsed.icon.isEmpty())
            return true;
        icon = parsed.icon;
        return false;
    });
    return icon;
}

} // namespace zolv::desktop
