// The Runtime built from stored settings: each stored-value case gives its routing notice, error text
// and automatic-start flag; a fresh install writes its workspace once; teardown runs in order.

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/scenes/empty_input_chain_migration.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

namespace test_runtime_construction {

using namespace zolv::engine;

namespace {

// Holds the whole session document as compact JSON text. The cases compare this text with
// compact() of the document in memory, so a stored document that differs by one byte counts as
// changed.
const QString kWorkspaceKey = QStringLiteral("panelScenes/v5/workspace");
// Marks a routing write in progress: it is set before the values are written and removed after
// them. When a start finds it, the last write did not reach its end, so the Runtime keeps the
// store as it is and turns automatic start off.
const QString kPendingKey = QStringLiteral("devices/routingWritePendingV1");

// Gives the stored form and the expected form of a document by the same path, so the two can be
// compared as text; QJsonObject keeps its keys sorted, so equal documents give equal bytes. A
// value that is neither array nor object would come out as {}.
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The default document with a legacy compressor on the microphone channel, as an older version stored it.
QJsonObject legacyDocument()
{
    // Qt's JSON values are copies: the edited channel has to go back into the array, and the array
    // back into the document, or the edit is lost. The microphone is taken to be the first channel
    // of the default document.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    QJsonObject microphone = channels.at(0).toObject();
    // The insert replaces the channel's effect list instead of adding to it, so the compressor is
    // this channel's only effect.
    microphone.insert(QStringLiteral("effects"),
                      QJsonArray{zolv::session::makeEffectRecord(QStringLiteral("legacy-compressor"), QStringLiteral("compressor"))});
    channels.replace(0, microphone);
    document.insert(QStringLiteral("channels"), channels);
    return document;
}

// The types of every effect of the document's channels.
QStringList channelEffectTypes(const QJsonObject &document)
{
    // Channels without an effects list add nothing, and a type used twice is listed twice. That is
    // enough for the callers, which only ask whether "compressor" is among the types.
    QStringList types;
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
        for (const QJsonValue &effect : channel.toObject().value(QStringLiteral("effects")).toArray())
            types.append(effect.toObject().value(QStringLiteral("type")).toString());
    }
    return types;
}

// The default document whose music source is an application capture with a stored identity.
QJsonObject documentWithApplication(const QString &identity)
{
    // Only the source with the id "source-music" gets the identity; were there none, the default
    // document would come back unchanged. The selection cases rely on this id, since their stored
    // selections are keyed by it.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
    for (int i = 0; i < sources.size(); ++i) {
        QJsonObject source = sources.at(i).toObject();
        if (source.value(QStringLiteral("id")).toString() == QLatin1String("source-music")) {
            source.insert(QStringLiteral("identity"), identity);
            sources.replace(i, source);
        }
    }
    document.insert(QStringLiteral("sources"), sources);
    return document;
}

using Setup = std::function<void(QSettings &)>;
// Returns what is wrong, or an empty text.
using Check = std::function<QString(const Runtime &, QSettings &)>;

// One row of the table, used in this order: setup fills the store, script alters the fakes, the
// Runtime is built, notice, error and flag are compared, and check looks at the rest. In the table
// a refused value gives the same text as notice and error and clears automaticStart; the rows with
// empty texts keep it true.
struct ConstructionCase
{
    // Starts each failure message, since all the rows run inside one test slot.
    const char *name;
    Setup setup;
    QString notice;
    QString error;
    bool automaticStart;
    // May be left out: the loop skips an empty check or script, and the row then ends with the
    // comparison of the flag.
    Check check = {};
    std::function<void(fixture::SeamFakes &)> script = {};
};

// Exact comparison is meant: the expected gains are the stored 0 and 1, or the 0.8f that stands in
// for a refused value. A NaN that got through would equal nothing and so be reported.
QString expectGain(const Runtime &runtime, float gain)
{
    return runtime.previewGain() == gain ? QString() : QStringLiteral("preview gain %1").arg(runtime.previewGain());
}

// Reads the threshold from the mix settings in force, not from the store. The rows fix the
// accepted range at its ends: -80 and -20 are taken as they are, while -81 and -19 both give -45,
// without a notice.
QString expectThreshold(const Runtime &runtime, float threshold)
{
    const float stored = runtime.mixSettings().microphoneNoiseGateThresholdDb;
    return stored == threshold ? QString() : QStringLiteral("threshold %1").arg(stored);
}

// Copies key and value into the returned function. It runs only when the loop reaches its row,
// long after the temporaries passed in here are gone, so capturing by reference would leave it
// dangling.
Setup store(const QString &key, const QVariant &value)
{
    return [=](QSettings &settings) { settings.setValue(key, value); };
}

// Compared for equality with the Runtime's text, as are the literals in the table: a change of
// wording in the Runtime has to be made here too.
const QString kInterrupted = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
const QString kBadMarker = QStringLiteral("保存的设备初始化标记无效，已保留原配置");

} // namespace

