/*
 * Runs a ModuleAdapter of four effect types through its whole life: prepare, restore a state,
 * process blocks with parameter events, reset and save. Settings reach an adapter by two routes, a
 * JSON state document and events carried with a block, and several tests put the same value
 * through both. Results are read back from the output samples, from values() and from timing(),
 * whose status tells a refused block, refused events and a failed kernel apart. Most tests start
 * from the helpers that edit a default state and hand back a prepared adapter. Expected audio
 * comes from a reference kernel, a second adapter or plain arithmetic.
 */
#include "effects/free/module_adapter.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/module_blocks.h"

#include <QTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <vector>

namespace test_free_module_adapter {

using namespace zolv::freefx;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::session::ParameterEvent;
using Events = QList<ParameterEvent>;

} // namespace test_free_module_adapter

// The macro specialises a Qt template and has to stand at global scope, which is why the namespace
// is closed before it and opened again after it. Without the registration the Events columns of
// the data tables could not be stored in a QVariant and fetched.
Q_DECLARE_METATYPE(test_free_module_adapter::Events)

namespace test_free_module_adapter {

namespace {

// These numbers select the effect in the adapter's constructor. In processingAllocatesNothing
// their order must also match the rows of the event table.
constexpr std::uint32_t kInput = 0, kStereo = 1, kEqualizer = 2, kDelay = 3;

// The count is in single floats, not frames: stereo callers pass twice the frames, and mono
// callers pass the frames themselves.
std::vector<float> noise(std::size_t samples, std::uint32_t seed = 11)
{
    return zolv::testing::uniformNoise(samples, 0.4f, seed);
}

using zolv::testing::moduleBlock;

// The state document of a type with some slots changed.
QByteArray stateOf(std::uint32_t type, const QList<QPair<int, double>> &changes)
{
    // An unprepared adapter supplies the defaults, and the edited values are not checked here.
    // Tests can therefore build documents that are meant to be refused, such as a gain of 24.5. An
    // index must lie inside the existing array.
    ModuleAdapter adapter(type);
    QJsonObject object = QJsonDocument::fromJson(adapter.saveState()).object();
    QJsonArray values = object.value("values").toArray();
    for (const auto &[index, value] : changes)
        values[index] = value;
    // toArray() returned a separate value, so the edits reach the document only through this
    // insert.
    object.insert("values", values);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Prepares first and restores second, so the changes are judged at the sample rate of the given
// format and not at that of an unprepared adapter. Returns null if either step fails and drops the
// error text; many callers use the pointer directly, so the format and changes they pass must be
// valid.
std::unique_ptr<ModuleAdapter> preparedAdapter(std::uint32_t type, ModuleFormat format = {48000, 2, 512},
                                               const QList<QPair<int, double>> &changes = {})
{
    auto adapter = std::make_unique<ModuleAdapter>(type);
    QByteArray error;
    if (!adapter->prepare(format, error))
        return nullptr;
    // With no changes the restore is skipped entirely, which leaves the event sequence where
    // prepare put it. After a restore the last sequence is 1, so the first event then needs
    // sequence 1 or higher.
    if (!changes.isEmpty() && !adapter->restoreState(stateOf(type, changes), error))
        return nullptr;
    return adapter;
}

} // namespace

// Qt Test runs the private slots, and a slot named with the suffix _data fills the table for the
// test of the same name, which then runs once per row. Each row builds its own adapter, so no
// state passes from one row to the next.
class FreeModuleAdapterTest : public QObject {
    Q_OBJECT

private slots:
    void freshAdapterHasDefaultsAndRefusesBlocks()
    {
        ModuleAdapter adapter(kEqualizer);
        const auto in = noise(64);
        std::vector<float> out(64);
        // The 64 floats are 32 stereo frames, so the block itself is well formed and the missing
        // prepare() is what gets it refused.
        QVERIFY(!adapter.process(moduleBlock(in, out, 32), nullptr, 0));
        QCOMPARE(adapter.timing().status, ModuleAdapter::kBlockRefused);
        const QByteArray state = adapter.saveState();
        // The comparison is on bytes, so key order, number formatting and the absence of spaces
        // are all part of the saved format.
        QVERIFY(state.startsWith(R"({"schemaVersion":1,"typeId":"free.equalizer8","values":[0,1,0,)"));
        QVERIFY(state.contains(R"(1,0,75,0,0.7071067811865476,12,0,0,0,0,1,0,140,)"));
        // Equaliser bands lie ten slots apart from slot 100: the first band's frequency is slot
        // 102, the second's 112. The last band starts at 170 and its sixth value, the 12 here, is
        // slot 175, the end of the 176 values.
        QVERIFY(state.endsWith(R"(1,0,12000,0,0.7071067811865476,12]})"));
        QVERIFY(!state.contains(' '));
        // Other tests lean on these defaults: slot 1 is off, the left and right delays are 250 and
        // 375 ms, feedback is 0.2 and the corners are 80 and 8000 Hz.
        QVERIFY(ModuleAdapter(kDelay).saveState().startsWith(
            R"({"schemaVersion":1,"typeId":"free.voice_delay","values":[0,0,1,250,375,0.2,80,8000,0,0,)"));
    }

