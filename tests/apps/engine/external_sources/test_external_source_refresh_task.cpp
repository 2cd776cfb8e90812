// The external-source refresh task's body: the listing of the product discovery, and the activity
// count dropping exactly once whether the listing returns or throws.

#include "apps/engine/external_sources/external_source_refresh_task.h"

#include "apps/engine/base/device_discovery_activity.h"
#include "apps/engine/runtime/runtime.h"
#include "fixtures/engine_seam_fakes.h"

#include <QTest>

#include <stdexcept>

namespace test_external_source_refresh_task {

using namespace zolv::engine;

namespace {

// Stands in for the listing alone: it returns the set object or throws, as the row asks.
class ScriptedListing : public fixture::FakeExternalSources
{
public:
    QJsonObject listing;
    bool throws = false;
    QJsonObject listExternalSources() override
    {
        if (throws)
            throw std::runtime_error("enumeration failed");
        return listing;
    }
};

} // namespace

// Both rows run the same body and end in the same checks, so the count must come out equal after a
// return and after an exception.
class TestExternalSourceRefreshTask : public QObject
{
    Q_OBJECT

private slots:
    void theListingIsReportedAndTheActivityEndsOnce_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("returns") << false;
        QTest::newRow("throws") << true;
    }

    void theListingIsReportedAndTheActivityEndsOnce()
    {
        QFETCH(bool, throws);
        ScriptedListing sources;
        sources.listing = QJsonObject{{"processes", QJsonArray{QJsonObject{{"pid", 4242}}}}};
        sources.throws = throws;
        // The count is shared by the process, so the checks are relative to its value here and not
        // to 0.
        const quint32 before = discoveryActivityCount.load();
        std::shared_ptr<DeviceDiscoveryActivity> activity = DeviceDiscoveryActivity::begin();
        QCOMPARE(discoveryActivityCount.load(), before + 1);
        bool thrown = false;
        try {
            // A test process installs no fixture discovery: the product's listing is taken.
            QCOMPARE(externalSourceRefreshTaskBody(sources, *activity), sources.listing);
        } catch (const std::runtime_error &) {
            // In the "throws" row the exception leaves the body before the comparison is made, so
            // only this flag records the outcome. It also shows that the body passes the exception
            // on.
            thrown = true;
        }
        QCOMPARE(thrown, throws);
        // The activity is still held here, so it was the body that ended it, not the destructor.
        QVERIFY(!activity->pending());
        QCOMPARE(discoveryActivityCount.load(), before);
        // Letting go of an activity that has already ended must not lower the count again: a
        // second drop would leave it at before - 1.
        activity.reset();
        QCOMPARE(discoveryActivityCount.load(), before);
    }
};

} // namespace test_external_source_refresh_task

QTEST_GUILESS_MAIN(test_external_source_refresh_task::TestExternalSourceRefreshTask)
#include "test_external_source_refresh_task.moc"
