/*
 * Runs sample inputs through the audio effect test and the architecture naming and compares the
 * answers with expected ones. Each slot ending in _data fills a table, and Qt Test then runs the
 * slot of the same name without that suffix once per row, which fetches its columns by name. The
 * last slot has no table: the preprocessor picks its expected name, so it checks only the
 * architecture it is compiled for. The slots share no state.
 */
#include "plugins/scan_rules/audio_effect_category.h"
#include "plugins/scan_rules/plugin_architecture.h"

#include <QSysInfo>
#include <QTest>

namespace test_scan_rules {

using zolv::plugins::isAudioEffectCategory;

// Which factory classes count as audio effects, and how the build's architecture is named: the
// worker's scan and the engine's reading of it must agree on both.
class ScanRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void audioEffectCategory_data();
    void audioEffectCategory();
    void architectureName_data();
    void architectureName();
    void hostArchitectureOfThisBuild();
};

void ScanRulesTest::audioEffectCategory_data()
{
    QTest::addColumn<QByteArray>("classCategory");
    QTest::addColumn<QByteArray>("subCategories");
    QTest::addColumn<bool>("effect");

    const QByteArray module = "Audio Module Class";
    QTest::newRow("plain Fx") << module << QByteArray("Fx") << true;
    QTest::newRow("Fx among others") << module << QByteArray("Fx|Delay|Stereo") << true;
    QTest::newRow("lower case, spaces around the bar") << module << QByteArray("fx | Delay") << true;
    QTest::newRow("Delay then FX") << module << QByteArray("Delay|FX") << true;
    QTest::newRow("no Fx piece") << module << QByteArray("Delay|Reverb") << false;
    QTest::newRow("Fx inside a longer piece") << module << QByteArray("Fxy|Delay") << false;
    // Instrument overrules Fx in either order, so a search may not stop at the first Fx it meets.
    QTest::newRow("Fx and Instrument") << module << QByteArray("Fx|Instrument") << false;
    QTest::newRow("Instrument and Fx") << module << QByteArray("instrument|Fx") << false;
    QTest::newRow("instrument only") << module << QByteArray("Instrument|Synth") << false;
    // From here a blank piece refuses the whole list although another piece is Fx; a piece of one
    // space counts as blank too.
    QTest::newRow("ends with a bar") << module << QByteArray("Fx|") << false;
    QTest::newRow("begins with a bar") << module << QByteArray("|Fx") << false;
    QTest::newRow("empty piece inside") << module << QByteArray("Fx||Delay") << false;
    QTest::newRow("piece of one space first") << module << QByteArray(" |Fx") << false;
    QTest::newRow("spaces only") << module << QByteArray("   ") << false;
    QTest::newRow("empty list") << module << QByteArray() << false;
    QTest::newRow("tab inside a piece") << module << QByteArray("Fx|De\tlay") << false;
    // Both escaped bytes lie above 0x7E, the tilde, which is still accepted below. The letter
    // after an escape must not be a hex digit, or it would be read as part of the escape.
    QTest::newRow("non-ASCII piece") << module << QByteArray("Fx|D\xc3\xa9lai") << false;
    QTest::newRow("DEL byte") << module << QByteArray("Fx|\x7f") << false;
    QTest::newRow("tilde is printable") << module << QByteArray("Fx|~") << true;
    // The limit counts the bytes of the whole list: "Fx|" takes 3, so 125 letters make 128 and
    // pass, while 126 make 129 and fail.
    QTest::newRow("128 bytes") << module << QByteArray("Fx|") + QByteArray(125, 'a') << true;
    QTest::newRow("129 bytes") << module << QByteArray("Fx|") + QByteArray(126, 'a') << false;
    // The sub-categories are a plain Fx from here on, so only the class category can cause the
    // refusal. It gets none of the tolerance for case and spaces that the pieces have.
    QTest::newRow("component controller class") << QByteArray("Component Controller Class") << QByteArray("Fx")
                                                << false;
    QTest::newRow("class category in lower case") << QByteArray("audio module class") << QByteArray("Fx") << false;
    QTest::newRow("class category with a trailing space") << QByteArray("Audio Module Class ") << QByteArray("Fx")
                                                          << false;
}

void ScanRulesTest::audioEffectCategory()
{
    QFETCH(QByteArray, classCategory);
    QFETCH(QByteArray, subCategories);
    QFETCH(bool, effect);
    QCOMPARE(isAudioEffectCategory(classCategory, subCategories), effect);
}

void ScanRulesTest::architectureName_data()
{
    QTest::addColumn<QString>("buildArchitecture");
    QTest::addColumn<QString>("name");
    QTest::newRow("x86_64") << QStringLiteral("x86_64") << QStringLiteral("x64");
    QTest::newRow("arm64") << QStringLiteral("arm64") << QStringLiteral("ARM64");
    QTest::newRow("aarch64") << QStringLiteral("aarch64") << QStringLiteral("ARM64");
    QTest::newRow("other kept") << QStringLiteral("riscv64") << QStringLiteral("riscv64");
    QTest::newRow("i386 kept") << QStringLiteral("i386") << QStringLiteral("i386");
}

void ScanRulesTest::architectureName()
{
    QFETCH(QString, buildArchitecture);
    QFETCH(QString, name);
    QCOMPARE(zolv::plugins::pluginArchitectureName(buildArchitecture), name);
}

void ScanRulesTest::hostArchitectureOfThisBuild()
{
#if defined(Q_PROCESSOR_X86_64)
    QCOMPARE(zolv::plugins::pluginHostArchitecture(), QStringLiteral("x64"));
#elif defined(Q_PROCESSOR_ARM_64)
    QCOMPARE(zolv::plugins::pluginHostArchitecture(), QStringLiteral("ARM64"));
#else
    // With no fixed name for this processor, Qt's build name must come back unchanged, as riscv64
    // does in the table.
    QCOMPARE(zolv::plugins::pluginHostArchitecture(), QSysInfo::buildCpuArchitecture());
#endif
}

} // namespace test_scan_rules

QTEST_GUILESS_MAIN(test_scan_rules::ScanRulesTest)
#include "test_scan_rules.moc"