    // An empty error marks a row that must succeed. The accepted and refused rows sit on both
    // sides of the block limit, 1024 frames against 1025.
    void prepareFailures_data()
    {
        QTest::addColumn<std::uint32_t>("type");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<quint64>("blockFrames");
        QTest::addColumn<QByteArray>("stateBefore");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("48 kHz stereo") << kInput << 48000u << 2u << quint64(512) << QByteArray() << QByteArray();
        QTest::newRow("96 kHz mono, 1024 frames") << kDelay << 96000u << 1u << quint64(1024) << QByteArray() << QByteArray();
        QTest::newRow("32 kHz") << kInput << 32000u << 2u << quint64(512) << QByteArray()
                                << QByteArray("unsupported free-effect format");
        QTest::newRow("three channels") << kStereo << 48000u << 3u << quint64(512) << QByteArray()
                                        << QByteArray("unsupported free-effect format");
        QTest::newRow("1025 frames") << kStereo << 48000u << 2u << quint64(1025) << QByteArray()
                                     << QByteArray("unsupported free-effect format");
        // 20000 Hz passes at the 48 kHz of an unprepared adapter, not at 44.1 kHz.
        QTest::newRow("band above the new rate's limit")
            << kEqualizer << 44100u << 2u << quint64(256) << stateOf(kEqualizer, {{102, 20000.0}})
            << QByteArray("invalid free-effect state");
        // Distinct in double precision, equal in single: the kernel refuses what the check passed.
        QTest::newRow("kernel refuses")
            << kDelay << 48000u << 2u << quint64(256) << stateOf(kDelay, {{6, 999.99999999}, {7, 1000.0}})
            << QByteArray("free-effect preparation rejected settings");
    }

    void prepareFailures()
    {
        QFETCH(std::uint32_t, type);
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(quint64, blockFrames);
        QFETCH(QByteArray, stateBefore);
        QFETCH(QByteArray, error);
        ModuleAdapter adapter(type);
        QByteArray reported;
        // The early restore has to succeed, which shows that the state passes before a format is
        // known and that the later refusal comes from prepare().
        if (!stateBefore.isEmpty())
            QVERIFY(adapter.restoreState(stateBefore, reported));
        // The old text proves that prepare() writes the error on both outcomes: a success must
        // clear it, not just leave it alone.
        reported = "stale";
        QCOMPARE(adapter.prepare({rate, channels, blockFrames}, reported), error.isEmpty());
        QCOMPARE(reported, error);
        QCOMPARE(adapter.isPrepared(), error.isEmpty());
    }

