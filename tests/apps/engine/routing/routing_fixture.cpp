/*
 * Reads a directory of JSON fixtures into rows for the routing tests and compares results with
 * what a row expects. loadRoutingRows reads common.json first, overlays the named sections of the
 * file at hand, and resolves a row's snapshot and inventory by name or inline object. Inventories
 * are then expanded from their short form and snapshots are filled with defaults, so a row holds
 * ready inputs. On the way back, planJson turns a plan into JSON and matchesExpectation checks it
 * against the expected part.
 */
#include "routing_fixture.h"

#include "apps/engine/devices/classification/device_names.h"
#include "fixtures/inventory_entries.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace zolv::testing {
namespace {

using zolv::engine::desktopMixerModelTokens;

// The named sections of common.json, overridden by those of the row's own file.
struct Library {
    QJsonObject documents;
    QJsonObject inventories;
    QJsonObject snapshots;

    // Later calls win: a name already present is replaced as a whole, not merged, so the shared
    // file has to be added before the row's own. A missing section reads as an empty object and
    // adds nothing.
    void add(const QJsonObject &file)
    {
        for (auto [section, target] : {std::pair{"documents", &documents}, std::pair{"inventories", &inventories},
                                       std::pair{"snapshots", &snapshots}}) {
            const QJsonObject named = file.value(QLatin1StringView(section)).toObject();
            for (auto it = named.begin(); it != named.end(); ++it)
                target->insert(it.key(), it.value());
        }
    }

    QJsonObject named(const QJsonObject &section, const QJsonValue &reference, const char *kind) const
    {
        // An inline object needs no entry in the section. Any other reference is read as a string,
        // so a missing one is looked up under the empty name.
        if (reference.isObject())
            return reference.toObject();
        // qFatal ends the process, so a misspelt name cannot turn into an empty object and let a
        // row pass for the wrong reason.
        if (!section.contains(reference.toString()))
            qFatal("unknown %s '%s' in a routing fixture", kind, qPrintable(reference.toString()));
        return section.value(reference.toString()).toObject();
    }
};

QJsonObject expandEntry(const QJsonObject &entry)
{
    // Raw entries leave before the defaults and the name replacement, so "{model}" stays literal
    // in them.
    if (entry.value(QLatin1StringView("$raw")).toBool()) {
        QJsonObject raw = entry;
        raw.remove(QStringLiteral("$raw"));
        return raw;
    }
    const int channels = entry.value(QLatin1StringView("$channels")).toInt(2);
    QJsonObject expanded = endpoint(entry.value(QLatin1StringView("id")).toString(), QString(), channels);
    // Keys starting with "$" steer the expansion and must not reach the device object. The others
    // overwrite the defaults from endpoint().
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (!it.key().startsWith(QLatin1Char('$')))
            expanded.insert(it.key(), it.value());
    }
    // Runs after the copy, so it can drop defaults as well as keys written in the entry. The name
    // is set later and is therefore present in any case.
    for (const QJsonValue &key : entry.value(QLatin1StringView("$remove")).toArray())
        expanded.remove(key.toString());
    // Names carry the configured desktop mixer model token as "{model}", so the fixtures do not
    // spell one out.
    const QString token = desktopMixerModelTokens().first();
    QString name = entry.value(QLatin1StringView("name")).toString();
    // The closing brace is part of the search text, so the first replacement leaves
    // "{model-lower}" alone. With a token "Ab", "{model} {model-lower}" becomes "Ab ab".
    name.replace(QStringLiteral("{model}"), token).replace(QStringLiteral("{model-lower}"), token.toLower());
    expanded.insert(QStringLiteral("name"), name);
    return expanded;
}

QJsonObject expandInventory(const QJsonObject &inventory)
{
    QJsonObject expanded = inventory;
    for (const char *list : {"inputs", "outputs"}) {
        // A list that is missing or not an array stays as the fixture wrote it; it is not turned
        // into an empty array.
        if (!inventory.value(QLatin1StringView(list)).isArray())
            continue;
        QJsonArray entries;
        for (const QJsonValue &entry : inventory.value(QLatin1StringView(list)).toArray())
            entries.append(expandEntry(entry.toObject()));
        expanded.insert(QLatin1StringView(list), entries);
    }
    return expanded;
}

RoutingBindingsSnapshot makeSnapshot(const Library &library, QJsonObject description, const QJsonObject &changes)
{
    // Changes replace whole top-level keys: a changed "inputBindings" stands for the full array.
    // The description is a by-value copy, so the library's snapshot keeps its content for other
    // rows.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        description.insert(it.key(), it.value());
    RoutingBindingsSnapshot snapshot;
    snapshot.routingInitialized = description.value(QLatin1StringView("routingInitialized")).toBool(false);
    snapshot.bindingsUsable = description.value(QLatin1StringView("bindingsUsable")).toBool(true);
    snapshot.bindingRevision = quint64(description.value(QLatin1StringView("bindingRevision")).toInteger(1));
    snapshot.bindingError = description.value(QLatin1StringView("bindingError")).toString();
    // The document has no default, unlike the fields above: a description must name one or hold it
    // inline, or named() stops the run.
    snapshot.sessionDocument =
        library.named(library.documents, description.value(QLatin1StringView("document")), "document");
    snapshot.inputBindings = description.value(QLatin1StringView("inputBindings")).toArray();
    snapshot.outputBindings = description.value(QLatin1StringView("outputBindings")).toArray();
    snapshot.previewOutput = description.value(QLatin1StringView("previewOutput")).toObject();
    return snapshot;
}

} // namespace

