// Building the modules of a description from a session document: when the running module is
// reused (and which events then travel), when it is rebuilt, the slot-copy and sound-effect aliases,
// and every error text. The oss.* modules run on the installed DSP-module library.

#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/audio/graph/module_building/native_parameter_events.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_validation.h"
#include "core/session/graph/session_graph.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/graph/effect_slot_ids.h"
#include "core/session/modules/live_module_parameters.h"
#include "fixtures/lsp_plugins_path.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <set>

namespace test_native_module_building {

using namespace zolv::session;

namespace {

// The last member is maxBlockFrames, as the test with a 512-frame format shows. The rendering test
// creates its graph with the same 48000 and 1024, so the modules built with this default fit the
// blocks that graph hands them; change the two together.
const zolv::modules::ModuleFormat kFormat{48000, 2, 1024};

// A linear search by "typeId". An unknown type gives an empty object and no failure here, so a
// misspelt name in a test shows up later, as a refused build or a missing value.
QJsonObject catalogEntry(const QString &type)
{
    for (const QJsonValue &value : effectCatalog().value(u"effects").toArray()) {
        if (value.toObject().value(u"typeId").toString() == type)
            return value.toObject();
    }
    return {};
}

// The catalog's default parameters serve as the known good starting point; the tests then change
// single values with with(). An unknown type gives an empty object.
QJsonObject defaults(const QString &type)
{
    return catalogEntry(type).value(u"defaults").toObject();
}

// The "nativeState" key is written only for a non-empty state, since a document without state has
// no such key. The bytes travel as base64 text, "one" as "b25l", while the tests compare a
// record's nativeState with the raw bytes, so the round trip through the builder is covered too.
QJsonObject effectObject(const QString &id, const QString &type, const QJsonObject &parameters,
                         const QByteArray &state = {})
{
    QJsonObject effect{{"id", id}, {"type", type}, {"parameters", parameters}};
    if (!state.isEmpty())
        effect.insert("nativeState", QString::fromLatin1(state.toBase64()));
    return effect;
}

// A document with one channel "ch" (fed by "src") holding the given effects, and its description
// with one kind-Module entry per effect.
struct Session {
    // The two halves describe the same effects and are tied together by hashes alone: an entry's
    // idHash is the fnv1a64 of the effect's "id" in the document. A test that changes one half
    // must keep the other in step, unless the mismatch is what it tests.
    QJsonObject document;
    GraphSpec description;
};

// The description is made by hand instead of by validating the document, so that a test can bend
// single entries before the build. The entries carry neither a module nor events yet; filling
// those in is the builder's work. The channel names the source "src" even when the sources array
// is empty.
Session channelSession(const QJsonArray &effects, const QJsonArray &sources = {})
{
    Session session;
    session.document = QJsonObject{{"sources", sources},
                                   {"channels", QJsonArray{QJsonObject{{"id", "ch"}, {"effects", effects}}}}};
    GraphChannel channel;
    channel.id = fnv1a64(u"ch");
    channel.sourceIds = {fnv1a64(u"src")};
    for (const QJsonValue &value : effects) {
        EffectNodeSpec entry;
        entry.idHash = fnv1a64(value.toObject().value(u"id").toString());
        entry.kind = EffectKind::Module;
        channel.effects.push_back(entry);
    }
    session.description.channels.push_back(channel);
    return session;
}

// What one builder call leaves behind. The table is meant to be passed as `previous` to the next
// build, which is how the tests play a session being edited; the description holds the module
// references and events that a graph would receive.
struct Build {
    bool ok = false;
    QString error;
    ModuleRecordTable table;
    GraphSpec description;
};

// The session is taken by value because the builder writes into its description; the caller's copy
// stays untouched and can be built again, as the free-effect test does. With the default empty
// `previous` there is nothing to reuse, so each module is made anew.
Build build(Session session, const ModuleRecordTable &previous = {}, const QJsonObject &catalog = effectCatalog(),
            const zolv::modules::ModuleFormat &format = kFormat)
{
    Build result;
    // The result is moved out only after this call, since the builder reads the document and fills
    // the description in the same pass.
    result.ok = buildNativeEffectModules(session.document, session.description, previous, result.table, result.error,
                                         format, catalog);
    result.description = std::move(session.description);
    return result;
}

// Works on a copy, so calls can be nested and the original still serves as the "before" side. An
// existing key is replaced, a missing one added.
QJsonObject with(QJsonObject parameters, const QString &key, const QJsonValue &value)
{
    parameters.insert(key, value);
    return parameters;
}

// The catalog with one more (or one replaced) entry.
QJsonObject catalogWith(const QJsonObject &entry)
{
    // A copy of the shared catalog, so a test's altered entry does not leak into the tests that
    // follow.
    QJsonObject catalog = effectCatalog();
    QJsonArray effects = catalog.value(u"effects").toArray();
    for (qsizetype i = 0; i < effects.size(); ++i) {
        // Removing shifts the later entries down by one, so the index steps back to look at the
        // same place again. On removal at 0 it becomes -1 and the loop raises it to 0, which works
        // because qsizetype is signed.
        if (effects.at(i).toObject().value(u"typeId") == entry.value(u"typeId"))
            effects.removeAt(i--);
    }
    effects.append(entry);
    catalog.insert("effects", effects);
    return catalog;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and takes a slot ending in
// _data as the row source of its namesake. The class has no data members: each test builds its own
// sessions and tables, so none depends on what another left behind.
class TestNativeModuleBuilding : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void reuseTable_data();
    void reuseTable();
    void liveChangeCarriesEveryLiveParameterInOneBatch();
    void freeEffectReuseAndLiveUpdate();
    void aliasesGiveSlotCopiesModulesOfTheirOwn();
    void buildErrors_data();
    void buildErrors();
    void failedBuildLeavesPreviousTableAlone();
    void freeEffectValuesStateLayout();
    void parameterEventRefusals();
    void toggleTypesAndIdentityMaps();
    void documentRendersThroughItsModules();
};

// Qt Test calls this slot ahead of the others, so the need for the plug-in library is settled
// before the first oss.* module is built.
void TestNativeModuleBuilding::initTestCase()
{
    ZOLV_REQUIRE_LSP_PLUGINS();
}

// Each row is one edit between two builds of the same effect. Taken together, the rows expect the
// running module to stay when only live parameters change, and to be replaced when a parameter
// that is not live, the set of keys or the native state differs.
void TestNativeModuleBuilding::reuseTable_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("before");
    QTest::addColumn<QJsonObject>("after");
    QTest::addColumn<QByteArray>("stateBefore");
    QTest::addColumn<QByteArray>("stateAfter");
    QTest::addColumn<bool>("reused");