    // Rows go from the outermost check inwards: size, JSON syntax, keys and shape, element type,
    // and last the parameter ranges. An empty error marks the one document that must be accepted.
    void restoreFailures_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QByteArray>("error");
        const QByteArray good = ModuleAdapter(kInput).saveState();
        QJsonObject object = QJsonDocument::fromJson(good).object();
        // Works on a copy, so the rows do not affect each other. Inserting a known key replaces
        // its value; inserting an unknown one gives the object a fourth member.
        const auto withMember = [&](const QString &key, const QJsonValue &value) {
            QJsonObject changed = object;
            changed.insert(key, value);
            return QJsonDocument(changed).toJson(QJsonDocument::Compact);
        };
        QJsonArray short175 = object.value("values").toArray();
        short175.removeLast();
        QJsonArray withTrue = object.value("values").toArray();
        withTrue[40] = true;
        // Trailing spaces are legal JSON, so the padded document differs from the good one only in
        // length. It fills the limit exactly, and one more space in the next row goes over it.
        QByteArray padded = good + QByteArray(ModuleAdapter::kMaxStateBytes - good.size(), ' ');
        QTest::newRow("exactly 16384 bytes") << padded << QByteArray();
        QTest::newRow("16385 bytes") << padded + ' ' << QByteArray("free-effect state too large");
        QTest::newRow("not JSON") << QByteArray("{\"schemaVersion\":1,") << QByteArray("invalid free-effect state JSON");
        QTest::newRow("an array") << QByteArray("[1,2]") << QByteArray("invalid free-effect state JSON");
        QTest::newRow("a fourth key") << withMember("extra", 1) << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("version 2") << withMember("schemaVersion", 2) << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("version as text") << withMember("schemaVersion", "1") << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("another type") << withMember("typeId", "free.voice_delay") << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("175 values") << withMember("values", short175) << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("values not an array") << withMember("values", 176) << QByteArray("free-effect state version/type/shape mismatch");
        QTest::newRow("a boolean value") << withMember("values", withTrue) << QByteArray("non-numeric free-effect state");
        QTest::newRow("gain out of range") << stateOf(kInput, {{2, 24.5}}) << QByteArray("invalid free-effect parameter state");
        QTest::newRow("slope 30") << stateOf(kInput, {{5, 30}}) << QByteArray("invalid free-effect parameter state");
        QTest::newRow("flag 0.5") << stateOf(kInput, {{3, 0.5}}) << QByteArray("invalid free-effect parameter state");
    }

    // A refused state leaves values and kernel as they were.
    void restoreFailures()
    {
        QFETCH(QByteArray, state);
        QFETCH(QByteArray, error);
        // Slot 2 starts at -3, away from its default of 0, so that a restore which took effect can
        // be told from one that did not.
        auto adapter = preparedAdapter(kInput, {48000, 2, 256}, {{2, -3.0}});
        QVERIFY(adapter);
        QByteArray reported = "stale";
        QCOMPARE(adapter->restoreState(state, reported), error.isEmpty());
        QCOMPARE(reported, error);
        // The accepted document holds the defaults and brings the gain back to 0; every refused
        // one must leave the -3 in place.
        QCOMPARE(adapter->values()[2], error.isEmpty() ? 0.0 : -3.0);
    }

    void stateRoundTripsExactly_data()
    {
        QTest::addColumn<std::uint32_t>("type");
        QTest::addColumn<Events>("events");
        // An event lists slot, frame offset within the block, value and sequence. Within a row
        // each slot appears once, because the test expects every event's value to be still in
        // place after the block. Values such as 0.1 and 0.30000000000000004 survive only if the
        // text keeps full double precision.
        QTest::newRow("input") << kInput << Events{{2, 0, -7.25, 1}, {3, 0, 1, 1}, {4, 0, 123.456, 2}};
        QTest::newRow("stereo position") << kStereo << Events{{2, 3, -0.3, 1}, {8, 3, 1.7, 1}, {9, 9, -23.5, 4}};
        QTest::newRow("equalizer") << kEqualizer << Events{{103, 0, 0.1, 1}, {175, 0, 48, 1}, {174, 0, 0.30000000000000004, 1}};
        QTest::newRow("voice delay") << kDelay << Events{{1, 0, 1, 1}, {5, 0, 0.85, 2}, {7, 5, 21600, 3}};
    }

    // Events change what is saved; restoring it elsewhere gives the same bytes and sequence 1.
    void stateRoundTripsExactly()
    {
        QFETCH(std::uint32_t, type);
        QFETCH(Events, events);
        auto adapter = preparedAdapter(type);
        const auto in = noise(2 * 64);
        std::vector<float> out(in.size());
        QVERIFY(adapter->process(moduleBlock(in, out, 64), events.constData(), events.size()));
        const QByteArray saved = adapter->saveState();
        for (const ParameterEvent &event : events)
            QCOMPARE(adapter->values()[event.parameterIndex], event.value);

        // The second adapter has seen none of the events, so whatever it saves can only come from
        // the document.
        auto other = preparedAdapter(type);
        QByteArray error;
        QVERIFY(other->restoreState(saved, error));
        QCOMPARE(other->saveState(), saved);
        // The sequence is not part of the document: the first adapter may have reached 4, yet a
        // restored one stands at 1.
        QCOMPARE(other->timing().lastSequence, quint64(1));
        // Slot 1 accepts the value 1 in all four types, as tailFrames also relies on, so sequence
        // 0, below the restored 1, is the reason for the refusal.
        const ParameterEvent stale{1, 0, 1, 0};
        QVERIFY(!other->process(moduleBlock(in, out, 64), &stale, 1));
        QCOMPARE(other->timing().status, ModuleAdapter::kEventsRefused);
    }

