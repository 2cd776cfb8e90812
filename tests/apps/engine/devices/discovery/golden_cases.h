#pragma once

#include "fixtures/json_text.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QString>
#include <QTest>

// The golden discovery cases: each file in golden/ holds a world description and cases; a case
// sets up the installer's ownership file under the program folder ({"kind": "missing" | "file" |
// "malformed" | "oversized" | "symlink", "content": {...}}), may withhold the native facts
// ("noNativeFacts"), and holds the inventory the pass must produce.

namespace zolv::testing {

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Lays out programFolder/installers/SystemIngress/ownership.json as the case asks.
inline bool prepareOwnershipFile(const QString &programFolder, const QJsonObject &ownership)
{
    const QString folder = programFolder + QStringLiteral("/installers/SystemIngress");
    if (!QDir().mkpath(folder))
        return false;
    const QString path = folder + QStringLiteral("/ownership.json");
    const QString kind = ownership.value("kind").toString(QStringLiteral("missing"));
    const QByteArray content = QJsonDocument(ownership.value("content").toObject()).toJson(QJsonDocument::Compact);
    if (kind == QLatin1StringView("missing"))
        return true;
    if (kind == QLatin1StringView("file"))
        return writeFile(path, content);
    if (kind == QLatin1StringView("malformed"))
        return writeFile(path, content.left(content.size() - 1));
    if (kind == QLatin1StringView("oversized"))
        return writeFile(path, content + QByteArray(65537 - content.size(), ' '));
    if (kind == QLatin1StringView("symlink")) {
        const QString target = programFolder + QStringLiteral("/ownership-target.json");
        return writeFile(target, content) && QFile::link(target, path);
    }
    return false;
}

// One data row ("file", "caseIndex") per case of every golden file; withheldFacts false leaves
// out the cases that withhold the native facts.
inline void addGoldenCaseRows(const QString &goldenFolder, bool withheldFacts)
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("caseIndex");
    const QDir golden(goldenFolder);
    for (const QString &name : golden.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QJsonArray cases = jsonObjectFromFile(golden.filePath(name)).value("cases").toArray();
        for (int index = 0; index < cases.size(); ++index) {
            const QJsonObject goldenCase = cases.at(index).toObject();
            if (!withheldFacts && goldenCase.value("noNativeFacts").toBool())
                continue;
            QTest::addRow("%s: %s", qPrintable(name), qPrintable(goldenCase.value("name").toString()))
                << golden.filePath(name) << index;
        }
    }
}

} // namespace zolv::testing
