/*
 * Checks how the engine's own render preferences are cleared and how the default playback endpoint
 * is switched. Each table row names a fault or script by a word, which the test function turns
 * into faults, one-shot failures or a hook on a fresh NativeMachine before it makes the call; a
 * word without a matching branch would change nothing, so a new word needs its own branch.
 * Afterwards the user's text, the machine's state and the number of set calls are compared.
 * clearApplicationRenderDefaults receives just a process id, so it reaches the per-application
 * defaults through the host system installed at that moment.
 */
#include "native_machine.h"
#include "platform/route_guardian/native/application_render_defaults.h"
#include "platform/route_guardian/native/default_playback_switch.h"

#include <QJsonArray>
#include <QTest>

namespace test_default_playback_switch {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;
using namespace zolv::testing;

namespace {

// Process id under which the tests store the engine's preferences; kEngine + 1 is the bystander
// whose preference has to survive.
constexpr std::uint32_t kEngine = 51;
// Expected when a started switch fails and no role is left on the target, even if a role now
// stands on a third endpoint.
const QString kKept = QStringLiteral("系统播放输出切换失败，已保留原选择");
// Expected when putting the old default back fails as well, so that the console role stays on the
// target.
const QString kIncomplete = QStringLiteral("系统播放输出切换未完成，请检查系统声音设置");
// Expected for a target that is unplugged, unknown or a capture endpoint; no default is set in
// these cases.
const QString kUnavailable = QStringLiteral("物理监听当前不可用，未更改系统输出");

// prepareError("read render preference", "0x80070005") ends in "routing: read render preference
// HRESULT=0x80070005", so a row checks both the stage that failed and its code.
QString prepareError(const char *stage, const char *hresult)
{
    return QStringLiteral("Cannot prepare Zolv system-default routing: %1 HRESULT=%2").arg(QLatin1String(stage), QLatin1String(hresult));
}

// Per-application defaults that answer E_INVALIDARG for the console role only.
class ConsoleRefusingPolicy final : public AudioPolicy
{
public:
    HRESULT activateFactory(const QUuid &, std::unique_ptr<AudioPolicyFactory> &factory) override
    {
        // get and set below override nothing: the factory is instantiated for this type and given
        // *this to reach them. The policy therefore has to outlive the factory.
        factory = std::make_unique<StorePolicyFactory<ConsoleRefusingPolicy>>(*this);
        return S_OK;
    }
    HRESULT get(std::uint32_t, std::uint32_t, std::uint32_t role, std::u16string &endpointId)
    {
        // The other role answers S_OK with an empty id, which leaves the console role's refusal as
        // the one irregular answer.
        endpointId.clear();
        return role == 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT set(std::uint32_t, std::uint32_t, std::uint32_t, const std::u16string *) { return S_OK; }
};

} // namespace

// The clearing of the engine's own render preferences and the engine's direct default-playback
// switch on a simulated desktop: what the machine holds afterwards and the texts the user sees.
class TestDefaultPlaybackSwitch : public QObject
{
    Q_OBJECT

private slots:
    void ownRenderPreferences_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("console");
        QTest::addColumn<QString>("multimedia");
        QTest::addColumn<QString>("error");   // empty: succeeds
        QTest::addColumn<QJsonObject>("result");
        // Counts the set calls that reach the policy, failed ones included.
        QTest::addColumn<int>("sets");
        const QString speakers = QString::fromStdU16String(renderId(u"pci-speakers"));
        const auto result = [](bool registered, QJsonArray cleared) {
            return QJsonObject{{"audioIdentityRegistered", registered}, {"clearedRoles", cleared}};
        };
        // A process without an audio identity is a success with nothing cleared, told apart from
        // "nothing set" by the false flag.
        QTest::newRow("no audio identity") << "noIdentity" << "" << "" << "" << result(false, {}) << 0;
        QTest::newRow("nothing set") << "" << "" << "" << "" << result(true, {}) << 0;
        QTest::newRow("multimedia only") << "" << "" << speakers << "" << result(true, {1}) << 1;
        QTest::newRow("both roles") << "" << speakers << speakers << "" << result(true, {0, 1}) << 2;
        // Refusing the first factory id leaves no trace: result and set count equal those of
        // "multimedia only".
        QTest::newRow("second factory id") << "refuseFirst" << "" << speakers << "" << result(true, {1}) << 1;
        // One set is made, yet the failure is named as a preference still in place and not as a
        // failed clear, so the preference is looked at again after the set.
        QTest::newRow("sticky") << "sticky" << speakers << "" << prepareError("render preference still overridden", "0x80004005")
                                << QJsonObject() << 1;
        QTest::newRow("read fails") << "getFails" << "" << "" << prepareError("read render preference", "0x80070005")
                                    << QJsonObject() << 0;
        // The same E_ACCESSDENIED as in "read fails" is reported under another stage, and the
        // refused set is counted.
        QTest::newRow("clear fails") << "setFails" << speakers << "" << prepareError("clear own render preference", "0x80070005")
                                     << QJsonObject() << 1;
        // One character over the limit is refused before any set; the row with 16384 characters is
        // still read and cleared.
        QTest::newRow("oversized") << "" << QString(16385, u'x') << "" << prepareError("oversized render preference", "0x80070057")
                                   << QJsonObject() << 0;
        QTest::newRow("at the size limit") << "" << QString(16384, u'x') << "" << "" << result(true, {0}) << 1;
        QTest::newRow("no factory") << "activation" << "" << "" << prepareError("AudioPolicyConfig", "0x80040154")
                                    << QJsonObject() << 0;
    }
    void ownRenderPreferences()
    {
        QFETCH(QString, fault);
        QFETCH(QString, console);
        QFETCH(QString, multimedia);
        QFETCH(QString, error);
        QFETCH(QJsonObject, result);
        QFETCH(int, sets);
        NativeMachine machine;
        machine.policy.setPreference(kEngine, 0, console.toStdU16String());
        machine.policy.setPreference(kEngine, 1, multimedia.toStdU16String());
        machine.policy.setPreference(kEngine + 1, 1, renderId(u"usb-phones")); // another process's stays
        SimApplicationDefaults::Faults faults;
        if (fault == "noIdentity")
            faults.noAudioIdentity.insert(kEngine);
        faults.refuseFirstInterface = fault == "refuseFirst";
        if (fault == "sticky")
            faults.sticky.insert(kEngine);
        if (fault == "getFails")
            faults.getFails[kEngine] = E_ACCESSDENIED;
        if (fault == "setFails")
            faults.setFails[kEngine] = E_ACCESSDENIED;
        if (fault == "activation")
            faults.activation = hresultValue(0x80040154u);
        machine.policy.setFaults(faults);
        // A recognisable starting value: a failing call has to leave the output object exactly as
        // it was, neither emptied nor half filled.
        const QJsonObject untouched{{"untouched", true}};
        QJsonObject written = untouched;
        QString text;
        QCOMPARE(clearApplicationRenderDefaults(kEngine, text, written), error.isEmpty());
        QCOMPARE(text, error);
        QCOMPARE(written, error.isEmpty() ? result : untouched);
        QCOMPARE(machine.policy.setCalls(), sets);
        if (error.isEmpty() && fault != "noIdentity") {
            QVERIFY(machine.policy.preference(kEngine, 0).empty());
            QVERIFY(machine.policy.preference(kEngine, 1).empty());
        }
        QCOMPARE(machine.policy.preference(kEngine + 1, 1), renderId(u"usb-phones"));
    }