    // The upper frequency limits fit 0.45 times the sample rate: 19845 Hz at 44.1 kHz, 21600 at 48
    // kHz and 43200 at 96 kHz. Equaliser bands have a fixed ceiling of 20000 Hz besides, which is
    // why 20001 fails even at 96 kHz.
    void rateDependentRanges_data()
    {
        QTest::addColumn<std::uint32_t>("type");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<int>("slot");
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("band 19845 Hz at 44.1 kHz") << kEqualizer << 44100u << 112 << 19845.0 << true;
        QTest::newRow("band 19846 Hz at 44.1 kHz") << kEqualizer << 44100u << 112 << 19846.0 << false;
        QTest::newRow("band 20000 Hz at 48 kHz") << kEqualizer << 48000u << 112 << 20000.0 << true;
        QTest::newRow("band 20001 Hz at 96 kHz") << kEqualizer << 96000u << 112 << 20001.0 << false;
        QTest::newRow("band type 2.5") << kEqualizer << 48000u << 101 << 2.5 << false;
        QTest::newRow("low-pass 43200 at 96 kHz") << kDelay << 96000u << 7 << 43200.0 << true;
        QTest::newRow("low-pass 21601 at 48 kHz") << kDelay << 48000u << 7 << 21601.0 << false;
        // The default high-pass corner is 80 Hz, and the low-pass must lie strictly above it.
        QTest::newRow("low-pass equal to high-pass") << kDelay << 48000u << 7 << 80.0 << false;
        QTest::newRow("feedback 0.85") << kDelay << 48000u << 5 << 0.85 << true;
        QTest::newRow("feedback 0.8500001") << kDelay << 48000u << 5 << 0.8500001 << false;
        QTest::newRow("delay mode 3") << kDelay << 48000u << 2 << 3.0 << false;
        QTest::newRow("pan mode 1") << kStereo << 48000u << 3 << 1.0 << true;
        QTest::newRow("stereo mode 6") << kStereo << 48000u << 4 << 6.0 << false;
    }

    void rateDependentRanges()
    {
        QFETCH(std::uint32_t, type);
        QFETCH(quint32, rate);
        QFETCH(int, slot);
        QFETCH(double, value);
        QFETCH(bool, accepted);
        auto adapter = preparedAdapter(type, {rate, 2, 128});
        QByteArray error;
        // The document is built by an unprepared adapter but judged by this one, so the rate of
        // the row decides.
        QCOMPARE(adapter->restoreState(stateOf(type, {{slot, value}}), error), accepted);
        // The same rule holds for an event.
        auto evented = preparedAdapter(type, {rate, 2, 128});
        const ParameterEvent event{static_cast<std::uint32_t>(slot), 0, value, 1};
        const auto in = noise(2 * 16);
        std::vector<float> out(in.size());
        QCOMPARE(evented->process(moduleBlock(in, out, 16), &event, 1), accepted);
        QCOMPARE(evented->timing().status, accepted ? 0u : ModuleAdapter::kEventsRefused);
    }

