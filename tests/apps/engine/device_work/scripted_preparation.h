#pragma once

// A scripted stand-in for the preparation steps and the endpoint transport: it records which thread
// ran each step, can fail or cancel at any step, and fills the lease with objects whose destruction
// is logged, so that tests see the teardown order and the thread that ran it.

#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/session_preparation.h"
#include "apps/engine/device_work/session_transport.h"
#include "core/audio/engine/ownership/audio_stop_context.h"

#include <QMutex>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace fixture {

using namespace zolv::engine;

// Thread-safe ordered log.
struct TeardownLog {
    void note(const QString &entry)
    {
        QMutexLocker lock(&mutex);
        entries.append(entry);
        threads.push_back(std::this_thread::get_id());
    }
    QStringList snapshot()
    {
        QMutexLocker lock(&mutex);
        return entries;
    }
    std::vector<std::thread::id> threadSnapshot()
    {
        QMutexLocker lock(&mutex);
        return threads;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        entries.clear();
        threads.clear();
    }
    QMutex mutex;
    QStringList entries;
    std::vector<std::thread::id> threads;
};

// A transport that only records: started with which mask, asked to stop, destroyed.
class ScriptedTransport final : public SessionTransport
{
public:
    ScriptedTransport(TeardownLog *log, bool failStart, std::atomic<int> *stops = nullptr)
        : m_log(log), m_failStart(failStart), m_stops(stops)
    {
    }
    ~ScriptedTransport() override
    {
        if (m_log)
            m_log->note(QStringLiteral("transport"));
    }
    bool start(std::uint32_t slotMask, QString &error) override
    {
        startedMask = slotMask;
        if (m_failStart) {
            error = QStringLiteral("transport refused");
            return false;
        }
        running = true;
        return true;
    }
    void requestStop() override
    {
        stopRequested = true;
        running = false;
        if (m_stops)
            m_stops->fetch_add(1);
    }
    bool isRunning() const override { return running.load(); }
    zolv::platform::EndpointTransport *native() override { return nullptr; }

    std::atomic<std::uint32_t> startedMask{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};

private:
    TeardownLog *m_log;
    bool m_failStart;
    std::atomic<int> *m_stops;
};

// A parked object whose destruction is logged.
inline std::shared_ptr<void> loggedObject(TeardownLog &log, const QString &name)
{
    return std::shared_ptr<void>(new int(0), [&log, name](void *object) {
        log.note(name);
        delete static_cast<int *>(object);
    });
}

class ScriptedPreparation final : public SessionPreparation
{
public:
    enum Step { Modules, Session, Begin, Initial, StepCount };

    bool buildModules(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override
    {
        return run(Modules, request, lease, error);
    }
    void createSession(AudioDeviceRequest &request, AudioSessionLease &lease) override
    {
        QString unused;
        run(Session, request, lease, unused);
        auto transport = std::make_unique<ScriptedTransport>(log, failTransportStart, &transportStops);
        lastTransport = transport.get();
        lease.transport = std::move(transport);
        if (log) {
            lease.retiredObjects[0] = loggedObject(*log, QStringLiteral("objects"));
            lease.retainedObjects[0] = loggedObject(*log, QStringLiteral("retained"));
            lease.dependencies[1] = loggedObject(*log, QStringLiteral("dependencies"));
        }
    }
    bool beginSession(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override
    {
        return run(Begin, request, lease, error);
    }
    bool prepareInitialAudio(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) override
    {
        return run(Initial, request, lease, error);
    }
    bool lastStartFailed(const AudioSessionLease &) const override { return deviceLost; }

    std::atomic<int> failAt{-1};   // this step fails with "step failed"
    std::atomic<int> cancelAt{-1}; // this step sets the start's stop context, then succeeds
    std::atomic<int> throwAt{-1};
    std::atomic<bool> deviceLost{false};
    bool failTransportStart = false;
    std::function<void(Step)> onStep; // runs on the preparation thread
    TeardownLog *log = nullptr;
    std::atomic<int> stepsRun{0};
    // The last transport made; it dies with its lease on the retirement thread.
    std::atomic<ScriptedTransport *> lastTransport{nullptr};
    // Stop requests of every transport made, readable after they are gone.
    std::atomic<int> transportStops{0};
    std::thread::id preparingThread;

private:
    bool run(Step step, AudioDeviceRequest &request, AudioSessionLease &, QString &error)
    {
        preparingThread = std::this_thread::get_id();
        stepsRun.fetch_add(1);
        if (onStep)
            onStep(step);
        if (throwAt.load() == step)
            throw std::runtime_error("scripted");
        if (cancelAt.load() == step)
            request.stopContext->set();
        if (failAt.load() == step) {
            error = QStringLiteral("step failed");
            return false;
        }
        return true;
    }
};

// A request that submit accepts: a held stamp, the word, a cancel flag and a stop context.
inline AudioDeviceRequest acceptableRequest(const std::shared_ptr<AudioOwnershipWord> &word)
{
    AudioDeviceRequest request;
    request.stamp.sequence = 1;
    request.stamp.ownerToken = 1;
    request.ownershipWord = word;
    request.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    request.stopContext = makeAudioStopContext();
    return request;
}

} // namespace fixture
