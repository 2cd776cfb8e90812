#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "apps/engine/routing/startup_routing_plan.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Fixture files of the start-up routing tests. Each file under fixtures/ holds named session
// documents, inventories and snapshots ("documents", "inventories", "snapshots"; common.json
// holds the shared ones) and "rows". A row names its operation, its snapshot, inventory and
// request (by name, or inline), and what it expects.
//
// Inventory entries are written as the keys that differ from a routable, unique, role-less
// stereo device (tests/fixtures/inventory_entries.h); "$channels" sets both formats' channel
// count, "$remove" lists keys to leave out, "{model}" in a name stands for the configured desktop
// mixer model token ("{model-lower}" for it in lower case), and an entry with "$raw": true is
// taken as written.

namespace zolv::testing {

using zolv::engine::RoutingBindingsSnapshot;
using zolv::engine::StartupRoutingPlan;

struct RoutingRow {
    QString file;
    QString name;
    QString operation;
    RoutingBindingsSnapshot snapshot;
    QJsonObject inventory;
    QJsonObject request;
    QJsonObject expect;
    QJsonObject row;
};

// Every row of every fixture file, in file and row order. A malformed file or a row naming an
// unknown document, inventory or snapshot stops the test at once.
QList<RoutingRow> loadRoutingRows(const QString &directory);

// The plan as one JSON object, for comparison with a row's expectation; a disengaged optional
// is null.
QJsonObject planJson(const StartupRoutingPlan &plan);

// Whether actual holds every member of expected: objects are compared member by member
// (recursively), everything else exactly. On a mismatch, path names the first differing member.
bool matchesExpectation(const QJsonValue &actual, const QJsonValue &expected, QString &path);

} // namespace zolv::testing