    void withoutPerApplicationDefaults()
    {
        NativeMachine machine;
        // A copy of the machine's installed system with one field replaced. `without` is declared
        // after the machine, so it is destroyed first.
        HostSystem system = installedHostSystem();
        system.policy = nullptr;
        InstalledHostSystem without(system);
        QString text;
        QJsonObject written;
        QVERIFY(!clearApplicationRenderDefaults(kEngine, text, written));
        // The stage is the one from the "no factory" row; the HRESULT alone tells a missing policy
        // from a failed activation.
        QCOMPARE(text, prepareError("AudioPolicyConfig", "0x80004002"));
    }

    // Only both roles refused mean "no audio identity"; one refused role is a failed read.
    void oneRoleWithoutIdentityFails()
    {
        NativeMachine machine;
        ConsoleRefusingPolicy policy;
        HostSystem system = installedHostSystem();
        system.policy = &policy;
        InstalledHostSystem refusing(system);
        QString text;
        QJsonObject written;
        QVERIFY(!clearApplicationRenderDefaults(kEngine, text, written));
        // The code is the E_INVALIDARG that the policy gave for role 0; role 1's good answer does
        // not turn this into a success.
        QCOMPARE(text, prepareError("read render preference", "0x80070057"));
        QVERIFY(written.isEmpty());
    }

