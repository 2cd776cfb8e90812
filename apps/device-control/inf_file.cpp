#include "apps/device-control/inf_file.h"
#include "apps/device-control/windows_codes.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace zolv::devicecontrol {

namespace {

using namespace windows_codes;

// Splits one logical line into its fields: commas outside quotes separate, quotes group, "" inside
// quotes is one quote; white space around a field goes unless quoted.
QStringList splitFields(const QString &text)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    bool hadQuote = false;
    const auto finish = [&] {
        fields << (hadQuote ? field : field.trimmed());
        field.clear();
        hadQuote = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"') {
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == u'"') {
            if (!hadQuote)
                field = field.trimmed();
            quoted = true;
            hadQuote = true;
        } else if (c == u',') {
            finish();
        } else {
            field += c;
        }
    }
    finish();
    return fields;
}

// The line without its comment: ';' outside quotes starts one.
QString withoutComment(const QString &line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u'"')
            quoted = !quoted;
        else if (line[i] == u';' && !quoted)
            return line.left(i);
    }
    return line;
}

// The position of the '=' that ends a key, outside quotes, or -1.
qsizetype keySeparator(const QString &line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u'"')
            quoted = !quoted;
        else if (line[i] == u'=' && !quoted)
            return i;
    }
    return -1;
}

} // namespace

bool InfFile::load(const QString &path, std::uint32_t *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QFileInfo::exists(path) ? kAccessDenied : kFileNotFound;
        return false;
    }
    const QByteArray bytes = file.readAll();
    QString text;
    if (bytes.startsWith("\xFF\xFE")) {
        if (bytes.size() % 2 != 0) {
            *error = kInvalidData;
            return false;
        }
        text = QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = decoder(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
        if (decoder.hasError()) {
            *error = kInvalidData;
            return false;
        }
    }
    parse(text);
    return true;
}

void InfFile::parse(const QString &text)
{
    m_sections.clear();
    // Joined logical lines with the section each belongs to.
    struct RawLine {
        QString section;
        QString text;
    };
    QList<RawLine> raw;
    QString current;
    bool inSection = false;
    QString pending;
    const QStringList physical = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(u'\n');
    for (const QString &line : physical) {
        QString content = withoutComment(line);
        const QString trimmed = content.trimmed();
        if (trimmed.endsWith(u'\\')) {
            pending += trimmed.chopped(1);
            continue;
        }
        content = pending + content;
        pending.clear();
        const QString whole = content.trimmed();
        if (whole.isEmpty())
            continue;
        if (whole.startsWith(u'[')) {
            const qsizetype end = whole.indexOf(u']');
            current = (end > 0 ? whole.mid(1, end - 1) : whole.mid(1)).trimmed().toLower();
            inSection = true;
            m_sections.insert(current, {});
            continue;
        }
        if (inSection)
            raw.push_back({current, whole});
    }

    // Tokens of [Strings], without regard to case.
    QHash<QString, QString> strings;
    for (const RawLine &line : raw) {
        if (line.section != QLatin1String("strings"))
            continue;
        const qsizetype separator = keySeparator(line.text);
        if (separator <= 0)
            continue;
        const QStringList fields = splitFields(line.text.mid(separator + 1));
        strings.insert(line.text.left(separator).trimmed().toLower(), fields.value(0));
    }
    const auto substitute = [&strings](const QString &value) {
        QString result;
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value[i] != u'%') {
                result += value[i];
                continue;
            }
            const qsizetype end = value.indexOf(u'%', i + 1);
            if (end < 0) {
                result += value.mid(i);
                break;
            }
            const QString token = value.mid(i + 1, end - i - 1);
            if (token.isEmpty())
                result += u'%';
            else
                result += strings.value(token.toLower(), value.mid(i, end - i + 1));
            i = end;
        }
        return result;
    };

    for (const RawLine &line : raw) {
        Line parsed;
        const qsizetype separator = keySeparator(line.text);
        if (separator >= 0) {
            parsed.key = substitute(line.text.left(separator).trimmed());
            parsed.fields = splitFields(line.text.mid(separator + 1));
        } else {
            parsed.fields = splitFields(line.text);
        }
        if (line.section != QLatin1String("strings"))
            for (QString &field : parsed.fields)
                field = substitute(field);
        m_sections[line.section].push_back(std::move(parsed));
    }
}

QList<InfFile::Line> InfFile::section(const QString &name) const
{
    return m_sections.value(name.toLower());
}

bool InfFile::hasSection(const QString &name) const
{
    return m_sections.contains(name.toLower());
}

const InfFile::Line *InfFile::findLine(const QString &section, const QString &key) const
{
    const auto found = m_sections.constFind(section.toLower());
    if (found == m_sections.constEnd())
        return nullptr;
    for (const Line &line : *found)
        if (line.key.compare(key, Qt::CaseInsensitive) == 0)
            return &line;
    return nullptr;
}

QString InfFile::versionValue(const QString &key) const
{
    const Line *line = findLine(QStringLiteral("Version"), key);
    return line ? line->fields.value(0) : QString();
}

QStringList InfFile::sectionNames() const
{
    return m_sections.keys();
}

} // namespace zolv::devicecontrol
