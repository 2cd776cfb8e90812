// Finds OBS Studio among the running processes and the streaming companions among the top-level
// windows. The companion rules are data: the table below is what the engine recognises.

#include "apps/engine/streaming/obs/streaming_detection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <xcb/xcb.h>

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

    QList<RunningProcess> processes() override
    {
        QList<RunningProcess> found;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric)
                continue;
            const QString folder = QStringLiteral("/proc/") + entry;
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
            if (process.executable.isEmpty())
                continue;
            process.aliases = QStringList{comm, firstWord};
            found.append(process);
        }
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
