// Preset and workspace files through the Backend against a test-side engine peer: the dialogs it
// asks (injected), the file it writes, the import that stores and then applies, the workspace import
// that sends "workspaceImport" and ends in one workspaceFileFinished, the busy and superseded rules,
// the check of hosted modules against the scan, and the destructor's wait for a running job. Real
// files in a private home; the plug-in state store lies below its data folder.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/backend_link.h"
#include "apps/desktop/presets/preset_file_tasks.h"
#include "plugins/state/large_state_slots.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"
#include "plugins/state/state_payloads.h"
#include "preset_samples.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace test_preset_files {

using namespace preset_samples;
using zolv::desktop::Backend;

namespace {

const QString kBusy = QStringLiteral("预设正在捕获、导入或保存，请稍后重试");
const QString kSuperseded = QStringLiteral("配置导入已取消，较新的操作或连接状态已取代此次导入");
const QString kModulePath = QStringLiteral("/plug-ins/Echo.vst3");
const QByteArray kMagic("ZOLVPRESET\x00\x01", 12);

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray be64(quint64 value)
{
    QByteArray bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xff));
    return bytes;
}

// A state payload as the host writes it, with a component stream of `bytes` bytes: the bytes of
// the compact JSON document, put together without one (a document of the large presets' 20 MiB
// streams took a third of their making).
QByteArray payloadOf(int index, qsizetype bytes)
{
    return zolv::tests::payloadOfStreams(QByteArray(bytes, char('a' + index)).toBase64(), QByteArray("c").toBase64());
}

// The scan state that lists one module with one class.
QJsonObject scanListing(const QString &path, const QString &classId, bool usable = true)
{
    const QJsonObject found{{"id", classId}, {"name", "Echo"}, {"usable", usable}};
    return {{"busy", false}, {"results", QJsonArray{QJsonObject{{"path", path}, {"ok", true}, {"classes", QJsonArray{found}}}}}};
}

QJsonObject engineState(const QJsonObject &extra = QJsonObject())
{
    QJsonObject members{{"monitor", defaultPanel()}, {"live", defaultPanel()}, {"mixerSchemaVersion", 5},
                        {"session", zolv::session::defaultSessionDocument()}};
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        members.insert(it.key(), it.value());
    return members;
}

struct Dialogs
{
    QList<Backend::PresetFileDialog> asked;
    QString answer;
    void attach(Backend &backend)
    {
        backend.setPresetFileChooser([this](const Backend::PresetFileDialog &dialog) {
            asked.append(dialog);
            return answer;
        });
    }
};

bool waitForJobs(Backend &backend)
{
    return QTest::qWaitFor([&] { return !backend.presetSaving(); }, 20000);
}

// Holds both large-state slots of the process: a reader or writer started meanwhile waits at its
// first step, polling its cancel flag, until released.
struct HeldSlots
{
    std::optional<zolv::plugins::LargeStateSlot> first;
    std::optional<zolv::plugins::LargeStateSlot> second;
    bool take()
    {
        QString error;
        first = zolv::plugins::acquireLargeStateSlot(error, {}, 0);
        second = zolv::plugins::acquireLargeStateSlot(error, {}, 0);
        return first && second;
    }
    void release()
    {
        first.reset();
        second.reset();
    }
};

} // namespace

class TestPresetFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QByteArray m_payload;
    QJsonObject m_reference;
    QString m_classId = classIdOf(7);

    QString path(const QString &name) const { return m_home.filePath(name); }

    void resetLibrary(const QVariantMap &values = QVariantMap())
    {
        QSettings settings;
        settings.clear();
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
    }

    // A session preset whose one hosted effect refers to the stored state.
    QJsonObject hostedPreset(const QString &name) const
    {
        return sessionPreset(name, sessionWithReferences(1, [this](int) { return m_reference; }));
    }

    bool storeState() const
    {
        QString error;
        return zolv::plugins::writePluginStateFile(zolv::desktop::presetFileStateStoreOptions(), m_reference, m_classId, m_payload,
                                                   error);
    }

    bool stateStored() const
    {
        QByteArray restored;
        QString error;
        return zolv::plugins::restorePluginState(zolv::desktop::presetFileStateStoreOptions(), m_reference, m_classId, restored,
                                                 error)
            && restored == m_payload;
    }

    // The manifest of a preset hosting `count` plug-ins whose states (components of the given size,
    // classes from firstClass on) are put into the store; empty when the store refuses one.
    static QByteArray largePreset(int count, qsizetype componentBytes, int firstClass)
    {
        QJsonArray references;
        for (int index = 0; index < count; ++index) {
            const QByteArray payload = payloadOf(index, componentBytes);
            const QJsonObject reference = zolv::plugins::pluginStateReferenceRecord(payload, classIdOf(firstClass + index));
            QString error;
            if (!zolv::plugins::writePluginStateFile(zolv::desktop::presetFileStateStoreOptions(), reference,
                                                     classIdOf(firstClass + index), payload, error))
                return {};
            references.append(reference);
        }
        return compact(sessionPreset(QStringLiteral("Large"), sessionWithReferences(count, [&](int index) {
                                         return references.at(index).toObject();
                                     })));
    }

    // Puts the library entry of `preset` in place and exports it through the Backend's dialog.
    QByteArray exportLibraryPreset(const QJsonObject &preset, const QString &target, Dialogs &dialogs)
    {
        resetLibrary();
        Backend backend;
        dialogs.attach(backend);
        dialogs.answer = target;
        if (!backend.storePreset(compact(preset)) || !waitForJobs(backend))
            return "<not stored>";
        const QVariantMap entry = backend.presetLibrary().value(0).toMap();
        backend.exportPresetById(entry.value("id").toString());
        if (!waitForJobs(backend) || !backend.error().isEmpty())
            return "<not exported: " + backend.error().toUtf8() + ">";
        return compact(QJsonObject::fromVariantMap(entry.value("preset").toMap()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("data"))));
        m_payload = payloadOf(0, 600 * 1024);
        m_reference = zolv::plugins::pluginStateReferenceRecord(m_payload, m_classId);
        QVERIFY(zolv::desktop::presetFileStateStoreOptions().root.startsWith(path(QStringLiteral("data/Zolv/PluginState/v1"))));
    }

    // Without references the file is the stored document itself, offered as ".json"; with them the
    // self-contained form, offered only as ".zolvpreset". The name loses what file systems refuse.
    void exportOffersTheFormItNeeds()
    {
        Dialogs dialogs;
        const QString plain = path(QStringLiteral("plain.json"));
        const QByteArray manifest = exportLibraryPreset(legacyPreset(QStringLiteral("a/b:c?")), plain, dialogs);
        QCOMPARE(dialogs.asked.size(), 1);
        const Backend::PresetFileDialog asked = dialogs.asked.first();
        QVERIFY(asked.save);
        QCOMPARE(asked.title, QStringLiteral("导出预设"));
        QCOMPARE(asked.defaultName, QStringLiteral("a_b_c_.json"));
        QCOMPARE(asked.filter, QStringLiteral("Zolv (*.json)"));
        QCOMPARE(readFile(plain), manifest);

        QVERIFY(storeState());
        dialogs.asked.clear();
        const QString portable = path(QStringLiteral("hosted.zolvpreset"));
        const QByteArray hosted = exportLibraryPreset(hostedPreset(QStringLiteral("<Tab>\t*|\"\\")), portable, dialogs);
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked.first().defaultName, QStringLiteral("_Tab______.zolvpreset"));
        QCOMPARE(dialogs.asked.first().filter, QStringLiteral("Zolv (*.zolvpreset)"));
        const QString name = m_reference.value("sha256").toString();
        QCOMPARE(readFile(portable), kMagic + be64(quint64(hosted.size())) + be64(1).right(4) + hosted
                                         + name.toLatin1().leftJustified(64, '\0') + be64(quint64(m_payload.size())) + m_payload);

        // A cancelled dialog writes nothing and says nothing; an unknown id is refused.
        resetLibrary();
        Backend backend;
        dialogs.attach(backend);
        dialogs.answer.clear();
        QVERIFY(backend.storePreset(compact(legacyPreset(QStringLiteral("Kept")))));
        QVERIFY(waitForJobs(backend));
        backend.exportPresetById(backend.presets().value(0).toMap().value("id").toString());
        QVERIFY(!backend.presetSaving());
        QCOMPARE(backend.error(), QString());
        backend.exportPresetById(QStringLiteral("00000000-0000-4000-8000-000000000009"));
        QCOMPARE(backend.error(), QStringLiteral("此自定义预设不存在"));
        // A target in a missing folder fails with the writer's text.
        dialogs.answer = path(QStringLiteral("missing/folder/out.json"));
        backend.exportPresetById(backend.presets().value(0).toMap().value("id").toString());
        QVERIFY(backend.presetSaving());
        QVERIFY(waitForJobs(backend));
        QVERIFY2(backend.error().startsWith(QStringLiteral("Cannot create preset: ")), qPrintable(backend.error()));
    }

    // An imported preset is stored, its blobs put back into the store, and then sent to the engine;
    // a hosted module the scan does not list with a usable class of the effect's class stops the
    // import before anything is stored or sent.
    void importChecksModulesThenStoresAndApplies_data()
    {
        QTest::addColumn<QJsonObject>("scan");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("scanned") << scanListing(kModulePath, m_classId) << true;
        QTest::newRow("class id in lower case") << scanListing(kModulePath, m_classId.toLower()) << true;
        QTest::newRow("no scan") << QJsonObject() << false;
        QTest::newRow("another module") << scanListing(QStringLiteral("/plug-ins/Other.vst3"), m_classId) << false;
        QTest::newRow("another class") << scanListing(kModulePath, classIdOf(8)) << false;
        QTest::newRow("class not usable") << scanListing(kModulePath, m_classId, false) << false;
    }

    void importChecksModulesThenStoresAndApplies()
    {
        QFETCH(QJsonObject, scan);
        QFETCH(bool, accepted);
        QVERIFY(storeState());
        Dialogs exported;
        const QString file = path(QStringLiteral("import.zolvpreset"));
        const QByteArray manifest = exportLibraryPreset(hostedPreset(QStringLiteral("Hosted")), file, exported);
        QVERIFY(manifest.startsWith('{'));
        QVERIFY(QDir(zolv::desktop::presetFileStateStoreOptions().root).removeRecursively());
        QVERIFY(!stateStored());
        resetLibrary();

        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        dialogs.answer = file;
        QVERIFY(link.connect(engineState({{"plugins", QJsonObject{{"scan", scan}}}})));
        QSignalSpy presetsChanged(&link.backend, &Backend::presetsChanged);
        link.backend.importPreset();
        QCOMPARE(dialogs.asked.size(), 1);
        QVERIFY(!dialogs.asked.first().save);
        QCOMPARE(dialogs.asked.first().title, QStringLiteral("导入预设"));
        QCOMPARE(dialogs.asked.first().filter, QStringLiteral("Zolv (*.json *.zolvpreset)"));
        QVERIFY(link.backend.presetSaving());
        QVERIFY(waitForJobs(link.backend));
        // Verified blobs may stay in the store either way.
        QVERIFY(stateStored());
        if (!accepted) {
            QCOMPARE(link.backend.error(), QStringLiteral("预设引用了未扫描的插件模块：%1，未导入").arg(kModulePath));
            QVERIFY(link.backend.presets().isEmpty());
            QVERIFY(!QSettings().contains("presets/libraryV1"));
            QVERIFY(link.peer.readLine(300).isEmpty());
            QVERIFY(presetsChanged.size() >= 2);
            return;
        }
        QCOMPARE(link.backend.presets().size(), 1);
        QCOMPARE(compact(QJsonObject::fromVariantMap(link.backend.presetLibrary().first().toMap().value("preset").toMap())), manifest);
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("preset"));
        QCOMPARE(request.value("args").toObject(),
                 (QJsonObject{{"version", 5}, {"session", QJsonDocument::fromJson(manifest).object().value("session")}}));
    }

    // Whatever supersedes the engine state while a file is read drops the import: nothing stored,
    // nothing sent, the file unchanged. During an export the same cancels nothing.
    void newerOperationsSupersedeAnImportOnly_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("import");
        for (const bool import : {true, false}) {
            const char *kind = import ? "import" : "export";
            QTest::addRow("%s, session edit", kind) << QStringLiteral("edit") << import;
            QTest::addRow("%s, continuous value", kind) << QStringLiteral("continuous") << import;
            QTest::addRow("%s, stop", kind) << QStringLiteral("stop") << import;
            QTest::addRow("%s, push of another session", kind) << QStringLiteral("push") << import;
        }
    }

    void newerOperationsSupersedeAnImportOnly()
    {
        QFETCH(QString, action);
        QFETCH(bool, import);
        resetLibrary();
        const QString file = path(QStringLiteral("superseded.json"));
        const QByteArray bytes = compact(sessionPreset(QStringLiteral("Valid")));
        QVERIFY(writeFile(file, bytes));
        Link link;
        QVERIFY(link.connect(engineState()));
        HeldSlots held;
        QVERIFY(held.take());
        const QString target = path(QStringLiteral("exported.json"));
        QFile::remove(target);
        QVERIFY(import ? link.backend.importPresetFile(file, false) : link.backend.exportPresetFile(target, bytes, false));
        QVERIFY(link.backend.presetFileJobRunning());
        if (action == QLatin1String("edit")) {
            QVERIFY(link.backend.command(QStringLiteral("sessionEdit"), {{"action", "channelAdd"}}) != 0);
        } else if (action == QLatin1String("continuous")) {
            QVERIFY(link.backend.setContinuousValue(QStringLiteral("monitor.master"), 0.5));
        } else if (action == QLatin1String("stop")) {
            QVERIFY(link.backend.command(QStringLiteral("stop")) != 0);
        } else {
            QJsonObject session = zolv::session::defaultSessionDocument();
            session.insert("channels", QJsonArray());
            link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), engineState({{"session", session}})));
            QTRY_COMPARE(link.backend.stateRevision(), quint64(2));
        }
        held.release();
        QVERIFY(waitForJobs(link.backend));
        if (import) {
            QCOMPARE(link.backend.error(), kSuperseded);
            QVERIFY(link.backend.presets().isEmpty());
            QVERIFY(!QSettings().contains("presets/libraryV1"));
            QCOMPARE(readFile(file), bytes);
            for (QJsonObject request = link.peer.readRequest(300); !request.isEmpty(); request = link.peer.readRequest(300))
                QVERIFY(request.value("op").toString() != QLatin1String("preset"));
        } else {
            QCOMPARE(readFile(target), bytes);
        }
    }

    // The busy rule: while the library is being written nothing else starts, each dialog with its text.
    void busyWhileTheLibrarySaves()
    {
        resetLibrary();
        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        dialogs.answer = path(QStringLiteral("never.json"));
        QVERIFY(link.connect(engineState()));
        QSignalSpy finished(&link.backend, &Backend::workspaceFileFinished);
        QVERIFY(link.backend.storePreset(compact(legacyPreset(QStringLiteral("Saving")))));
        link.backend.importWorkspace();
        QCOMPARE(link.backend.error(), QStringLiteral("配置正在处理，请稍后重试"));
        link.backend.importPreset();
        QCOMPARE(link.backend.error(), kBusy);
        QVERIFY(!link.backend.exportPresetFile(dialogs.answer, compact(legacyPreset()), false));
        QCOMPARE(link.backend.error(), kBusy);
        QVERIFY(!link.backend.importPresetFile(dialogs.answer, true));
        QCOMPARE(link.backend.error(), kBusy);
        QVERIFY(dialogs.asked.isEmpty());
        QVERIFY(finished.isEmpty());
        QVERIFY(waitForJobs(link.backend));
        QVERIFY(!QFile::exists(dialogs.answer));
    }

    // A workspace import ends in exactly one workspaceFileFinished: refused versions, the question of
    // a version-5 file, the reader's text, or the engine's acknowledgement of "workspaceImport".
    void workspaceImport_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QJsonObject>("sent");
        QTest::addColumn<QString>("error");
        const QString old = QStringLiteral("此旧文件没有完整混合区，不能作为混合区配置导入");
        const QJsonObject session = zolv::session::defaultSessionDocument();
        QJsonObject version3 = legacyPreset(QStringLiteral("Old"), 3);
        version3.insert("monitor", QJsonObject{{"master", 0.25}});
        version3.insert("live", QJsonObject{{"mic", 0.5}});
        QTest::newRow("version 3") << compact(version3) << -1 << QJsonObject() << old;
        QTest::newRow("version 4") << compact(legacyPreset()) << -1 << QJsonObject() << old;
        QTest::newRow("version 5, cancelled") << compact(sessionPreset()) << 0 << QJsonObject() << QString();
        QTest::newRow("version 5, yes") << compact(sessionPreset()) << 1 << QJsonObject{{"session", session}} << QString();
        QTest::newRow("version 6") << compact(workspacePreset()) << -1 << QJsonObject{{"session", session}, {"routing", emptyRouting()}}
                                   << QString();
        QTest::newRow("refused by the engine") << compact(workspacePreset()) << -1
                                               << QJsonObject{{"session", session}, {"routing", emptyRouting()}}
                                               << QStringLiteral("engine says no");
        QJsonObject hosted = workspacePreset();
        QJsonObject hostedSession = session;
        QJsonArray channels = hostedSession.value("channels").toArray();
        QJsonObject channel = channels.first().toObject();
        channel.insert("effects", QJsonArray{hostedEffect(QStringLiteral("hosted-inline"), classIdOf(3), QStringLiteral(""))});
        channels.replace(0, channel);
        hostedSession.insert("channels", channels);
        hosted.insert("session", hostedSession);
        QTest::newRow("unscanned module") << compact(hosted) << -1 << QJsonObject()
                                          << QStringLiteral("预设引用了未扫描的插件模块：%1，未导入").arg(kModulePath);
        QTest::newRow("truncated JSON") << compact(workspacePreset()).chopped(1) << -1 << QJsonObject()
                                        << QStringLiteral("Invalid preset JSON");
        QTest::newRow("empty file") << QByteArray() << -1 << QJsonObject()
                                    << QStringLiteral("Preset file exceeds the 256 MiB limit or is empty");
    }

    // A workspace file whose hosted effect writes its class id in lower case names the plug-in that
    // the scan lists in upper case: it imports, and the engine gets the file's session.
    void workspaceImportMatchesClassIdsWhateverTheirCase_data()
    {
        QTest::addColumn<QString>("fileClassId");
        QTest::addColumn<QString>("scannedClassId");
        QTest::addColumn<bool>("accepted");
        // Class ids with letters, so that their case shows.
        const QString classId = classIdOf(0xabcdef);
        QTest::newRow("file lower, scan upper") << classId.toLower() << classId << true;
        QTest::newRow("file upper, scan upper") << classId << classId << true;
        QTest::newRow("file lower, another class scanned") << classId.toLower() << classIdOf(0xabcdee) << false;
    }
    void workspaceImportMatchesClassIdsWhateverTheirCase()
    {
        QFETCH(QString, fileClassId);
        QFETCH(QString, scannedClassId);
        QFETCH(bool, accepted);
        resetLibrary();
        QJsonObject hosted = workspacePreset();
        QJsonObject session = zolv::session::defaultSessionDocument();
        QJsonArray channels = session.value("channels").toArray();
        QJsonObject channel = channels.first().toObject();
        channel.insert("effects", QJsonArray{hostedEffect(QStringLiteral("hosted-inline"), fileClassId, QStringLiteral(""))});
        channels.replace(0, channel);
        session.insert("channels", channels);
        hosted.insert("session", session);
        const QString file = path(QStringLiteral("lower-case.zolvpreset"));
        QVERIFY(writeFile(file, compact(hosted)));
        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        dialogs.answer = file;
        QVERIFY(link.connect(engineState({{"plugins", QJsonObject{{"scan", scanListing(kModulePath, scannedClassId)}}}})));
        QSignalSpy finished(&link.backend, &Backend::workspaceFileFinished);
        link.backend.importWorkspace();
        if (!accepted) {
            QTRY_COMPARE(finished.size(), 1);
            QCOMPARE(finished.first(), (QVariantList{false, QStringLiteral("预设引用了未扫描的插件模块：%1，未导入").arg(kModulePath)}));
            QVERIFY(link.peer.readLine(300).isEmpty());
            return;
        }
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("workspaceImport"));
        const QJsonObject sentSession = request.value("args").toObject().value("session").toObject();
        const QJsonObject sentEffect = sentSession.value("channels").toArray().first().toObject().value("effects").toArray().first().toObject();
        QCOMPARE(sentEffect.value("id").toString(), QStringLiteral("hosted-inline"));
        QCOMPARE(sentEffect.value("parameters").toObject().value("classId").toString().toUpper(), scannedClassId);
        link.peer.acknowledge(request, QJsonObject{{"ok", true}});
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), (QVariantList{true, QString()}));
    }

    void workspaceImport()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, answer);
        QFETCH(QJsonObject, sent);
        QFETCH(QString, error);
        resetLibrary();
        const QString file = path(QStringLiteral("workspace.zolvpreset"));
        QVERIFY(writeFile(file, bytes));
        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        dialogs.answer = file;
        QList<QStringList> questions;
        link.backend.setPresetQuestion([&](const QString &title, const QString &text) {
            questions.append({title, text});
            return answer == 1;
        });
        QVERIFY(link.connect(engineState()));
        QSignalSpy finished(&link.backend, &Backend::workspaceFileFinished);
        link.backend.importWorkspace();
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked.first().title, QStringLiteral("导入混合区配置"));
        QCOMPARE(dialogs.asked.first().filter, QStringLiteral("Zolv (*.zolvpreset *.json)"));
        QVERIFY(link.backend.presetSaving());
        if (!sent.isEmpty()) {
            const QJsonObject request = link.peer.nextRequest(QStringLiteral("workspaceImport"));
            QCOMPARE(request.value("args").toObject(), sent);
            QVERIFY(link.backend.presetSaving());
            QVERIFY(finished.isEmpty());
            link.peer.acknowledge(request, error.isEmpty() ? QJsonObject{{"ok", true}} : QJsonObject{{"ok", false}, {"error", error}});
        }
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), (QVariantList{error.isEmpty() && !sent.isEmpty(), error}));
        QCOMPARE(link.backend.error(), error);
        QCOMPARE(questions.size(), answer >= 0 ? 1 : 0);
        if (answer >= 0)
            QCOMPARE(questions.first(), (QStringList{QStringLiteral("旧版混合区配置"),
                                                     QStringLiteral("此文件不包含设备配置。将保留当前输入、输出和监听设备设置，只导入混合区与效果。是否继续？")}));
        QVERIFY(!link.backend.presetSaving());
        QVERIFY(link.backend.presets().isEmpty());
        QCOMPARE(readFile(file), bytes);
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
    }

    // A workspace export is a capture whose confirmed session and routing become a version-6 file;
    // a preset export of the running mix opens its dialog only once the capture is complete.
    void exportsTakeTheConfirmedCapture_data()
    {
        QTest::addColumn<bool>("workspace");
        QTest::addColumn<bool>("writable");
        QTest::newRow("workspace") << true << true;
        QTest::newRow("workspace, missing folder") << true << false;
        QTest::newRow("preset") << false << true;
    }

    void exportsTakeTheConfirmedCapture()
    {
        QFETCH(bool, workspace);
        QFETCH(bool, writable);
        resetLibrary();
        const QString target = path(writable ? QStringLiteral("captured.zolvpreset") : QStringLiteral("missing/captured.zolvpreset"));
        QFile::remove(target);
        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        dialogs.answer = target;
        QVERIFY(link.connect(engineState()));
        QSignalSpy finished(&link.backend, &Backend::workspaceFileFinished);
        if (workspace)
            link.backend.exportWorkspace();
        else
            link.backend.exportPreset();
        QCOMPARE(dialogs.asked.size(), workspace ? 1 : 0);
        if (workspace) {
            QCOMPARE(dialogs.asked.first().title, QStringLiteral("导出混合区配置"));
            QCOMPARE(dialogs.asked.first().defaultName, QStringLiteral("Zolv-workspace.zolvpreset"));
            QCOMPARE(dialogs.asked.first().filter, QStringLiteral("Zolv (*.zolvpreset)"));
        }
        QVERIFY(link.backend.presetSaving());
        const QJsonObject request = link.peer.nextRequest(QStringLiteral("sessionCapture"));
        QJsonObject session = zolv::session::defaultSessionDocument();
        session.insert("schema", 5);
        QJsonObject ack{{"ok", true}, {"session", session}, {"committedRevision", 2}};
        if (workspace)
            ack.insert("workspaceRouting", emptyRouting());
        link.peer.acknowledge(request, ack);
        QTRY_COMPARE(link.finishedCount(request.value("id").toInteger()), 1);
        QTest::qWait(50);
        QCOMPARE(dialogs.asked.size(), workspace ? 1 : 0);
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(), engineState()));
        QVERIFY(waitForJobs(link.backend));
        QJsonObject expected{{"format", "zolv-preset"}, {"version", workspace ? 6 : 5},
                             {"name", workspace ? "Zolv-workspace" : "Zolv-preset"}, {"session", session}};
        if (workspace)
            expected.insert("routing", emptyRouting());
        if (!workspace) {
            QCOMPARE(dialogs.asked.size(), 1);
            QCOMPARE(dialogs.asked.first().defaultName, QStringLiteral("Zolv-preset.json"));
        }
        if (writable) {
            QCOMPARE(readFile(target), compact(expected));
            QCOMPARE(link.backend.error(), QString());
        } else {
            QVERIFY2(link.backend.error().startsWith(QStringLiteral("Cannot create preset: ")), qPrintable(link.backend.error()));
        }
        QCOMPARE(finished.size(), workspace ? 1 : 0);
        if (workspace)
            QCOMPARE(finished.first(), (QVariantList{writable, link.backend.error()}));
        QVERIFY(link.backend.presets().isEmpty());
    }

    // The file a dialog chose through a link is the file the link names; a link handed to the reader
    // itself is refused, and so nothing is sent.
    void aChosenLinkIsTheFileItNames()
    {
        resetLibrary();
        const QString file = path(QStringLiteral("linked-workspace.zolvpreset"));
        const QString link = path(QStringLiteral("link-to-workspace.zolvpreset"));
        QFile::remove(link);
        QVERIFY(writeFile(file, compact(workspacePreset())));
        QVERIFY(QFile::link(file, link));
        Link peerLink;
        Dialogs dialogs;
        dialogs.attach(peerLink.backend);
        dialogs.answer = link;
        QVERIFY(peerLink.connect(engineState()));
        QSignalSpy finished(&peerLink.backend, &Backend::workspaceFileFinished);
        QVERIFY(peerLink.backend.importPresetFile(link, true));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QVERIFY(!finished.first().at(1).toString().isEmpty());
        peerLink.backend.importWorkspace();
        const QJsonObject request = peerLink.peer.nextRequest(QStringLiteral("workspaceImport"));
        QCOMPARE(request.value("args").toObject().value("routing").toObject(), emptyRouting());
        peerLink.peer.acknowledge(request);
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished.last(), (QVariantList{true, QString()}));
    }

    // The running mix is exported only from a confirmed engine state, a workspace only from a
    // session-graph mixer; a legacy mixer's preset is built from its panels without a capture.
    void exportsWaitForAConfirmedEngine()
    {
        resetLibrary();
        Link link;
        Dialogs dialogs;
        dialogs.attach(link.backend);
        const QString target = path(QStringLiteral("legacy.json"));
        QFile::remove(target);
        dialogs.answer = target;
        QVERIFY(link.connect(engineState({{"live", QJsonObject()}})));
        QVERIFY(!link.backend.presetReady());
        link.backend.exportPreset();
        QCOMPARE(link.backend.error(), QStringLiteral("等待引擎确认当前参数后再导出"));
        link.backend.exportWorkspace();
        QCOMPARE(link.backend.error(), QStringLiteral("等待引擎确认完整混合区后再导出"));
        QVERIFY(dialogs.asked.isEmpty());

        QJsonObject monitor = defaultPanel();
        monitor.insert("master", 0.5);
        link.peer.pushState(2, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety(),
                                                             engineState({{"mixerSchemaVersion", 4}, {"monitor", monitor}})));
        QTRY_VERIFY(link.backend.presetReady());
        // The dialog is answered, but a legacy mixer has no workspace to capture.
        link.backend.exportWorkspace();
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(link.backend.error(), QStringLiteral("等待引擎确认完整混合区后再导出"));
        QVERIFY(!link.backend.presetSaving());
        QVERIFY(!link.backend.startWorkspaceExport(QString()));
        link.backend.exportPreset();
        QCOMPARE(dialogs.asked.size(), 2);
        QCOMPARE(dialogs.asked.last().defaultName, QStringLiteral("Zolv-preset.json"));
        QVERIFY(waitForJobs(link.backend));
        QCOMPARE(link.backend.error(), QString());
        const QJsonObject written = QJsonDocument::fromJson(readFile(target)).object();
        QCOMPARE(written.value("version").toInt(), 4);
        QCOMPARE(written.value("name").toString(), QStringLiteral("Zolv-preset"));
        QCOMPARE(written.value("monitor").toObject().value("master").toDouble(), 0.5);
        for (QJsonObject request = link.peer.readRequest(300); !request.isEmpty(); request = link.peer.readRequest(300))
            QVERIFY(request.value("op").toString() != QLatin1String("sessionCapture"));
    }

    // An imported preset is saved to the library even when something newer happened during the
    // save; then it is not applied, and the user is told.
    void anImportSupersededDuringTheSaveIsKeptButNotApplied()
    {
        resetLibrary();
        const QString file = path(QStringLiteral("kept.json"));
        QVERIFY(writeFile(file, compact(sessionPreset(QStringLiteral("Kept")))));
        Link link;
        QVERIFY(link.connect(engineState()));
        // The moment the import has handed its document to the library save.
        bool superseded = false;
        connect(&link.backend, &Backend::presetsChanged, this, [&] {
            if (!superseded && !link.backend.presetFileJobRunning() && link.backend.presetSaving()) {
                superseded = true;
                QVERIFY(link.backend.command(QStringLiteral("stop")) != 0);
            }
        });
        QVERIFY(link.backend.importPresetFile(file, false));
        QVERIFY(waitForJobs(link.backend));
        QVERIFY(superseded);
        QCOMPARE(link.backend.error(), QStringLiteral("预设已保存到列表；连接或当前操作已变化，未应用到音频"));
        QCOMPARE(link.backend.presets().size(), 1);
        QVERIFY(QSettings().contains("presets/libraryV1"));
        for (QJsonObject request = link.peer.readRequest(300); !request.isEmpty(); request = link.peer.readRequest(300))
            QVERIFY(request.value("op").toString() != QLatin1String("preset"));
    }

    // Destroying the Backend during an export stops the writer and waits for it: the existing target
    // keeps its bytes and no temporary file is left beside it.
    void destructionStopsAndWaitsForTheJob()
    {
        resetLibrary();
        QVERIFY(QDir().mkpath(path(QStringLiteral("kept"))));
        const QString target = path(QStringLiteral("kept/target.zolvpreset"));
        QVERIFY(writeFile(target, "before"));
        // Four states of 16 MiB: far more than a writer gets through before the destructor runs.
        const QByteArray manifest = largePreset(4, 12 * 1024 * 1024, 100);
        QVERIFY(!manifest.isEmpty());
        auto backend = std::make_unique<Backend>();
        QVERIFY(backend->exportPresetFile(target, manifest, false));
        backend.reset();
        QCOMPARE(readFile(target), QByteArray("before"));
        QCOMPARE(QDir(path(QStringLiteral("kept"))).entryList(QDir::Files | QDir::Hidden), QStringList{"target.zolvpreset"});
    }

    // A writer killed during a 200 MiB export leaves the existing target as it was: everything goes
    // to a new file that only a complete write puts in its place.
    void aKilledExportLeavesTheTarget()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("killed"))));
        const QString target = path(QStringLiteral("killed/target.zolvpreset"));
        QVERIFY(writeFile(target, "before"));
        // Ten states of 20 MiB.
        const QByteArray large = largePreset(10, 15 * 1024 * 1024, 200);
        QVERIFY(!large.isEmpty());
        const QString manifest = path(QStringLiteral("killed-manifest.json"));
        QVERIFY(writeFile(manifest, large));
        QProcess child;
        child.start(QStringLiteral(PRESET_EXPORT_CHILD_PATH), {manifest, target});
        QVERIFY(child.waitForStarted());
        // Killed once it has written 32 MiB (the new file has no name before its commit).
        const auto underway = [&] {
            QFile io(QStringLiteral("/proc/%1/io").arg(child.processId()));
            if (!io.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray &line : io.readAll().split('\n'))
                if (line.startsWith("wchar: "))
                    return line.mid(7).toLongLong() > 32 * 1024 * 1024;
            return false;
        };
        QVERIFY(QTest::qWaitFor([&] { return underway() || child.state() == QProcess::NotRunning; }, 120000));
        QVERIFY2(child.state() == QProcess::Running, child.readAllStandardOutput().constData());
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(readFile(target), QByteArray("before"));
        QCOMPARE(QDir(path(QStringLiteral("killed"))).entryList(QDir::Files | QDir::Hidden), QStringList{"target.zolvpreset"});
        QVERIFY(QDir(path(QStringLiteral("killed"))).removeRecursively());
        QVERIFY(QDir(zolv::desktop::presetFileStateStoreOptions().root).removeRecursively());
    }
};

} // namespace test_preset_files

QTEST_MAIN(test_preset_files::TestPresetFiles)
#include "test_preset_files.moc"
