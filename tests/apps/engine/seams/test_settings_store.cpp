// The engine's settings store answers from memory as a plain QSettings on the same files would:
// key normalisation, removal of a key with the keys below it, the fallback files and their order,
// and a file that holds the same after a sync and after the store goes. On a folder that turns
// read-only and writable again, a failed sync is reported, and once the folder takes writes again
// the next sync is reported written and the file holds what the store held, without the keys of the
// system scope.

#include "apps/engine/seams/settings_store.h"
#include "fixtures/isolated_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace test_settings_store {

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// The application name of the model: a QSettings on its own file with the same fallback files.
const QString kModelApplication = QStringLiteral("Model");

void writeLayer(QSettings::Scope scope, const QString &application, const QVariantMap &values)
{
    QSettings layer(QSettings::IniFormat, scope, QStringLiteral("Zolv"), application);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        layer.setValue(it.key(), it.value());
}

// Every fallback file holds a key that the one above it holds too, so that the order shows.
void writeLayers()
{
    const QVariantMap systemApplication{{"shared/a", "system application"}, {"systemApplication/only", 1}};
    writeLayer(QSettings::SystemScope, QStringLiteral("Engine"), systemApplication);
    writeLayer(QSettings::SystemScope, kModelApplication, systemApplication);
    writeLayer(QSettings::SystemScope, QString(),
               {{"shared/a", "system organisation"}, {"shared/b", "system organisation"}, {"systemOrganisation/only", 2}});
    writeLayer(QSettings::UserScope, QString(), {{"shared/b", "user organisation"}, {"userOrganisation/only", 3}});
    const QVariantMap own{{"own/a", 1}, {"own/a/child", 2}, {"own/ab", 3}, {"own/a/child/deeper", 4},
                          {"shared/a", "own"}, {"shared/b", "own"}, {"top", 5}};
    writeLayer(QSettings::UserScope, QStringLiteral("Engine"), own);
    writeLayer(QSettings::UserScope, kModelApplication, own);
}

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// What a reader sees, as text that names the first difference.
QString observed(const QStringList &keys, const QStringList &probes, const std::function<QVariant(const QString &)> &value,
                 const std::function<bool(const QString &)> &contains)
{
    QStringList lines{keys.join(QLatin1Char(' '))};
    for (const QString &probe : probes) {
        const QVariant v = value(probe);
        lines << QStringLiteral("%1: %2 %3 %4").arg(probe, QString::fromLatin1(v.typeName()), v.toString(),
                                                       contains(probe) ? QStringLiteral("held") : QStringLiteral("absent"));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void answersAsQSettingsDoes_data()
    {
        // Each step: "set KEY VALUE" (a number is stored as an int), "remove KEY", "fallbacks on|off",
        // "sync", "turn" (of the event loop). After every step and after both stores are gone, the
        // store and the model agree; after a sync or a turn, so do their files.
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("keys as they were stored") << QStringList{};
        QTest::newRow("slashes normalised") << QStringList{"set /own//x/ 7", "set own/y/ text", "remove //own/y"};
        QTest::newRow("a key removed with the keys below it")
            << QStringList{"remove own/a", "set own/a/new 8", "remove /own/a/"};
        QTest::newRow("a removed key shows its fallback, which disabled fallbacks hide")
            << QStringList{"remove shared", "fallbacks off", "set shared/a again", "remove shared/a", "fallbacks on"};
        QTest::newRow("everything removed") << QStringList{"remove /", "set later 9", "sync", "remove "};
        QTest::newRow("types kept through a sync") << QStringList{"set own/a 10", "set own/n text", "sync", "set own/a 11"};
        QTest::newRow("empty key ignored") << QStringList{"set  12", "sync"};
        QTest::newRow("changes synced at the next turn")
            << QStringList{"set own/preview 5", "remove top", "turn", "set own/preview 6", "sync", "turn"};
        QTest::newRow("changes never synced") << QStringList{"set own/late 13", "remove top", "fallbacks off"};
    }

    void answersAsQSettingsDoes()
    {
        QFETCH(QStringList, steps);
        QTemporaryDir root;
        fixture::isolateSettingsIn(root.path());
        writeLayers();
        auto store = std::make_unique<zolv::engine::SettingsStore>();
        auto model = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zolv"),
                                                 kModelApplication);
        const QString storeFile = store->fileName();
        const QString modelFile = model->fileName();
        QVERIFY(storeFile != modelFile);

        const auto compare = [&](const QString &after) {
            QStringList probes = model->allKeys();
            probes << QStringLiteral("own/a/") << QStringLiteral("//shared/b") << QStringLiteral("own//preview")
                   << QStringLiteral("missing")
                   << QStringLiteral("") << QStringLiteral("/") << QStringLiteral("own/x") << QStringLiteral("own/y");
            const QVariant fallback(QStringLiteral("fallback"));
            const QString fromStore = observed(
                store->allKeys(), probes, [&](const QString &key) { return store->value(key, fallback); },
                [&](const QString &key) { return store->contains(key); });
            const QString fromModel = observed(
                model->allKeys(), probes, [&](const QString &key) { return model->value(key, fallback); },
                [&](const QString &key) { return model->contains(key); });
            QVERIFY2(fromStore == fromModel,
                     qPrintable(QStringLiteral("after %1\nstore:\n%2\nmodel:\n%3").arg(after, fromStore, fromModel)));
        };
        compare(QStringLiteral("opening"));
        if (QTest::currentTestFailed())
            return;
        for (const QString &step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            const QString verb = words.value(0);
            const QString key = words.value(1);
            if (verb == QLatin1String("set")) {
                bool number = false;
                const int asNumber = words.value(2).toInt(&number);
                const QVariant value = number ? QVariant(asNumber) : QVariant(words.value(2));
                store->setValue(key, value);
                model->setValue(key, value);
            } else if (verb == QLatin1String("remove")) {
                store->remove(key);
                model->remove(key);
            } else if (verb == QLatin1String("fallbacks")) {
                store->setFallbacksEnabled(key == QLatin1String("on"));
                model->setFallbacksEnabled(key == QLatin1String("on"));
            } else if (verb == QLatin1String("turn")) {
                QCoreApplication::sendPostedEvents();
                QCOMPARE(fileText(storeFile), fileText(modelFile));
            } else {
                QCOMPARE(verb, QStringLiteral("sync"));
                store->sync();
                model->sync();
                QCOMPARE(store->status(), QSettings::NoError);
                QCOMPARE(fileText(storeFile), fileText(modelFile));
            }
            compare(step);
            if (QTest::currentTestFailed())
                return;
        }
        store.reset();
        model.reset();
        QCOMPARE(fileText(storeFile), fileText(modelFile));
    }

    void aFailedSyncIsNotTheLastWord()
    {
        QTemporaryDir root;
        fixture::isolateSettingsIn(root.path());
        {
            QSettings system(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
            system.setValue(QStringLiteral("system/only"), 7);
            system.sync();
        }
        zolv::engine::SettingsStore store;
        store.setValue(QStringLiteral("kept"), 1);
        store.setValue(QStringLiteral("gone"), 1);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        const QString folder = root.filePath(QStringLiteral("user/Zolv"));
        if (!run(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}))
            QSKIP("a folder cannot be bind-mounted here (it needs root)");
        const bool readOnly = run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder});

        store.setValue(QStringLiteral("kept"), 2);
        store.remove(QStringLiteral("gone"));
        store.sync();
        const QSettings::Status whileReadOnly = store.status();
        QVERIFY(run(QStringLiteral("umount"), {folder}));
        QVERIFY(readOnly);
        QCOMPARE(whileReadOnly, QSettings::AccessError);

        store.setValue(QStringLiteral("later"), 3);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        QCOMPARE(store.value(QStringLiteral("system/only")).toInt(), 7);
        QFile file(store.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("kept=2") && text.contains("later=3"), text.constData());
        QVERIFY2(!text.contains("gone") && !text.contains("only"), text.constData());
    }
};

} // namespace test_settings_store

QTEST_GUILESS_MAIN(test_settings_store::TestSettingsStore)
#include "test_settings_store.moc"