    const QJsonObject compressor = defaults("oss.compressor");
    const QJsonObject limiter = defaults("oss.limiter");
    const QJsonObject equalizer = defaults("oss.equalizer");
    const QJsonObject reverb = defaults("oss.reverb");
    const double f0 = equalizer.value(u"f_0").toDouble();
    // The compressor without one of its keys, the "before" side of the row in which a key is
    // added.
    QJsonObject fewer = compressor;
    fewer.remove(u"cr");

    QTest::newRow("compressor g_out is live") << "oss.compressor" << compressor << with(compressor, "g_out", 1.5)
                                              << QByteArray() << QByteArray() << true;
    // The default is inverted rather than set to a fixed value, so the row holds a real change
    // whichever way the catalog's default stands.
    QTest::newRow("limiter lk is not live") << "oss.limiter" << limiter
                                            << with(limiter, "lk", !limiter.value(u"lk").toBool()) << QByteArray()
                                            << QByteArray() << false;
    QTest::newRow("limiter th is live") << "oss.limiter" << limiter << with(limiter, "th", -3.0) << QByteArray()
                                        << QByteArray() << true;
    // This row and the next make the same edit, f_0 raised by half, and differ only in "mode". The
    // mode is set on both sides so that it is not itself the change: whether a band parameter is
    // live depends on the mode in force, 0 keeping the module and 1 replacing it.
    QTest::newRow("equalizer mode 1 band change") << "oss.equalizer" << with(equalizer, "mode", 1)
                                                  << with(with(equalizer, "mode", 1), "f_0", f0 * 1.5)
                                                  << QByteArray() << QByteArray() << false;
    QTest::newRow("equalizer mode 0 band change") << "oss.equalizer" << with(equalizer, "mode", 0)
                                                  << with(with(equalizer, "mode", 0), "f_0", f0 * 1.5)
                                                  << QByteArray() << QByteArray() << true;
    // Here the edit is in the set of keys and not in a value both sides share; a differing key set
    // is enough for a rebuild.
    QTest::newRow("a key added") << "oss.compressor" << fewer << compressor << QByteArray() << QByteArray() << false;
    QTest::newRow("reverb wet is live") << "oss.reverb" << reverb << with(reverb, "wet", 0.25) << QByteArray()
                                        << QByteArray() << true;
    // The parameters are equal on both sides, so the state alone must bring about the new module.
    QTest::newRow("reverb state only") << "oss.reverb" << reverb << reverb << QByteArray("one")
                                       << QByteArray("two") << false;
    QTest::newRow("reverb rt20 is not live") << "oss.reverb" << reverb << with(reverb, "rt20", 2.5)
                                              << QByteArray() << QByteArray() << false;
}

// Builds the "before" session from nothing, then the "after" session against the first table, and
// tells reuse from rebuild by comparing instance pointers.
void TestNativeModuleBuilding::reuseTable()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, before);
    QFETCH(QJsonObject, after);
    QFETCH(QByteArray, stateBefore);
    QFETCH(QByteArray, stateAfter);
    QFETCH(bool, reused);

    const Build first = build(channelSession({effectObject("fx", type, before, stateBefore)}));
    QVERIFY2(first.ok, qPrintable(first.error));
    const std::shared_ptr<NativeModuleInstance> running = first.table.at("fx").instance;
    QVERIFY(running);
    QCOMPARE(first.description.channels[0].effects[0].moduleReference, running);
    // A module just built is expected to have no events: its parameters went in when it was made.
    // Events are for a module that goes on running.
    QVERIFY(first.description.channels[0].effects[0].moduleEvents.empty());
    QCOMPARE(first.table.at("fx").nativeState, stateBefore);

    const Build second = build(channelSession({effectObject("fx", type, after, stateAfter)}), first.table);
    QVERIFY2(second.ok, qPrintable(second.error));
    const EffectNodeSpec &entry = second.description.channels[0].effects[0];
    QCOMPARE(entry.moduleReference, second.table.at("fx").instance);
    // Pointer identity is the test of reuse. The events must agree with it: a kept module needs
    // them to learn the new values, and a new one must not get them as well.
    QCOMPARE(second.table.at("fx").instance == running, reused);
    QCOMPARE(!entry.moduleEvents.empty(), reused);
    // The record takes the new parameters and state whether or not the module was kept. Otherwise
    // a third build would compare with values that are no longer in force.
    QCOMPARE(second.table.at("fx").parameters, after);
    QCOMPARE(second.table.at("fx").nativeState, stateAfter);
    QCOMPARE(first.table.at("fx").instance, running); // the previous table is only read
}

