// Reading per-application render preferences through the policy factory, over the simulated
// store's faults.

#include "platform/adapters/audio_policy_reader.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/host_system.h"
#include "tests/fixtures/installed_host_system.h"

#include <QTest>

namespace test_audio_policy_reader {

using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

// The read tests and noFactory use this pid with no process behind it; the tree-clearing tests use
// pids 100 to 102 from applicationMachine instead.
constexpr std::uint32_t kPid = 1234;
const std::u16string kLive = u"{0.0.0.00000000}.{live}";

// Replaces the policy pointer alone and keeps the rest of the installed system. The pointer is not
// owned, so a store passed here has to outlive the InstalledHostSystem made from the result.
HostSystem withPolicy(AudioPolicy *policy)
{
    HostSystem system = installedHostSystem();
    system.policy = policy;
    return system;
}

// Application 100 with child 101, and 102 that claims 100 as parent but started before it.
SimPlatformDescription applicationMachine()
{
    SimPlatformDescription description;
    description.currentPid = 51;
    // The last number of a row is the creation time. Process 100 started at 1000, which is the
    // time the tests pass to prove that the pid still means the same process; 101 started later,
    // 102 at 900.
    description.processes = {
        {51, 4, u"ZolvEngine", u"/opt/zolv/ZolvEngine", 51},
        {100, 4, u"player", u"/opt/player/player", 1000},
        {101, 100, u"helper", u"/opt/player/helper", 1001},
        {102, 100, u"early", u"/opt/player/early", 900},
    };
    return description;
}

EndpointRole renderRole(const std::u16string &id, bool cable)
{
    EndpointRole role;
    role.id = id;
    role.virtualCable = cable;
    return role;
}

// pid, role, value
using Preferences = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::u16string>>;

} // namespace

} // namespace test_audio_policy_reader

// Qt requires this macro at global scope, which is why the test namespace is closed and reopened
// around it. It has to come before the addColumn and QFETCH uses of these types.
Q_DECLARE_METATYPE(test_audio_policy_reader::SimApplicationDefaults::Faults)
Q_DECLARE_METATYPE(test_audio_policy_reader::Preferences)
Q_DECLARE_METATYPE(test_audio_policy_reader::EndpointRoles)

namespace test_audio_policy_reader {

class TestAudioPolicyReader : public QObject
{
    Q_OBJECT

private slots:
    void interfacePath()
    {
        // The bare endpoint id sits between a fixed device prefix and an interface class suffix.
        // With the C++ escapes resolved, the string starts with two backslashes, a question mark
        // and one more backslash.
        QCOMPARE(renderEndpointInterfacePath(kLive),
                 u"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{live}#{e6327cad-dcec-4949-ae8a-991e976a79d2}");
    }

