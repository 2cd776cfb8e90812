// A reset never waits for the refresher: with the refresher held back (a slow creation the test
// controls), a second reset returns at once, the module goes on with its running instance, and
// once a fresh instance is ready the recorded reset is carried out exactly. Refreshes of
// instances whose reset waits come first. A refresher that has polled less often through a quiet
// spell still makes the standby that a reset after it used.

#include "fixtures/lsp_plugins_path.h"
#include "lib/dsp-modules/headless.h"
#include "lib/dsp-modules/standby_refresher.h"
#include "lsp_test_support.h"

#include <QTest>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test_lsp_standby {

using zolv::lsp::Headless;
using zolv::lsp::StandbyRefresher;
using namespace zolv::lsp::test;
using namespace std::chrono_literals;

namespace {

// Bounds on waits that only a fault makes long (a hang guard, not a timing measurement).
constexpr auto kHangGuard = 20s;

// Holds the refresher back before it builds a standby while closed, and notes which instance it
// was about to refresh, in order.
class RefreshGate
{
public:
    RefreshGate()
    {
        StandbyRefresher::instance().setRefreshGate([this](const Headless *instance) { pass(instance); });
    }
    ~RefreshGate()
    {
        open();
        StandbyRefresher::instance().setRefreshGate({});
    }

    void close()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waitForEntries(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return entered_.size() >= count; });
    }
    std::vector<const Headless *> entered()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_;
    }

private:
    void pass(const Headless *instance)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_.push_back(instance);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::vector<const Headless *> entered_;
};

// Opens the gate when the test leaves, also through a failed check. Declared after the instances,
// it runs before their destructors, which wait for a refresher that a closed gate holds.
class OpenGateOnExit
{
public:
    explicit OpenGateOnExit(RefreshGate &gate)
        : gate_(gate)
    {
    }
    ~OpenGateOnExit() { gate_.open(); }
    OpenGateOnExit(const OpenGateOnExit &) = delete;
    OpenGateOnExit &operator=(const OpenGateOnExit &) = delete;

private:
    RefreshGate &gate_;
};

std::unique_ptr<Headless> createLimiter()
{
    std::unique_ptr<Headless> instance = Headless::create("oss.limiter", 48000, 480);
    if (instance != nullptr) {
        instance->set("th", 0.2f);
        instance->set("lk", 3.0f);
    }
    return instance;
}

std::vector<float> processed(Headless &instance, const std::vector<float> &input)
{
    std::vector<float> output(input.size());
    for (std::size_t start = 0; start < input.size() / 2; start += 480) {
        if (instance.process(input.data() + 2 * start, nullptr, output.data() + 2 * start, 480) != 1)
            return {};
    }
    return output;
}

bool waitUntil(auto condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

class TestLspStandby : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondResetIsRecordedAndCarriedOutLater();
    void waitingResetsAreRefreshedFirst();
    void aResetAfterAQuietSpellIsRefreshed();
};

void TestLspStandby::initTestCase()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
}