// One changed value sends the whole live set, so the module's live parameters all come from a
// single batch. The expected set is worked out from the catalog here instead of being written down
// as numbers.
void TestNativeModuleBuilding::liveChangeCarriesEveryLiveParameterInOneBatch()
{
    const QJsonObject compressor = defaults("oss.compressor");
    const QJsonObject descriptors = catalogEntry("oss.compressor").value(u"parameters").toObject();
    const Build first = build(channelSession({effectObject("fx", "oss.compressor", compressor)}));
    QVERIFY2(first.ok, qPrintable(first.error));

    const QJsonObject changed = with(compressor, "g_out", 2.0);
    const Build second = build(channelSession({effectObject("fx", "oss.compressor", changed)}), first.table);
    QVERIFY2(second.ok, qPrintable(second.error));
    const std::vector<ParameterEvent> &events = second.description.channels[0].effects[0].moduleEvents;

    // Collects the event ids of the keys that isLiveParameter accepts, read from the same
    // descriptors the catalog gives for this type. Keys that are not live must be missing from the
    // batch.
    std::set<std::uint32_t> expected;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        if (isLiveParameter(QStringLiteral("oss.compressor"), it.key(), 0.0))
            expected.insert(std::uint32_t(descriptors.value(it.key()).toObject().value(u"eventId").toInteger()));
    }
    // Guards against an empty proof: were g_out the only live key, a batch with just the changed
    // parameter would pass as well.
    QVERIFY(expected.size() > 2);
    std::set<std::uint32_t> indexes;
    const std::uint32_t gOut = std::uint32_t(descriptors.value(u"g_out").toObject().value(u"eventId").toInteger());
    for (const ParameterEvent &event : events) {
        indexes.insert(event.parameterIndex);
        // A common sequence number marks the events as one batch, and offset 0 places them
        // together at the start of a block.
        QCOMPARE(event.sequence, events.front().sequence);
        QCOMPARE(event.frameOffset, 0u);
        if (event.parameterIndex == gOut)
            QCOMPARE(event.value, 2.0);
    }
    QCOMPARE(indexes, expected);
    // The set comparison alone would miss duplicates: ids 1, 2, 2 collapse to {1, 2}. Equal sizes
    // rule that out.
    QCOMPARE(events.size(), expected.size());

    // The next batch gets the next number.
    const Build third = build(channelSession({effectObject("fx", "oss.compressor", changed)}), second.table);
    // The session repeats the parameters already recorded in second.table, and a batch is still
    // expected: for this type a reused module gets its live values again even when none has
    // changed. The front() below relies on that batch not being empty.
    QVERIFY(third.ok);
    QVERIFY(third.description.channels[0].effects[0].moduleEvents.front().sequence > events.front().sequence);
}

