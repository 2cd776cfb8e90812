// The image providers of the workspace: plug-in artwork from a percent-encoded path, process icons,
// and what each gives when nothing can be loaded.

#include "apps/desktop/app/image_providers.h"

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace test_image_providers {

using zolv::desktop::PluginArtworkProvider;
using zolv::desktop::ProcessIconProvider;

namespace {

int highestAlpha(const QImage &image)
{
    int highest = 0;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x)
            highest = std::max(highest, qAlpha(argb.pixel(x, y)));
    }
    return highest;
}

} // namespace

class TestImageProviders : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QString m_artwork;

private slots:
    void initTestCase()
    {
        m_artwork = m_folder.filePath(QStringLiteral("plug in 图.png"));
        QImage image(40, 20, QImage::Format_ARGB32);
        image.fill(QColor(0, 200, 120));
        QVERIFY(image.save(m_artwork));
    }

    void pluginArtwork_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<bool>("transparent");
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(m_artwork, "/"));
        QTest::newRow("encoded path") << encoded << QSize() << QSize(40, 20) << false;
        QTest::newRow("query left out") << encoded + QStringLiteral("?fingerprint=3") << QSize() << QSize(40, 20) << false;
        QTest::newRow("scaled keeping its aspect") << encoded << QSize(20, 20) << QSize(20, 10) << false;
        QTest::newRow("missing file") << QStringLiteral("%2Fno%2Fsuch.png") << QSize(32, 32) << QSize(1, 1) << true;
        QTest::newRow("empty id") << QString() << QSize() << QSize(1, 1) << true;
    }

    void pluginArtwork()
    {
        QFETCH(QString, id);
        QFETCH(QSize, requested);
        QFETCH(QSize, expected);
        QFETCH(bool, transparent);
        PluginArtworkProvider provider;
        QSize reported;
        const QImage image = provider.requestImage(id, &reported, requested);
        QCOMPARE(image.size(), expected);
        QCOMPARE(reported, expected);
        QCOMPARE(highestAlpha(image) == 0, transparent);
    }

    // Every request gives an icon of the asked size; a program that is not running is dimmed.
    void processIconsAreDimmedWhenInactive()
    {
        ProcessIconProvider provider;
        const QString id = QStringLiteral("path/") + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("/opt/Some Player/player")));
        QSize reported;
        const QImage active = provider.requestImage(id, &reported, QSize(32, 32));
        QCOMPARE(active.size(), QSize(32, 32));
        QCOMPARE(reported, QSize(32, 32));
        const QImage inactive = provider.requestImage(QStringLiteral("inactive/") + id, nullptr, QSize(32, 32));
        QCOMPARE(inactive.size(), QSize(32, 32));
        QVERIFY(highestAlpha(active) > 200);
        QVERIFY(highestAlpha(inactive) < highestAlpha(active) * 0.6);
        QCOMPARE(provider.requestImage(QStringLiteral("nonsense"), nullptr, QSize()).size(), QSize(64, 64));
    }

    // Loaded by the QML engine, both providers answer on its loader thread; the process icon asks the
    // GUI thread for the icon theme meanwhile.
    void loadedAsynchronouslyByQml()
    {
        QQmlEngine engine;
        engine.addImageProvider(QStringLiteral("process"), new ProcessIconProvider);
        engine.addImageProvider(QStringLiteral("pluginartwork"), new PluginArtworkProvider);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nItem {\n"
                          "  property alias process: process\n  property alias artwork: artwork\n"
                          "  Image { id: process; sourceSize: Qt.size(24, 24); source: 'image://process/inactive/path/%2Fusr%2Fbin%2Fplayer' }\n"
                          "  Image { id: artwork; source: 'image://pluginartwork/%2Fno%2Fsuch.png?v=1' }\n}",
                          QUrl());
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QObject *process = root->property("process").value<QObject *>();
        QObject *artwork = root->property("artwork").value<QObject *>();
        // Image.Ready is 1.
        QTRY_COMPARE(process->property("status").toInt(), 1);
        QTRY_COMPARE(artwork->property("status").toInt(), 1);
        QCOMPARE(process->property("implicitWidth").toReal(), 24.0);
        QCOMPARE(artwork->property("implicitWidth").toReal(), 1.0);
    }
};

} // namespace test_image_providers

QTEST_MAIN(test_image_providers::TestImageProviders)
#include "test_image_providers.moc"
