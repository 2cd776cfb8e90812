/*
 * Drives makeNativeModuleInstance with a fake module through a table of refusals, a table of
 * successes and one null-module case. Rows carry a callback that edits the fake before it is
 * handed over, so one test body covers many failure modes. The fake writes calls and its own
 * destruction to a log held by shared pointer, which the refusal test can still read once the
 * module is gone. Out-parameters start with stale values where the test must prove that they are
 * overwritten.
 */
#include "core/session/modules/native_module_instance.h"

#include "fixtures/fake_module.h"

#include <QTest>

#include <functional>
#include <memory>

namespace test_native_module_instance {

using namespace zolv::session;
using zolv::modules::ModuleFormat;
using zolv::testing::FakeModule;

using ModuleEdit = std::function<void(FakeModule &)>;

} // namespace test_native_module_instance

// Both macros specialise a Qt template that lives in the global namespace, so the test namespace
// closes before them and opens again afterwards. They let QTest::addColumn and QFETCH carry these
// types.
Q_DECLARE_METATYPE(test_native_module_instance::ModuleEdit)
Q_DECLARE_METATYPE(test_native_module_instance::ModuleFormat)

namespace test_native_module_instance {

class TestNativeModuleInstance : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void accepted_data();
    void accepted();
    void missingModule();
};

void TestNativeModuleInstance::refusals_data()
{
    QTest::addColumn<ModuleFormat>("format");
    QTest::addColumn<ModuleEdit>("edit");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<int>("prepareCalls");

    // Rows built on this format get past the format check, so their failure comes from the edit or
    // the state alone.
    const ModuleFormat good{48000, 2, 1024};
    const ModuleEdit none = [](FakeModule &) {};
    const QByteArray invalidFormat("Invalid native module or format");
    const QByteArray badTiming("Invalid prepared native module timing or status");
    // The five format rows expect no prepare call: a bad format is refused before the module is
    // asked to do anything.
    QTest::newRow("32000 Hz") << ModuleFormat{32000, 2, 1024} << none << QByteArray() << invalidFormat << 0;
    QTest::newRow("3 channels") << ModuleFormat{48000, 3, 1024} << none << QByteArray() << invalidFormat << 0;
    QTest::newRow("0 channels") << ModuleFormat{48000, 0, 1024} << none << QByteArray() << invalidFormat << 0;
    QTest::newRow("block 0") << ModuleFormat{48000, 2, 0} << none << QByteArray() << invalidFormat << 0;
    QTest::newRow("block 1025") << ModuleFormat{48000, 2, 1025} << none << QByteArray() << invalidFormat << 0;
    QTest::newRow("prepare fails with its text")
        << good << ModuleEdit([](FakeModule &m) { m.prepareResult = false; m.prepareError = "Unsupported LSP format"; })
        << QByteArray() << QByteArray("Unsupported LSP format") << 1;
    // With prepareError left unset, a fixed fallback message must appear, so a refusal never comes
    // back without a reason.
    QTest::newRow("prepare fails without text")
        << good << ModuleEdit([](FakeModule &m) { m.prepareResult = false; }) << QByteArray()
        << QByteArray("Native module preparation failed") << 1;
    // The restore rows need a non-empty state, because an empty one skips the restore and the edit
    // would have no effect.
    QTest::newRow("restore fails with its text")
        << good << ModuleEdit([](FakeModule &m) { m.restoreResult = false; m.restoreError = "bad blob"; })
        << QByteArray("state") << QByteArray("bad blob") << 1;
    QTest::newRow("restore fails without text")
        << good << ModuleEdit([](FakeModule &m) { m.restoreResult = false; }) << QByteArray("state")
        << QByteArray("Native module state restore failed") << 1;
    // The text of a standard exception is passed on, while any other thrown value has no text to
    // read and gets a fixed message.
    QTest::newRow("prepare throws a standard exception")
        << good << ModuleEdit([](FakeModule &m) { m.prepareThrows = FakeModule::Throw::StandardException; })
        << QByteArray() << QByteArray("prepare exploded") << 1;
    QTest::newRow("prepare throws something else")
        << good << ModuleEdit([](FakeModule &m) { m.prepareThrows = FakeModule::Throw::OtherValue; }) << QByteArray()
        << QByteArray("Native module preparation threw an exception") << 1;
    QTest::newRow("timing throws")
        << good << ModuleEdit([](FakeModule &m) { m.timingThrows = FakeModule::Throw::StandardException; })
        << QByteArray() << QByteArray("timing exploded") << 1;
    // One frame past the accepted maximum of 192000, which accepted_data covers.
    QTest::newRow("latency 192001")
        << good << ModuleEdit([](FakeModule &m) { m.reported.latencyFrames = 192001; }) << QByteArray() << badTiming << 1;
    QTest::newRow("finite tail 44547222")
        << good << ModuleEdit([](FakeModule &m) { m.reported.tailFrames = 44547222; }) << QByteArray() << badTiming << 1;
    QTest::newRow("status 5")
        << good << ModuleEdit([](FakeModule &m) { m.reported.status = 5; }) << QByteArray() << badTiming << 1;
}