    void switches_data()
    {
        // Targets and expected defaults are bare endpoint names; switches() adds the id's prefix
        // and braces, and strips them again to compare.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("after"); // roles 0, 1, 2
        QTest::addColumn<QList<int>>("sets");   // roles 0, 1
        // The switch moves roles 0 and 1 with one set each; role 2 is left where it was.
        QTest::newRow("both roles move") << "usb-phones" << "" << "" << QStringList{"usb-phones", "usb-phones", "pci-speakers"}
                                         << QList<int>{1, 1};
        QTest::newRow("already the default") << "pci-speakers" << "" << "" << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"}
                                             << QList<int>{0, 0};
        // With the roles linked, the set for role 0 carries roles 1 and 2 along. Role 1 already
        // stands on the target, so it gets no set of its own.
        QTest::newRow("multimedia moved along") << "usb-phones" << "linked" << ""
                                                << QStringList{"usb-phones", "usb-phones", "usb-phones"} << QList<int>{1, 0};
        // The machine's defaults have not moved; one read of role 0 shows the headset, and that is
        // enough to stop before the first set.
        QTest::newRow("console changed before the apply") << "usb-phones" << "consoleShownElsewhere" << kKept
                                                          << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"}
                                                          << QList<int>{0, 0};
        QTest::newRow("set refused") << "usb-phones" << "setFails" << kKept
                                     << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"} << QList<int>{1, 0};
        // Role 0 is set, role 1 is set, then the hook moves role 1 to the headset. Role 0 is put
        // back, its second set, while role 1 keeps the user's pick, hence {2, 1}.
        QTest::newRow("third endpoint during the switch") << "usb-phones" << "userPicksBluetooth" << kKept
                                                          << QStringList{"pci-speakers", "bt-a2dp", "pci-speakers"}
                                                          << QList<int>{2, 1};
        // Role 0's set succeeds and the hook arms two refusals. They hit role 1's set and then
        // role 0's restore, so role 0 stays on the headphones and the counts are {2, 1}.
        QTest::newRow("restore refused") << "usb-phones" << "restoreFails" << kIncomplete
                                         << QStringList{"usb-phones", "pci-speakers", "pci-speakers"} << QList<int>{2, 1};
        QTest::newRow("unplugged target") << "hdmi-off" << "" << kUnavailable
                                          << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"} << QList<int>{0, 0};
        QTest::newRow("unknown target") << "gone" << "" << kUnavailable
                                        << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"} << QList<int>{0, 0};
        // Clearing the preference comes before the switch, so its failure is reported with its own
        // text and without a single default set.
        QTest::newRow("own preference sticks") << "usb-phones" << "stickyPreference"
                                               << prepareError("render preference still overridden", "0x80004005")
                                               << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"} << QList<int>{0, 0};
        QTest::newRow("defaults unreadable") << "usb-phones" << "readFails" << QStringLiteral("无法读取系统默认播放输出")
                                             << QStringList{"pci-speakers", "pci-speakers", "pci-speakers"} << QList<int>{0, 0};
    }
    void switches()
    {
        QFETCH(QString, target);
        QFETCH(QString, script);
        QFETCH(QString, error);
        QFETCH(QStringList, after);
        QFETCH(QList<int>, sets);
        NativeMachine machine;
        // Gives the clearing step something to remove; otherwise the check at the end of this test
        // would hold without it.
        machine.policy.setPreference(kEngine, 1, renderId(u"bt-a2dp"));
        if (script == "linked")
            machine.routes->linkRoles({0, 1, 2});
        if (script == "consoleShownElsewhere")
            machine.routes->showOnNextRead(0, renderId(u"bt-a2dp"));
        if (script == "setFails")
            machine.audio->failNext(SimCall::SetRenderDefault, E_FAIL);
        if (script == "stickyPreference") {
            SimApplicationDefaults::Faults faults;
            faults.sticky.insert(kEngine);
            machine.policy.setFaults(faults);
        }
        if (script == "readFails")
            machine.audio->failNext(SimCall::RenderDefault, AUDCLNT_E_SERVICE_NOT_RUNNING);
        // The hook changes the machine through `routes`, not through `hooked`, so it does not
        // trigger itself. The defaultSets(...) == 1 conditions limit it to the first set of a role
        // and keep a restore from firing it again.
        machine.hooked->afterDefaultSet = [&](std::uint32_t role) {
            // The user picks the headset for the multimedia role right after the switch set it.
            if (script == "userPicksBluetooth" && role == 1 && machine.routes->defaultSets(1) == 1)
                machine.routes->changeDefault(1, renderId(u"bt-a2dp"));
            // After the console set, every later set is refused, the restore's included.
            if (script == "restoreFails" && role == 0 && machine.routes->defaultSets(0) == 1)
                machine.audio->failNext(SimCall::SetRenderDefault, E_FAIL, 2);
        };
        // Starts non-empty, so a successful switch has to clear the text for the comparison with
        // the empty error to hold.
        QString text = QStringLiteral("stale");
        const bool switched = switchWindowsDefaultPlayback(machine.endpoints(), kEngine,
                                                           QString::fromStdU16String(renderId(target.toStdU16String().c_str())), text);
        QCOMPARE(switched, error.isEmpty());
        QCOMPARE(text, error);
        QStringList defaults;
        // "{0.0.0.00000000}.{usb-phones}" cut at '{' has "usb-phones}" as section 2, and
        // chopped(1) drops the closing brace. A failed read gives "(none)", which has no such
        // section.
        for (std::uint32_t role = 0; role < 3; ++role)
            defaults << QString::fromStdU16String(machine.defaultOf(role)).section(u'{', 2).chopped(1);
        QCOMPARE(defaults, after);
        // Attempts are counted, refused ones too, so an extra retry would show here even if the
        // final defaults were right.
        QCOMPARE((QList<int>{machine.routes->defaultSets(0), machine.routes->defaultSets(1)}), sets);
        QCOMPARE(machine.routes->defaultSets(2), 0);
        // The engine's own preference is cleared before anything moves.
        if (error.isEmpty() || error == kKept || error == kIncomplete)
            QVERIFY(machine.policy.preference(kEngine, 1).empty());
    }

