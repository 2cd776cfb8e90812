// The state document's sections that are handed out again while what they are made of stays: the
// start-up routing report (only while audio runs, when it reads nothing but its facts), the mix
// targets' settings, the three binding sections and the audio safety report. Each is checked against the same section built
// afresh by the function it stands for.

#include "apps/engine/state/sections/binding_sections.h"
#include "apps/engine/state/sections/lifecycle_section.h"
#include "apps/engine/state/sections/routing_readiness_section.h"
#include "apps/engine/state/sections/target_settings_section.h"
#include "core/session/migration/target_settings.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

#include <functional>

namespace test_state_section_reuse {

using namespace zolv::engine;

namespace {

// Builds one device entry for the inventory. It states two channels both inside preferredFormat
// and beside it, so a binding on channels 0 and 1 lies within either figure.
QJsonObject output(const QString &id)
{
    return {{"id", id}, {"preferredFormat", QJsonObject{{"channels", 2}}}, {"supportsEngineFormat", true}, {"channels", 2}};
}

// The channels are fixed at 0 and 1; a row that needs others replaces the member afterwards with
// withMember. The same shape serves the saved, applied and effective lists, so these can be
// compared with each other.
QJsonObject binding(const QString &id, const QString &mixId, const QString &endpointId)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

// Each call makes a new object from the ids alone, in their order. Two calls with the same ids
// therefore give equal but separate objects, which is what the reuse checks need.
QJsonObject inventory(const QStringList &outputs)
{
    QJsonArray entries;
    for (const QString &id : outputs)
        entries.append(output(id));
    return {{"outputs", entries}, {"inputs", QJsonArray()}};
}

// The monitor on the headphones of an inventory of headphones and speakers, discovery done, audio
// running with what is configured.
RoutingReadinessFacts runningFacts()
{
    RoutingReadinessFacts facts;
    facts.audioRunning = true;
    facts.discoveryReady = true;
    facts.inventory = inventory({"headphones", "speakers"});
    facts.configured.routingInitialized = true;
    facts.configured.sessionDocument = zolv::session::defaultSessionDocument();
    facts.configured.outputBindings = QJsonArray{binding("binding-monitor", "mix-monitor", "headphones")};
    // The effective outputs start equal to the configured ones. A row that changes only one of the
    // two lists thus makes them disagree, and shows that the section watches both.
    facts.effectiveOutputBindings = facts.configured.outputBindings;
    return facts;
}

using FactsChange = std::function<void(RoutingReadinessFacts &)>;

// The readings and the facts about the route sit side by side in one entry. Only bufferedFrames
// differs between two reports of the same route, and the binding sections must look past it.
QJsonObject reportedOutput(const QString &deviceId, const QString &mix, bool monitor, double bufferedFrames)
{
    return {{"deviceId", deviceId}, {"mix", mix}, {"left", 0}, {"right", 1}, {"monitor", monitor},
            {"connected", true}, {"softwareBufferedFrames", bufferedFrames}, {"overflowCount", 0}};
}

// The engine's report of the bindings below, with `bufferedFrames` as the readings that change
// from one report to the next.
QJsonObject engineReport(double bufferedFrames)
{
    const QJsonArray outputs{reportedOutput("headphones", "1", true, bufferedFrames),
                             reportedOutput("speakers", "2", false, bufferedFrames)};
    // The source is the decimal text of the hash of "source-mic", the sourceId that
    // runningBindings gives its input. Changing either one alone would break the link between the
    // reported input and its binding.
    const QJsonArray inputs{QJsonObject{{"deviceId", "mic"},
                                        {"source", QString::number(zolv::session::fnv1a64(QStringLiteral("source-mic")))},
                                        {"connected", true}, {"peak", QJsonArray{bufferedFrames / 1000, 0.0}}}};
    // Each reading derives from the one argument, so a new report moves them all together: 480
    // gives a peak of 0.48 and 3360 processed frames, 512 gives 0.512 and 3584.
    return {{"outputs", outputs}, {"inputs", inputs}, {"virtualOutputFailed", false}, {"processedFrames", bufferedFrames * 7}};
}

// Audio running with the monitor on the headphones, a stream mix on the speakers, the live mix on
// the first virtual slot and the microphone as the one input, all reported connected.
BindingsInputs runningBindings()
{
    BindingsInputs inputs;
    inputs.savedOutputBindings = QJsonArray{binding("binding-monitor", "mix-monitor", "headphones"),
                                            binding("binding-stream", "mix-stream", "speakers"),
                                            binding("binding-live", "mix-live", "zolv-endpoint:live")};
    // Applied and saved lists start out the same, for outputs here and for inputs below, so that a
    // row touching one side alone stands for a choice not yet applied or already replaced.
    inputs.activeOutputBindings = inputs.savedOutputBindings;
    inputs.savedInputBindings = QJsonArray{QJsonObject{{"id", "input-mic"}, {"sourceId", "source-mic"}, {"endpointId", "mic"}}};
    inputs.activeInputBindings = inputs.savedInputBindings;
    inputs.audioRunning = true;
    inputs.sessionDocument = QJsonObject{
        {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}, QJsonObject{{"id", "mix-stream"}}, QJsonObject{{"id", "mix-live"}}}}};
    inputs.engineStatus = engineReport(480);
    inputs.previewMixId = QStringLiteral("mix-monitor");
    // Slot 0 carries the hash of the mix that binding-live names. The slot rows below break this
    // agreement in two ways: by another key, and by the slot being gone.
    inputs.slotMixKeys[0] = zolv::session::fnv1a64(QStringLiteral("mix-live"));
    // A new callable is made at every call of runningBindings. Equal inputs must still be
    // recognised with it, so what counts for reuse is its answer for a slot, not the callable
    // itself.
    inputs.virtualInputSlotPresent = [](int slot) { return slot == 0; };
    return inputs;
}

