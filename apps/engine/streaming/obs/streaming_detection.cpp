// Finds OBS Studio among the running processes and the streaming companions among the top-level
// windows. The companion rules are data: the table below is what the engine recognises.

#include "apps/engine/streaming/obs/streaming_detection.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zolv::engine {

namespace {

const QStringList kObsExecutables{QStringLiteral("obs"), QStringLiteral("obs64.exe"), QStringLiteral("obs32.exe")};

// The last part of a path in either form: programs under Wine name themselves with back slashes.
QString baseName(const QString &path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1).toLower();
}

QString readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(4096));
}

class ProcAndX11View final : public StreamingSystemView
{
public:
    ~ProcAndX11View() override
    {
        if (m_display)
            xcb_disconnect(m_display);
    }

    // Each pass lists /proc and reads one small file per process, the kernel's name for it: a
    // process of the last pass that still goes by that name keeps the names read for it. Only a new
    // process, or one that ran another program since (exec renames it), has its executable link and
    // command line read again. (Reading them for every process each second cost the main thread
    // about a third of a percent of a core on a desktop of 300 processes, the names alone about a
    // seventh; the stat line, which would tell a reused process id by its start time, half as much
    // again as the name.)
    QList<RunningProcess> processes() override
    {
        QList<RunningProcess> found;
        DIR *proc = opendir("/proc");
        if (!proc) {
            m_known.clear();
            return found;
        }
        QHash<qint64, KnownProcess> seen;
        seen.reserve(m_known.size());
        while (const dirent *entry = readdir(proc)) {
            char *end = nullptr;
            const long long pid = strtoll(entry->d_name, &end, 10);
            if (pid <= 0 || end == entry->d_name || *end != '\0')
                continue;
            const QByteArray identity = kernelName(pid);
            if (identity.isEmpty())
                continue; // gone since the listing
            auto known = m_known.find(pid);
            KnownProcess process;
            if (known != m_known.end() && known->identity == identity)
                process = *known;
            else
                process = KnownProcess{identity, readProcess(pid)};
            if (!process.process.executable.isEmpty())
                found.append(process.process);
            seen.insert(pid, std::move(process));
        }
        closedir(proc);
        m_known = std::move(seen);
        return found;
    }

    QList<TopLevelWindow> windows() override
    {
        QList<TopLevelWindow> found;
        if (!connectDisplay())
            return found;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_display)).data->root;
        const std::vector<xcb_window_t> clients = windowList(root);
        for (const xcb_window_t window : clients) {
            xcb_get_window_attributes_reply_t *attributes =
                xcb_get_window_attributes_reply(m_display, xcb_get_window_attributes(m_display, window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!viewable || !property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).isEmpty())
                continue;
            const QByteArray pid = property(window, m_pidAtom, XCB_ATOM_CARDINAL);
            const QByteArray title = property(window, m_nameAtom, m_utf8Atom);
            if (pid.size() < 4 || title.isEmpty())
                continue;
            found.append(TopLevelWindow{qint64(*reinterpret_cast<const quint32 *>(pid.constData())),
                                        QString::fromUtf8(title)});
        }
        return found;
    }

