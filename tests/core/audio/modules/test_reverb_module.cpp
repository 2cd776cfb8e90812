/*
 * Drives a ReverbModule through its public calls and checks what comes back in return values,
 * error texts, output samples, values() and timing(). Parameters reach the module by three routes:
 * the constructor, whose values are judged in prepare, a saved state, and events passed with a
 * block. The tests hold the routes to the same limits and to the same order of ten values. prepare
 * has to succeed before process accepts a block. No module is shared between tests, so they can
 * run in any order.
 */
#include "core/audio/modules/reverb_module.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/module_blocks.h"

#include <QTest>

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace test_reverb_module {

using namespace zolv::opensource;
using zolv::modules::ModuleFormat;
using zolv::session::ParameterEvent;
using InitialValues = ReverbModule::InitialValues;

} // namespace test_reverb_module

// The macro specialises a Qt template and has to stand at global scope, which is why the namespace
// is closed above and reopened below. Without it InitialValues could not be a column type in the
// initialValues table.
Q_DECLARE_METATYPE(test_reverb_module::InitialValues)

namespace test_reverb_module {

namespace {

std::vector<float> noise(std::size_t samples, std::uint32_t seed = 3)
{
    return zolv::testing::uniformNoise(samples, 0.5f, seed);
}

// Gives null when prepare refuses the values or the format, and drops the error text. Tests that
// expect a refusal from prepare therefore build the module themselves.
std::unique_ptr<ReverbModule> prepared(InitialValues values = {}, ModuleFormat format = {48000, 2, 512})
{
    auto module = std::make_unique<ReverbModule>(std::move(values));
    QByteArray error;
    if (!module->prepare(format, error))
        return nullptr;
    return module;
}

using zolv::testing::moduleBlock;

// Overwrites one value in the state of a default module. The values follow a 4-byte header as
// 8-byte little-endian doubles, so index 3 lands at byte 28. The index must stay below 10: index 9
// fills bytes 76 to 83, the last of the 84.
QByteArray stateWith(std::size_t index, double value)
{
    QByteArray state = ReverbModule().saveState();
    qToLittleEndian(value, state.data() + 4 + 8 * index);
    return state;
}

} // namespace

// Qt Test runs a slot once for each row of the table filled by the slot of the same name plus
// _data; slots without such a table run once.
class ReverbModuleTest : public QObject {
    Q_OBJECT

private slots:
    // The rows sit on both sides of the block limits: 1 and 1024 frames are accepted, 0 and 1025
    // refused.
    void formatChecks_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<quint64>("blockFrames");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("48 kHz stereo") << 48000u << 2u << quint64(512) << true;
        QTest::newRow("44.1 kHz mono, one frame") << 44100u << 1u << quint64(1) << true;
        QTest::newRow("96 kHz, 1024 frames") << 96000u << 2u << quint64(1024) << true;
        QTest::newRow("32 kHz") << 32000u << 2u << quint64(512) << false;
        QTest::newRow("three channels") << 48000u << 3u << quint64(512) << false;
        QTest::newRow("no frames") << 48000u << 2u << quint64(0) << false;
        QTest::newRow("1025 frames") << 48000u << 2u << quint64(1025) << false;
    }