    // Events are checked group by group, all before any audio is touched.
    void eventChecks_data()
    {
        QTest::addColumn<std::uint32_t>("type");
        QTest::addColumn<Events>("events");
        QTest::addColumn<bool>("accepted");
        // The test starts the delay with its low-pass at 500 Hz. A high-pass of 800 would break
        // the order of the corners by itself, but both events share frame 4 and are judged
        // together, as 800 below 2000.
        QTest::newRow("both corners at one frame") << kDelay << Events{{6, 4, 800, 1}, {7, 4, 2000, 1}} << true;
        // Here the high-pass stands alone at frame 4, so 800 is held against the old 500 and
        // refused; the 2000 one frame later comes too late to help.
        QTest::newRow("high-pass first, alone") << kDelay << Events{{6, 4, 800, 1}, {7, 5, 2000, 1}} << false;
        // Slots 106 to 109 are the gap between the first band's values and the second band at 110,
        // and take no events.
        QTest::newRow("equaliser id 106") << kEqualizer << Events{{106, 0, 1, 1}} << false;
        QTest::newRow("equaliser id 175") << kEqualizer << Events{{175, 0, 24, 1}} << true;
        QTest::newRow("input id 6") << kInput << Events{{6, 0, 1, 1}} << false;
        QTest::newRow("id 0") << kInput << Events{{0, 0, 0, 1}} << false;
        // Offsets count from 0, so a block of 32 frames takes 0 to 31.
        QTest::newRow("offset at the block's end") << kInput << Events{{2, 32, 1, 1}} << false;
        QTest::newRow("offsets going back") << kInput << Events{{2, 9, 1, 1}, {2, 8, 2, 1}} << false;
        QTest::newRow("sequence going back") << kInput << Events{{2, 1, 1, 5}, {2, 2, 2, 4}} << false;
        QTest::newRow("infinite value") << kInput << Events{{2, 0, std::numeric_limits<double>::infinity(), 1}} << false;
    }

    void eventChecks()
    {
        QFETCH(std::uint32_t, type);
        QFETCH(Events, events);
        QFETCH(bool, accepted);
        auto adapter = preparedAdapter(type, {48000, 2, 32}, type == kDelay ? QList<QPair<int, double>>{{7, 500.0}} : QList<QPair<int, double>>{});
        // A copy taken before the block, to compare with after a refusal.
        const FreeEffectValues before = adapter->values();
        const auto in = noise(2 * 32);
        // The noise is drawn from a much smaller range than 9, so a 9 that is still there after
        // the call shows that nothing was written.
        std::vector<float> out(in.size(), 9.0f);
        QCOMPARE(adapter->process(moduleBlock(in, out, 32), events.constData(), events.size()), accepted);
        QCOMPARE(adapter->timing().status, accepted ? 0u : ModuleAdapter::kEventsRefused);
        if (!accepted) {
            QVERIFY(adapter->values() == before);
            QCOMPARE(out[0], 9.0f);
        }
    }

    void blockChecks_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("no frames") << 0;
        QTest::newRow("more than the format's block") << 1;
        QTest::newRow("capacity below frames") << 2;
        QTest::newRow("no input") << 3;
        QTest::newRow("65 events") << 4;
        QTest::newRow("events missing") << 5;
    }

    // These faults concern the shape of the call and give kBlockRefused, while events with bad
    // contents give kEventsRefused. Each case breaks one thing and leaves the rest valid, so a new
    // case should do the same.
    void blockChecks()
    {
        QFETCH(int, fault);
        auto adapter = preparedAdapter(kInput, {48000, 2, 64});
        // The buffers hold 128 frames, twice the format's block, so a request for 65 frames stays
        // inside the memory.
        const auto in = noise(2 * 128);
        std::vector<float> out(in.size());
        ModuleBlock b = moduleBlock(in, out, 64);
        // Each of the 65 events is valid alone and they may share a sequence, so only their number
        // can be refused.
        std::vector<ParameterEvent> events(65, ParameterEvent{2, 0, 1.0, 1});
        std::size_t count = 0;
        switch (fault) {
        case 0: b.frames = 0; break;
        // Capacity is raised along with frames; otherwise the capacity check could refuse the
        // block in place of the format's limit of 64.
        case 1: b.frames = b.capacity = 65; break;
        case 2: b.capacity = 63; break;
        case 3: b.input = nullptr; break;
        case 4: count = 65; break;
        default: count = 1; break;
        }
        QVERIFY(!adapter->process(b, fault == 5 ? nullptr : events.data(), count));
        QCOMPARE(adapter->timing().status, ModuleAdapter::kBlockRefused);
        // The events would have set the gain to 1, so the 0 shows that none was applied.
        QCOMPARE(adapter->values()[2], 0.0);
    }