    void refusedWithoutAnythingToSwitch()
    {
        NativeMachine machine;
        QString text;
        QVERIFY(!switchWindowsDefaultPlayback(machine.endpoints(), kEngine, QString(), text));
        QCOMPARE(text, QStringLiteral("播放设备标识无效，未更改系统输出"));
        // The explicit length 3 keeps the embedded null in the string; without it the id would end
        // after "a". An id with a null inside is refused with the same text as an empty one.
        QVERIFY(!switchWindowsDefaultPlayback(machine.endpoints(), kEngine, QString::fromUtf16(u"a\0b", 3), text));
        QCOMPARE(text, QStringLiteral("播放设备标识无效，未更改系统输出"));
        // With no endpoints at all the text speaks of initialisation, although the id itself is
        // well formed.
        QVERIFY(!switchWindowsDefaultPlayback(NativeEndpoints{}, kEngine, QString::fromStdU16String(renderId(u"usb-phones")), text));
        QCOMPARE(text, QStringLiteral("无法初始化播放输出切换"));
        QVERIFY(!switchWindowsDefaultPlayback(machine.endpoints(), kEngine, QStringLiteral("{0.0.1.00000000}.{usb-mic}"), text));
        QCOMPARE(text, kUnavailable);
        QCOMPARE(machine.routes->defaultSets(0), 0);
    }
};

} // namespace test_default_playback_switch

// The .moc file included next holds the meta-object code that Q_OBJECT needs for a class declared
// in a .cpp file; without it the program does not link.
QTEST_GUILESS_MAIN(test_default_playback_switch::TestDefaultPlaybackSwitch)
#include "test_default_playback_switch.moc"
