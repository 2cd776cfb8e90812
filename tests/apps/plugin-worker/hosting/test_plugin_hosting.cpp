// The hosting classes on the gain bundle: loading a bundle folder or a plain library and unloading
// it completely, the factory's class list and the class id text, a provider's component and
// controller connected under the plug-in context, and the host object plug-ins see.
#include "apps/plugin-worker/hosting/host.h"
#include "apps/plugin-worker/hosting/module.h"
#include "apps/plugin-worker/hosting/plug_provider.h"
#include "apps/plugin-worker/hosting/plugin_context.h"
#include "fixtures/vst3/gain_parameters.h"

#include "pluginterfaces/vst/ivstpluginterfacesupport.h"

#include <QTest>

#include <dlfcn.h>

namespace test_plugin_hosting {

using namespace zolv::plugin::hosting;
namespace gain = zolv::vst3fixture::gain;

namespace {

// RTLD_NOLOAD yields a handle only when the library is already in the process, so the probe never
// loads it. A successful probe still adds a reference, and dlclose gives it back; without that the
// probe itself would keep the library mapped and the unload checks would fail.
bool libraryIsMapped(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

class TestPluginHosting : public QObject {
    Q_OBJECT

private slots:
    void loadsAndUnloadsEveryPathForm_data();
    void loadsAndUnloadsEveryPathForm();
    void failedLoadGivesTheLoadersText();
    void classIdTextIsTheDeclaredWordsInOrder();
    void providerCreatesConnectedComponentAndController();
    void hostIsNamedZolvAndHandsOutInterfaceSupport();
};

void TestPluginHosting::loadsAndUnloadsEveryPathForm_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("bundle folder") << QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);
    QTest::newRow("bundle folder with a trailing slash") << QStringLiteral(ZOLV_TEST_GAIN_BUNDLE "/");
    QTest::newRow("plain library") << QStringLiteral(ZOLV_TEST_GAIN_BINARY);
}

void TestPluginHosting::loadsAndUnloadsEveryPathForm()
{
    QFETCH(QString, path);
    // Each row starts from an unmapped library, so the mapping seen further down comes from this
    // row's create and not from an earlier one.
    QVERIFY(!libraryIsMapped(ZOLV_TEST_GAIN_BINARY));
    // The text set beforehand shows that a successful create clears the error rather than leaving
    // it alone.
    std::string error = "stale";
    Module::Ptr module = Module::create(path.toStdString(), error);
    QVERIFY2(module, error.c_str());
    QVERIFY(error.empty());
    QCOMPARE(QString::fromStdString(module->name()), QStringLiteral("ZolvTestGain"));
    QVERIFY(module->factory().isValid());
    QVERIFY(libraryIsMapped(ZOLV_TEST_GAIN_BINARY));
    // Dropping the test's pointer must release the last reference to the module; a reference kept
    // anywhere else would leave the library mapped.
    module.reset();
    QVERIFY(!libraryIsMapped(ZOLV_TEST_GAIN_BINARY));
}

void TestPluginHosting::failedLoadGivesTheLoadersText()
{
    // The path steps out of the gain bundle to a sibling name that is expected not to exist.
    const std::string missing = std::string(ZOLV_TEST_GAIN_BUNDLE) + "/../ZolvTestMissing.vst3";
    std::string error;
    QVERIFY(!Module::create(missing, error));
    // dlerror returns the latest failure and clears it, so this call discards the old text. The
    // direct dlopen then fails on the same library path as create did, and both texts can be
    // compared word for word, file name included.
    dlerror();
    QVERIFY(!dlopen(Module::libraryPath(missing).c_str(), RTLD_NOW | RTLD_LOCAL));
    QCOMPARE(QString::fromStdString(error), QString::fromUtf8(dlerror()));
    // With the trailing slash the library name must still come from the folder:
    // ZolvTestMissing.vst3 gives ZolvTestMissing.so, not an empty name.
    QVERIFY(QString::fromStdString(Module::libraryPath(missing + "/")).endsWith("ZolvTestMissing.vst3/Contents/x86_64-linux/ZolvTestMissing.so"));
}

void TestPluginHosting::classIdTextIsTheDeclaredWordsInOrder()
{
    std::string error;
    Module::Ptr module = Module::create(ZOLV_TEST_GAIN_BUNDLE, error);
    QVERIFY2(module, error.c_str());
    const std::vector<ClassInfo> classes = module->factory().classInfos();
    QCOMPARE(int(classes.size()), int(module->factory().classCount()));
    QCOMPARE(int(classes.size()), 2);
    // Position matters here: the audio class is at 0 and its controller at 1, and the provider
    // test below picks its class by index 0.
    QCOMPARE(classes[0].idText(), QString::fromLatin1(gain::kGainClassId));
    QCOMPARE(classes[0].category(), std::string("Audio Module Class"));
    QCOMPARE(classes[0].subCategories(), std::string("Fx|Dynamics"));
    QCOMPARE(classes[0].name(), std::string("Zolv Test Gain"));
    QCOMPARE(classes[0].vendor(), std::string("Zolv Tests"));
    QCOMPARE(classes[1].idText(), QString::fromLatin1(gain::kGainControllerClassId));
    // The first word 0x5A4F4C56 ("ZOLV") is the first four bytes in memory, most significant first.
    QCOMPARE(int(classes[0].id()[0]), 0x5A);
    QCOMPARE(int(classes[0].id()[3]), 0x56);
}

void TestPluginHosting::providerCreatesConnectedComponentAndController()
{
    std::string error;
    Module::Ptr module = Module::create(ZOLV_TEST_GAIN_BUNDLE, error);
    QVERIFY2(module, error.c_str());
    Host host;
    QVERIFY(module->factory().setHostContext(&host));
    {
        // The inner block ends the provider before module.reset(), so the plug-in's objects are
        // released while the code behind them is still mapped.
        PlugProvider provider(module->factory(), module->factory().classInfos()[0]);
        {
            // The host is the current context only while this object lives. It covers initialize,
            // and leaving the block puts back the null that the next check expects.
            ScopedPluginContext context(&host);
            QVERIFY(provider.initialize());
            QCOMPARE(PluginContext::current(), static_cast<Steinberg::FUnknown *>(&host));
        }
        QCOMPARE(PluginContext::current(), nullptr);
        QVERIFY(provider.component());
        QVERIFY(provider.controller());
        // The controller took the component's state through the connection and the component
        // state it was given: its gain is the component's default.
        QCOMPARE(provider.controller()->getParamNormalized(gain::kGain), 1.0);
        QCOMPARE(provider.controller()->getParameterCount(), 4);
    }
    module.reset();
    // The library can only be gone if the provider let go of everything that held the module.
    QVERIFY(!libraryIsMapped(ZOLV_TEST_GAIN_BINARY));
}

void TestPluginHosting::hostIsNamedZolvAndHandsOutInterfaceSupport()
{
    Host host;
    Steinberg::Vst::String128 name = {};
    QCOMPARE(host.getName(name), Steinberg::kResultOk);
    QCOMPARE(QString::fromUtf16(name), QStringLiteral("Zolv"));
    QCOMPARE(name[4], Steinberg::Vst::TChar(0));
    void *support = nullptr;
    QCOMPARE(host.queryInterface(Steinberg::Vst::IPlugInterfaceSupport::iid, &support), Steinberg::kResultOk);
    QVERIFY(support != nullptr);
    // A non-null start value shows that a refused query writes null to the output, so a caller
    // cannot mistake an old pointer for an interface.
    void *missing = reinterpret_cast<void *>(1);
    QCOMPARE(host.queryInterface(Steinberg::Vst::IComponent::iid, &missing), Steinberg::kNoInterface);
    QCOMPARE(missing, nullptr);
}

} // namespace test_plugin_hosting

QTEST_MAIN(test_plugin_hosting::TestPluginHosting)
#include "test_plugin_hosting.moc"
