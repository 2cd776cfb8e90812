#include "apps/engine/external_sources/new_playback_watch.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <mutex>
#include <thread>
#include <vector>

namespace test_new_playback_watch {

using namespace zolv::engine;
using namespace zolv::platform::host;

namespace {

// Endpoints whose session notices the test sends from a thread of its own, as the sound server's
// library does; removing the observer waits for a notice in progress.
class NoticeSendingEndpoints final : public EndpointDirectory
{
public:
    std::vector<EndpointDescription> endpoints() override { return {}; }
    HRESULT defaultEndpoint(EndpointFlow, std::uint32_t, std::u16string &) override { return 0x80070490; }
    HRESULT setVolume(std::u16string_view, float) override { return S_OK; }
    HRESULT setMute(std::u16string_view, bool) override { return S_OK; }
    void addObserver(EndpointObserver *observer) override
    {
        const std::lock_guard lock(m_mutex);
        m_observer = observer;
    }
    void removeObserver(EndpointObserver *observer) override
    {
        const std::lock_guard lock(m_mutex);
        if (m_observer == observer)
            m_observer = nullptr;
    }

    // Sends a session of each pid, in order, from another thread, and returns once all are sent.
    void sendSessionsFromAnotherThread(const std::vector<std::uint32_t> &pids)
    {
        std::thread([this, pids] {
            for (const std::uint32_t pid : pids) {
                const std::lock_guard lock(m_mutex);
                if (m_observer)
                    m_observer->sessionCreated(u"sink-1", pid);
            }
        }).join();
    }

private:
    std::mutex m_mutex; // m_observer, and a notice in progress
    EndpointObserver *m_observer = nullptr;
};

// Calls of `appeared` as the owner's thread saw them.
struct Appearances {
    int count = 0;
    bool allOnOwnerThread = true;
};

} // namespace

class TestNewPlaybackWatch : public QObject
{
    Q_OBJECT

private slots:
    // A burst of new sessions from the endpoints' thread is one call on the owner's thread, after the
    // burst; the engine's own sessions call nothing; a burst after that call is another call.
    void aBurstOfOtherProcessesSessionsIsOneCallOnTheOwnersThread();
    // A call still queued when the watch goes is dropped with it.
    void aWatchThatGoesCallsNothingMore();
};

void TestNewPlaybackWatch::aBurstOfOtherProcessesSessionsIsOneCallOnTheOwnersThread()
{
    NoticeSendingEndpoints endpoints;
    Appearances seen;
    NewPlaybackWatch watch(endpoints, [&seen] {
        ++seen.count;
        seen.allOnOwnerThread = seen.allOnOwnerThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    const auto ownPid = std::uint32_t(QCoreApplication::applicationPid());

    endpoints.sendSessionsFromAnotherThread({ownPid, ownPid});
    QCoreApplication::processEvents();
    QCOMPARE(seen.count, 0);

    endpoints.sendSessionsFromAnotherThread({ownPid + 1, ownPid + 2, ownPid, ownPid + 3});
    QCOMPARE(seen.count, 0);
    QTRY_COMPARE_WITH_TIMEOUT(seen.count, 1, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(seen.count, 1);

    endpoints.sendSessionsFromAnotherThread({ownPid + 4});
    QTRY_COMPARE_WITH_TIMEOUT(seen.count, 2, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(seen.count, 2);
    QVERIFY(seen.allOnOwnerThread);
}

void TestNewPlaybackWatch::aWatchThatGoesCallsNothingMore()
{
    NoticeSendingEndpoints endpoints;
    int count = 0;
    auto watch = std::make_unique<NewPlaybackWatch>(endpoints, [&count] { ++count; });
    endpoints.sendSessionsFromAnotherThread({std::uint32_t(QCoreApplication::applicationPid()) + 1});
    watch.reset();
    QCoreApplication::processEvents();
    QCOMPARE(count, 0);
    // Nobody listens now.
    endpoints.sendSessionsFromAnotherThread({std::uint32_t(QCoreApplication::applicationPid()) + 2});
    QCoreApplication::processEvents();
    QCOMPARE(count, 0);
}

} // namespace test_new_playback_watch

QTEST_GUILESS_MAIN(test_new_playback_watch::TestNewPlaybackWatch)
#include "test_new_playback_watch.moc"
