// The preset library writer in a process of its own, which the crash test ends with SIGKILL.
//   preset_save_child save <config home> <first generation>: saves generation after generation and
//     prints "saved <generation>" after each;
//   preset_save_child check <config home>: loads the stored library and prints the one generation
//     that the library, the current id and the current preset all belong to, or "broken <why>".

#include "apps/desktop/presets/preset_library.h"
#include "apps/desktop/presets/preset_library_save_task.h"
#include "preset_samples.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QUuid>

#include <cstdio>

namespace {

// A name-based UUID depends on nothing but the namespace and the text "generation/index", so the
// checking process can work out the very ids the killed process stored, with no data passed
// between them.
QString generationId(qint64 generation, int index)
{
    static const QUuid space = QUuid::fromString(QStringLiteral("6c1d8f0e-2a4b-4c3d-9e8f-0a1b2c3d4e5f"));
    return QUuid::createUuidV5(space, QStringLiteral("%1/%2").arg(generation).arg(index)).toString(QUuid::WithoutBraces);
}

// 16 to 64 presets of about 64 KiB each: 1 to 4 MiB in all. Only the names differ.
QVariantList generationLibrary(qint64 generation, const QVariantMap &preset)
{
    // Generation 4 gives 16 presets, 5 gives 32, 6 gives 48 and 7 gives 64, then 8 is back to 16,
    // so a save both grows and shrinks what the one before it stored.
    const int count = 16 + int(generation % 4) * 16;
    QVariantList entries;
    for (int index = 0; index < count; ++index) {
        QVariantMap named = preset;
        named.insert("name", QStringLiteral("g%1-%2").arg(generation).arg(index));
        entries.append(QVariantMap{{"id", generationId(generation, index)}, {"preset", named}});
    }
    return entries;
}

// Runs until it is killed; it returns only on failure, 2 for a library above the size limit and 3
// for a save that did not succeed.
int save(qint64 generation)
{
    const QVariantMap preset = preset_samples::sessionPreset(QString(), preset_samples::largeSession()).toVariantMap();
    QSettings settings;
    for (;; ++generation) {
        const QVariantList entries = generationLibrary(generation, preset);
        const QString current = generationId(generation, 0);
        const QByteArray library = zolv::desktop::presetLibraryBytes(entries);
        if (library.size() > zolv::desktop::kMaxLibraryBytes) {
            std::fprintf(stderr, "library of %lld bytes\n", qlonglong(library.size()));
            return 2;
        }
        // One task takes the library, the current id and the current preset's bytes, the same
        // three values that check() later holds against each other.
        const auto task = zolv::desktop::PresetLibrarySaveTask::prepare(settings, library, current,
                                                                         zolv::desktop::presetBytesOf(entries, current));
        task.run();
        if (!task.succeeded->load())
            return 3;
        // Printed after the save has reported success and flushed at once: output to a pipe is
        // buffered, and SIGKILL would discard a line still in the buffer.
        std::printf("saved %lld %lld\n", generation, qlonglong(library.size()));
        std::fflush(stdout);
    }
}

int check()
{
    QSettings settings;
    const auto broken = [](const QString &why) {
        std::printf("broken %s\n", qPrintable(why));
        return 1;
    };
    const zolv::desktop::PresetLibraryRead read = zolv::desktop::readPresetLibrary(settings.value("presets/libraryV1").toByteArray());
    if (!read.ok)
        return broken(read.error);
    static const QRegularExpression namePattern(QStringLiteral("^g(\\d+)-(\\d+)$"));
    qint64 generation = -1;
    for (qsizetype index = 0; index < read.entries.size(); ++index) {
        const QVariantMap entry = read.entries.at(index).toMap();
        const auto match = namePattern.match(entry.value("preset").toMap().value("name").toString());
        if (!match.hasMatch() || match.captured(2).toInt() != index)
            return broken(QStringLiteral("entry name"));
        // The first entry sets the generation; the later ones must agree with it in both name and
        // id.
        if (generation < 0)
            generation = match.captured(1).toLongLong();
        if (match.captured(1).toLongLong() != generation || entry.value("id").toString() != generationId(generation, int(index)))
            return broken(QStringLiteral("mixed generations"));
    }
    // Catches a list that lost its tail although the remaining entries agree. With no entries the
    // generation is still -1, the expected count is 16 - 16 = 0, and the current id comparison
    // below decides.
    if (read.entries.size() != 16 + int(generation % 4) * 16)
        return broken(QStringLiteral("entry count"));
    const QString current = settings.value("presets/lastId").toString();
    if (current != generationId(generation, 0))
        return broken(QStringLiteral("current id of another generation"));
    // The expected bytes are built again from the loaded entries, so this ties the separately
    // stored preset to the library.
    if (settings.value("userPreset").toByteArray() != zolv::desktop::presetBytesOf(read.entries, current))
        return broken(QStringLiteral("current preset of another generation"));
    std::printf("generation %lld\n", generation);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3)
        return 64;
    // The folder and both names must be in place before save() or check() creates its QSettings,
    // which derives the location of its file from them.
    qputenv("XDG_CONFIG_HOME", arguments.at(2).toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
    QCoreApplication::setApplicationName(QStringLiteral("Zolv"));
    if (arguments.at(1) == QLatin1String("save") && arguments.size() == 4)
        return save(arguments.at(3).toLongLong());
    if (arguments.at(1) == QLatin1String("check"))
        return check();
    return 64;
}
