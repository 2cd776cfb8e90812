#include "platform/host/termination_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(std::size(kTerminationSignals) == TerminationSignals::kHandledSignalCount, "one saved disposition per handled signal");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// Process-wide, because the handler can reach nothing else. The wake-up descriptor (an eventfd: one
// descriptor where a pipe needs two) is made once and never closed, so a handler running late can
// never write into a descriptor that was reused meanwhile. Only the first signal of an installation
// is delivered, so its number fits in one atomic beside the descriptor.
std::atomic<int> g_wakeDescriptor{-1};
std::atomic<int> g_firstSignal{0};
std::atomic<int> g_signalsReceived{0};
std::atomic<bool> g_installed{false};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (g_signalsReceived.fetch_add(1) > 0) {
        // The orderly quit already runs: end now. The signal stays blocked until this handler returns,
        // and is then delivered with its default action.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
    } else {
        g_firstSignal.store(signalNumber);
        const std::uint64_t wake = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_wakeDescriptor.load(), &wake, sizeof wake);
    }
    errno = savedErrno;
}

bool makeWakeDescriptorOnce(QString *error)
{
    if (g_wakeDescriptor.load() >= 0)
        return true;
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0) {
        *error = QStringLiteral("cannot make the signal descriptor: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    g_wakeDescriptor.store(descriptor);
    return true;
}

// Takes the pending wake-up, if any; true when there was one.
bool takeWake()
{
    std::uint64_t count = 0;
    return ::read(g_wakeDescriptor.load(), &count, sizeof count) == ssize_t(sizeof count) && count > 0;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
}

TerminationSignals::~TerminationSignals()
{
    uninstall();
}

bool TerminationSignals::install(QString *error)
{
    if (m_installed)
        return true;
    if (g_installed.exchange(true)) {
        *error = QStringLiteral("termination signals are already handled in this process");
        return false;
    }
    if (!makeWakeDescriptorOnce(error)) {
        g_installed.store(false);
        return false;
    }
    // A wake-up left by an earlier installation's signal is not this one's.
    takeWake();
    g_signalsReceived.store(0);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // One handler at a time, whichever of the signals comes.
    for (const int signalNumber : kTerminationSignals)
        sigaddset(&action.sa_mask, signalNumber);

    m_notifier = new QSocketNotifier(qintptr(g_wakeDescriptor.load()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readWake);
    for (int index = 0; index < kHandledSignalCount; ++index) {
        const int signalNumber = kTerminationSignals[index];
        ::sigaction(signalNumber, nullptr, &m_previous[index]);
        // Started to ignore it (nohup, a background job): the user asked for that; it stays ignored.
        if (m_previous[index].sa_handler == SIG_IGN)
            continue;
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            *error = QStringLiteral("cannot handle %1: %2").arg(signalName(signalNumber), QString::fromLocal8Bit(std::strerror(errno)));
            for (int undo = 0; undo < index; ++undo)
                ::sigaction(kTerminationSignals[undo], &m_previous[undo], nullptr);
            delete m_notifier;
            m_notifier = nullptr;
            g_installed.store(false);
            return false;
        }
    }
    m_installed = true;
    return true;
}

void TerminationSignals::uninstall()
{
    if (!m_installed)
        return;
    for (int index = 0; index < kHandledSignalCount; ++index)
        ::sigaction(kTerminationSignals[index], &m_previous[index], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    m_installed = false;
    g_installed.store(false);
}

void TerminationSignals::readWake()
{
    if (takeWake())
        emit received(g_firstSignal.load());
}

QString TerminationSignals::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QString::number(signalNumber);
    }
}

} // namespace zolv::platform::host