void TestLspStandby::secondResetIsRecordedAndCarriedOutLater()
{
    RefreshGate gate;
    const std::unique_ptr<Headless> used = createLimiter();
    const std::unique_ptr<Headless> twin = createLimiter(); // the same history, reset once only
    const std::unique_ptr<Headless> fresh = createLimiter();
    const OpenGateOnExit openOnExit(gate);
    QVERIFY(used != nullptr && twin != nullptr && fresh != nullptr);
    gate.close();

    const std::vector<float> loud = stereoSine(4800, 0.9f, 220.0);
    QVERIFY(!processed(*used, loud).empty());
    QVERIFY(!processed(*twin, loud).empty());
    QVERIFY(used->reset());
    QVERIFY(twin->reset());
    QVERIFY(gate.waitForEntries(1)); // the refresher is now stuck making a standby

    // Process one block and reset again, on a thread of its own so that a reset that waits for
    // the refresher shows as a hang instead of one.
    const std::vector<float> block = stereoSine(480, 0.7f, 330.0);
    std::vector<float> usedBlock(block.size());
    std::vector<float> twinBlock(block.size());
    std::promise<bool> done;
    std::future<bool> secondReset = done.get_future();
    std::thread driver([&] {
        const bool processedBlock = used->process(block.data(), nullptr, usedBlock.data(), 480) == 1;
        done.set_value(processedBlock && used->reset());
    });
    const bool returned = secondReset.wait_for(kHangGuard) == std::future_status::ready;
    if (!returned)
        gate.open(); // lets the waiting reset finish, so that the thread can be joined
    driver.join();
    QVERIFY2(returned, "the second reset waited for the refresher");
    QVERIFY(secondReset.get());
    QCOMPARE(twin->process(block.data(), nullptr, twinBlock.data(), 480), 1);
    QCOMPARE(usedBlock, twinBlock);
    QVERIFY(used->resetPending());

    // Until a fresh instance is ready the running one goes on, with its history: no gap, no
    // silence, nothing past the limiter that a fresh instance would let through.
    QVERIFY(!used->standbyReady());
    const std::vector<float> more = stereoSine(2400, 0.9f, 440.0);
    const std::vector<float> fromUsed = processed(*used, more);
    QVERIFY(!fromUsed.empty());
    QCOMPARE(fromUsed, processed(*twin, more));
    QVERIFY(rmsDb(fromUsed) > -40.0);
    QVERIFY(used->resetPending());

    gate.open();
    QVERIFY(waitUntil([&] { return used->standbyReady(); }));
    const std::vector<float> probe = [] {
        std::vector<float> impulse = stereoSine(4800, 0.2f, 1000.0);
        impulse[0] = 1.0f;
        impulse[1] = -1.0f;
        return impulse;
    }();
    const std::vector<float> afterReset = processed(*used, probe);
    QVERIFY(!used->resetPending());
    QVERIFY(!afterReset.empty());
    QCOMPARE(afterReset, processed(*fresh, probe));
}

void TestLspStandby::waitingResetsAreRefreshedFirst()
{
    RefreshGate gate;
    std::vector<std::unique_ptr<Headless>> instances;
    const OpenGateOnExit openOnExit(gate);
    for (int i = 0; i < 3; ++i) {
        instances.push_back(Headless::create("oss.compressor", 48000, 480));
        QVERIFY(instances.back() != nullptr);
    }
    Headless &first = *instances[0];
    Headless &second = *instances[1];
    Headless &third = *instances[2];
    gate.close();

    const std::vector<float> block = stereoSine(480, 0.5f, 440.0);
    for (const std::unique_ptr<Headless> &instance : instances) {
        QVERIFY(!processed(*instance, block).empty());
        QVERIFY(instance->reset());
    }
    QVERIFY(gate.waitForEntries(1));
    QCOMPARE(gate.entered().front(), &first);

    // The third one resets again while the first one's standby is still being made.
    QVERIFY(!processed(third, block).empty());
    QVERIFY(third.reset());
    QVERIFY(third.resetPending());

    gate.open();
    QVERIFY(waitUntil([&] {
        return first.standbyReady() && second.standbyReady() && third.standbyReady();
    }));
    const std::vector<const Headless *> expected{&first, &third, &second};
    QCOMPARE(gate.entered(), expected);
}

void TestLspStandby::aResetAfterAQuietSpellIsRefreshed()
{
    const std::unique_ptr<Headless> used = createLimiter();
    const std::unique_ptr<Headless> fresh = createLimiter();
    QVERIFY(used != nullptr && fresh != nullptr);
    const std::vector<float> loud = stereoSine(4800, 0.9f, 220.0);
    for (int round = 0; round < 3; ++round) {
        // Long enough for the polls to have spread out to their idle interval.
        std::this_thread::sleep_for(10 * StandbyRefresher::kIdlePollInterval);
        QVERIFY(used->standbyReady());
        QVERIFY(!processed(*used, loud).empty());
        QVERIFY(used->reset());
        QVERIFY2(waitUntil([&] { return used->standbyReady(); }), qPrintable(QString::number(round)));
    }
    // The last reset cleared the limiter's history: it now runs as a fresh instance does.
    const std::vector<float> probe = stereoSine(2400, 0.5f, 1000.0);
    QCOMPARE(processed(*used, probe), processed(*fresh, probe));
}

} // namespace test_lsp_standby

QTEST_APPLESS_MAIN(test_lsp_standby::TestLspStandby)
#include "test_lsp_standby.moc"