// Each slot, and each row of the table, opens a store in a new directory and builds its own
// Runtime, so no result depends on the order in which they run.
class TestRuntimeConstruction : public QObject
{
    Q_OBJECT

private:
    // A member, because the directory has to outlive openFixture(): QTemporaryDir deletes its
    // folder when destroyed. It stays until the next fixture replaces it, and by then the Runtime
    // and QSettings of the row before have gone out of scope.
    std::unique_ptr<QTemporaryDir> m_directory;

    std::unique_ptr<QSettings> openFixture()
    {
        m_directory = std::make_unique<QTemporaryDir>();
        // Comes before the QSettings object is built, because QSettings settles on its file when
        // constructed and a later change of path does not reach an existing object.
        fixture::isolateSettingsIn(m_directory->path());
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
    }

private slots:
    void storedValuesGiveTheirNotices()
    {
        const QString legacyBytes = compact(legacyDocument());
        // The migration files its backup under the SHA-256 of the exact stored bytes. Computing
        // the same hash here lets one row look for the backup and another put a conflicting one in
        // its place beforehand.
        const QString legacyHash =
            QString::fromLatin1(QCryptographicHash::hash(legacyBytes.toUtf8(), QCryptographicHash::Sha256).toHex());
        const QString backupKey = QStringLiteral("effects/openSourceMigrationV1/backups/") + legacyHash;

        const std::vector<ConstructionCase> cases{
            {"empty store", {}, {}, {}, true,
             [](const Runtime &runtime, QSettings &settings) {
                 // An empty store gets a workspace, and the pending marker is gone again once the
                 // write is complete. Routing still counts as not configured, because nothing
                 // about it was stored.
                 return settings.contains(kWorkspaceKey) && !settings.contains(kPendingKey) && !runtime.routingConfigured()
                         ? QString() : QStringLiteral("fresh workspace not written");
             }},
            {"interrupted routing write", store(kPendingKey, true), kInterrupted, kInterrupted, false,
             [](const Runtime &runtime, QSettings &settings) {
                 // The store has no workspace here either, yet none is written: the pending marker
                 // alone holds back the fresh write and makes the routing count as configured.
                 return runtime.routingConfigured() && !settings.contains(kWorkspaceKey) ? QString()
                                                                                         : QStringLiteral("workspace written");
             }},
            {"initialized marker TRUE", store(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("TRUE")), kBadMarker,
             kBadMarker, false},
            {"initialized marker true text", store(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("true")), {}, {},
             true, [](const Runtime &runtime, QSettings &) { return runtime.routingConfigured() ? QString() : QStringLiteral("not configured"); }},
            {"initialized marker boolean", store(QStringLiteral("devices/routingInitializedV1"), true), {}, {}, true},
            {"preview gain above 1", store(QStringLiteral("devices/previewGainV1"), 1.5), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectGain(runtime, 0.8f); }},
            {"preview gain below 0", store(QStringLiteral("devices/previewGainV1"), -0.1), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectGain(runtime, 0.8f); }},
            {"preview gain not finite", store(QStringLiteral("devices/previewGainV1"), QStringLiteral("nan")), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectGain(runtime, 0.8f); }},
            {"preview gain 0", store(QStringLiteral("devices/previewGainV1"), 0.0), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectGain(runtime, 0.0f); }},
            {"preview gain 1", store(QStringLiteral("devices/previewGainV1"), 1.0), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectGain(runtime, 1.0f); }},
            {"gate threshold -81", store(QStringLiteral("input/noiseGateThresholdV1"), -81), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectThreshold(runtime, -45.0f); }},
            {"gate threshold -19", store(QStringLiteral("input/noiseGateThresholdV1"), -19), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectThreshold(runtime, -45.0f); }},
            {"gate threshold -80", store(QStringLiteral("input/noiseGateThresholdV1"), -80), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectThreshold(runtime, -80.0f); }},
            {"gate threshold -20", store(QStringLiteral("input/noiseGateThresholdV1"), -20), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return expectThreshold(runtime, -20.0f); }},
            {"preview live true", store(QStringLiteral("devices/previewLiveV1"), true), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return runtime.mixSettings().previewLive ? QStringLiteral("live") : QString(); }},
            {"preview live yes", store(QStringLiteral("devices/previewLiveV1"), QStringLiteral("yes")),
             QStringLiteral("保存的监听复制模式无效"), QStringLiteral("保存的监听复制模式无效"), false,
             [](const Runtime &runtime, QSettings &) { return runtime.mixSettings().previewLive ? QStringLiteral("live") : QString(); }},
            {"bindings over 65536 bytes", store(QStringLiteral("devices/bindingsV1"), QString(65537, QLatin1Char(' '))),
             QStringLiteral("输出绑定读取失败，原配置未覆盖："), QStringLiteral("输出绑定读取失败，原配置未覆盖："), false,
             [](const Runtime &runtime, QSettings &) { return runtime.routingConfigured() ? QString() : QStringLiteral("not configured"); }},
            {"bindings of a known mix",
             store(QStringLiteral("devices/bindingsV1"),
                   compact(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-live")},
                                                  {QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                                                  {QStringLiteral("endpointId"), QStringLiteral("c3BlYWtlcnM=")},
                                                  {QStringLiteral("left"), 0}, {QStringLiteral("right"), 1}}})),
             {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return runtime.outputBindings().size() == 1 ? QString() : QStringLiteral("bindings lost"); }},
            {"binding without its endpoint and pair",
             store(QStringLiteral("devices/bindingsV1"), compact(QJsonArray{QJsonObject{{QStringLiteral("mixId"), QStringLiteral("mix-monitor")}}})),
             QStringLiteral("输出绑定读取失败，原配置未覆盖：输出绑定字段无效"),
             QStringLiteral("输出绑定读取失败，原配置未覆盖：输出绑定字段无效"), false,
             [](const Runtime &runtime, QSettings &) { return runtime.outputBindings().isEmpty() ? QString() : QStringLiteral("refused bindings taken"); }},
            {"preview output over 8192 bytes", store(QStringLiteral("devices/previewOutputV1"), QString(8193, QLatin1Char(' '))),
             QStringLiteral("监听设备读取失败，原配置未覆盖："), QStringLiteral("监听设备读取失败，原配置未覆盖："), false},
            {"preview mix unknown", store(QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-nowhere")),
             QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"), QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"), false},
            // Every read runs; the notice left is the last failing one's, and the refused mix is not taken.
            {"three reads fail, the last one's notice stays",
             [](QSettings &settings) {
                 // "True" is refused although the text "true" is accepted. Its notice and that of
                 // the "yes" below are both overwritten by the one for the unknown mix.
                 settings.setValue(QStringLiteral("devices/routingInitializedV1"), QStringLiteral("True"));
                 settings.setValue(QStringLiteral("devices/previewLiveV1"), QStringLiteral("yes"));
                 settings.setValue(QStringLiteral("devices/previewMixV1"), QStringLiteral("mix-nowhere"));
                 // A valid value among the refused ones: it has to be taken all the same, which
                 // shows that a failed read does not stop the others.
                 settings.setValue(QStringLiteral("devices/previewGainV1"), 0.25);
             },
             QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"), QStringLiteral("保存的监听混音组引用无效，原配置未覆盖"), false,
             [](const Runtime &runtime, QSettings &) {
                 // The refused "mix-nowhere" leaves the preview on "mix-monitor". The gain can be
                 // compared exactly, since 0.25 has an exact float form.
                 return runtime.previewMixId() == QLatin1String("mix-monitor") && runtime.previewGain() == 0.25f
                     ? QString() : QStringLiteral("mix %1, gain %2").arg(runtime.previewMixId()).arg(runtime.previewGain());
             }},
            {"preview mix empty", store(QStringLiteral("devices/previewMixV1"), QString()), {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return runtime.previewMixId().isEmpty() ? QString() : runtime.previewMixId(); }},
            {"audio mode in another case", store(QStringLiteral("devices/audioMode"), QStringLiteral("Exclusive-Low-Latency")), {}, {},
             true, [](const Runtime &runtime, QSettings &) { return runtime.audioMode() == QLatin1String("shared") ? QString() : runtime.audioMode(); }},
            {"audio mode exact", store(QStringLiteral("devices/audioMode"), QStringLiteral("exclusive-low-latency")), {}, {}, true,
             [](const Runtime &runtime, QSettings &) {
                 // Only the exact spelling selects this mode. The row above, with capitals, ends
                 // up as "shared" with no notice and automatic start still allowed.
                 return runtime.audioMode() == QLatin1String("exclusive-low-latency") ? QString() : runtime.audioMode();
             }},
            {"application selection of another program",
             [](QSettings &settings) {
                 // The document names player.exe while the selection names other.exe. Such a
                 // selection is dropped without a notice, and automatic start stays allowed.
                 settings.setValue(kWorkspaceKey, compact(documentWithApplication(QStringLiteral("player.exe"))));
                 settings.setValue(QStringLiteral("devices/applicationSelectionsV1"),
                                   compact(QJsonObject{{QStringLiteral("source-music"), QStringLiteral("other.exe")}}));
             },
             {}, {}, true,
             [](const Runtime &runtime, QSettings &) { return runtime.applicationSelections().isEmpty() ? QString() : QStringLiteral("kept"); }},
            {"application selection of its own program",
             [](QSettings &settings) {
                 settings.setValue(kWorkspaceKey, compact(documentWithApplication(QStringLiteral("player.exe"))));
                 settings.setValue(QStringLiteral("devices/applicationSelectionsV1"),
                                   compact(QJsonObject{{QStringLiteral("source-music"), QStringLiteral("player.exe")}}));
             },
             {}, {}, true,
             [](const Runtime &runtime, QSettings &) {
                 // A dropped selection would read as an undefined value, which is not equal to the
                 // string, so this also covers a missing key.
                 return runtime.applicationSelections().value(QStringLiteral("source-music")) == QJsonValue(QStringLiteral("player.exe"))
                         ? QString() : QStringLiteral("dropped");
             }},
            {"store reports an error", {}, QStringLiteral("保存的配置无法完整读取，自动启动已关闭且原配置未覆盖"),
             QStringLiteral("保存的配置无法完整读取，自动启动已关闭且原配置未覆盖"), false,
             [](const Runtime &, QSettings &settings) { return settings.contains(kWorkspaceKey) ? QStringLiteral("written") : QString(); },
             [](fixture::SeamFakes &fakes) { fakes.settings->injectedStatus = QSettings::FormatError; }},
            {"fresh write fails to sync", {}, QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储"),
             QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储"), false,
             [](const Runtime &, QSettings &settings) {
                 // Brings in what the Runtime wrote through its own store object. Syncs fail from
                 // the second on: the first put the marker in place, the second should have stored
                 // the values. So the marker stays without a workspace, which the next start sees
                 // as the interrupted write above.
                 settings.sync();
                 return settings.contains(kPendingKey) && !settings.contains(kWorkspaceKey) ? QString() : QStringLiteral("marker or workspace wrong");
             },
             [](fixture::SeamFakes &fakes) { fakes.settings->failingSyncFrom = 2; }},
            {"stored document unreadable", store(kWorkspaceKey, QStringLiteral("{not json")),
             QStringLiteral("新版场景读取失败，已保留原配置：配置 JSON 无效：unterminated object"),
             QStringLiteral("新版场景读取失败，已保留原配置：配置 JSON 无效：unterminated object"), false,
             [](const Runtime &runtime, QSettings &settings) {
                 // The Runtime still has a session to work with, while the unreadable text stays
                 // in the store byte for byte and is not replaced by a default document.
                 return runtime.sessionLoaded() && settings.value(kWorkspaceKey).toString() == QLatin1String("{not json")
                         ? QString() : QStringLiteral("document or store changed");
             }},
            {"legacy effects migrated", store(kWorkspaceKey, legacyBytes), {}, {}, true,
             [backupKey, legacyBytes](const Runtime &runtime, QSettings &settings) {
                 // Three things must hold after a migration: the old effect type is gone from
                 // memory, the earlier bytes are in the backup, and the store has the same
                 // document as memory.
                 if (channelEffectTypes(runtime.sessionDocument()).contains(QStringLiteral("compressor")))
                     return QStringLiteral("not migrated");
                 // The backup has to be the text as it was stored, not the document written out
                 // again, because its key is the hash of exactly those bytes.
                 if (settings.value(backupKey).toString() != legacyBytes)
                     return QStringLiteral("no backup");
                 return settings.value(kWorkspaceKey).toString() == compact(runtime.sessionDocument()) ? QString()
                                                                                                       : QStringLiteral("not stored");
             }},
            {"migration backup holds other bytes",
             [&](QSettings &settings) {
                 settings.setValue(kWorkspaceKey, legacyBytes);
                 // Occupies the backup key with text that does not belong to its hash. The
                 // migration may not overwrite it, and without a backup it may not go on.
                 settings.setValue(backupKey, QStringLiteral("other bytes"));
             },
             QStringLiteral("效果器迁移备份冲突，已保留原配置"), QStringLiteral("效果器迁移备份冲突，已保留原配置"), false,
             [backupKey, legacyBytes](const Runtime &runtime, QSettings &settings) {
                 // A refused migration also has to leave the document in memory unmigrated;
                 // otherwise a later save would store the migrated form with no backup of the old
                 // one.
                 if (!channelEffectTypes(runtime.sessionDocument()).contains(QStringLiteral("compressor")))
                     return QStringLiteral("migrated document kept");
                 return settings.value(kWorkspaceKey).toString() == legacyBytes
                         && settings.value(backupKey).toString() == QLatin1String("other bytes")
                     ? QString() : QStringLiteral("store changed");
             }},
            {"panel scene with a foreign field",
             store(QStringLiteral("panelScenes/v4/workspace"),
                   compact(QJsonObject{{QStringLiteral("schema"), 4}, {QStringLiteral("monitor"), QJsonObject()},
                                       {QStringLiteral("live"), QJsonObject()}, {QStringLiteral("extra"), 1}})),
             QStringLiteral("保存的混合区无效，已保留原配置：保存的场景版本或字段无效"),
             QStringLiteral("保存的混合区无效，已保留原配置：保存的场景版本或字段无效"), false},
            {"legacy panel scene copied forward",
             store(QStringLiteral("panelScenes/v1/workspace"),
                   compact(QJsonObject{{QStringLiteral("schema"), 1},
                                       {QStringLiteral("monitor"), QJsonObject{{QStringLiteral("master"), 0.5}}},
                                       {QStringLiteral("live"), QJsonObject()}})),
             {}, {}, true,
             [](const Runtime &, QSettings &settings) {
                 // The converted scene is stored; the levels in force follow the session document.
                 const QJsonObject converted =
                     QJsonDocument::fromJson(settings.value(QStringLiteral("panelScenes/v4/workspace")).toByteArray()).object();
                 // The master level 0.5 written under the v1 key has to turn up in the v4 scene,
                 // so the content is carried over and not just a default scene stored.
                 if (converted.value(QStringLiteral("monitor")).toObject().value(QStringLiteral("master")) != QJsonValue(0.5))
                     return QStringLiteral("scene not converted");
                 // The v1 entry is still there after the conversion, and the backup is equal to
                 // it.
                 return settings.contains(QStringLiteral("panelScenes/v4/workspace"))
                         && settings.value(QStringLiteral("panelScenes/migrationBackup/v1/workspace"))
                             == settings.value(QStringLiteral("panelScenes/v1/workspace"))
                     ? QString() : QStringLiteral("not copied");
             }},
            {"input bindings refused", store(QStringLiteral("devices/inputBindingsV1"), QStringLiteral("[1,")),
             QStringLiteral("混合区音源恢复失败，原配置未覆盖：保存的全局输入绑定无效，未覆盖原配置"),
             QStringLiteral("混合区音源恢复失败，原配置未覆盖：保存的全局输入绑定无效，未覆盖原配置"), false, {}},
            // The fresh workspace's write takes three syncs; the chain migration's write fails.
            {"empty input chains not migrated", {}, QStringLiteral("输入效果链迁移未完成，已保留原配置：") + kRoutingWriteFailedText,
             QStringLiteral("输入效果链迁移未完成，已保留原配置：") + kRoutingWriteFailedText, false,
             // The fresh workspace was written before the chain migration ran; the marker is not.
             [](const Runtime &, QSettings &settings) {
                 settings.sync();
                 return settings.contains(kWorkspaceKey) && !settings.contains(kEmptyInputChainsCompleteKey)
                     ? QString() : QStringLiteral("workspace not written or marker written");
             },
             [](fixture::SeamFakes &fakes) { fakes.settings->failingSyncFrom = 4; }},
            {"user emergency", store(QStringLiteral("safety/userEmergency"), true), {}, {}, true,
             [](const Runtime &runtime, QSettings &) {
                 // The stored emergency has to reach the mix settings, the safety stop flag and
                 // the audio ownership word, where the rotation mark is set and the token is 1.
                 // Automatic start stays allowed: the emergency is a restored choice, not a read
                 // error.
                 const std::uint64_t word = runtime.audioOwnershipWord();
                 return runtime.mixSettings().emergency && runtime.safetyStopSet() && (word & ownership::kRotationMark)
                         && ownership::tokenOf(word) == 1
                     ? QString() : QStringLiteral("emergency not restored");
             }},
            // The keys older engines kept the latches under are not the user's choices.
            {"legacy safety keys",
             [](QSettings &settings) {
                 settings.setValue(QStringLiteral("safety/emergency"), true);
                 settings.setValue(QStringLiteral("safety/micMuted"), true);
             },
             {}, {}, true,
             [](const Runtime &runtime, QSettings &) {
                 // Both latches are true in a new MixSettings, so this also shows that
                 // construction cleared them and did not take the old keys as a reason to keep
                 // them.
                 return !runtime.mixSettings().emergency && !runtime.mixSettings().micMuted
                     ? QString() : QStringLiteral("a legacy key latched");
             }},
        };

        // QVERIFY2 leaves the whole slot at the first failure, so the rows after a failing one do
        // not run.
        for (const ConstructionCase &testCase : cases) {
            auto settings = openFixture();
            // Calling an empty std::function throws std::bad_function_call, and the rows that
            // start from an empty store have no setup.
            if (testCase.setup)
                testCase.setup(*settings);
            // The seeded values are in the file before the Runtime opens the store, not just held
            // in this object.
            settings->sync();
            fixture::SeamFakes fakes;
            // Has to run before the Runtime is built, because the injected status and the failing
            // syncs take effect during its construction.
            if (testCase.script)
                testCase.script(fakes);
            Runtime runtime(nullptr, true, fakes.take());
            // The checks read through a newly opened object, not the one that seeded the store.
            settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                                   QStringLiteral("Engine"));
            const QByteArray name(testCase.name);
            // Equality, not a prefix match: for the oversized bindings the whole notice ends at
            // the colon, with no detail after it.
            QVERIFY2(runtime.routingNotice() == testCase.notice, name + ": notice " + runtime.routingNotice().toUtf8());
            QVERIFY2(runtime.errorText() == testCase.error, name + ": error " + runtime.errorText().toUtf8());
            QVERIFY2(runtime.automaticStartAllowed() == testCase.automaticStart, name + ": automatic start");
            if (testCase.check) {
                const QString problem = testCase.check(runtime, *settings);
                QVERIFY2(problem.isEmpty(), name + ": " + problem.toUtf8());
            }
        }
    }

    void freshInstallWritesItsWorkspaceInOneRoutingWrite()
    {
        auto settings = openFixture();
        fixture::SeamFakes fakes;
        // take() hands the fakes over to the Runtime, so this pointer is good only while the
        // Runtime lives, here to the end of the slot.
        fixture::FakeSettingsStore *store = fakes.settings;
        Runtime runtime(nullptr, true, fakes.take());
        // Marker set, values written, marker removed: three syncs for the workspace, and three for
        // the completion marker of the chain migration, which has no scene to change.
        QCOMPARE(store->syncCount, 6);
        // This object was opened before the Runtime wrote, so it has to sync to see the result.
        settings->sync();
        QCOMPARE(settings->value(kWorkspaceKey).toString(), compact(runtime.sessionDocument()));
        QVERIFY(!settings->contains(kPendingKey));
        QStringList keys = settings->allKeys();
        // Sorted so that the comparison does not depend on the order of allKeys(). The list is
        // complete: a fresh install stores these two keys and nothing else, so any further key
        // written at construction fails here.
        keys.sort();
        QCOMPARE(keys, (QStringList{kEmptyInputChainsCompleteKey, kWorkspaceKey}));
    }

    void freshMixSettingsAreMutedUntilRestored()
    {
        // Settings that nobody has restored yet are silent: microphone muted and emergency on. The
        // second half shows that a Runtime on an empty store lifts both, so a path that skipped
        // the restore would stay silent instead of going live.
        zolv::session::MixSettings fresh;
        zolv::session::initVoiceChainDefaults(fresh);
        QVERIFY(fresh.micMuted);
        QVERIFY(fresh.emergency);

        auto settings = openFixture();
        fixture::SeamFakes fakes;
        Runtime runtime(nullptr, true, fakes.take());
        const zolv::session::MixSettings &restored = runtime.mixSettings();
        QVERIFY(!restored.micMuted);
        QVERIFY(!restored.emergency);
        QVERIFY(!runtime.safetyStopSet());
        // Lifting the latches does not open every output: buses 2 and 3 stay muted on a fresh
        // install, while monitor and live are open.
        QVERIFY(restored.bus2Target.muted);
        QVERIFY(restored.bus3Target.muted);
        QVERIFY(!restored.monitor.muted);
        QVERIFY(!restored.live.muted);
        // The counterpart of the "user emergency" row: without a stored emergency the ownership
        // word is still at its initial value.
        QCOMPARE(runtime.audioOwnershipWord(), std::uint64_t(ownership::kInitialWord));
    }

    void teardownStopsTimersSavesTheSceneThenStopsAudio()
    {
        auto settings = openFixture();
        // Shared by the device fake, the plugin fake and the write hook, so that their entries
        // stand in one order. It is declared before the Runtime because they still write to it
        // during teardown.
        fixture::CallLog log;
        fixture::SeamFakes fakes;
        fakes.deviceWork->log = &log;
        fakes.plugins->log = &log;
        // Gives the teardown a running scan to cancel; the log expects that cancel as its first
        // entry.
        fakes.plugins->scanRunning = true;
        auto runtime = std::make_unique<Runtime>(nullptr, true, fakes.take());
        // The destructor still runs on this object while it saves.
        const Runtime *dying = runtime.get();
        // Set only after construction, so the writes of a fresh install do not reach the log.
        fakes.settings->onWrite = [&](const QString &key) {
            if (key != QLatin1String("panelScenes/active"))
                return;
            // Asked at the moment of the write: a single timer still active puts "timers running"
            // in the log, and the comparison at the end fails.
            const bool anyRunning = dying->timer(RuntimeTimer::PeriodicTick).isActive()
                || dying->timer(RuntimeTimer::ApplicationCapturePump).isActive()
                || dying->timer(RuntimeTimer::DiscoveryQueue).isActive()
                || dying->timer(RuntimeTimer::DeferredSceneSave).isActive();
            log.note(anyRunning ? QStringLiteral("timers running") : QStringLiteral("timers stopped"));
            log.note(QStringLiteral("scene saved"));
        };
        // Leaves a scene save waiting and, with the next line, a capture pump started, so that
        // teardown meets pending work and not an idle Runtime.
        runtime->scheduleSceneSave();
        runtime->startApplicationCapturePump({QStringLiteral("music")});
        // Destroys the Runtime here and not at the end of the slot, so that the log is complete
        // when it is compared and the locals the hook refers to still exist.
        runtime.reset();
        QCOMPARE(log.entries, (QStringList{QStringLiteral("cancelScan"), QStringLiteral("timers stopped"),
                                           QStringLiteral("scene saved"), QStringLiteral("stopAudio")}));
    }

    void stateDocumentTakesTheSubsystemsKeys()
    {
        auto settings = openFixture();
        fixture::SeamFakes fakes;
        // "tuning" is a key of the subsystem alone and has to pass through; "error" clashes with
        // the Runtime's own key, and there the Runtime's text has to win over "theirs".
        fakes.state->keys = QJsonObject{{QStringLiteral("tuning"), QStringLiteral("idle")}, {QStringLiteral("error"), QStringLiteral("theirs")}};
        Runtime runtime(nullptr, true, fakes.take());
        const QJsonObject state = runtime.buildStateSnapshot();
        QCOMPARE(state.value(QStringLiteral("tuning")).toString(), QStringLiteral("idle"));
        QCOMPARE(state.value(QStringLiteral("error")).toString(), runtime.errorText());
    }

    void teardownSkipsTheSceneSaveWhileAudioIsEngaged()
    {
        auto settings = openFixture();
        fixture::SeamFakes fakes;
        fixture::FakeDeviceWork *deviceWork = fakes.deviceWork;
        auto runtime = std::make_unique<Runtime>(nullptr, true, fakes.take());
        // The fakes go with the Runtime; the count stays here.
        int saves = 0;
        // The hook refers to a local declared after the Runtime, which would be destroyed before
        // it at the end of the slot. The explicit reset() below makes sure that the last write
        // still finds the counter.
        fakes.settings->onWrite = [&](const QString &key) { saves += key == QLatin1String("panelScenes/active") ? 1 : 0; };
        runtime->scheduleSceneSave();
        // Switched on only now, so construction ran with idle audio. The scheduled save is still
        // waiting, and the engaged audio is what makes teardown leave it out.
        deviceWork->engaged = true;
        runtime.reset();
        QCOMPARE(saves, 0);
    }
};

} // namespace test_runtime_construction

// Runs the slots under a QCoreApplication, without a display. An application object is needed
// because the Runtime's timers depend on its event dispatcher.
QTEST_GUILESS_MAIN(test_runtime_construction::TestRuntimeConstruction)
#include "test_runtime_construction.moc"
