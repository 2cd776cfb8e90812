// Without LSP's modules on the LV2 search path (the test runs with LV2_PATH set to an empty
// folder) nothing can be created or described, and nothing fails worse than that.

#include "lib/dsp-modules/zolv_lsp.h"

#include <QByteArray>
#include <QTest>

namespace test_lsp_missing_modules {

class TestLspMissingModules : public QObject
{
    Q_OBJECT

private slots:
    void nothingIsCreatedOrDescribed();
};

void TestLspMissingModules::nothingIsCreatedOrDescribed()
{
    QVERIFY(!qgetenv("LV2_PATH").isEmpty());
    for (const char *typeId : {"oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser",
                               "oss.limiter", "oss.matcher", "oss.duck"}) {
        zolv_lsp_instance *handle = zolv_lsp_create(typeId, 48000, 512);
        QVERIFY2(handle == nullptr, typeId);
        zolv_lsp_destroy(handle);
        QCOMPARE(zolv_lsp_descriptor_count(typeId), 0u);
        zolv_lsp_descriptor record{};
        QCOMPARE(zolv_lsp_descriptor_parameter(typeId, 0, &record), 0);
        QVERIFY(zolv_lsp_descriptor_item(typeId, 0, 0) == nullptr);
        QCOMPARE(zolv_lsp_descriptor_kind(typeId, 0), 0u);
    }
    // The parts that need no module still answer.
    QCOMPARE(zolv_lsp_type_count(), 6u);
    QCOMPARE(QByteArray(zolv_lsp_type_id(4)), QByteArray("oss.limiter"));
    QCOMPARE(QByteArray(zolv_lsp_unit_name(12)), QByteArray("Hz"));
}

} // namespace test_lsp_missing_modules

QTEST_APPLESS_MAIN(test_lsp_missing_modules::TestLspMissingModules)
#include "test_lsp_missing_modules.moc"