    // A change the kernel refuses mid-block stops there: status 5, the events kept, the position not.
    void kernelRefusalStopsTheBlock()
    {
        // The low-pass sits at 1000 so that 999.99999999 is below it in double precision. Floats
        // just under 1000 are about 0.00006 apart, so the value rounds to 1000 in single precision
        // and the two corners become equal.
        auto adapter = preparedAdapter(kDelay, {48000, 2, 64}, {{7, 1000.0}});
        const auto in = noise(2 * 64);
        std::vector<float> out(in.size());
        // A good block first moves the position to 64, so that the check at the end can tell a
        // position that was kept from one that was cleared.
        QVERIFY(adapter->process(moduleBlock(in, out, 64), nullptr, 0));
        const ParameterEvent event{6, 10, 999.99999999, 3};
        QVERIFY(!adapter->process(moduleBlock(in, out, 64, 64), &event, 1));
        QCOMPARE(adapter->timing().status, ModuleAdapter::kKernelFailed);
        QCOMPARE(adapter->values()[6], 999.99999999);
        // A completed second block would have moved the position to 128.
        QCOMPARE(adapter->timing().position, quint64(64));
    }

    // The adapter runs exactly what its kernel would run, with each change at its frame.
    void eventsApplyAtTheirFrame()
    {
        auto adapter = preparedAdapter(kInput, {48000, 2, 256});
        // The reference gets the adapter's rate and default settings. If the defaults of
        // FreeInputSettings and of the adapter's slots came apart, the frames before 100 would
        // already differ.
        FreeInputStage reference(48000);
        reference.reset();
        const auto in = noise(2 * 256, 21);
        std::vector<float> out(in.size());
        // The two events at frame 100 form one group, so the loop below changes both settings and
        // configures the kernel once.
        const ParameterEvent events[] = {{2, 100, 12.0, 1}, {3, 100, 1, 1}, {4, 200, 150.0, 2}};
        QVERIFY(adapter->process(moduleBlock(in, out, 256), events, 3));
        FreeInputSettings settings;
        // Settings change before their frame is processed, so frame 100 is the first to be heard
        // with the new gain and high-pass.
        for (int k = 0; k < 256; ++k) {
            if (k == 100) {
                settings.gainDb = 12.0f;
                settings.highpass = true;
                QVERIFY(reference.configure(settings));
            }
            if (k == 200) {
                settings.cutoffHz = 150.0f;
                QVERIFY(reference.configure(settings));
            }
            // processFrame() changes its arguments in place, so the input is copied out and the
            // results are read from l and r.
            float l = in[2 * k], r = in[2 * k + 1];
            reference.processFrame(l, r);
            QCOMPARE(out[2 * k], l);
            QCOMPARE(out[2 * k + 1], r);
        }
        QCOMPARE(adapter->timing().lastSequence, quint64(2));
        QCOMPARE(adapter->timing().position, quint64(256));
    }

    // One channel: the input feeds both kernel channels and only the left result is written.
    void monoUsesTheLeftResult_data()
    {
        QTest::addColumn<double>("position");
        QTest::addColumn<float>("gain");
        // With one channel only the left result counts: a balance fully to the right gives
        // silence, even though the right kernel channel still carries the input.
        QTest::newRow("balance full right mutes the left") << 1.0 << 0.0f;
        QTest::newRow("balance full left keeps it") << -1.0 << 1.0f;
    }

    void monoUsesTheLeftResult()
    {
        QFETCH(double, position);
        QFETCH(float, gain);
        auto adapter = preparedAdapter(kStereo, {44100, 1, 128}, {{2, position}});
        const auto in = noise(128);
        std::vector<float> out(128, 5.0f);
        QVERIFY(adapter->process(moduleBlock(in, out, 128), nullptr, 0));
        // At a gain of 0 the expected sample is 0, and there the relative tolerance of QCOMPARE
        // shrinks to nothing, so the muted output must be exactly zero. The 5 put in beforehand
        // exposes a sample that was never written.
        for (int k = 0; k < 128; ++k)
            QCOMPARE(out[k], in[k] * gain);
    }

    // A fully wet delay with no feedback plays a continuous tone on, only later: whatever the block
    // size, each output channel is its input shifted by that channel's delay in frames, and nothing
    // before the first delayed frame.
    void fullyWetDelayPlaysTheToneOnInAnyBlockSize_data()
    {
        QTest::addColumn<int>("blockFrames");
        QTest::newRow("1 frame") << 1;
        // 7 does not divide the 96000 frames, so this run ends with a short block of 2 frames; the
        // other sizes come out even.
        QTest::newRow("7 frames") << 7;
        QTest::newRow("256 frames") << 256;
        QTest::newRow("480 frames") << 480;
    }