// Every refusal destroys the module, leaves the result empty and says why.
void TestNativeModuleInstance::refusals()
{
    QFETCH(ModuleFormat, format);
    QFETCH(ModuleEdit, edit);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, error);
    QFETCH(int, prepareCalls);

    auto module = std::make_unique<FakeModule>();
    // Taken before the move, since the module is expected to be destroyed inside the call.
    const std::shared_ptr<zolv::testing::FakeModuleLog> log = module->log;
    edit(*module);
    auto instance = std::make_shared<NativeModuleInstance>(); // a stale result that must be cleared
    QByteArray text = "stale";
    QVERIFY(!makeNativeModuleInstance(instance, std::move(module), format, text, state));
    QVERIFY(!instance);
    QCOMPARE(text, error);
    QVERIFY(log->destroyed);
    QCOMPARE(log->prepareCalls, prepareCalls);
}

void TestNativeModuleInstance::accepted_data()
{
    QTest::addColumn<ModuleEdit>("edit");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<int>("restoreCalls");

    QTest::newRow("no state skips the restore") << ModuleEdit([](FakeModule &) {}) << QByteArray() << 0;
    QTest::newRow("state restored") << ModuleEdit([](FakeModule &) {}) << QByteArray("blob") << 1;
    // The same 44547222 frames are refused when the tail is finite; the infinite flag lifts the
    // limit.
    QTest::newRow("infinite tail is no bound") << ModuleEdit([](FakeModule &m) {
        m.reported.tailFrames = 44547222;
        m.reported.infiniteTail = true;
    }) << QByteArray() << 0;
    // Both values sit exactly on their limits, so the limits are inclusive.
    QTest::newRow("latency 192000 and tail 44547221") << ModuleEdit([](FakeModule &m) {
        m.reported.latencyFrames = 192000;
        m.reported.tailFrames = 44547221;
    }) << QByteArray() << 0;
}

// The instance keeps the module, the format and the timing read after preparation and restore.
void TestNativeModuleInstance::accepted()
{
    QFETCH(ModuleEdit, edit);
    QFETCH(QByteArray, state);
    QFETCH(int, restoreCalls);

    auto module = std::make_unique<FakeModule>();
    // Stays usable after the move only because the instance then owns the same object; it would
    // dangle if the call destroyed the module.
    FakeModule *fake = module.get();
    edit(*fake);
    // A marker value: finding 7 in the instance shows that its timing came from this fake.
    fake->reported.lastSequence = 7;
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray error = "stale";
    const ModuleFormat format{44100, 1, 256};
    QVERIFY(makeNativeModuleInstance(instance, std::move(module), format, error, state));
    QVERIFY(error.isEmpty());
    QVERIFY(instance);
    // QCOMPARE needs both sides to have one type, hence the cast to the base class pointer.
    QCOMPARE(instance->processor.get(), static_cast<zolv::modules::Processor *>(fake));
    QCOMPARE(instance->format.sampleRate, 44100u);
    QCOMPARE(instance->format.channels, 1u);
    QCOMPARE(instance->format.maxBlockFrames, quint64(256));
    QCOMPARE(instance->timing.lastSequence, quint64(7));
    QCOMPARE(instance->timing.tailFrames, fake->reported.tailFrames);
    QCOMPARE(fake->log->prepareCalls, 1);
    QCOMPARE(fake->log->restoreCalls, restoreCalls);
    // Also holds for rows without state, where the log must still show an empty value.
    QCOMPARE(fake->log->restoredState, state);
    QVERIFY(!fake->log->destroyed);
}

void TestNativeModuleInstance::missingModule()
{
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray error;
    QVERIFY(!makeNativeModuleInstance(instance, nullptr, ModuleFormat{}, error));
    QCOMPARE(error, QByteArray("Invalid native module or format"));
}

} // namespace test_native_module_instance

QTEST_GUILESS_MAIN(test_native_module_instance::TestNativeModuleInstance)
#include "test_native_module_instance.moc"