    void formatChecks()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(quint64, blockFrames);
        QFETCH(bool, accepted);
        ReverbModule module;
        // The old text must go in both cases: success clears it, a refusal replaces it.
        QByteArray error = "stale";
        QCOMPARE(module.prepare({rate, channels, blockFrames}, error), accepted);
        QCOMPARE(error, accepted ? QByteArray() : QByteArrayLiteral("Unsupported reverb format"));
        // rt20 is left at its default of 1 second, so the tail is three seconds of frames, 144000
        // at 48 kHz.
        if (accepted)
            QCOMPARE(module.timing().tailFrames, static_cast<quint32>(3 * rate));
    }

    void initialValues_data()
    {
        QTest::addColumn<InitialValues>("values");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("rt20 30") << InitialValues{{"rt20", 30.0}} << true;
        // The limits themselves belong to the accepted range.
        QTest::newRow("all at their limits")
            << InitialValues{{"dry", 0.0}, {"wet", 4.0}, {"roomMs", 200.0}, {"early", 2.5}, {"lowCutHz", 10.0}}
            << true;
        QTest::newRow("rt20 30.5") << InitialValues{{"rt20", 30.5}} << false;
        QTest::newRow("capitals") << InitialValues{{"RT20", 1.0}} << false;
        // A repeated id is refused even though both entries agree.
        QTest::newRow("given twice") << InitialValues{{"rt20", 2.0}, {"rt20", 2.0}} << false;
        QTest::newRow("unknown") << InitialValues{{"size", 1.0}} << false;
        // NaN compares false with both limits, so a test for "below the minimum or above the
        // maximum" alone would let it through.
        QTest::newRow("NaN") << InitialValues{{"wet", std::nan("")}} << false;
    }

    void initialValues()
    {
        QFETCH(InitialValues, values);
        QFETCH(bool, accepted);
        // Construction reports nothing, even for bad values; the refusal comes from prepare.
        ReverbModule module(values);
        QByteArray error;
        QCOMPARE(module.prepare({48000, 2, 256}, error), accepted);
        QCOMPARE(error, accepted ? QByteArray() : QByteArrayLiteral("Invalid reverb initial parameter"));
        if (accepted) {
            for (const auto &[id, value] : values) {
                // Values are given by id but read by index, so the row table supplies the index
                // for each id.
                for (std::size_t i = 0; i < zolv::session::kReverbParameterCount; ++i)
                    if (id == QLatin1String(zolv::session::kReverbParameterRows[i].id))
                        QCOMPARE(module.values()[i], value);
            }
        }
    }

    // Three times rt20 in frames, rounded half away from zero.
    void tailFollowsRt20_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<double>("rt20");
        QTest::addColumn<quint32>("tail");
        QTest::newRow("1 s at 48 kHz") << 48000u << 1.0 << 144000u;
        QTest::newRow("30 s at 96 kHz") << 96000u << 30.0 << 8640000u;
        QTest::newRow("0.01 s at 44.1 kHz") << 44100u << 0.01 << 1323u;
        // 3 * 0.021484375 * 96000 is exactly 6187.5, as the value has an exact binary form.
        // Cutting off the fraction would give 6187.
        QTest::newRow("half a frame rounds up") << 96000u << 0.021484375 << 6188u;
    }

    void tailFollowsRt20()
    {
        QFETCH(quint32, rate);
        QFETCH(double, rt20);
        QFETCH(quint32, tail);
        auto module = prepared({{"rt20", rt20}}, {rate, 2, 128});
        QVERIFY(module);
        QCOMPARE(module->timing().tailFrames, tail);
        QCOMPARE(module->timing().latencyFrames, 0u);
        // A restored state sets it again.
        QByteArray error;
        // Index 3 is rt20. At 2 seconds the tail becomes six seconds of frames, with no second
        // call to prepare.
        QVERIFY(module->restoreState(stateWith(3, 2.0), error));
        QCOMPARE(module->timing().tailFrames, static_cast<quint32>(6 * rate));
    }

    void stateLayout()
    {
        const QByteArray state = ReverbModule().saveState();
        // 4 header bytes and ten doubles of 8 bytes. The last header byte is the version, 1.
        QCOMPARE(state.size(), 84);
        QCOMPARE(state.left(4), QByteArray("ZRV\x01", 4));
        // In index order, beginning with dry, wet, roomMs and rt20. Saved states and events
        // address values by this position, so a changed order would give existing numbers another
        // meaning.
        const double defaults[] = {1, 0.5, 80, 1, 1.5, 2, 80, 12000, 1.5, 2.5};
        for (int i = 0; i < 10; ++i)
            QCOMPARE(qFromLittleEndian<double>(state.constData() + 4 + 8 * i), defaults[i]);

        auto module = prepared({{"roomMs", 33.5}, {"highDampRate", 7.25}});
        QByteArray error;
        const QByteArray saved = module->saveState();
        auto other = prepared();
        QVERIFY(other->restoreState(saved, error));
        QCOMPARE(other->saveState(), saved);
        QCOMPARE(other->values()[2], 33.5);
    }

    void restoreChecks_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QByteArray>("error");
        const QByteArray good = ReverbModule().saveState();
        QByteArray version2 = good;
        version2[3] = 2;
        QByteArray magic = good;
        magic[0] = 'X';
        QTest::newRow("83 bytes") << good.left(83) << QByteArray("Invalid reverb state version or length");
        QTest::newRow("85 bytes") << good + QByteArray(1, '\0') << QByteArray("Invalid reverb state version or length");
        QTest::newRow("version 2") << version2 << QByteArray("Invalid reverb state version or length");
        QTest::newRow("magic") << magic << QByteArray("Invalid reverb state version or length");
        QTest::newRow("dry -0.5") << stateWith(0, -0.5) << QByteArray("Invalid reverb parameter");
        QTest::newRow("highCutHz NaN") << stateWith(7, std::nan("")) << QByteArray("Invalid reverb parameter");
        QTest::newRow("roomMs 201") << stateWith(2, 201.0) << QByteArray("Invalid reverb parameter");
        // Negative zero compares equal to the lower limit 0 and is accepted; the empty error text
        // marks the row as a success.
        QTest::newRow("dry -0.0") << stateWith(0, -0.0) << QByteArray();
    }

    // A refused state changes nothing.
    void restoreChecks()
    {
        QFETCH(QByteArray, state);
        QFETCH(QByteArray, error);
        auto module = prepared({{"wet", 2.0}});
        QByteArray reported = "stale";
        QCOMPARE(module->restoreState(state, reported), error.isEmpty());
        QCOMPARE(reported, error);
        // Every state built here carries the default wet of 0.5, while the module starts at 2.0.
        // Index 1 thus shows whether anything was taken over, even when the refused value comes
        // later, as with highCutHz at index 7.
        QCOMPARE(module->values()[1], error.isEmpty() ? 0.5 : 2.0);
    }

    // After a restore the output starts at the restored values, without a glide.
    void restoredValuesApplyAtOnce()
    {
        auto module = prepared();
        QByteArray error;
        QByteArray state = stateWith(0, 0.5);
        // Sets wet, at byte 12, to zero so that only the dry signal is left. The literal must be a
        // double: an int 0 would write 4 bytes instead of 8.
        qToLittleEndian(0.0, state.data() + 4 + 8);
        QVERIFY(module->restoreState(state, error));
        const auto in = noise(2 * 512);
        std::vector<float> out(in.size());
        QVERIFY(module->process(moduleBlock(in, out, 512), nullptr, 0));
        for (std::size_t i = 0; i < in.size(); ++i)
            QCOMPARE(out[i], in[i] * 0.5f);
    }

    void badEventsRefuseTheBlock_data()
    {
        QTest::addColumn<quint32>("index");
        QTest::addColumn<double>("value");
        // Ten values make 9 the last index.
        QTest::newRow("index 10") << 10u << 1.0;
        QTest::newRow("NaN") << 1u << std::nan("");
        QTest::newRow("out of range") << 3u << 31.0;
    }

    void badEventsRefuseTheBlock()
    {
        QFETCH(quint32, index);
        QFETCH(double, value);
        auto module = prepared({{"wet", 0.0}});
        const auto in = noise(2 * 256);
        std::vector<float> out(in.size(), 7.0f);
        // The first event is valid and comes earlier in the block, yet dry must still be 1.0
        // afterwards: one bad event keeps the others from being applied too.
        const ParameterEvent events[] = {{0, 10, 0.5, 1}, {index, 20, value, 2}};
        QVERIFY(!module->process(moduleBlock(in, out, 256), events, 2));
        QCOMPARE(module->timing().status, 3u);
        QCOMPARE(module->values()[0], 1.0);
        QCOMPARE(out[0], 7.0f);
        // The refusal does not stick. The following block, starting at frame 256, is processed,
        // clears the status and leaves the position at its end, 512.
        QVERIFY(module->process(moduleBlock(in, out, 256, 256), nullptr, 0));
        QCOMPARE(module->timing().status, 0u);
        QCOMPARE(module->timing().position, quint64(512));
    }

    // An event splits the block: the kernel's transition starts exactly at its frame.
    void eventsApplyAtTheirFrame()
    {
        auto module = prepared({{"wet", 0.0}});
        std::vector<float> in(2 * 512, 1.0f), out(in.size());
        // Two events may share a frame; the sequence reported afterwards is that of the last, 42.
        const ParameterEvent events[] = {{0, 100, 0.0, 41}, {6, 100, 300.0, 42}};
        QVERIFY(module->process(moduleBlock(in, out, 512), events, 2));
        for (int frame = 0; frame <= 100; ++frame)
            QCOMPARE(out[2 * frame], 1.0f);
        // Frame 100 still has the old gain, and the first step towards 0 shows one frame later:
        // 1/960 of the way, where 960 frames are 20 ms at 48 kHz.
        QVERIFY(std::fabs(out[2 * 101] - (1.0f - 1.0f / 960.0f)) < 1e-6);
        QCOMPARE(module->timing().lastSequence, quint64(42));
        QCOMPARE(module->values()[6], 300.0);
        QCOMPARE(module->timing().inputPeak, 1.0f);
        // The 101 frames before the first step pass at full level, so the fade does not lower the
        // block's peak.
        QCOMPARE(module->timing().outputPeak, 1.0f);
    }

    // Mono feeds both kernel inputs and outputs the average of both kernel outputs.
    void monoAveragesTheStereoKernel()
    {
        auto mono = prepared({{"roomMs", 40.0}}, {48000, 1, 256});
        auto stereo = prepared({{"roomMs", 40.0}}, {48000, 2, 256});
        const auto in = noise(256);
        std::vector<float> doubled(512), monoOut(256), stereoOut(512);
        for (int i = 0; i < 256; ++i)
            doubled[2 * i] = doubled[2 * i + 1] = in[i];
        // Both modules keep their state from round to round. The 20 rounds cover 5120 frames, well
        // past the 1920 frames that 40 ms take at 48 kHz.
        for (int round = 0; round < 20; ++round) {
            QVERIFY(mono->process(moduleBlock(in, monoOut, 256), nullptr, 0));
            QVERIFY(stereo->process(moduleBlock(doubled, stereoOut, 256), nullptr, 0));
            for (int i = 0; i < 256; ++i)
                QCOMPARE(monoOut[i], (stereoOut[2 * i] + stereoOut[2 * i + 1]) * 0.5f);
        }
    }

    // A reset gives the same output as a freshly prepared module, without allocating, and the
    // meters read right after it show nothing of the blocks before.
    void resetRestartsCleanly()
    {
        auto used = prepared({{"rt20", 3.0}});
        const auto in = noise(2 * 512, 8);
        std::vector<float> out(in.size()), fresh(in.size());
        const ParameterEvent events[] = {{1, 0, 1.5, 5}};
        QVERIFY(used->process(moduleBlock(in, out, 512), events, 1));
        QVERIFY(used->timing().inputPeak > 0.0f);
        QVERIFY(used->timing().outputPeak > 0.0f);
        // Only module calls run inside the count; the buffers exist already and the results are
        // checked outside, so that the test's own work cannot add to the numbers.
        const auto [allocations, frees] = zolv::testing::countAllocations([&] {
            for (int i = 0; i < 40; ++i)
                used->process(moduleBlock(in, out, 512, 512 * (i + 1)), events, 1);
            used->reset();
        });
        QCOMPARE(allocations, std::size_t{0});
        QCOMPARE(frees, std::size_t{0});
        QCOMPARE(used->timing().position, quint64(0));
        QCOMPARE(used->timing().inputPeak, 0.0f);
        QCOMPARE(used->timing().outputPeak, 0.0f);
        QCOMPARE(used->timing().gainReductionDb, 0.0f);
        QCOMPARE(used->timing().status, 0u);
        // The last sequence number and the tail outlive the reset, unlike position, meters and
        // status. With rt20 at 3 seconds the tail stays at 432000 frames.
        QCOMPARE(used->timing().lastSequence, quint64(5));
        QCOMPARE(used->timing().tailFrames, 3u * 3 * 48000);

        // The reference is given wet 1.5 from the start because the reset keeps the value set by
        // the event. The outputs must be equal sample for sample, so any rest of the earlier sound
        // or of a glide would show.
        auto reference = prepared({{"rt20", 3.0}, {"wet", 1.5}});
        for (int round = 0; round < 10; ++round) {
            QVERIFY(used->process(moduleBlock(in, out, 512), nullptr, 0));
            QVERIFY(reference->process(moduleBlock(in, fresh, 512), nullptr, 0));
            QCOMPARE(out, fresh);
        }
    }

    void unpreparedRefusesProcessing()
    {
        ReverbModule module;
        const auto in = noise(64);
        std::vector<float> out(64);
        QVERIFY(!module.process(moduleBlock(in, out, 32), nullptr, 0));
        // Unlike a block refused for a bad event, which sets status 3, this refusal leaves the
        // status at 0.
        QCOMPARE(module.timing().status, 0u);
    }
};

} // namespace test_reverb_module

// Runs the tests without creating an application object. The moc output is included below because
// a class with Q_OBJECT is defined in this source file, not in a header.
QTEST_APPLESS_MAIN(test_reverb_module::ReverbModuleTest)
#include "test_reverb_module.moc"