// In contrast to the oss.* modules, an unchanged free equalizer is kept without any events, and an
// edit in the document replaces it.
void TestNativeModuleBuilding::freeEffectReuseAndLiveUpdate()
{
    const QJsonObject parameters = findCatalogEffect("free.equalizer8").value(u"defaults").toObject();
    const Session session = channelSession({effectObject("eq", "free.equalizer8", parameters)});
    const Build first = build(session);
    QVERIFY2(first.ok, qPrintable(first.error));
    const auto running = first.table.at("eq").instance;
    // The record keeps the state the document carried, and this effect has none there.
    QVERIFY(first.table.at("eq").nativeState.isEmpty());

    const Build unchanged = build(session, first.table);
    QVERIFY(unchanged.ok);
    QCOMPARE(unchanged.table.at("eq").instance, running);
    QVERIFY(unchanged.description.channels[0].effects[0].moduleEvents.empty());

    // The flag is set on a copy, so first.table can still serve the builds further down. It stands
    // for a running module that was changed without a build: the recorded parameters still equal
    // the document's, yet they no longer vouch for the module, so a new one is made and its record
    // starts with the flag cleared.
    ModuleRecordTable updated = first.table;
    updated.at("eq").updatedLive = 1;
    const Build afterLive = build(session, updated);
    QVERIFY(afterLive.ok);
    QVERIFY(afterLive.table.at("eq").instance != running);
    QCOMPARE(afterLive.table.at("eq").updatedLive, std::uint8_t(0));

    // One element of an array parameter is raised by 3, the others stay. Array values therefore
    // have to be compared by content, since the key and the length are the same as before.
    QJsonArray gains = parameters.value(u"eqDb").toArray();
    gains[0] = gains[0].toDouble() + 3.0;
    // Built against first.table, where updatedLive is not set, so the changed gain is the only
    // cause of the rebuild.
    const Build changed =
        build(channelSession({effectObject("eq", "free.equalizer8", with(parameters, "eqDb", gains))}), first.table);
    QVERIFY2(changed.ok, qPrintable(changed.error));
    QVERIFY(changed.table.at("eq").instance != running);

    // Another format never reuses.
    const Build otherFormat = build(session, first.table, effectCatalog(), {48000, 2, 512});
    QVERIFY(otherFormat.ok);
    QVERIFY(otherFormat.table.at("eq").instance != running);
    // The new instance carries the requested format, which is what a later build needs to notice
    // the next change of format.
    QCOMPARE(otherFormat.table.at("eq").instance->format.maxBlockFrames, 512u);
}

