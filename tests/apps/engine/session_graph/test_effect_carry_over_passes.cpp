// The three carry-over passes and the choice between them, over one table of edits: each row
// changes the new document (and the instance sets) and names the one record each pass must give.

#include "apps/engine/session_graph/effect_carry_over_passes.h"
#include "fake_hosted_plugin.h"

#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QTest>

#include <functional>
#include <vector>

namespace test_effect_carry_over_passes {

using namespace zolv::engine;
using zolv::session::EffectCarryOver;
using zolv::session::fnv1a64;

namespace {

// Non-zero on purpose: with a zero key, the row without a confirmed graph key expects no record
// for a denoise toggle that otherwise gives one.
constexpr std::uint64_t kGraphKey = 0x5eed;

// An undefined enabled leaves the key out of the record, which is a different document from one
// holding true or false.
QJsonObject effect(const QString &id, const QString &type, const QJsonValue &enabled = true,
                   const QJsonObject &parameters = {})
{
    QJsonObject record{{"id", id}, {"type", type}, {"parameters", parameters}};
    if (!enabled.isUndefined())
        record.insert("enabled", enabled);
    return record;
}

// The running document: a voice channel whose chain is denoise, equaliser, compressor; a music
// channel with a plug-in; a send with a limiter; a mix with a free equaliser.
QJsonObject runningDocument()
{
    // Rows address these effects by position: ("channels", 0, 2) is cmp, ("channels", 1, 0) is
    // plug, ("mixes", 0, 0) is feq. Adding or moving an entry here redirects their edits. The
    // effect ids also serve as keys: as they stand in the module tables, hashed in the plug-in
    // index.
    return QJsonObject{
        {"sources", QJsonArray{QJsonObject{{"id", "source-mic"}}}},
        {"channels",
         QJsonArray{QJsonObject{{"id", "channel-mic"},
                                {"effects", QJsonArray{effect("dn", "oss.denoise"), effect("eq", "oss.equalizer"),
                                                       effect("cmp", "oss.compressor")}}},
                    QJsonObject{{"id", "channel-music"}, {"effects", QJsonArray{effect("plug", "vst3")}}}}},
        {"sends", QJsonArray{QJsonObject{{"id", "send-mic"}, {"effects", QJsonArray{effect("lim", "oss.limiter")}}}}},
        {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}, {"effects", QJsonArray{effect("feq", "free.equalizer8")}}}}},
    };
}

// The state on both sides of one edit. Old and new start out equal, down to the same module
// instances and the same plug-in object, so whatever a row's arrange step changes on one side is
// the only difference the passes can find.
struct Scenario
{
    QJsonObject oldDocument = runningDocument();
    QJsonObject newDocument = runningDocument();
    zolv::session::ModuleRecordTable currentModules;
    zolv::session::ModuleRecordTable newModules;
    // Both indexes hold this one object, so setting its state or settled flag changes the plug-in
    // on both sides at once and does not count as replacing it.
    std::shared_ptr<fixture::FakeHostedPlugin> plugin = std::make_shared<fixture::FakeHostedPlugin>();
    PluginInstanceIndex currentPlugins;
    PluginInstanceIndex newPlugins;
    std::uint64_t graphKey = kGraphKey;

    Scenario()
    {
        // The denoise effect dn and the plug-in get no module record, while the other four effects
        // of the running document do. Keep the type names equal to those in the document: one row
        // expects a mismatch to stop the carry-over.
        for (const auto &[id, type] : {std::pair{"eq", "oss.equalizer"}, std::pair{"cmp", "oss.compressor"},
                                       std::pair{"lim", "oss.limiter"}, std::pair{"feq", "free.equalizer8"}}) {
            zolv::session::ModuleRecord record;
            record.typeId = type;
            record.instance = std::make_shared<zolv::session::NativeModuleInstance>();
            record.nativeState = QByteArray("state-") + id;
            currentModules.emplace(id, record);
        }
        // Copying the table copies the shared pointers, so both sides name the same instances.
        // Building the records a second time would look like re-created modules, which a row below
        // expects to be refused.
        newModules = currentModules;
        // The key is the hash of the effect id, the form indexPluginInstances gives to an id such
        // as plug.
        currentPlugins[fnv1a64(u"plug")] = plugin;
        newPlugins = currentPlugins;
    }

