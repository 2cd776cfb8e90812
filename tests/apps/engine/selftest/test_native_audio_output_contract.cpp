#include "apps/engine/selftest/ownership_contract.h"

#include <QTest>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace test_native_audio_output_contract {

using namespace zolv::engine;
using namespace zolv::engine::selftest;

namespace {

// What standard output and standard error carried while `body` ran, in the order written.
template <typename Body>
QByteArray capturedOutput(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::rewind(file);
    QByteArray text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, qsizetype(n));
    std::fclose(file);
    return text;
}

ContractGroup groupAt(int number)
{
    for (const ContractGroup &group : ownershipContractGroups())
        if (group.number == number)
            return group;
    return {};
}

} // namespace

class TestNativeAudioOutputContract : public QObject {
    Q_OBJECT
private slots:
    void groupPassesWithItsLines_data();
    void groupPassesWithItsLines();
};

void TestNativeAudioOutputContract::groupPassesWithItsLines_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("9 backlog trim at 48000 and 44100 Hz")
        << 9
        << QByteArray("OUTPUT_BACKLOG_PRECONDITION real FIFO has 6000 frames below overflow and a 720-frame fresh tail\n"
                      "OUTPUT_BACKLOG_TRIM fresh tail replaces old PCM with an 8ms fade and no flush ACK\n");
    QTest::newRow("10 trim refused in seven guarded states") << 10 << QByteArray();
    QTest::newRow("11 flush handling") << 11 << QByteArray();
    QTest::newRow("13 silence accounting") << 13 << QByteArray();
    QTest::newRow("41 the thirteen changes that drop the carry") << 41 << QByteArray();
}

void TestNativeAudioOutputContract::groupPassesWithItsLines()
{
    QFETCH(int, group);
    QFETCH(QByteArray, lines);
    const std::vector<ContractGroup> table{groupAt(group)};
    QVERIFY(table.front().run);
    bool passed = false;
    const QByteArray output = capturedOutput([&] { passed = runOwnershipContractGroups(table); });
    QVERIFY2(passed, output.constData());
    QCOMPARE(output, lines);
}

} // namespace test_native_audio_output_contract

QTEST_GUILESS_MAIN(test_native_audio_output_contract::TestNativeAudioOutputContract)
#include "test_native_audio_output_contract.moc"