QList<RoutingRow> loadRoutingRows(const QString &directory)
{
    const QDir dir(directory);
    Library common;
    common.add(jsonObjectFromFile(dir.filePath(QStringLiteral("common.json"))));
    QList<RoutingRow> rows;
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &fileName : files) {
        if (fileName == QLatin1StringView("common.json"))
            continue;
        const QJsonObject file = jsonObjectFromFile(dir.filePath(fileName));
        // A fresh copy for this file keeps its overrides from leaking into the files read after
        // it.
        Library library = common;
        library.add(file);
        for (const QJsonValue &value : file.value(QLatin1StringView("rows")).toArray()) {
            const QJsonObject row = value.toObject();
            RoutingRow parsed;
            parsed.file = fileName;
            parsed.name = row.value(QLatin1StringView("name")).toString();
            parsed.operation = row.value(QLatin1StringView("operation")).toString();
            // A snapshot that is absent or JSON null falls back to the one named "empty", which
            // the library must then contain.
            parsed.snapshot = makeSnapshot(
                library,
                library.named(library.snapshots, row.value(QLatin1StringView("snapshot")).toVariant().isNull()
                                                     ? QJsonValue(QStringLiteral("empty"))
                                                     : row.value(QLatin1StringView("snapshot")),
                              "snapshot"),
                row.value(QLatin1StringView("snapshotChanges")).toObject());
            const QJsonValue inventory = row.value(QLatin1StringView("inventory"));
            parsed.inventory = expandInventory(
                library.named(library.inventories, inventory.isUndefined() ? QJsonValue(QStringLiteral("none")) : inventory,
                              "inventory"));
            parsed.request = row.value(QLatin1StringView("request")).toObject();
            parsed.expect = row.value(QLatin1StringView("expect")).toObject();
            parsed.row = row;
            rows.append(parsed);
        }
    }
    return rows;
}

QJsonObject planJson(const StartupRoutingPlan &plan)
{
    // Null marks a disengaged optional, while an engaged empty string stays a string, so an
    // expectation can tell the two apart.
    const auto optional = [](const std::optional<QString> &text) {
        return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
    };
    return {{QStringLiteral("inputs"), plan.inputs},
            {QStringLiteral("outputs"), plan.outputs},
            {QStringLiteral("preview"), plan.preview},
            {QStringLiteral("inputEndpoint"), plan.inputEndpoint},
            {QStringLiteral("monitorEndpoint"), plan.monitorEndpoint},
            {QStringLiteral("outputEndpoint"), plan.outputEndpoint},
            {QStringLiteral("preferredInputs"), plan.preferredInputs},
            {QStringLiteral("preferredOutputs"), plan.preferredOutputs},
            {QStringLiteral("preferredPreview"), plan.preferredPreview},
            {QStringLiteral("automatic"), plan.automatic},
            {QStringLiteral("monitorReplacement"), optional(plan.monitorReplacement)},
            {QStringLiteral("inputReplacement"), optional(plan.inputReplacement)}};
}

// The caller passes a prefix in path, and a match leaves it unchanged. With "plan", a mismatch
// could read "plan.outputEndpoint: got [\"a\"], expected [\"b\"]".
bool matchesExpectation(const QJsonValue &actual, const QJsonValue &expected, QString &path)
{
    // An expected empty object asks for exactly that, not for "any object".
    if (!expected.isObject() || !actual.isObject() || expected.toObject().isEmpty()) {
        // Arrays are compared here as a whole, so objects inside an expected array must be
        // complete; leaving members out works only outside arrays.
        if (actual == expected)
            return true;
        // QJsonDocument takes an object or an array at the top, so a single value is wrapped in an
        // array to be printed.
        path += QStringLiteral(": got ") + QString::fromUtf8(QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact))
            + QStringLiteral(", expected ") + QString::fromUtf8(QJsonDocument(QJsonArray{expected}).toJson(QJsonDocument::Compact));
        return false;
    }
    const QJsonObject actualObject = actual.toObject();
    const QJsonObject expectedObject = expected.toObject();
    for (auto it = expectedObject.begin(); it != expectedObject.end(); ++it) {
        const QString memberPath = path + QLatin1Char('.') + it.key();
        QString childPath = memberPath;
        // Members found only in actual are ignored. An expected member that actual lacks is
        // compared with undefined, which does not equal null.
        if (!matchesExpectation(actualObject.value(it.key()), it.value(), childPath)) {
            path = childPath;
            return false;
        }
    }
    return true;
}

} // namespace zolv::testing