    // Sets the "enabled" value (or removes it) of effect index in owner index of an owner array.
    void setEnabled(const QString &array, int owner, int index, const QJsonValue &enabled)
    {
        // Removing the key and storing false are separate cases: true to false can give a record,
        // while true to absent gives none.
        editEffect(array, owner, index, [&](QJsonObject &record) {
            if (enabled.isUndefined())
                record.remove("enabled");
            else
                record.insert("enabled", enabled);
        });
    }

    // Applies edit to one effect of the new document. Calls add up, because each reads the
    // document as the previous one left it; the indexes must exist, as nothing checks them here.
    void editEffect(const QString &array, int owner, int index, const std::function<void(QJsonObject &)> &edit)
    {
        // Qt's JSON values are copies, not references into the document, so the edited record has
        // to be put back level by level: into its chain, the chain into its owner, the owner into
        // the array, the array into the document. Leaving out one step would lose the edit.
        QJsonArray owners = newDocument.value(array).toArray();
        QJsonObject ownerRecord = owners.at(owner).toObject();
        QJsonArray chain = ownerRecord.value("effects").toArray();
        QJsonObject record = chain.at(index).toObject();
        edit(record);
        chain.replace(index, record);
        ownerRecord.insert("effects", chain);
        owners.replace(owner, ownerRecord);
        newDocument.insert(array, owners);
    }

    // Makes the same edit to both documents (what the running document already holds).
    void editBoth(const QString &array, int owner, int index, const std::function<void(QJsonObject &)> &edit)
    {
        // editEffect writes to newDocument alone, so the old document takes its place for the
        // first call and is then swapped back. The edit runs once on each document and must do the
        // same both times, or the two would differ by more than the toggle.
        std::swap(oldDocument, newDocument);
        editEffect(array, owner, index, edit);
        std::swap(oldDocument, newDocument);
        editEffect(array, owner, index, edit);
    }
};

// What a pass may report. GeneralMatchingDenoise is a General record that is also marked as
// agreeing with the denoise pass.
enum class Found { Nothing, Denoise, General, GeneralMatchingDenoise, Plugin };

// One edit with the four results it must give. Rows that expect Nothing throughout leave toggled
// null; a row expecting a record must name the effect there, or its hash would be 0.
struct Row
{
    const char *name;
    std::function<void(Scenario &)> arrange;
    Found denoise;     // what detectDenoiseToggle gives
    Found general;     // what detectEffectToggle gives
    Found plugin;      // what detectPluginToggle gives
    Found chosen;      // what the installation carries
    const char *toggled; // the effect whose hash the records name
};

// Builds the full record for a result. Fields that a case does not set keep their initial values,
// so a pass that fills in one too many fails the comparison as well.
EffectCarryOver expected(Found found, const char *toggled)
{
    EffectCarryOver record;
    const std::uint64_t hash = toggled ? fnv1a64(QString::fromLatin1(toggled)) : 0;
    switch (found) {
    case Found::Nothing:
        break;
    case Found::Denoise:
        record.graphKey = kGraphKey;
        record.effectHash = hash;
        break;
    case Found::General:
    // Both kinds carry the general mark and differ in matchesDenoisePass alone. For the first row,
    // graphKey is kGraphKey, effectHash the hash of dn, and both marks are 1.
    case Found::GeneralMatchingDenoise:
        record.graphKey = kGraphKey;
        record.effectHash = hash;
        record.generalPass = 1;
        record.matchesDenoisePass = found == Found::GeneralMatchingDenoise ? 1 : 0;
        break;
    // A plug-in toggle has its own key and hash fields; graphKey and effectHash stay unset.
    case Found::Plugin:
        record.pluginGraphKey = kGraphKey;
        record.pluginEffectHash = hash;
        break;
    }
    return record;
}

