#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <utility>

namespace zolv::engine {

// What a scene switch changes and gives back when it fails half-way.
struct SceneSnapshot
{
    QJsonObject document;
    QJsonArray inputBindings;
    QJsonObject applicationSelections;
    QJsonObject captureNotices;
    QStringList pendingApplicationCaptures;
    QString previewMixId;
    std::map<QString, QJsonObject> effectRecords;
    bool routingConfigured = false;
    session::MixSettings mix;
};

// Armed by a scene switch once the outgoing scene is stored: when the switch leaves before it is
// committed, the destructor hands the snapshot and the failure text to the rollback, so that every
// early return on a failed step restores the previous scene.
class SceneRollbackGuard
{
public:
    using Rollback = std::function<void(const SceneSnapshot &snapshot, const QString &failure)>;

    SceneRollbackGuard(SceneSnapshot snapshot, Rollback rollback);
    ~SceneRollbackGuard();
    SceneRollbackGuard(const SceneRollbackGuard &) = delete;
    SceneRollbackGuard &operator=(const SceneRollbackGuard &) = delete;

    // The text the rollback publishes as the error.
    void fail(const QString &failure) { m_failure = failure; }
    // The switch is in force: nothing is rolled back.
    void commit() { m_committed = true; }
    bool committed() const { return m_committed; }
    // The switch goes on beyond the guard's scope: the caller takes the snapshot to roll back itself.
    SceneSnapshot release()
    {
        m_committed = true;
        return std::move(m_snapshot);
    }

private:
    SceneSnapshot m_snapshot;
    Rollback m_rollback;
    QString m_failure;
    bool m_committed = false;
};

} // namespace zolv::engine
