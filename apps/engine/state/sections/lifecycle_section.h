#pragma once

#include "apps/engine/state/sections/lifecycle_status.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zolv::engine {

// "audioSafety" as the state documents carry it, built again only when one of its inputs changed
// (the lifecycle-busy test's answer among them, asked as the section asks it) and handed out as
// the same object otherwise.
//
// Thread use: the Runtime's main thread.
class LifecycleSection
{
public:
    const QJsonObject &section(const LifecycleInputs &inputs);
    // How many times the section was built (not handed out again) so far.
    int builds() const { return m_builds; }

private:
    // The inputs' values, with the lifecycle-busy test's answer in place of the test.
    struct Reading {
        std::uint64_t word = 0;
        std::uint32_t claimState = 0;
        std::uint64_t generation = 0;
        bool cleanupPending = false;
        bool pendingOperation = false;
        bool discoveryReady = false;
        bool lifecycleBusy = false;
        QString engineInstance;
        std::uint64_t ownerGeneration = 0;
        bool powerNotificationAvailable = false;
        bool suspended = false;
        bool resumePending = false;
        QJsonObject deviceWork;
        QString initialBindingError;
        bool operator==(const Reading &) const = default;
    };
    static Reading readingOf(const LifecycleInputs &inputs);

    std::optional<Reading> m_reading;
    QJsonObject m_section;
    int m_builds = 0;
};

} // namespace zolv::engine