using BindingsChange = std::function<void(BindingsInputs &)>;

// `list` with the member `key` of its element `index` set to `value`.
QJsonArray withMember(QJsonArray list, qsizetype index, const QString &key, const QJsonValue &value)
{
    // The list comes in by value and toObject gives a copy of the element, so nothing reaches the
    // caller's list. The edited copy has to be put back with replace, or the change would be lost.
    // The index must exist in the list.
    QJsonObject element = list.at(index).toObject();
    element.insert(key, value);
    list.replace(index, element);
    return list;
}

// `change` applied to the element `index` of the engine report's list `key`.
void changeReported(BindingsInputs &inputs, const QString &list, qsizetype index, const QString &key, const QJsonValue &value)
{
    // The nested list is read out as a copy, changed, and inserted again under the same name,
    // which replaces the old one. Index 0 of the outputs is the monitor on the headphones, index 1
    // the stream mix on the speakers.
    inputs.engineStatus.insert(list, withMember(inputs.engineStatus.value(list).toArray(), index, key, value));
}

// Holds the three sections by value, whichever way they were obtained. Freshly built and handed
// out results get the same type, so one comparison covers all three.
struct FreshBindingSections {
    QJsonObject previewSelection;
    QJsonArray sessionBindings;
    QJsonArray sourceBindings;
    bool operator==(const FreshBindingSections &) const = default;
};

// The values are matched to the members by position: outputBindingsState fills previewSelection,
// mixOutputsState fills sessionBindings and inputBindingsState fills sourceBindings. Reordering
// the members of the struct without this list would swap the two arrays unnoticed by the compiler.
FreshBindingSections freshSections(const BindingsInputs &inputs)
{
    return {outputBindingsState(inputs), mixOutputsState(inputs), inputBindingsState(inputs)};
}

// Copies the members out of the reference that sections() returns. The result of a first call can
// then still be compared after later calls have made the sections build again.
FreshBindingSections handedOut(BindingSections &sections, const BindingsInputs &inputs)
{
    const BindingSections::Sections &kept = sections.sections(inputs);
    return {kept.previewSelection, kept.sessionBindings, kept.sourceBindings};
}

// A running claim of discovery done, with its device work's counters.
LifecycleInputs runningLifecycle()
{
    LifecycleInputs inputs;
    inputs.word = 0x0000000100000300ull;
    inputs.claimState = 3;
    inputs.generation = 4;
    inputs.discoveryReady = true;
    // Like the slot callable above, this one is new in every set of inputs. The second call in
    // lifecycleSection brings another one that also answers false, and must not cause a build.
    inputs.lifecycleBusy = [] { return false; };
    inputs.engineInstance = QStringLiteral("engine-1");
    inputs.ownerGeneration = 2;
    inputs.powerNotificationAvailable = true;
    inputs.deviceWork = QJsonObject{{"workers", 1}, {"submitted", "3"}, {"completed", "3"}};
    return inputs;
}