    void fullyWetDelayPlaysTheToneOnInAnyBlockSize()
    {
        QFETCH(int, blockFrames);
        constexpr int kRate = 48000;
        constexpr double kLeftMs = 250.0, kRightMs = 375.0;
        // 48 frames to the millisecond: 250 ms is 12000 frames and 375 ms is 18000.
        constexpr int kLeftDelay = 12000, kRightDelay = 18000; // the delays in frames at 48 kHz
        // The corner filters stay at their defaults of 80 and 8000 Hz, yet the tone has to come
        // out unaltered, so with no feedback they must not touch the delayed signal.
        auto adapter = preparedAdapter(kDelay, {kRate, 2, 512},
                                       {{1, 1}, {2, 1}, {3, kLeftMs}, {4, kRightMs}, {5, 0.0}, {8, 1.0}});
        QVERIFY(adapter);

        // Two seconds, well past both delays and past the 1.5 s ring's wrap.
        constexpr int kFrames = 2 * kRate;
        // Silence for negative frames lets the same function give the expected output before the
        // first delayed frame arrives.
        const auto tone = [](int frame, double hz) {
            return frame < 0 ? 0.0 : 0.5 * std::sin(2.0 * M_PI * hz * frame / kRate);
        };
        std::vector<float> in(2 * kFrames);
        for (int n = 0; n < kFrames; ++n) {
            // The channels carry different tones, so swapped or mixed channels, or exchanged delay
            // times, cannot pass.
            in[2 * n] = static_cast<float>(tone(n, 440.0));
            in[2 * n + 1] = static_cast<float>(tone(n, 660.0));
        }
        std::vector<float> out(in.size());
        for (int start = 0; start < kFrames; start += blockFrames) {
            const int frames = std::min(blockFrames, kFrames - start);
            const std::vector<float> blockIn(in.begin() + 2 * start, in.begin() + 2 * (start + frames));
            std::vector<float> blockOut(blockIn.size());
            QVERIFY(adapter->process(moduleBlock(blockIn, blockOut, frames, start), nullptr, 0));
            std::copy(blockOut.begin(), blockOut.end(), out.begin() + 2 * start);
        }

        for (int n = 0; n < kFrames; ++n) {
            // Rounding to float first reproduces the very sample that was fed in, so the tolerance
            // covers only what the delay itself adds.
            const double left = static_cast<float>(tone(n - kLeftDelay, 440.0));
            const double right = static_cast<float>(tone(n - kRightDelay, 660.0));
            if (std::fabs(out[2 * n] - left) > 1e-6 || std::fabs(out[2 * n + 1] - right) > 1e-6)
                QFAIL(qPrintable(QStringLiteral("frame %1: (%2, %3), expected (%4, %5)")
                                     .arg(n).arg(out[2 * n]).arg(out[2 * n + 1]).arg(left).arg(right)));
        }
    }

    void tailFrames_data()
    {
        QTest::addColumn<std::uint32_t>("type");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<double>("enabled");
        QTest::addColumn<quint32>("tail");
        QTest::newRow("delay disabled") << kDelay << 48000u << 0.0 << 0u;
        // 184800 frames at 48 kHz and 369600 at 96 kHz are both 3.85 seconds: the tail is a time,
        // converted to frames at the current rate.
        QTest::newRow("delay enabled") << kDelay << 48000u << 1.0 << 184800u;
        QTest::newRow("delay enabled at 96 kHz") << kDelay << 96000u << 1.0 << 369600u;
        QTest::newRow("input") << kInput << 48000u << 1.0 << 0u;
        QTest::newRow("equaliser") << kEqualizer << 48000u << 1.0 << 0u;
        QTest::newRow("stereo position") << kStereo << 48000u << 1.0 << 0u;
    }

