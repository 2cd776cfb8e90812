/*
 * Declares the program's command-line options as ready-made members and registers them with a
 * parser in one call. Build one object, add it to the parser before parsing, then use the same
 * members to ask the parser what was given. Nothing here interprets a value: sizes, times and
 * names arrive as plain text.
 */
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>

namespace zolv::desktop {

// The command-line options of the desktop program, registered in their documented order after the
// parser's own help and version options.
struct ProgramOptions
{
    // Options with only a name and a description are switches that take no value.
    QCommandLineOption microphonePermission{QStringLiteral("microphone-permission"),
                                            QStringLiteral("Diagnostic: report microphone permission without opening audio")};
    QCommandLineOption requestMicrophone{QStringLiteral("request-microphone"),
                                         QStringLiteral("Diagnostic: request microphone permission without opening audio")};
    QCommandLineOption updateTlsSelfTest{QStringLiteral("update-tls-self-test"),
                                         QStringLiteral("Diagnostic: verify packaged HTTPS backend without network, settings or audio")};
    // The third text names a value, which makes the option expect one, as in "--screenshot
    // shot.png".
    QCommandLineOption screenshot{QStringLiteral("screenshot"), QStringLiteral("Save actual window screenshot and exit"), QStringLiteral("path")};
    QCommandLineOption smoke{QStringLiteral("smoke"), QStringLiteral("Load UI safely without launching or connecting to an audio engine")};
    QCommandLineOption isolatedTestSettings{QStringLiteral("isolated-test-settings"),
                                            QStringLiteral("Diagnostic run: use temporary UI/engine settings and leave audio stopped")};
    QCommandLineOption theme{QStringLiteral("theme"), QStringLiteral("Select dark, light or system theme"), QStringLiteral("theme")};
    // The form is two numbers with a small x between them, such as 1280x800.
    QCommandLineOption size{QStringLiteral("size"), QStringLiteral("Window size for visual checks, WIDTHxHEIGHT"), QStringLiteral("size")};
    QCommandLineOption nativeQuitAfter{QStringLiteral("native-quit-after"),
                                       QStringLiteral("Diagnostic: request native macOS termination without restarting the computer"),
                                       QStringLiteral("milliseconds")};
    QCommandLineOption exitAfter{QStringLiteral("exit-after"), QStringLiteral("Gracefully exit after milliseconds (diagnostic run)"),
                                 QStringLiteral("milliseconds")};
    // The value is the object name of a dialog, for example settingsDialog.
    QCommandLineOption dialog{QStringLiteral("dialog"), QStringLiteral("Open an associated settings dialog for verification"), QStringLiteral("name")};
    QCommandLineOption compact{QStringLiteral("compact"), QStringLiteral("Open floating control bar")};
    QCommandLineOption floatingMini{QStringLiteral("floating-mini"), QStringLiteral("Open the miniature floating control bar for visual verification")};

    void addTo(QCommandLineParser &parser) const
    {
        parser.addHelpOption();
        parser.addVersionOption();
        // A new member must also be listed here, or the parser reports its option as unknown. The
        // position in the list sets its place in the help text.
        parser.addOptions({microphonePermission, requestMicrophone, updateTlsSelfTest, screenshot, smoke, isolatedTestSettings, theme,
                           size, nativeQuitAfter, exitAfter, dialog, compact, floatingMini});
    }
};

} // namespace zolv::desktop
