#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cstring>

namespace test_worker_state_payload {

namespace gain = zolv::vst3fixture::gain;
using zolv::plugin::WorkerPlugin;

namespace {

const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);

QByteArray compact(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// The gain's state stream as its README lays it out: the magic, then gain, character and bypass as
// little-endian doubles.
QByteArray gainStream(quint32 magic, double gainValue, double character, double bypass)
{
    QByteArray bytes(gain::kStateBytes, '\0');
    qToLittleEndian(magic, bytes.data());
    const double values[] = {gainValue, character, bypass};
    for (int index = 0; index < 3; ++index)
        qToLittleEndian(values[index], bytes.data() + 4 + 8 * index);
    return bytes;
}

// Edits reach the plug-in in the zero-frame blocks of a flush, which need it active; a capture takes
// it inactive again.
bool applyEdits(WorkerPlugin &plugin, const QList<QPair<quint32, double>> &edits, QString &error)
{
    if (!plugin.setActive(true, error))
        return false;
    for (const auto &[parameterId, value] : edits) {
        if (!plugin.setParameter(parameterId, value, 0, error))
            return false;
    }
    const bool flushed = plugin.flushParameters();
    return plugin.setActive(false, error) && flushed;
}

} // namespace

// The state payload a worker captures is what the engine keeps: its payload rules accept it, its
// store turns it into the session's value and back, and a worker restores the engine's copy.
class WorkerStatePayloadTest : public QObject
{
    Q_OBJECT

private slots:
    void capturedPayloadIsTheEnginesPayload();
    void engineCopyRestoresIntoAWorker();
};

void WorkerStatePayloadTest::capturedPayloadIsTheEnginesPayload()
{
    WorkerPlugin plugin;
    QString error;
    QVERIFY2(plugin.initialize(kGainBundle, QString::fromLatin1(gain::kGainClassId), 48000, 256, false, error),
             qPrintable(error));
    QVERIFY2(applyEdits(plugin, {{gain::kGain, 0.25}, {gain::kCharacter, 0.5}}, error), qPrintable(error));

    const QJsonObject document = plugin.captureState(error);
    QVERIFY2(!document.isEmpty(), qPrintable(error));
    const QByteArray payload = compact(document);
    QVERIFY2(zolv::plugins::checkPluginStatePayload(payload, error), qPrintable(error));
    QCOMPARE(document.keys(), (QStringList{"component", "controller"}));
    // Standard Base64 with its padding: 28 bytes give 40 characters, the last one "=".
    const QString component = document.value(QLatin1String("component")).toString();
    QCOMPARE(component.size(), 40);
    QVERIFY(component.endsWith(QLatin1Char('=')));
    QCOMPARE(QByteArray::fromBase64(component.toLatin1()), gainStream(gain::kComponentStateMagic, 0.25, 0.5, 0));
    QCOMPARE(QByteArray::fromBase64(document.value(QLatin1String("controller")).toString().toLatin1()),
             gainStream(gain::kControllerStateMagic, 0.25, 0.5, 0));
}

void WorkerStatePayloadTest::engineCopyRestoresIntoAWorker()
{
    const QString classId = QString::fromLatin1(gain::kGainClassId);
    QString error;
    QByteArray payload;
    {
        WorkerPlugin plugin;
        QVERIFY2(plugin.initialize(kGainBundle, classId, 48000, 256, false, error), qPrintable(error));
        QVERIFY2(applyEdits(plugin, {{gain::kBypass, 1.0}}, error), qPrintable(error));
        payload = compact(plugin.captureState(error));
        QVERIFY2(!payload.isEmpty() && payload != "{}", qPrintable(error));
    }

    // The engine's round trip through the session's value of the state.
    QTemporaryDir store;
    QVERIFY(store.isValid());
    const zolv::plugins::PluginStateStoreOptions options = zolv::plugins::pluginStateStoreOptions(store.path());
    QJsonValue stateValue;
    QVERIFY2(zolv::plugins::storePluginState(options, payload, classId, stateValue, error), qPrintable(error));
    QByteArray restored;
    QVERIFY2(zolv::plugins::restorePluginState(options, stateValue, classId, restored, error), qPrintable(error));
    QCOMPARE(restored, payload);

    WorkerPlugin second;
    QVERIFY2(second.initialize(kGainBundle, classId, 48000, 256, false, error), qPrintable(error));
    QVERIFY2(second.restoreState(QJsonDocument::fromJson(restored).object(), error), qPrintable(error));
    QCOMPARE(compact(second.captureState(error)), payload);
}

} // namespace test_worker_state_payload

QTEST_GUILESS_MAIN(test_worker_state_payload::WorkerStatePayloadTest)
#include "test_worker_state_payload.moc"