    void tailFrames()
    {
        QFETCH(std::uint32_t, type);
        QFETCH(quint32, rate);
        QFETCH(double, enabled);
        QFETCH(quint32, tail);
        auto adapter = preparedAdapter(type, {rate, 2, 64}, {{1, enabled}});
        QCOMPARE(adapter->timing().tailFrames, tail);
        QCOMPARE(adapter->timing().latencyFrames, 0u);
        QVERIFY(!adapter->timing().infiniteTail);
        // Switching the delay on by an event sets the tail after the block.
        if (type == kDelay && enabled == 0.0) {
            const auto in = noise(2 * 64);
            std::vector<float> out(in.size());
            // Restoring the state has set the last sequence to 1; an event with the same number is
            // still accepted, since only a lower one is refused.
            const ParameterEvent on{1, 3, 1.0, 1};
            QVERIFY(adapter->process(moduleBlock(in, out, 64), &on, 1));
            QCOMPARE(adapter->timing().tailFrames, 184800u);
        }
    }

    void resetClearsTimingAndKernel()
    {
        // Delays of 1 ms are 48 frames, so the first block already plays delayed sound and fills
        // the line that the reset has to empty.
        auto adapter = preparedAdapter(kDelay, {48000, 2, 256}, {{1, 1}, {8, 1.0}, {5, 0.0}, {3, 1.0}, {4, 1.0}});
        const auto in = noise(2 * 256, 4);
        std::vector<float> out(in.size()), again(in.size());
        const ParameterEvent event{8, 0, 0.5, 7};
        QVERIFY(adapter->process(moduleBlock(in, out, 256, 1000), &event, 1));
        QVERIFY(adapter->timing().outputPeak > 0.0f);
        adapter->reset();
        const auto timing = adapter->timing();
        QCOMPARE(timing.position, quint64(0));
        QCOMPARE(timing.lastSequence, quint64(0));
        QCOMPARE(timing.inputPeak, 0.0f);
        QCOMPARE(timing.status, 0u);
        // A reset keeps the settings, so a delay that is switched on still reports its tail while
        // position, sequence, peak and status go back to zero.
        QVERIFY(timing.tailFrames > 0);
        // After the reset the line is empty: replaying gives what a fresh adapter gives.
        auto fresh = preparedAdapter(kDelay, {48000, 2, 256}, {{1, 1}, {8, 0.5}, {5, 0.0}, {3, 1.0}, {4, 1.0}});
        QVERIFY(adapter->process(moduleBlock(in, out, 256), nullptr, 0));
        QVERIFY(fresh->process(moduleBlock(in, again, 256), nullptr, 0));
        QCOMPARE(out, again);
    }

    void processingAllocatesNothing()
    {
        // Adapters, buffers and events are all made before counting starts, since their
        // construction does allocate.
        std::vector<std::unique_ptr<ModuleAdapter>> adapters;
        for (std::uint32_t type : {kInput, kStereo, kEqualizer, kDelay})
            adapters.push_back(preparedAdapter(type, {48000, 2, 512}, {{1, 1}}));
        const auto in = noise(2 * 512, 6);
        std::vector<float> out(in.size());
        // One row per adapter, in the order they were added. The row is picked by index, so a
        // change to the list of types needs the same change here.
        const ParameterEvent changes[][2] = {{{2, 10, -6.0, 1}, {3, 10, 1, 1}},
                                             {{2, 10, 0.5, 1}, {3, 10, 1, 1}},
                                             {{103, 10, 6.0, 1}, {111, 10, 3, 1}},
                                             {{3, 10, 100.0, 1}, {8, 10, 0.5, 1}}};
        // Round 2 brings the events and round 5 ends with a reset, so the count takes in plain
        // blocks, parameter changes, the reset and the blocks that follow it. Checks wait until
        // after the lambda, because a QVERIFY inside would return only from the lambda.
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int round = 0; round < 8; ++round) {
                for (std::size_t a = 0; a < adapters.size(); ++a) {
                    adapters[a]->process(moduleBlock(in, out, 512, 512u * round), round == 2 ? changes[a] : nullptr,
                                         round == 2 ? 2 : 0);
                    if (round == 5)
                        adapters[a]->reset();
                }
            }
        });
        QCOMPARE(allocations, std::size_t{0});
        QCOMPARE(frees, std::size_t{0});
        for (const auto &adapter : adapters)
            QCOMPARE(adapter->timing().status, 0u);
    }
};

} // namespace test_free_module_adapter

// The generated main creates no application object, which is enough as nothing here needs an event
// loop. The class is declared in a source file, so the moc output has to be included after it.
QTEST_APPLESS_MAIN(test_free_module_adapter::FreeModuleAdapterTest)
#include "test_free_module_adapter.moc"
