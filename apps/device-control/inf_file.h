#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace zolv::devicecontrol {

// A driver package's INF, read as the device installer reads one: UTF-16LE with its byte order
// mark or UTF-8, sections in brackets (names without regard to case), "key = field, field" lines,
// ';' comments outside quotes, a trailing '\' joining the next line, quoted fields with "" for a
// quote, and %token% replaced from [Strings].
class InfFile
{
public:
    struct Line {
        QString key;        // empty for a line without '='
        QStringList fields; // the values after '=' (or the whole line), 1-based in the installer's terms
    };

    // False with the reason's error code (2 missing, 5 denied, 13 not a readable INF) when the
    // file cannot be read.
    bool load(const QString &path, std::uint32_t *error);

    // The lines of a section in file order; empty when the section is absent.
    QList<Line> section(const QString &name) const;
    bool hasSection(const QString &name) const;
    // The lower-case names of every section.
    QStringList sectionNames() const;
    // The first line of a section with the given key (without regard to case).
    const Line *findLine(const QString &section, const QString &key) const;
    // The value of a [Version] entry, or empty.
    QString versionValue(const QString &key) const;

private:
    void parse(const QString &text);

    QHash<QString, QList<Line>> m_sections; // keyed by the lower-case name
};

} // namespace zolv::devicecontrol