// One effect in the document can need several modules. The records of the copies are filed under
// "runtime:" and the decimal hash of the copy's id, which keeps them apart from the document's own
// effect ids.
void TestNativeModuleBuilding::aliasesGiveSlotCopiesModulesOfTheirOwn()
{
    const QJsonObject limiter = defaults("oss.limiter");
    // A source of this kind and identity makes the builder prepare slot 0 as well, though the
    // description has no entry for it.
    const QJsonArray sources{QJsonObject{{"id", "src"}, {"kind", "effects"}, {"identity", "builtin:effects"}}};
    Session session = channelSession({effectObject("lim", "oss.limiter", limiter)}, sources);
    // A sound-effect slot copy of the limiter on another channel.
    GraphChannel copy;
    copy.id = fnv1a64(u"runtime:effect:slot:2:ch");
    EffectNodeSpec copied;
    // The copy's id is derived from the slot number and the original's hash, so it matches no
    // effect in the document. sourceEffectId leads back to the original, from which the type and
    // parameters come.
    copied.idHash = fnv1a64(effectSlotEffectId(2, fnv1a64(u"lim")));
    copied.kind = EffectKind::Module;
    copied.sourceEffectId = fnv1a64(u"lim");
    copy.effects.push_back(copied);
    session.description.channels.push_back(copy);

    const Build result = build(session);
    QVERIFY2(result.ok, qPrintable(result.error));
    const QString slotCopy = QStringLiteral("runtime:") + QString::number(copied.idHash);
    const QString slotZero = QStringLiteral("runtime:") + QString::number(fnv1a64(effectSlotEffectId(0, fnv1a64(u"lim"))));
    // Three records: the limiter itself, the slot 2 copy listed in the description, and slot 0
    // brought in by the source.
    QCOMPARE(result.table.size(), std::size_t(3));
    QVERIFY(result.table.count("lim") && result.table.count(slotCopy) && result.table.count(slotZero));
    const auto own = result.table.at("lim").instance;
    // The copies must not borrow the original's instance: a module advances with the audio it
    // processes, and these belong to different channels.
    QVERIFY(own != result.table.at(slotCopy).instance && own != result.table.at(slotZero).instance);
    QCOMPARE(result.description.channels[0].effects[0].moduleReference, own);
    QCOMPARE(result.description.channels[1].effects[0].moduleReference, result.table.at(slotCopy).instance);
    QCOMPARE(result.table.at(slotZero).parameters, limiter);

    // Without the sound-effect source only the slot copy's alias is made.
    const Build plain = build(channelSession({effectObject("lim", "oss.limiter", limiter)}));
    // This session has neither the source nor a copied channel, so the limiter's own record is all
    // that remains.
    QCOMPARE(plain.table.size(), std::size_t(1));
}

// A row bends one thing: the effect, the catalog, or the description entry through sourceEffectId
// and unknownEntry. An expected text ending in the full-width colon is only a prefix, to which the
// module adds its own reason.
void TestNativeModuleBuilding::buildErrors_data()
{
    QTest::addColumn<QJsonObject>("effect");
    QTest::addColumn<QJsonObject>("catalog");
    QTest::addColumn<std::uint64_t>("sourceEffectId");
    QTest::addColumn<bool>("unknownEntry");
    QTest::addColumn<QString>("error");

    const QJsonObject freeInput = findCatalogEffect("free.input");
    // The values table of a free effect has 176 places, 0 to 175, as the layout test checks. Id
    // 176 is thus the first one outside it, which tests the bound exactly.
    QJsonObject eventId176 = freeInput;
    QJsonObject descriptors = freeInput.value(u"parameters").toObject();
    descriptors.insert("gainDb", QJsonObject{{"type", "number"}, {"eventId", 176}});
    eventId176.insert("parameters", descriptors);

    const QJsonObject equalizer = findCatalogEffect("free.equalizer8");
    const QJsonObject eqDefaults = equalizer.value(u"defaults").toObject();
    // One element more than the defaults hold, so the array no longer fits the length its
    // descriptor maps to events.
    QJsonArray nine = eqDefaults.value(u"eqBandEnabled").toArray();
    nine.append(true);
    QJsonObject unavailable = catalogEntry("oss.compressor");
    unavailable.insert("available", false);
    // The type is added to the catalog under a name no free effect has. The lookup in the catalog
    // then succeeds, and the refusal comes from the later step that makes the module.
    QJsonObject unknownFree = freeInput;
    unknownFree.insert("typeId", "free.nothing");

    QTest::newRow("event id 176") << effectObject("fx", "free.input", freeInput.value(u"defaults").toObject())
                                  << catalogWith(eventId176) << std::uint64_t(0) << false
                                  << QStringLiteral("原生参数事件标识超出范围");
    QTest::newRow("array one element too many")
        << effectObject("fx", "free.equalizer8", with(eqDefaults, "eqBandEnabled", nine)) << effectCatalog()
        << std::uint64_t(0) << false << QStringLiteral("原生数组事件映射无效");
    QTest::newRow("unavailable") << effectObject("fx", "oss.compressor", defaults("oss.compressor"))
                                 << catalogWith(unavailable) << std::uint64_t(0) << false << QStringLiteral("原生效果实例尚未准备");
    QTest::newRow("unknown free type") << effectObject("fx", "free.nothing", {}) << catalogWith(unknownFree)
                                       << std::uint64_t(0) << false << QStringLiteral("未知免费原生效果器：free.nothing");
    // 12345 is not the hash of any effect in this document, so the entry names an original that
    // cannot be found.
    QTest::newRow("slot copy of a vanished effect") << effectObject("fx", "oss.compressor", defaults("oss.compressor"))
                                                    << effectCatalog() << std::uint64_t(12345) << false
                                                    << QStringLiteral("音效原生效果的原始实例已不存在");
    // The entry's idHash is replaced by 99 in buildErrors, and with no sourceEffectId there is no
    // second way to find its effect.
    QTest::newRow("entry without an effect") << effectObject("fx", "oss.compressor", defaults("oss.compressor"))
                                             << effectCatalog() << std::uint64_t(0) << true
                                             << QStringLiteral("原生效果实例身份无法解析");
    QTest::newRow("library module refuses") << effectObject("fx", "oss.compressor", QJsonObject{{"nonsense", 1}})
                                            << effectCatalog() << std::uint64_t(0) << false << QStringLiteral("效果器准备失败：");
    QTest::newRow("free module refuses") << effectObject("fx", "free.input", with(freeInput.value(u"defaults").toObject(),
                                                                                  "gainDb", 1000))
                                         << effectCatalog() << std::uint64_t(0) << false << QStringLiteral("原生效果器准备失败：");
}