// Built once and then shared by passes_data() and passes(), which find a row by its index. The
// arrange functions capture nothing and work on the scenario they are given, so rows do not affect
// each other.
const std::vector<Row> &rows()
{
    static const std::vector<Row> table{
        {"denoise off in a denoise, equaliser, compressor chain",
         [](Scenario &s) { s.setEnabled("channels", 0, 0, false); },
         Found::Denoise, Found::GeneralMatchingDenoise, Found::Nothing, Found::GeneralMatchingDenoise, "dn"},
        {"denoise toggle next to a ready plug-in in its chain",
         [](Scenario &s) {
             // The plug-in takes the compressor's place in the denoise chain, and the next line
             // swaps the music channel's plug-in for a limiter so that the id plug still occurs
             // once. The denoise pass now gives nothing, and the general record comes without the
             // matching mark.
             s.editBoth("channels", 0, 2, [](QJsonObject &record) { record = effect("plug", "vst3"); });
             s.editBoth("channels", 1, 0, [](QJsonObject &record) { record = effect("lim2", "oss.limiter"); });
             s.setEnabled("channels", 0, 0, false);
         },
         Found::Nothing, Found::General, Found::Nothing, Found::General, "dn"},
        {"denoise toggle next to a plug-in that is not ready",
         [](Scenario &s) {
             s.editBoth("channels", 0, 2, [](QJsonObject &record) { record = effect("plug", "vst3"); });
             s.plugin->state = 3;
             s.setEnabled("channels", 0, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a toggle and a parameter change",
         [](Scenario &s) {
             s.setEnabled("channels", 0, 0, false);
             // Reads the record that the toggle has already changed, so the effect ends up with
             // two differences, one more than a pass accepts.
             s.editEffect("channels", 0, 0, [](QJsonObject &record) { record.insert("parameters", QJsonObject{{"strength", 0.5}}); });
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a toggle and a renamed source",
         [](Scenario &s) {
             s.setEnabled("sends", 0, 0, false);
             // The extra name lies outside the effect chains, yet it is enough to refuse a limiter
             // toggle that gives a general record by itself.
             s.newDocument.insert("sources", QJsonArray{QJsonObject{{"id", "source-mic"}, {"name", "x"}}});
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"two toggles", [](Scenario &s) { s.setEnabled("channels", 0, 0, false); s.setEnabled("sends", 0, 0, false); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"enabled true to absent", [](Scenario &s) { s.setEnabled("channels", 0, 0, QJsonValue::Undefined); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"enabled true to a number", [](Scenario &s) { s.setEnabled("sends", 0, 0, 0); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"reordered effects",
         [](Scenario &s) {
             // The equaliser and compressor change places, and the equaliser is switched off as
             // well, so the edit is more than a toggle of the effect at one position.
             s.editEffect("channels", 0, 1, [](QJsonObject &record) { record = effect("cmp", "oss.compressor"); });
             s.editEffect("channels", 0, 2, [](QJsonObject &record) { record = effect("eq", "oss.equalizer", false); });
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"limiter toggle on a send", [](Scenario &s) { s.setEnabled("sends", 0, 0, false); },
         Found::Nothing, Found::General, Found::Nothing, Found::General, "lim"},
        {"free equaliser toggle on a mix", [](Scenario &s) { s.setEnabled("mixes", 0, 0, false); },
         Found::Nothing, Found::General, Found::Nothing, Found::General, "feq"},
        {"module toggle whose new module has another type",
         [](Scenario &s) {
             s.setEnabled("mixes", 0, 0, false);
             // Both tables get the same other type, so they still agree with each other. What no
             // longer fits is the document, where feq remains free.equalizer8.
             s.newModules["feq"].typeId = "free.other";
             s.currentModules["feq"].typeId = "free.other";
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a side-chained effect anywhere turns the general pass off",
         [](Scenario &s) {
             // The side chain is written to both documents and, below, to both module tables,
             // leaving the denoise toggle as the only difference. With the general pass silent,
             // the choice falls back to the denoise record.
             s.editBoth("sends", 0, 0, [](QJsonObject &record) {
                 record.insert("parameters", QJsonObject{{"sidechainChannelId", "channel-music"}});
             });
             s.currentModules["lim"].parameters = QJsonObject{{"sidechainChannelId", "channel-music"}};
             s.newModules["lim"].parameters = s.currentModules["lim"].parameters;
             s.setEnabled("channels", 0, 0, false);
         },
         Found::Denoise, Found::Nothing, Found::Nothing, Found::Denoise, "dn"},
        {"a voice changer in mode 4 anywhere turns the general pass off",
         [](Scenario &s) {
             s.editBoth("mixes", 0, 0, [](QJsonObject &record) {
                 record = effect("vc", "voicechanger", true, QJsonObject{{"mode", 4}});
             });
             // No effect is called feq any more, so its module record goes from both tables along
             // with it.
             s.currentModules.erase("feq");
             s.newModules.erase("feq");
             s.setEnabled("sends", 0, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a voice changer in mode 3 lets it through",
         [](Scenario &s) {
             // Same replacement as in the row before except for the mode, and here the voice
             // changer itself is toggled: 4 blocks the general pass, 3 does not.
             s.editBoth("mixes", 0, 0, [](QJsonObject &record) {
                 record = effect("vc", "voicechanger", true, QJsonObject{{"mode", 3}});
             });
             s.currentModules.erase("feq");
             s.newModules.erase("feq");
             s.setEnabled("mixes", 0, 0, false);
         },
         Found::Nothing, Found::General, Found::Nothing, Found::General, "vc"},
        {"a built-in effect without a module anywhere turns the general pass off",
         [](Scenario &s) {
             // The type without the oss. prefix has no module record. Its presence in a mix is
             // enough to stop the general pass for a limiter toggled on a send.
             s.editBoth("mixes", 0, 0, [](QJsonObject &record) { record = effect("bc", "compressor"); });
             s.currentModules.erase("feq");
             s.newModules.erase("feq");
             s.setEnabled("sends", 0, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"compressor toggle while an enabled plug-in elsewhere is not ready",
         [](Scenario &s) { s.plugin->state = 2; s.setEnabled("channels", 0, 2, false); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"compressor toggle while a disabled plug-in is not ready",
         [](Scenario &s) {
             s.plugin->state = 2;
             // Disabled in both documents, so this is no second toggle. The same state 2 that
             // blocks the row with an enabled plug-in no longer matters.
             s.editBoth("channels", 1, 0, [](QJsonObject &record) { record.insert("enabled", false); });
             s.setEnabled("channels", 0, 2, false);
         },
         Found::Nothing, Found::General, Found::Nothing, Found::General, "cmp"},
        {"compressor toggle while the plug-in's worker was told to stop",
         [](Scenario &s) { s.plugin->settled = false; s.setEnabled("channels", 0, 2, false); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"plug-in toggle", [](Scenario &s) { s.setEnabled("channels", 1, 0, false); },
         Found::Nothing, Found::Nothing, Found::Plugin, Found::Plugin, "plug"},
        {"plug-in toggle whatever the plug-in's state",
         [](Scenario &s) { s.plugin->state = 4; s.setEnabled("channels", 1, 0, false); },
         Found::Nothing, Found::Nothing, Found::Plugin, Found::Plugin, "plug"},
        {"plug-in toggle with the plug-in replaced",
         [](Scenario &s) {
             // Same id and key but another object: the plug-in pass needs the instance itself to
             // have stayed.
             s.newPlugins[fnv1a64(u"plug")] = std::make_shared<fixture::FakeHostedPlugin>();
             s.setEnabled("channels", 1, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a re-created module instance",
         [](Scenario &s) {
             // The toggled effect is dn, not eq: a new instance of an untouched module is enough
             // to refuse every carry-over.
             s.newModules["eq"].instance = std::make_shared<zolv::session::NativeModuleInstance>();
             s.setEnabled("channels", 0, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"a changed native state",
         [](Scenario &s) { s.newModules["cmp"].nativeState = "other"; s.setEnabled("channels", 0, 0, false); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"an extra module", [](Scenario &s) {
             // The copied record is valid in itself; its id exists on the new side only, so the
             // two tables no longer hold the same set.
             s.newModules["more"] = s.newModules["eq"];
             s.setEnabled("channels", 0, 0, false);
         },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"no confirmed graph key", [](Scenario &s) { s.graphKey = 0; s.setEnabled("channels", 0, 0, false); },
         Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
        {"nothing toggled", [](Scenario &) {}, Found::Nothing, Found::Nothing, Found::Nothing, Found::Nothing, nullptr},
    };
    return table;
}

QByteArray describe(const EffectCarryOver &record)
{
    return QStringLiteral("{%1, %2, %3, %4, %5, %6}")
        .arg(record.pluginGraphKey)
        .arg(record.pluginEffectHash)
        .arg(record.graphKey)
        .arg(record.effectHash)
        .arg(record.generalPass)
        .arg(record.matchesDenoisePass)
        .toUtf8();
}

// Compares all six fields, so a record with the right effect but a wrong mark is not accepted.
bool sameRecord(const EffectCarryOver &a, const EffectCarryOver &b)
{
    return a.pluginGraphKey == b.pluginGraphKey && a.pluginEffectHash == b.pluginEffectHash && a.graphKey == b.graphKey
           && a.effectHash == b.effectHash && a.generalPass == b.generalPass
           && a.matchesDenoisePass == b.matchesDenoisePass;
}

// Both arguments appear twice, so a pass may run again to build the message and must give the same
// record each time. A failure leaves the test function, and the remaining passes of that row are
// not compared.
#define COMPARE_RECORD(actual, wanted) \
    QVERIFY2(sameRecord(actual, wanted), describe(actual) + " instead of " + describe(wanted))

} // namespace

class TestEffectCarryOverPasses : public QObject
{
    Q_OBJECT

private slots:
    void passes_data()
    {
        // The column carries just the row's index; passes() fetches the row, with its function
        // object, from the table itself.
        QTest::addColumn<int>("row");
        for (std::size_t index = 0; index < rows().size(); ++index)
            QTest::newRow(rows()[index].name) << int(index);
    }

    void passes()
    {
        QFETCH(int, row);
        const Row &wanted = rows()[std::size_t(row)];
        // A new scenario for each row keeps one row's edits out of the next. It has to be arranged
        // before the passes are constructed from it.
        Scenario scenario;
        wanted.arrange(scenario);
        // Taken after the row's edits and before the passes run, so the comparison at the end
        // shows what the passes did and not what the row did.
        const QJsonObject newDocument = scenario.newDocument;
        const EffectCarryOverPasses passes(scenario.oldDocument, scenario.newDocument, scenario.currentModules,
                                           scenario.newModules, scenario.currentPlugins, scenario.newPlugins,
                                           scenario.graphKey);
        COMPARE_RECORD(passes.detectDenoiseToggle(), expected(wanted.denoise, wanted.toggled));
        COMPARE_RECORD(passes.detectEffectToggle(), expected(wanted.general, wanted.toggled));
        COMPARE_RECORD(passes.detectPluginToggle(), expected(wanted.plugin, wanted.toggled));
        // In this table the choice is the general record where there is one, otherwise the denoise
        // or plug-in record. No row has both a general and a plug-in record.
        COMPARE_RECORD(passes.choose(), expected(wanted.chosen, wanted.toggled));
#undef COMPARE_RECORD
        // The passes edit only their own copies.
        QCOMPARE(scenario.newDocument, newDocument);
    }

    void carryOverTypes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("capable");
        // free.anything stands for the whole free. family, which is accepted by prefix.
        for (const char *type : {"oss.denoise", "oss.limiter", "oss.compressor", "oss.deesser", "oss.equalizer",
                                 "oss.reverb", "oss.autogain", "oss.matcher", "denoise", "voicechanger", "free.anything"})
            QTest::newRow(type) << QString::fromLatin1(type) << true;
        // The oss. prefix alone is not enough, and free. is matched with its case. vst3 is absent
        // from the capable types although plug-in toggles are carried over, since those have a
        // pass of their own.
        for (const char *type : {"oss.other", "vst3", "compressor", "Free.equalizer8", "pro.smartVoice", ""})
            QTest::newRow(type) << QString::fromLatin1(type) << false;
    }

    void carryOverTypes()
    {
        QFETCH(QString, type);
        QFETCH(bool, capable);
        QCOMPARE(EffectCarryOverPasses::isCarryOverCapableType(type), capable);
    }

    void pluginIndexKeysSlotInstancesByTheirNumber()
    {
        auto first = std::make_shared<fixture::FakeHostedPlugin>();
        auto second = std::make_shared<fixture::FakeHostedPlugin>();
        PluginInstanceMap instances;
        // The number after runtime: is the key itself, 42, while a plain id such as plug is
        // hashed.
        instances["runtime:42"] = fixture::pluginInstance({}, first);
        instances["plug"] = fixture::pluginInstance({}, second);
        const PluginInstanceIndex index = indexPluginInstances(instances);
        QCOMPARE(index.size(), std::size_t(2));
        // Compares addresses, so the index must hand out the very instance it was given.
        QCOMPARE(index.at(42).get(), first.get());
        QCOMPARE(index.at(fnv1a64(u"plug")).get(), second.get());
    }
};

} // namespace test_effect_carry_over_passes

QTEST_GUILESS_MAIN(test_effect_carry_over_passes::TestEffectCarryOverPasses)
#include "test_effect_carry_over_passes.moc"