private:
    struct KnownProcess
    {
        QByteArray identity; // the kernel's name for it when its names were read
        RunningProcess process;
    };

    // The name the kernel keeps for the process (/proc/<pid>/comm), empty when it is gone.
    static QByteArray kernelName(long long pid)
    {
        char path[40];
        snprintf(path, sizeof path, "/proc/%lld/comm", pid);
        const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return QByteArray();
        char name[64];
        const ssize_t size = ::read(descriptor, name, sizeof name);
        ::close(descriptor);
        return size > 0 ? QByteArray(name, size) : QByteArray();
    }

    static RunningProcess readProcess(long long pid)
    {
        const QString folder = QStringLiteral("/proc/") + QString::number(pid);
        RunningProcess process;
        process.pid = pid;
        const QString exe = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
        const QString comm = readSmallFile(folder + QStringLiteral("/comm")).trimmed().toLower();
        const QString commandLine = readSmallFile(folder + QStringLiteral("/cmdline"));
        const QString firstWord = baseName(commandLine.section(QChar(0), 0, 0));
        // Under Wine the executable is Wine's loader; the program is the command line's first word.
        if (firstWord.endsWith(QLatin1String(".exe")))
            process.executable = firstWord;
        else
            process.executable = exe.isEmpty() ? comm : baseName(exe);
        if (!process.executable.isEmpty())
            process.aliases = QStringList{comm, firstWord};
        return process;
    }

    bool connectDisplay()
    {
        if (m_display && !xcb_connection_has_error(m_display))
            return true;
        if (m_display) {
            xcb_disconnect(m_display);
            m_display = nullptr;
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return false;
        m_display = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_display)) {
            xcb_disconnect(m_display);
            m_display = nullptr;
            return false;
        }
        m_clientListAtom = atom("_NET_CLIENT_LIST");
        m_nameAtom = atom("_NET_WM_NAME");
        m_pidAtom = atom("_NET_WM_PID");
        m_utf8Atom = atom("UTF8_STRING");
        return true;
    }

    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(m_display, xcb_intern_atom(m_display, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(m_display, xcb_get_property(m_display, 0, window, name, type, 0, 1024), nullptr);
        QByteArray value;
        if (reply && reply->type != XCB_ATOM_NONE)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    std::vector<xcb_window_t> windowList(xcb_window_t root)
    {
        const QByteArray list = property(root, m_clientListAtom, XCB_ATOM_WINDOW);
        std::vector<xcb_window_t> windows(size_t(list.size()) / sizeof(xcb_window_t));
        memcpy(windows.data(), list.constData(), windows.size() * sizeof(xcb_window_t));
        return windows;
    }

    QHash<qint64, KnownProcess> m_known; // by process id, as the last pass saw them
    xcb_connection_t *m_display = nullptr;
    xcb_atom_t m_clientListAtom = XCB_ATOM_NONE;
    xcb_atom_t m_nameAtom = XCB_ATOM_NONE;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    xcb_atom_t m_utf8Atom = XCB_ATOM_NONE;
};

} // namespace

std::unique_ptr<StreamingSystemView> makeSystemStreamingView()
{
    return std::make_unique<ProcAndX11View>();
}

QString obsStudioLabel()
{
    return QStringLiteral("OBS Studio");
}

const QList<CompanionWindowRule> &companionWindowRules()
{
    // Browsers show pages titled after these programs: their windows never count.
    static const QStringList browsers{QStringLiteral("browser")};
    static const QList<CompanionWindowRule> rules{
        {QStringLiteral("直播伴侣 1"), {QStringLiteral("companion-one.exe"), QStringLiteral("companion-one-live.exe")},
         {QStringLiteral("伴侣一号")}, browsers},
        {QStringLiteral("直播伴侣 2"), {}, {QStringLiteral("伴侣二号")}, browsers},
        {QStringLiteral("直播伴侣 3"), {}, {QStringLiteral("伴侣三号"), QStringLiteral("三号助手")}, browsers},
        {QStringLiteral("直播伴侣 4"), {}, {QStringLiteral("伴侣四号"), QStringLiteral("四号助手")}, browsers},
        {QStringLiteral("直播伴侣 5"), {}, {QStringLiteral("伴侣五号"), QStringLiteral("五号助手")}, browsers},
    };
    return rules;
}

QJsonArray detectStreamingClients(const QList<RunningProcess> &processes, const QList<TopLevelWindow> &windows,
                                  const QList<CompanionWindowRule> &rules)
{
    QHash<qint64, QString> executables;
    bool obsRuns = false;
    for (const RunningProcess &process : processes) {
        executables.insert(process.pid, process.executable.toLower());
        obsRuns = obsRuns || kObsExecutables.contains(process.executable.toLower());
        for (const QString &alias : process.aliases)
            obsRuns = obsRuns || kObsExecutables.contains(alias.toLower());
    }
    QList<bool> noted(rules.size(), false);
    for (const TopLevelWindow &window : windows) {
        const QString executable = executables.value(window.pid);
        if (window.title.isEmpty() || executable.isEmpty())
            continue;
        for (qsizetype index = 0; index < rules.size(); ++index) {
            const CompanionWindowRule &rule = rules.at(index);
            const bool excluded = std::any_of(rule.excludedExecutables.begin(), rule.excludedExecutables.end(),
                                              [&](const QString &part) { return executable.contains(part.toLower()); });
            const bool executableFits = rule.executables.isEmpty()
                                        || rule.executables.contains(executable, Qt::CaseInsensitive);
            const bool titleFits = std::any_of(rule.titleParts.begin(), rule.titleParts.end(),
                                               [&](const QString &part) { return window.title.contains(part); });
            if (!excluded && executableFits && titleFits) {
                noted[index] = true;
                break;
            }
        }
    }
    QJsonArray clients;
    if (obsRuns)
        clients.append(obsStudioLabel());
    for (qsizetype index = 0; index < rules.size(); ++index) {
        if (noted.at(index) && !clients.contains(rules.at(index).label))
            clients.append(rules.at(index).label);
    }
    return clients;
}

} // namespace zolv::engine