void TestNativeModuleBuilding::buildErrors()
{
    QFETCH(QJsonObject, effect);
    QFETCH(QJsonObject, catalog);
    QFETCH(std::uint64_t, sourceEffectId);
    QFETCH(bool, unknownEntry);
    QFETCH(QString, error);

    Session session = channelSession({effect});
    // A reference, so the changes below reach the session before build() copies it.
    EffectNodeSpec &entry = session.description.channels[0].effects[0];
    if (sourceEffectId != 0)
        entry.sourceEffectId = sourceEffectId;
    if (unknownEntry)
        entry.idHash = 99;
    const Build result = build(session, {}, catalog);
    QVERIFY(!result.ok);
    // The preparation failures add the module's own reason after the prefix.
    QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
    // A complete text must match exactly. For a prefix the error must be longer, which makes sure
    // that a reason really follows the colon.
    if (!error.endsWith(u"："))
        QCOMPARE(result.error, error);
    else
        QVERIFY(result.error.size() > error.size());
}

// The first effect could be reused and the second cannot be built, so the failure comes in a
// session that also has work to keep. The earlier table must still describe the running modules,
// as they go on playing after a refused edit.
void TestNativeModuleBuilding::failedBuildLeavesPreviousTableAlone()
{
    const QJsonObject compressor = defaults("oss.compressor");
    const Build first = build(channelSession({effectObject("fx", "oss.compressor", compressor)}));
    QVERIFY(first.ok);
    const ModuleRecordTable previous = first.table;
    const Build failed = build(channelSession({effectObject("fx", "oss.compressor", compressor),
                                               effectObject("gx", "free.nothing", {})}),
                               previous);
    QVERIFY(!failed.ok);
    QCOMPARE(previous.size(), std::size_t(1));
    QCOMPARE(previous.at("fx").instance, first.table.at("fx").instance);
    QCOMPARE(previous.at("fx").parameters, compressor);
}