using LifecycleChange = std::function<void(LifecycleInputs &)>;

} // namespace

// Qt Test runs each private slot as a test, once per row where a _data slot of the same name
// supplies rows. Every run makes its own section, so builds() counts from zero. The usual course
// is: build once, repeat with equal input, change one thing, go back. Values are checked against
// the plain function, reuse by the count.
class TestStateSectionReuse : public QObject
{
    Q_OBJECT

private slots:
    // While audio runs: the same facts give the same object without building; each change of a fact
    // builds once and gives what the report itself gives for the new facts.
    void routingReportWhileRunning_data()
    {
        QTest::addColumn<FactsChange>("change");
        // The lambda is wrapped in FactsChange because a row's value must have exactly the type of
        // its column. A bare lambda has a type of its own and would not match. The other tables do
        // the same.
        QTest::newRow("discovery") << FactsChange([](RoutingReadinessFacts &f) { f.discoveryReady = false; });
        QTest::newRow("inventory") << FactsChange([](RoutingReadinessFacts &f) {
            f.inventory = inventory({"headphones"});
        });
        // Only the configured binding moves to the speakers; the effective one stays on the
        // headphones.
        QTest::newRow("configured outputs") << FactsChange([](RoutingReadinessFacts &f) {
            f.configured.outputBindings = QJsonArray{binding("binding-monitor", "mix-monitor", "speakers")};
        });
        QTest::newRow("binding revision") << FactsChange([](RoutingReadinessFacts &f) { f.configured.bindingRevision = 7; });
        // runningFacts leaves the effective inputs unset, so this row goes from none to one. The
        // next row goes the other way and empties the effective outputs.
        QTest::newRow("effective inputs") << FactsChange([](RoutingReadinessFacts &f) {
            f.effectiveInputBindings = QJsonArray{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "in-mic"}}};
        });
        QTest::newRow("effective outputs") << FactsChange([](RoutingReadinessFacts &f) { f.effectiveOutputBindings = QJsonArray(); });
        QTest::newRow("effective preview") << FactsChange([](RoutingReadinessFacts &f) {
            f.effectivePreviewOutput = QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}};
        });
        QTest::newRow("automatic monitor") << FactsChange([](RoutingReadinessFacts &f) { f.automaticMonitorEndpoint = QStringLiteral("headphones"); });
        // The one row that leaves the running state. Returning to the first facts later must build
        // again, so the report made while stopped cannot be handed out for running audio.
        QTest::newRow("audio stops") << FactsChange([](RoutingReadinessFacts &f) { f.audioRunning = false; });
    }
    void routingReportWhileRunning()
    {
        QFETCH(FactsChange, change);
        RoutingReadinessSection section;
        const RoutingReadinessFacts facts = runningFacts();
        const QJsonObject first = section.section(facts);
        QCOMPARE(first, resolveRoutingReadiness(facts));
        QCOMPARE(section.builds(), 1);
        // Equal facts made anew (not the same objects) are recognised too.
        const QJsonObject again = section.section(runningFacts());
        // The count is what proves the reuse. A second build from equal facts would give an equal
        // object, so comparing the values alone would pass without any reuse.
        QCOMPARE(section.builds(), 1);
        QCOMPARE(again, first);

        RoutingReadinessFacts changed = runningFacts();
        change(changed);
        const QJsonObject next = section.section(changed);
        // Exactly one build more: fewer would mean that the change was missed, more that one
        // request built repeatedly. The direct calls of resolveRoutingReadiness do not pass
        // through the section and do not count.
        QCOMPARE(section.builds(), 2);
        QCOMPARE(next, resolveRoutingReadiness(changed));
        // Back to the first facts is a change as well.
        QCOMPARE(section.section(facts), first);
        // The section keeps the latest facts only. If it remembered earlier ones as well, the
        // return to the first facts would need no build and the count would stay at 2.
        QCOMPARE(section.builds(), 3);
    }

    // While audio is stopped the route check reads live state beyond the facts: every report asks
    // it again, and a refusal it gives now is in the report now.
    void routingReportWhileStoppedAsksTheRouteCheckEveryTime()
    {
        RoutingReadinessSection section;
        RoutingReadinessFacts facts = runningFacts();
        facts.audioRunning = false;
        int checks = 0;
        bool refuse = false;
        // The check captures its counter and the refuse flag by reference. Its answer can
        // therefore change while the facts object stays the very same, which is the live state
        // that a comparison of facts cannot see.
        facts.validateRoutes = [&](const QJsonArray &, const QJsonArray &, const QJsonObject &, QString &error) {
            ++checks;
            // The reason is written to the out parameter only on a refusal; the return value is
            // true when the routes are accepted.
            if (refuse)
                error = QStringLiteral("refused by the route check");
            return !refuse;
        };
        const QJsonObject first = section.section(facts);
        QVERIFY2(checks > 0, "the facts never reach the route check: the case tests nothing");
        // One report may ask the check more than once, so the number is measured here instead of
        // being taken as one. It must be read before the next call resolves the facts again.
        const int checksOfOne = checks;
        QCOMPARE(first, resolveRoutingReadiness(facts));
        refuse = true;
        const QJsonObject second = section.section(facts);
        // Three reports have asked by now: the first from the section, the fresh one compared with
        // it, and the second from the section. With two questions per report the count goes 2, 4,
        // 6. Had the section reused its object, it would stop at 4. The comparison at the end asks
        // again and so has to come after this line.
        QCOMPARE(checks, 3 * checksOfOne);
        QCOMPARE(section.builds(), 2);
        QVERIFY(second != first);
        QCOMPARE(second, resolveRoutingReadiness(facts));
    }

    // The binding sections: a report with new readings only gives the same objects without
    // building; each change of what they read builds once and gives what the section functions give
    // for the new inputs. A row whose change the functions do not show would test nothing.
    void bindingSections_data()
    {
        QTest::addColumn<BindingsChange>("change");
        QTest::newRow("audio stops") << BindingsChange([](BindingsInputs &in) { in.audioRunning = false; });
        // Changes the saved side of the stream binding only; the next row changes the applied
        // side. Together they show that neither list is taken for the other.
        QTest::newRow("configured outputs") << BindingsChange([](BindingsInputs &in) {
            in.savedOutputBindings = withMember(in.savedOutputBindings, 1, "endpointId", "headset");
        });
        QTest::newRow("applied outputs") << BindingsChange([](BindingsInputs &in) {
            // The binding's left channel is already 0, so both sides now lie on channel 0.
            in.activeOutputBindings = withMember(in.activeOutputBindings, 1, "right", 0);
        });
        QTest::newRow("configured preview") << BindingsChange([](BindingsInputs &in) {
            in.savedPreviewOutput = QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}};
        });
        QTest::newRow("applied preview") << BindingsChange([](BindingsInputs &in) {
            in.activePreviewOutput = QJsonObject{{"endpointId", "speakers"}, {"left", 0}, {"right", 1}};
        });
        QTest::newRow("configured inputs") << BindingsChange([](BindingsInputs &in) {
            in.savedInputBindings = withMember(in.savedInputBindings, 0, "endpointId", "headset-mic");
        });
        QTest::newRow("applied inputs") << BindingsChange([](BindingsInputs &in) {
            in.activeInputBindings = withMember(in.activeInputBindings, 0, "endpointId", "headset-mic");
        });
        // The bindings still name mix-stream, but the session no longer has it. The change is in
        // the document alone, not in any binding list.
        QTest::newRow("a mix leaves the session") << BindingsChange([](BindingsInputs &in) {
            in.sessionDocument.insert("mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}, QJsonObject{{"id", "mix-live"}}});
        });
        QTest::newRow("preview gain") << BindingsChange([](BindingsInputs &in) { in.previewGain = 0.5f; });
        QTest::newRow("preview muted") << BindingsChange([](BindingsInputs &in) { in.previewMuted = true; });
        QTest::newRow("preview plays the live mix") << BindingsChange([](BindingsInputs &in) { in.previewLive = true; });
        QTest::newRow("preview mix") << BindingsChange([](BindingsInputs &in) { in.previewMixId = QStringLiteral("mix-stream"); });
        // The slot stays present but its key is no longer the hash of mix-live. In the next row
        // the key stays right and the slot is missing.
        QTest::newRow("virtual slot carries another mix") << BindingsChange([](BindingsInputs &in) { in.slotMixKeys[0] = 7; });
        QTest::newRow("virtual slot gone") << BindingsChange([](BindingsInputs &in) {
            in.virtualInputSlotPresent = [](int) { return false; };
        });
        QTest::newRow("virtual output failed") << BindingsChange([](BindingsInputs &in) {
            in.engineStatus.insert("virtualOutputFailed", true);
        });
        // Index 1 is a plain output and index 0 the monitor. Each has a row of its own for a lost
        // connection, since a section that watched only one of them would pass the other row.
        QTest::newRow("output disconnected") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 1, "connected", false);
        });
        QTest::newRow("monitor output disconnected") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 0, "connected", false);
        });
        QTest::newRow("output reported on another device") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 1, "deviceId", "headset");
        });
        QTest::newRow("output reported on other channels") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 1, "left", 1);
        });
        // Left stays as reported and only right moves, so comparing the left channel alone would
        // miss this row.
        QTest::newRow("output's right channel reported elsewhere") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 1, "right", 0);
        });
        QTest::newRow("monitor reported as a plain output") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "outputs", 0, "monitor", false);
        });
        QTest::newRow("input disconnected") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "inputs", 0, "connected", false);
        });
        QTest::newRow("input reported on another device") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "inputs", 0, "deviceId", "headset-mic");
        });
        // The text is a valid number but not the hash of "source-mic", so the reported input no
        // longer belongs to the bound source although device and connection are unchanged.
        QTest::newRow("input reported for another source") << BindingsChange([](BindingsInputs &in) {
            changeReported(in, "inputs", 0, "source", "12");
        });
    }
    void bindingSections()
    {
        QFETCH(BindingsChange, change);
        BindingSections sections;
        const BindingsInputs inputs = runningBindings();
        const FreshBindingSections first = handedOut(sections, inputs);
        QCOMPARE(first, freshSections(inputs));
        QCOMPARE(sections.builds(), 1);
        BindingsInputs newReadings = runningBindings();
        // Only readings move from 480 to 512 frames: the buffered frames, the peak and the
        // processed frames. Devices, channels and connections stay, so the report differs as an
        // object and must still count as the same.
        newReadings.engineStatus = engineReport(512);
        QCOMPARE(handedOut(sections, newReadings), first);
        // Without this, comparing whole engine reports for reuse would go unnoticed: the sections
        // would come out equal but be built anew with every reading.
        QCOMPARE(sections.builds(), 1);

        BindingsInputs changed = runningBindings();
        change(changed);
        // Compares the plain functions with each other, before the kept sections are asked. A row
        // that fails here has a change without effect, not a fault in the reuse.
        QVERIFY2(freshSections(changed) != first, "the change does not reach the sections: the row tests nothing");
        QCOMPARE(handedOut(sections, changed), freshSections(changed));
        QCOMPARE(sections.builds(), 2);
        // Back to the first inputs is a change as well.
        QCOMPARE(handedOut(sections, inputs), first);
        QCOMPARE(sections.builds(), 3);
    }

    // The audio safety report: the same inputs made anew give the same object without building;
    // each change of one builds once and gives what the report itself gives.
    void lifecycleSection_data()
    {
        QTest::addColumn<LifecycleChange>("change");
        // Sets the lowest bit and leaves the rest, so the word ends in 0x301 instead of 0x300.
        QTest::newRow("silence reason") << LifecycleChange([](LifecycleInputs &in) { in.word |= 0x01; });
        QTest::newRow("claim stopping") << LifecycleChange([](LifecycleInputs &in) { in.claimState = 4; });
        QTest::newRow("claim sequence") << LifecycleChange([](LifecycleInputs &in) { in.generation = 5; });
        QTest::newRow("cleanup pending") << LifecycleChange([](LifecycleInputs &in) { in.cleanupPending = true; });
        QTest::newRow("operation pending") << LifecycleChange([](LifecycleInputs &in) { in.pendingOperation = true; });
        QTest::newRow("discovery again") << LifecycleChange([](LifecycleInputs &in) { in.discoveryReady = false; });
        // The callable is replaced by one that answers true. Together with the repeated call that
        // gets a new callable answering false, this fixes that the answer decides.
        QTest::newRow("lifecycle busy") << LifecycleChange([](LifecycleInputs &in) { in.lifecycleBusy = [] { return true; }; });
        QTest::newRow("engine instance") << LifecycleChange([](LifecycleInputs &in) { in.engineInstance = QStringLiteral("engine-2"); });
        QTest::newRow("owner generation") << LifecycleChange([](LifecycleInputs &in) { in.ownerGeneration = 3; });
        QTest::newRow("no power notifications") << LifecycleChange([](LifecycleInputs &in) { in.powerNotificationAvailable = false; });
        QTest::newRow("suspended") << LifecycleChange([](LifecycleInputs &in) { in.suspended = true; });
        QTest::newRow("resume pending") << LifecycleChange([](LifecycleInputs &in) { in.resumePending = true; });
        // Insert replaces the value of the existing member: completed goes from "3" to "4" while
        // submitted stays "3". A change deep inside the counters must be noticed too.
        QTest::newRow("device work") << LifecycleChange([](LifecycleInputs &in) { in.deviceWork.insert("completed", "4"); });
        QTest::newRow("binding error") << LifecycleChange([](LifecycleInputs &in) {
            // The error is handed over as JSON text, not as an object. The raw string keeps its
            // quotation marks without escapes.
            in.initialBindingError = QStringLiteral(R"({"kind":1,"bindingIndex":0,"left":0,"right":1,"mixPresent":true,"sequence":"2"})");
        });
    }
    void lifecycleSection()
    {
        QFETCH(LifecycleChange, change);
        LifecycleSection section;
        const LifecycleInputs inputs = runningLifecycle();
        const QJsonObject first = section.section(inputs);
        QCOMPARE(first, lifecycleStatus(inputs));
        // The inputs are made anew for this call, so a match can rest only on their contents.
        QCOMPARE(section.section(runningLifecycle()), first);
        QCOMPARE(section.builds(), 1);

        LifecycleInputs changed = runningLifecycle();
        change(changed);
        // A row must change the report and not just the inputs; otherwise the section might
        // rightly reuse its object and the counts below would say nothing.
        QVERIFY2(lifecycleStatus(changed) != first, "the change does not reach the report: the row tests nothing");
        QCOMPARE(section.section(changed), lifecycleStatus(changed));
        QCOMPARE(section.builds(), 2);
        QCOMPARE(section.section(inputs), first);
        QCOMPARE(section.builds(), 3);
    }

    // A mix target's settings: written once while they stay, again on any member's change.
    void targetSettings()
    {
        TargetSettingsSection section;
        zolv::session::MixTargetSettings settings;
        QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
        // A second set of default settings, made separately, must match the first by value; the
        // single build checked next proves that it does.
        QCOMPARE(section.section(zolv::session::MixTargetSettings{}), zolv::session::targetSettingsJson(settings));
        QCOMPARE(section.builds(), 1);
        // The changes add up, as the loop never resets the settings: the second step has master at
        // 0.25 and the music muted. Each step must therefore differ from the state before it, and
        // the last one reaches into the nested voice settings.
        const std::function<void(zolv::session::MixTargetSettings &)> changes[] = {
            [](auto &s) { s.master = 0.25f; },
            [](auto &s) { s.musicMuted = true; },
            [](auto &s) { s.duck = 1; },
            [](auto &s) { s.voice.gate = false; },
        };
        // The calls above have already built once, so the expected count starts from there and not
        // from zero.
        int builds = 1;
        for (const auto &change : changes) {
            change(settings);
            QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
            // QCOMPARE evaluates its arguments once, so the increment happens a single time per
            // change. The counts expected after the four changes are 2, 3, 4 and 5.
            QCOMPARE(section.builds(), ++builds);
            QCOMPARE(section.section(settings), zolv::session::targetSettingsJson(settings));
            // The same settings asked a second time leave the count alone. A section that built on
            // every call would pass the check above and fail here.
            QCOMPARE(section.builds(), builds);
        }
    }
};

} // namespace test_state_section_reuse

// The macro has to stand outside any namespace, hence the aliases written with their full path.
// Each alias names a different function type, so the three declarations do not collide. They let
// the changes travel through the test tables as values.
Q_DECLARE_METATYPE(test_state_section_reuse::FactsChange)
Q_DECLARE_METATYPE(test_state_section_reuse::BindingsChange)
Q_DECLARE_METATYPE(test_state_section_reuse::LifecycleChange)

QTEST_GUILESS_MAIN(test_state_section_reuse::TestStateSectionReuse)
#include "test_state_section_reuse.moc"
