// The start-up routing decisions, row by row from the fixture files: saved-binding validation,
// the automatic input, the automatic device plan, the start intent and the startupRouting
// report. Every row also checks that the snapshot it was given is unchanged, and a refused
// device plan that the plan record is exactly as it was passed in.

#include "apps/engine/routing/automatic_device_plan.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "apps/engine/routing/saved_binding_validation.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"
#include "routing_fixture.h"

#include <QTest>

namespace test_startup_routing {

using namespace zolv::engine;
using namespace zolv::testing;

} // namespace test_startup_routing

Q_DECLARE_METATYPE(zolv::testing::RoutingRow)

namespace test_startup_routing {

namespace {

// What a plan record holds before the device plan fills it, so that "left as it was" shows.
StartupRoutingPlan earlierPlan()
{
    StartupRoutingPlan plan;
    plan.inputEndpoint = QStringLiteral("earlier");
    plan.automatic = QJsonObject{{QStringLiteral("earlier"), true}};
    return plan;
}

QJsonArray reasonsOf(const StartupRoutingPlan &plan)
{
    QJsonArray reasons;
    for (const QJsonValue &change : plan.automatic.value(QLatin1StringView("changes")).toArray())
        reasons.append(change.toObject().value(QLatin1StringView("reason")));
    return reasons;
}

QJsonObject outcome(bool ok, const QString &message, const StartupRoutingPlan &plan)
{
    return {{QStringLiteral("ok"), ok}, {QStringLiteral("message"), message},
            {QStringLiteral("plan"), planJson(plan)}, {QStringLiteral("reasons"), reasonsOf(plan)}};
}

// Runs the row's operation on its own copy of the snapshot; returns the outcome in the shape
// of the row's "expect".
QJsonObject run(const RoutingRow &row, const RoutingBindingsSnapshot &snapshot)
{
    QString message;
    if (row.operation == QLatin1StringView("validate")) {
        const bool ok = validateSavedBindings(snapshot, &message);
        return {{QStringLiteral("ok"), ok}, {QStringLiteral("message"), message}};
    }
    if (row.operation == QLatin1StringView("chooseInput")) {
        const bool preferInterface = row.row.value(QLatin1StringView("preferInterface")).toBool();
        return {{QStringLiteral("id"), chooseAutomaticInput(row.inventory, preferInterface)}};
    }
    if (row.operation == QLatin1StringView("devicePlan")) {
        StartupRoutingPlan plan = earlierPlan();
        const bool automatic = row.row.value(QLatin1StringView("automatic")).toBool();
        const bool ok = planAutomaticDevices(snapshot, row.inventory, plan, &message, automatic);
        if (!ok && !(plan == earlierPlan()))
            return {{QStringLiteral("refusedPlanTouched"), true}};
        return outcome(ok, message, plan);
    }
    if (row.operation == QLatin1StringView("intent")) {
        StartupRoutingPlan plan = earlierPlan();
        const bool ok = parseStartupRoutingIntent(snapshot, row.request, row.inventory, plan, &message);
        return outcome(ok, message, plan);
    }
    if (row.operation == QLatin1StringView("report"))
        return {{QStringLiteral("report"), planStartupRouting(snapshot, row.inventory)}};
    qFatal("unknown routing fixture operation '%s'", qPrintable(row.operation));
    return {};
}

} // namespace

class TestStartupRouting : public QObject
{
    Q_OBJECT

private slots:
    void fixtureRows_data()
    {
        QTest::addColumn<RoutingRow>("row");
        const QList<RoutingRow> rows = loadRoutingRows(QStringLiteral(ZOLV_ROUTING_FIXTURES));
        QVERIFY(!rows.isEmpty());
        for (const RoutingRow &row : rows)
            QTest::addRow("%s: %s", qPrintable(row.file), qPrintable(row.name)) << row;
    }

    void fixtureRows()
    {
        QFETCH(RoutingRow, row);
        const RoutingBindingsSnapshot before = row.snapshot;
        RoutingBindingsSnapshot snapshot = row.snapshot;
        const QJsonObject actual = run(row, snapshot);
        QVERIFY2(snapshot == before, "the snapshot changed");
        QString path = QStringLiteral("expect");
        QVERIFY2(matchesExpectation(actual, row.expect, path), qPrintable(path));
    }
};

} // namespace test_startup_routing

QTEST_GUILESS_MAIN(test_startup_routing::TestStartupRouting)
#include "test_startup_routing.moc"