// A free effect's parameters are written as a JSON document with a flat array of numbers, in which
// a parameter's event id is its position. Booleans become 1 and 0.
void TestNativeModuleBuilding::freeEffectValuesStateLayout()
{
    const QJsonObject entry = findCatalogEffect("free.equalizer8");
    QJsonObject parameters = entry.value(u"defaults").toObject();
    QJsonArray bands = parameters.value(u"eqBandEnabled").toArray();
    // Band 3 is switched off so that its place differs from band 0's; a layout with a wrong stride
    // would read another band's value there.
    bands[3] = false;
    parameters.insert("eqBandEnabled", bands);
    parameters.insert("enabled", true);
    QByteArray state;
    QString error;
    QVERIFY(freeEffectValuesState("free.equalizer8", parameters, entry, state, error));
    const QJsonObject document = QJsonDocument::fromJson(state).object();
    QCOMPARE(document.value(u"schemaVersion").toInt(), 1);
    QCOMPARE(document.value(u"typeId").toString(), QStringLiteral("free.equalizer8"));
    const QJsonArray values = document.value(u"values").toArray();
    QCOMPARE(values.size(), 176);
    QCOMPARE(values.at(1).toDouble(), 1.0);   // "enabled", a boolean
    QCOMPARE(values.at(100).toDouble(), 1.0); // band 0 enabled
    QCOMPARE(values.at(130).toDouble(), 0.0); // band 3 disabled: base 100 + stride 10 x 3
    QCOMPARE(values.at(0).toDouble(), 0.0);   // no parameter maps here
    // The compact form of JSON is expected; the indented form would contain spaces.
    QVERIFY(!state.contains(' '));
}

// Starts from a record that maps well and then spoils one thing at a time, so that each refusal
// has a single cause.
void TestNativeModuleBuilding::parameterEventRefusals()
{
    const QJsonObject compressor = defaults("oss.compressor");
    const Build first = build(channelSession({effectObject("fx", "oss.compressor", compressor)}));
    QVERIFY(first.ok);
    const ModuleRecord &record = first.table.at("fx");
    std::vector<ParameterEvent> events;
    QVERIFY(mapNativeParameterEvents(record, compressor, events));
    const std::uint64_t batch = events.front().sequence;
    QVERIFY(mapNativeParameterEvents(record, compressor, events));
    // Finding the second batch's number at the front also shows that the vector is refilled and
    // not appended to.
    QCOMPARE(events.front().sequence, batch + 1);

    // The record is copied, so resetting the pointer here leaves the original's instance in place
    // for the cases below.
    ModuleRecord noInstance = record;
    noInstance.instance.reset();
    QVERIFY(!mapNativeParameterEvents(noInstance, compressor, events));
    // The instance and parameters are still the compressor's and would map; the type name alone
    // decides the refusal.
    ModuleRecord denoise = record;
    denoise.typeId = "oss.denoise";
    QVERIFY(!mapNativeParameterEvents(denoise, compressor, events));
    ModuleRecord voiceDelay = record;
    voiceDelay.typeId = "free.voice_delay"; // not a live free type
    QVERIFY(!mapNativeParameterEvents(voiceDelay, compressor, events));
    QVERIFY(!mapNativeParameterEvents(record, with(compressor, "g_out", "loud"), events)); // not a number
    QVERIFY(!mapNativeParameterEvents(record, compressor, events, QJsonObject()));         // no descriptors

    // An array of 65 elements passes the 64-event bound.
    QJsonObject descriptors;
    // Base 0 and stride 1 give the elements the ids 0 to 64, which makes 65 events, one too many
    // for a batch. The key g_out is borrowed because it is a live parameter of this type, so the
    // length is what gets tested.
    descriptors.insert("g_out", QJsonObject{{"eventIdBase", 0}, {"eventStride", 1}, {"length", 65}});
    QJsonArray many;
    for (int i = 0; i < 65; ++i)
        many.append(i);
    ModuleRecord arrayRecord = record;
    arrayRecord.parameters = QJsonObject{{"g_out", many}};
    const QJsonObject arrayEntry{{"parameters", descriptors}};
    QVERIFY(!mapNativeParameterEvents(arrayRecord, arrayRecord.parameters, events, arrayEntry));
    many.removeLast();
    // The descriptor is shortened along with the array, since the two lengths must agree. 64
    // elements just fit, and the last gets id 0 + 63 x 1 = 63. The entry is put together anew
    // below, because arrayEntry holds a copy of the old descriptors.
    descriptors.insert("g_out", QJsonObject{{"eventIdBase", 0}, {"eventStride", 1}, {"length", 64}});
    arrayRecord.parameters = QJsonObject{{"g_out", many}};
    QVERIFY(mapNativeParameterEvents(arrayRecord, arrayRecord.parameters, events, QJsonObject{{"parameters", descriptors}}));
    QCOMPARE(events.size(), std::size_t(64));
    QCOMPARE(events.back().parameterIndex, 63u);
}

