/*
 * Runs a real OBS Studio against a private X server, so that a test can talk to its WebSocket port
 * without a desktop or the user's own settings. startDisplay has to succeed first, since it finds
 * the obs program and learns the display name that startObs hands on. startObs then writes the
 * configuration into a temporary home, launches OBS Studio there and returns once the port accepts
 * a connection. Both processes are ended by stop, which the destructor calls too.
 */
#pragma once

// Debian's OBS Studio, headless under an Xvfb of its own, with a throw-away configuration: its
// WebSocket server on the given port with a password, and a scene collection holding one PulseAudio
// input capture. Started and ended by the test.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace fixture {

class ObsStudioUnderXvfb
{
public:
    // Runs before the members are destroyed, so both processes have ended by the time the
    // temporary home is removed.
    ~ObsStudioUnderXvfb() { stop(); }

    // False with the reason when OBS Studio or Xvfb is not installed or Xvfb does not come up.
    bool startDisplay(QString &why)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        m_obsProgram = QStandardPaths::findExecutable(QStringLiteral("obs"));
        if (xvfb.isEmpty() || m_obsProgram.isEmpty()) {
            why = QStringLiteral("Xvfb or obs is not installed");
            return false;
        }
        // With -displayfd 1 Xvfb picks a free display number itself and writes it to its standard
        // output, so parallel runs need not agree on a number.
        m_display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("640x480x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!m_display.waitForStarted(5000)) {
            why = QStringLiteral("Xvfb did not start");
            return false;
        }
        // The wait also ends when Xvfb exits, rather than using up the 10 s; the empty line read
        // afterwards is then caught by the bare colon check.
        if (!QTest::qWaitFor([&] { return m_display.canReadLine() || m_display.state() != QProcess::Running; }, 10000)) {
            why = QStringLiteral("Xvfb named no display within 10 s");
            return false;
        }
        // The line "99" with its newline becomes ":99", the form DISPLAY takes.
        m_displayName = QStringLiteral(":") + QString::fromLatin1(m_display.readLine()).trimmed();
        if (m_displayName == QLatin1String(":")) {
            why = QStringLiteral("Xvfb named no display");
            return false;
        }
        return true;
    }

    // Starts OBS Studio and waits up to 30 s for its WebSocket port.
    bool startObs(int port, const QString &password)
    {
        // Written before the start, because OBS Studio reads these files as it comes up.
        writeConfiguration(port);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("DISPLAY"), m_displayName);
        environment.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Together with the xcb platform above, this keeps OBS Studio on the Xvfb display even
        // when the test runs inside a Wayland session.
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_obs.setProcessEnvironment(environment);
        m_obs.setWorkingDirectory(m_home.path());
        m_obs.setProcessChannelMode(QProcess::MergedChannels);
        // The collection and profile names match the files from writeConfiguration. --multi lets
        // this instance start beside another running one, and --disable-shutdown-check avoids the
        // prompt after an unclean end.
        m_obs.start(m_obsProgram, {QStringLiteral("--websocket_port"), QString::number(port), QStringLiteral("--websocket_password"),
                                   password, QStringLiteral("--collection"), QStringLiteral("ZolvTest"), QStringLiteral("--profile"),
                                   QStringLiteral("ZolvTest"), QStringLiteral("--multi"), QStringLiteral("--disable-shutdown-check")});
        if (!m_obs.waitForStarted(5000))
            return false;
        // Each round tries a fresh socket for up to 200 ms. Success means only that the port
        // accepts TCP connections; the password is not tried here.
        return QTest::qWaitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, quint16(port));
                return probe.waitForConnected(200);
            },
            30000);
    }

    // Standard output and standard error in one stream, as the channels are merged. Reading drains
    // the buffer, so a second call returns only what came since.
    QByteArray output() { return m_obs.readAll(); }

    void stop()
    {
        // OBS Studio goes first because it is a client of the X server; ending the display before
        // it would cut its connection in mid-run.
        for (QProcess *process : {&m_obs, &m_display}) {
            // Covers a process that never started and a repeated call, such as the destructor
            // after an explicit stop.
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            // A polite end gets 5 s, then the process is killed and waited for again so that it
            // does not outlive the test.
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

private:
    void writeConfiguration(int port)
    {
        // The config part has to match the XDG_CONFIG_HOME set in startObs, or OBS Studio would
        // not find these files.
        const QString root = m_home.filePath(QStringLiteral("config/obs-studio"));
        QDir().mkpath(root + QStringLiteral("/basic/scenes"));
        QDir().mkpath(root + QStringLiteral("/basic/profiles/ZolvTest"));
        // Turns off the first-run and update dialogs, which nobody could answer on a hidden
        // display, and enables the WebSocket server. The password is left out here and comes from
        // the command line.
        write(root + QStringLiteral("/global.ini"),
              QStringLiteral("[General]\nFirstRun=false\nEnableAutoUpdates=false\n\n"
                             "[Basic]\nProfile=ZolvTest\nProfileDir=ZolvTest\nSceneCollection=ZolvTest\nSceneCollectionFile=ZolvTest\n\n"
                             "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nAuthRequired=true\nAlertsEnabled=false\nServerPort=%1\n")
                  .arg(port));
        write(root + QStringLiteral("/basic/profiles/ZolvTest/basic.ini"),
              QStringLiteral("[General]\nName=ZolvTest\n\n[Video]\nBaseCX=320\nBaseCY=240\nOutputCX=320\nOutputCY=240\nFPSType=0\nFPSCommon=10\n"));
        // The scene item refers to its source by name, so both have to say "Live mix". The capture
        // listens to the monitor of the PulseAudio sink zolv_live, which means it hears what is
        // played into that sink.
        write(root + QStringLiteral("/basic/scenes/ZolvTest.json"),
              QStringLiteral("{\"name\": \"ZolvTest\", \"current_scene\": \"Scene\", \"current_program_scene\": \"Scene\",\n"
                             " \"scene_order\": [{\"name\": \"Scene\"}],\n"
                             " \"sources\": [\n"
                             "  {\"id\": \"scene\", \"versioned_id\": \"scene\", \"name\": \"Scene\", \"settings\": {\"items\": [{\"name\": \"Live mix\", \"id\": 1, \"visible\": true}], \"id_counter\": 1}},\n"
                             "  {\"id\": \"pulse_input_capture\", \"versioned_id\": \"pulse_input_capture\", \"name\": \"Live mix\",\n"
                             "   \"settings\": {\"device_id\": \"zolv_live.monitor\"}, \"muted\": false, \"monitoring_type\": 0, \"mixers\": 1}]}\n"));
    }

    static void write(const QString &path, const QString &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }

    // Declared before the processes and therefore destroyed after them.
    QTemporaryDir m_home;
    QProcess m_display;
    QProcess m_obs;
    QString m_obsProgram;
    // Empty until startDisplay has read the number from Xvfb.
    QString m_displayName;
};

} // namespace fixture
