#include "apps/engine/device_inventory/device_inventory_task.h"

#include "apps/engine/devices/classification/inventory_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zolv::engine {

DeviceInventoryResult inventoryTaskBody(DeviceDiscovery &discovery, const std::shared_ptr<DeviceDiscoveryActivity> &activity,
                                        qint64 launchedAtMs)
{
    DeviceInventoryResult result;
    {
        const DeviceDiscoveryActivityEnd end(*activity);
        if (qgetenv("ZOLV_STARTUP_TIMING") == "1") {
            std::fprintf(stderr, "ZolvStartup step=device-discovery-queue elapsedMs=%lld\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - launchedAtMs));
            std::fflush(stderr);
        }
        result.inventory = discovery.discoverDevices();
        result.complete = true;
    }
    return result;
}

namespace {

// The inventory pass as a task of Qt's pool. A pooled thread that takes the next task without going
// to sleep is ordered after the thread that queued it only by Qt's own mutex, a futex the thread
// sanitizer cannot see; the task says so itself, before it reads what it was made with.
class InventoryTask final : public QtConcurrent::RunFunctionTaskBase<DeviceInventoryResult>
{
public:
    InventoryTask(std::shared_ptr<DeviceDiscovery> discovery, std::shared_ptr<DeviceDiscoveryActivity> activity,
                  qint64 launchedAtMs)
        : m_discovery(std::move(discovery))
        , m_activity(std::move(activity))
        , m_launchedAtMs(launchedAtMs)
    {
    }

    QFuture<DeviceInventoryResult> launch()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
        return start(QtConcurrent::TaskStartParameters{QThreadPool::globalInstance(), 0});
    }

protected:
    void runFunctor() override
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
        promise.reportAndMoveResult(inventoryTaskBody(*m_discovery, m_activity, m_launchedAtMs));
    }

private:
    std::shared_ptr<DeviceDiscovery> m_discovery;
    std::shared_ptr<DeviceDiscoveryActivity> m_activity;
    qint64 m_launchedAtMs;
};

} // namespace

QFuture<DeviceInventoryResult> launchInventoryTask(std::shared_ptr<DeviceDiscovery> discovery,
                                                   std::shared_ptr<DeviceDiscoveryActivity> activity, qint64 launchedAtMs)
{
    return (new InventoryTask(std::move(discovery), std::move(activity), launchedAtMs))->launch();
}

JackWatch buildJackWatchMap(const QJsonObject &inventory)
{
    JackWatch watch;
    QSet<QString> seen;
    for (const QJsonValue &value : inventory.value(kInventoryInputs).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString nativeId = entry.value(QLatin1StringView("nativeId")).toString();
        if (nativeId.isEmpty() || nativeId.contains(QChar(u'\0')))
            continue;
        if (seen.contains(nativeId)) {
            watch.remove(nativeId);
            continue;
        }
        seen.insert(nativeId);
        // Only a physical entry: its id is the Base64 of its native id, which no virtual slot's is.
        const bool physical = entryId(entry) == QString::fromLatin1(nativeId.toUtf8().toBase64());
        const QJsonValue connected = entry.value(QLatin1StringView("jackConnected"));
        if (physical && isJsonTrue(entry.value(QLatin1StringView("jackKnown"))) && connected.isBool()
            && isJsonFalse(entry.value(QLatin1StringView("virtual")))
            && isJsonFalse(entry.value(QLatin1StringView("softwareEnumerated")))
            && !isJsonTrue(entry.value(QLatin1StringView("routingBlocked"))))
            watch.insert(nativeId, connected.toBool());
    }
    return watch;
}

} // namespace zolv::engine