// The accepted names are matched exactly and with regard to case, so "Denoise" is refused where
// "denoise" passes, while any name beginning with "free." counts, even one the catalog lacks.
void TestNativeModuleBuilding::toggleTypesAndIdentityMaps()
{
    for (const char *type : {"oss.denoise", "oss.limiter", "oss.compressor", "oss.deesser", "oss.equalizer",
                             "oss.reverb", "oss.autogain", "oss.matcher", "denoise", "voicechanger", "free.anything"})
        QVERIFY2(isLiveToggleType(QString::fromLatin1(type)), type);
    for (const char *type : {"oss.duck", "vst3", "pro.smartVoice", "Denoise", "equalizer"})
        QVERIFY2(!isLiveToggleType(QString::fromLatin1(type)), type);

    const std::map<std::uint64_t, std::uint64_t> a{{1, 10}, {2, 20}};
    std::map<std::uint64_t, std::uint64_t> b = a;
    QVERIFY(equalIdentityMaps(a, b));
    b.emplace(3, 30);
    QVERIFY(!equalIdentityMaps(a, b));
    // Taking the extra pair out again makes the maps equal, so the next check turns on the changed
    // value alone: same keys, 21 instead of 20.
    b.erase(3);
    b[2] = 21;
    QVERIFY(!equalIdentityMaps(a, b));
}

// The default session document with a compressor on the music channel: validated, given its
// modules, built and rendered; the music reaches the monitor through the library's compressor.
void TestNativeModuleBuilding::documentRendersThroughItsModules()
{
    QJsonObject document = defaultSessionDocument();
    QJsonArray channels = document.value(u"channels").toArray();
    // Stays -1 if the default document has no such channel, and the check after the loop then
    // stops the test before the index is used.
    int music = -1;
    for (int i = 0; i < channels.size(); ++i) {
        if (channels.at(i).toObject().value(u"id").toString() == u"channel-music")
            music = i;
    }
    QVERIFY(music >= 0);
    // Qt's JSON types are values: this is a copy, and the change reaches the document only by
    // writing the channel into the array and the array into the document, as done below.
    QJsonObject channel = channels.at(music).toObject();
    QJsonObject compressor = effectObject("music-compressor", "oss.compressor", defaults("oss.compressor"));
    compressor.insert("enabled", true);
    channel.insert("effects", QJsonArray{compressor});
    channels[music] = channel;
    document.insert("channels", channels);

    GraphSpec description;
    QString error;
    // Validation fills the description from the document, and the builder then puts the modules
    // into it; the graph can be created only after both.
    QVERIFY2(validateSessionDocument(document, description, error), qPrintable(error));
    ModuleRecordTable table;
    QVERIFY2(buildNativeEffectModules(document, description, {}, table, error, kFormat), qPrintable(error));
    QCOMPARE(table.size(), std::size_t(1));
    const std::shared_ptr<NativeModuleInstance> module = table.at("music-compressor").instance;
    Error code = Error::ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(description, 48000, 1024, &code);
    QVERIFY2(graph, qPrintable(QString::number(int(code))));

    // Interleaved stereo, 1024 frames with the same sample left and right: a 440 Hz sine of
    // amplitude 0.3.
    std::vector<float> tone(2 * 1024);
    for (std::size_t j = 0; j < 1024; ++j)
        tone[2 * j] = tone[2 * j + 1] = 0.3f * float(std::sin(2.0 * 3.141592653589793 * 440.0 * double(j) / 48000.0));
    const SourceInput input{fnv1a64(u"source-music"), tone.data(), 0};
    const GraphMix &monitor = graph->spec().mixes.front();
    float peak = 0.0f;
    // The same block is rendered eight times and the peak taken over all of them, so that silence
    // at the beginning, while delays fill up, does not matter.
    for (int block = 0; block < 8; ++block) {
        QVERIFY(graph->render(&input, 1, 1024, 0));
        const float *out = graph->mixOutputBuffer(monitor.id);
        for (std::size_t i = 0; i < 2 * 1024; ++i)
            peak = std::max(peak, std::fabs(out[i]));
    }
    // Sound at the mix alone would not show that the compressor took part. Its own position having
    // passed 8 x 1024 = 8192 frames proves that the graph ran this very instance in each block.
    QVERIFY(module->processor->timing().position >= 8 * 1024);
    QVERIFY(peak > 0.01f);
}

} // namespace test_native_module_building

// Supplies main() with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_native_module_building::TestNativeModuleBuilding)
#include "test_native_module_building.moc"