    void reads_data()
    {
        QTest::addColumn<SimApplicationDefaults::Faults>("faults");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("invalidArgumentIsNone");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("value");

        const QString live = QString::fromStdU16String(kLive);
        SimApplicationDefaults::Faults none;
        SimApplicationDefaults::Faults secondId;
        // The value is still expected with the first interface refused, so the reader must go on
        // to a second interface id when it activates the factory.
        secondId.refuseFirstInterface = true;
        SimApplicationDefaults::Faults noIdentity;
        // The same fault drives two rows: with invalidArgumentIsNone false the read fails, with it
        // true the read succeeds and gives an empty value.
        noIdentity.noAudioIdentity = {kPid};
        SimApplicationDefaults::Faults getFails;
        // This row passes invalidArgumentIsNone as true on purpose: the flag excuses a process
        // without an audio identity, not a plain E_FAIL.
        getFails.getFails = {{kPid, E_FAIL}};

        QTest::newRow("a preference") << none << live << false << true << live;
        QTest::newRow("no preference") << none << QString() << false << true << QString();
        QTest::newRow("second interface id") << secondId << live << false << true << live;
        QTest::newRow("no audio identity") << noIdentity << live << false << false << QString();
        QTest::newRow("no audio identity read as none") << noIdentity << live << true << true << QString();
        QTest::newRow("get fails") << getFails << live << true << false << QString();
        // The limit is inclusive: 0x4000 (16384) characters are accepted, and the 16385 of the
        // next row are refused rather than cut short.
        QTest::newRow("longest value") << none << QString(0x4000, QLatin1Char('x')) << false << true
                                       << QString(0x4000, QLatin1Char('x'));
        QTest::newRow("over-long value") << none << QString(0x4001, QLatin1Char('x')) << false << false << QString();
        // The NUL is added as a QChar so that it stays inside the string. The value must be
        // refused, not shortened to the part before the NUL.
        QTest::newRow("value with NUL") << none << QStringLiteral("{0.0.0}") + QChar(0) + QStringLiteral("x") << false
                                        << false << QString();
    }
    void reads()
    {
        QFETCH(SimApplicationDefaults::Faults, faults);
        QFETCH(QString, stored);
        QFETCH(bool, invalidArgumentIsNone);
        QFETCH(bool, ok);
        QFETCH(QString, value);
        SimApplicationDefaults store;
        store.setPreference(kPid, 1, stored.toStdU16String());
        store.setFaults(faults);
        zolv::testing::InstalledHostSystem installed(withPolicy(&store));
        AudioPolicyReader reader;
        QVERIFY(reader.factory());
        // Starts non-empty so that the rows expecting an empty value also prove that the output is
        // cleared, on failure as well as when there is no preference.
        std::u16string read = u"previous";
        QCOMPARE(readPersistedRenderEndpoint(reader.factory(), kPid, 1, read, invalidArgumentIsNone), ok);
        QCOMPARE(QString::fromStdU16String(read), value);
    }

