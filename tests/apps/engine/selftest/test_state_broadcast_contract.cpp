// The state broadcast contract on a real runtime over a real local socket: it passes on the
// engine's own code; the faults it must catch, planted by runtimes whose publication breaks a rule
// (an unchanged "set" without its forced push, a refresh that pushes an unchanged state), each with
// the line it prints or the silent failure it ends in.

#include "apps/engine/selftest/contracts/panel/state_broadcast_contract.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QTest>

namespace test_state_broadcast_contract {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

enum class Publication { EngineOwn, ForceDroppedAfterOne, FirstRefreshForced };

// A runtime whose publications are the engine's own, or have their force dropped once the first
// forced one (the first "set"'s) went out, or whose first unforced one is forced.
class PublishingRuntime : public CountedRuntime
{
public:
    PublishingRuntime(int &live, Publication publication) : CountedRuntime(live), m_publication(publication) {}
    void publishState(bool force) override
    {
        if (m_publication == Publication::ForceDroppedAfterOne && force && ++m_forced > 1)
            force = false;
        else if (m_publication == Publication::FirstRefreshForced && !force && !m_refreshForced)
            force = m_refreshForced = true;
        CountedRuntime::publishState(force);
    }

private:
    Publication m_publication;
    int m_forced = 0;
    bool m_refreshForced = false;
};

ContractCalls publishingCalls(int &live, Publication publication)
{
    ContractCalls calls = ContractCalls::engineOwn();
    calls.makeRuntime = [&live, publication]() -> std::unique_ptr<Runtime> {
        return std::make_unique<PublishingRuntime>(live, publication);
    };
    return calls;
}

} // namespace

} // namespace test_state_broadcast_contract

Q_DECLARE_METATYPE(test_state_broadcast_contract::Publication)

namespace test_state_broadcast_contract {

class TestStateBroadcastContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    void verdicts_data()
    {
        QTest::addColumn<Publication>("publication");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("the engine's own") << Publication::EngineOwn << true << QByteArray();
        // Found by the repeated "set", a check that prints nothing.
        QTest::newRow("an unchanged set without a forced push") << Publication::ForceDroppedAfterOne << false << QByteArray();
        QTest::newRow("a refresh push in the first 450 ms") << Publication::FirstRefreshForced << false
                                                            << QByteArray("broadcast initial count=2\n");
    }

    void verdicts()
    {
        QFETCH(Publication, publication);
        QFETCH(bool, passes);
        QFETCH(QByteArray, output);
        int live = 0;
        bool passed = !passes;
        const QByteArray printed = capturedOutput([&] { passed = runStateBroadcastContract(publishingCalls(live, publication)); });
        QCOMPARE(passed, passes);
        QCOMPARE(printed, output);
        QCOMPARE(live, 0);
    }
};

} // namespace test_state_broadcast_contract

QTEST_GUILESS_MAIN(test_state_broadcast_contract::TestStateBroadcastContract)
#include "test_state_broadcast_contract.moc"
