// Runs the tst_*.qml files beside this source against the desktop program's QML components.

#include <QDirIterator>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QtQuickTest/quicktest.h>

namespace {

// The icon names the program's QML hands its symbols as literals: the strings on lines that set a
// symbol, icon, iconName or glyph property (or declare one), and the name of a `Symbol` set right inside it, less the
// strings such a line only compares with. Read from
// the program's own resources, so a glyph named in a new line of QML is tested without a list to keep.
QStringList symbolNamesInProgramQml()
{
    static const QRegularExpression iconProperty(QStringLiteral("^\\s*(property\\s+\\w+\\s+)?(symbol|icon|iconName|glyph)\\s*:"));
    static const QRegularExpression symbolName(QStringLiteral("^\\s*name\\s*:"));
    static const QRegularExpression symbolStart(QStringLiteral("\\bSymbol\\s*\\{"));
    static const QRegularExpression literal(QStringLiteral("\"([a-z][a-z0-9-]*)\""));
    static const QRegularExpression comparison(QStringLiteral("[=!]==?\\s*\"[^\"]*\""));
    QSet<QString> names;
    QDirIterator files(QStringLiteral(":/ui"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        int linesIntoSymbol = -1;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            if (symbolStart.match(line).hasMatch())
                linesIntoSymbol = 0;
            const bool symbolsName = linesIntoSymbol >= 0 && linesIntoSymbol <= 6 && symbolName.match(line).hasMatch();
            if (symbolsName || iconProperty.match(line).hasMatch()) {
                const QString given = QString(line).remove(comparison);
                for (auto it = literal.globalMatch(given); it.hasNext();)
                    names.insert(it.next().captured(1));
            }
            if (linesIntoSymbol >= 0 && ++linesIntoSymbol > 6)
                linesIntoSymbol = -1;
        }
    }
    QStringList sorted(names.begin(), names.end());
    sorted.sort();
    return sorted;
}

class ComponentTestSetup : public QObject
{
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("programSymbolNames"), symbolNamesInProgramQml());
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(desktop_components, ComponentTestSetup)

#include "test_desktop_components.moc"