    // The result column is the number of preferences cleared, or -1 when the call fails. The after
    // column holds the entries to check in the store, not its whole contents.
    void clearsTheTreesPreferences_data()
    {
        QTest::addColumn<EndpointRoles>("roles");
        QTest::addColumn<Preferences>("stored");
        QTest::addColumn<SimApplicationDefaults::Faults>("faults");
        QTest::addColumn<quint64>("creationTime");
        QTest::addColumn<int>("result");
        QTest::addColumn<Preferences>("after");

        const std::u16string other = u"{0.0.0.00000000}.{speakers}";
        // A stored preference may hold the bare id or this interface path, and both must be
        // recognised as the cable.
        const std::u16string path = renderEndpointInterfacePath(kLive);
        const EndpointRoles cable{renderRole(kLive, true), renderRole(other, false)};
        const EndpointRoles twoCables{renderRole(kLive, true), renderRole(kLive, true)};
        const EndpointRoles noCable{renderRole(kLive, false)};
        const Preferences multimediaPath{{100, 0, u""}, {100, 1, path}, {100, 2, u""}};
        // Four entries point at the cable: roles 0, 1 and 2 of process 100, the last in path form,
        // and role 0 of its child 101. Role 2 of the child names the speakers and has to survive,
        // so the result is 4.
        const Preferences wholeTree{{100, 0, kLive}, {100, 1, kLive}, {100, 2, path}, {101, 0, kLive}, {101, 2, other}};
        const Preferences elsewhere{{100, 0, other}};
        const Preferences early{{102, 1, kLive}};
        SimApplicationDefaults::Faults none;
        SimApplicationDefaults::Faults sticky;
        // A write to process 100 does not take hold, so the call has to notice that the old value
        // is still there and return -1 instead of counting a success.
        sticky.sticky = {100};
        SimApplicationDefaults::Faults changing;
        // A later read of the same preference gives the other endpoint. A value that no longer
        // names the cable is left alone and counts as 0, not as a failure.
        changing.changesOnReread = {{100, other}};
        SimApplicationDefaults::Faults setFails;
        // Clearing is not rolled back: the three entries of process 100 stay cleared when the
        // write for child 101 fails, and the call still returns -1.
        setFails.setFails = {{101, E_FAIL}};
        SimApplicationDefaults::Faults getFails;
        getFails.getFails = {{100, E_FAIL}};
        const Preferences cleared{{100, 0, u""}, {100, 1, u""}, {100, 2, u""}, {101, 0, u""}, {101, 2, other}};

        QTest::newRow("multimedia interface path") << cable << multimediaPath << none << quint64(1000) << 1
                                                   << Preferences{{100, 1, u""}};
        QTest::newRow("whole tree") << cable << wholeTree << none << quint64(1000) << 4 << cleared;
        QTest::newRow("another endpoint stays") << cable << elsewhere << none << quint64(1000) << 0 << elsewhere;
        QTest::newRow("child older than its parent") << cable << early << none << quint64(1000) << 0 << early;
        // Creation time 999 does not match the 1000 of process 100, so the pid is taken to belong
        // to another process now. That is nothing to clear, 0, rather than an error.
        QTest::newRow("pid reused") << cable << multimediaPath << none << quint64(999) << 0 << multimediaPath;
        // The roles must hold exactly one cable entry for the id. Two matching entries, or one not
        // marked as a cable as in the next row, give -1 and leave the store untouched.
        QTest::newRow("two cable entries") << twoCables << multimediaPath << none << quint64(1000) << -1 << multimediaPath;
        QTest::newRow("no cable entry") << noCable << multimediaPath << none << quint64(1000) << -1 << multimediaPath;
        QTest::newRow("sticky preference") << cable << multimediaPath << sticky << quint64(1000) << -1 << multimediaPath;
        QTest::newRow("changed between reads") << cable << multimediaPath << changing << quint64(1000) << 0 << multimediaPath;
        QTest::newRow("root clears, child fails") << cable << wholeTree << setFails << quint64(1000) << -1
                                                  << Preferences{{100, 0, u""}, {100, 1, u""}, {100, 2, u""}, {101, 0, kLive}};
        QTest::newRow("get fails") << cable << multimediaPath << getFails << quint64(1000) << -1 << multimediaPath;
    }
    void clearsTheTreesPreferences()
    {
        QFETCH(EndpointRoles, roles);
        QFETCH(Preferences, stored);
        QFETCH(SimApplicationDefaults::Faults, faults);
        QFETCH(quint64, creationTime);
        QFETCH(int, result);
        QFETCH(Preferences, after);
        SimPlatformFacts facts(applicationMachine());
        SimApplicationDefaults store;
        for (const auto &[pid, role, value] : stored)
            store.setPreference(pid, role, value);
        store.setFaults(faults);
        // The process tree comes from the facts and the preferences from the store. Both are
        // declared before the installed system, so they are destroyed after it.
        HostSystem system = facts.hostSystem();
        system.policy = &store;
        zolv::testing::InstalledHostSystem installed(system);
        QCOMPARE(clearApplicationRenderEndpoint(roles, 100, creationTime, kLive), result);
        // Reads the store directly instead of through the code under test, so a fault in the
        // reading path cannot hide a wrong result.
        for (const auto &[pid, role, value] : after)
            QCOMPARE(QString::fromStdU16String(store.preference(pid, role)), QString::fromStdU16String(value));
    }

    void noFactory()
    {
        SimApplicationDefaults store;
        SimApplicationDefaults::Faults faults;
        // Covers a policy that exists but refuses activation. The null policy further down must
        // end the same way, with no factory.
        faults.activation = E_ACCESSDENIED;
        store.setFaults(faults);
        {
            zolv::testing::InstalledHostSystem installed(withPolicy(&store));
            AudioPolicyReader reader;
            QVERIFY(!reader.factory());
            std::u16string read;
            // The null factory is passed on deliberately: a caller that skips the factory check
            // gets a failed read, not a crash.
            QVERIFY(!readPersistedRenderEndpoint(reader.factory(), kPid, 0, read));
        }
        zolv::testing::InstalledHostSystem installed(withPolicy(nullptr));
        AudioPolicyReader reader;
        QVERIFY(!reader.factory());
    }
};

} // namespace test_audio_policy_reader

// No GUI application is needed. The moc output is included below because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(test_audio_policy_reader::TestAudioPolicyReader)
#include "test_audio_policy_reader.moc"
