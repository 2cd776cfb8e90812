/*
 * Plays an X11 session manager inside a test, without a thread of its own. The constructor opens
 * the ICE sockets and picks a local one as the address for the client. From then on things move
 * only while pumpUntil runs: it accepts connections and hands their messages to the library, which
 * calls the callbacks installed by newClient. These answer the client and note in the shared State
 * what happened, and the accessors read it back. Pump until registered() before calling
 * askShutdownSave, which does nothing without a client.
 */
#include "x11_session_manager.h"

#include <QDeadlineTimer>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// The library gets a raw pointer to this as the data of every callback, so it is held on the heap
// and must outlive the connections.
struct X11SessionManager::State
{
    int listenCount = 0;
    IceListenObj *listenObjects = nullptr;
    QByteArray address;
    QString error;
    std::vector<IceConn> connections;
    // Set when a client opens the session protocol, before it registers, and cleared when it
    // closes. There is room for one; a later client takes its place.
    SmsConn client = nullptr;
    bool registered = false;
    bool interactionRequested = false;
    bool interactionDone = false;
    bool shutdownCancelled = false;
    bool saveDone = false;
    // Set by an orderly close as well as by a connection that broke.
    bool connectionClosed = false;
};

namespace {

using State = X11SessionManager::State;

// Clients on this machine's local socket only: the library also listens on the network, which
// nobody is let in through.
Bool allowLocalHost(char *hostName)
{
    // The prefix is six characters long: "local/box" passes, "tcp/box" and a null name do not.
    return hostName && std::strncmp(hostName, "local/", 6) == 0 ? True : False;
}

// Gives every client a new id, whatever earlier one it names. The earlier id belongs to this
// callback and may be null, which free accepts. The new id comes from the library or from strdup,
// both allocated with malloc, so one free after the reply serves for either.
Status registerClient(SmsConn connection, SmPointer data, char *previousId)
{
    auto *state = static_cast<State *>(data);
    std::free(previousId);
    char *id = SmsGenerateClientID(connection);
    if (!id)
        id = strdup("1zolv-test-client");
    const Status status = SmsRegisterClientReply(connection, id);
    std::free(id);
    state->registered = true;
    return status;
}

// Grants the interaction at once, as there is no other client to wait for. The client can cancel
// the shutdown only within an interaction.
void interactRequest(SmsConn connection, SmPointer data, int)
{
    static_cast<State *>(data)->interactionRequested = true;
    SmsInteract(connection);
}

// Both values are set in one call, so a test that pumps until interactionDone() can read
// shutdownCancelled() straight away.
void interactDone(SmsConn, SmPointer data, Bool cancelShutdown)
{
    auto *state = static_cast<State *>(data);
    state->interactionDone = true;
    state->shutdownCancelled = cancelShutdown;
}

// A save the client asks for itself gets no answer; here saves start from askShutdownSave.
void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

// Phase 2 normally waits until the other clients have saved. With one client it can begin right
// away.
void saveYourselfPhase2Request(SmsConn connection, SmPointer)
{
    SmsSaveYourselfPhase2(connection);
}

void saveYourselfDone(SmsConn, SmPointer data, Bool)
{
    static_cast<State *>(data)->saveDone = true;
}

// SmsCleanUp frees the session connection, so the pointer is cleared with it and askShutdownSave
// finds no client. The ICE connection below it stays in the list and is closed later.
void closeConnection(SmsConn connection, SmPointer data, int count, char **reasons)
{
    auto *state = static_cast<State *>(data);
    SmFreeReasons(count, reasons);
    SmsCleanUp(connection);
    state->client = nullptr;
    state->connectionClosed = true;
}

// The array and its properties are handed over to this callback. Nothing is stored, which is why
// getProperties can only return an empty list.
void setProperties(SmsConn, SmPointer, int count, SmProp **properties)
{
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    std::free(properties);
}

void deleteProperties(SmsConn, SmPointer, int count, char **names)
{
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

void getProperties(SmsConn connection, SmPointer)
{
    SmsReturnProperties(connection, 0, nullptr);
}

// Called by the library for each client that starts the session protocol. A callback counts only
// if its bit is in the mask, so a new one needs a line in both places.
Status newClient(SmsConn connection, SmPointer data, unsigned long *mask, SmsCallbacks *callbacks, char **)
{
    auto *state = static_cast<State *>(data);
    state->client = connection;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask | SmsSaveYourselfRequestProcMask
            | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask
            | SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    callbacks->register_client = {registerClient, data};
    callbacks->interact_request = {interactRequest, data};
    callbacks->interact_done = {interactDone, data};
    callbacks->save_yourself_request = {saveYourselfRequest, data};
    callbacks->save_yourself_phase2_request = {saveYourselfPhase2Request, data};
    callbacks->save_yourself_done = {saveYourselfDone, data};
    callbacks->close_connection = {closeConnection, data};
    callbacks->set_properties = {setProperties, data};
    callbacks->delete_properties = {deleteProperties, data};
    callbacks->get_properties = {getProperties, data};
    // Nonzero accepts the client.
    return 1;
}

} // namespace

// The session protocol is registered before the sockets open, so that an accepted connection can
// use it. On failure the address stays empty and error() says why; check it before starting a
// client.
X11SessionManager::X11SessionManager() : m_state(std::make_unique<State>())
{
    // A client that goes away is an ordinary end here; the library's default handler would exit.
    IceSetIOErrorHandler([](IceConn) {});
    char error[256] = {};
    if (!SmsInitialize(const_cast<char *>("ZolvTest"), const_cast<char *>("1.0"), newClient, m_state.get(), allowLocalHost,
                       sizeof error, error)) {
        m_state->error = QString::fromLocal8Bit(error);
        return;
    }
    if (!IceListenForConnections(&m_state->listenCount, &m_state->listenObjects, sizeof error, error)) {
        m_state->error = QString::fromLocal8Bit(error);
        return;
    }
    for (int i = 0; i < m_state->listenCount; ++i) {
        // Lets a local client in without an authentication cookie, and is set on the network
        // sockets too so that they admit nobody.
        IceSetHostBasedAuthProc(m_state->listenObjects[i], allowLocalHost);
        char *name = IceGetListenConnectionString(m_state->listenObjects[i]);
        // The local socket only: no port on the network for a test.
        if (name && QByteArray(name).startsWith("local/") && m_state->address.isEmpty())
            m_state->address = name;
        std::free(name);
    }
    if (m_state->address.isEmpty())
        m_state->error = QStringLiteral("no local ICE socket");
}

X11SessionManager::~X11SessionManager()
{
    // The connections go first, then the sockets they came from; the State they point to is freed
    // after this body.
    for (IceConn connection : m_state->connections)
        IceCloseConnection(connection);
    if (m_state->listenObjects)
        IceFreeListenObjs(m_state->listenCount, m_state->listenObjects);
}

QByteArray X11SessionManager::address() const
{
    return m_state->address;
}

QString X11SessionManager::error() const
{
    return m_state->error;
}

// The condition is tested before the deadline, so one that already holds gives true even with no
// time left. With a condition that is never true this is a timed wait that still serves the
// client.
bool X11SessionManager::pumpUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        std::vector<pollfd> watched;
        for (int i = 0; i < m_state->listenCount; ++i)
            watched.push_back({IceGetListenConnectionNumber(m_state->listenObjects[i]), POLLIN, 0});
        for (IceConn connection : m_state->connections)
            watched.push_back({IceConnectionNumber(connection), POLLIN, 0});
        // Waits at most 20 ms, so that a condition no socket reports, such as the end of a
        // process, is noticed soon. A timeout and an interrupted call both lead back to the test
        // of done().
        if (poll(watched.data(), watched.size(), 20) <= 0)
            continue;
        for (int i = 0; i < m_state->listenCount; ++i) {
            if (!(watched[i].revents & POLLIN))
                continue;
            IceAcceptStatus status;
            // The handshake is not finished at this point; later calls of IceProcessMessages
            // complete it and lead to newClient.
            IceConn connection = IceAcceptConnection(m_state->listenObjects[i], &status);
            if (connection && status == IceAcceptSuccess)
                m_state->connections.push_back(connection);
        }
        for (std::size_t i = 0; i < m_state->connections.size(); ++i) {
            if (!(watched[m_state->listenCount + i].revents & (POLLIN | POLLHUP)))
                continue;
            IceConn connection = m_state->connections[i];
            if (IceProcessMessages(connection, nullptr, nullptr) == IceProcessMessagesIOError) {
                IceCloseConnection(connection);
                // Erasing shifts the later connections against their poll results, so this pass
                // ends here and the next poll serves them.
                m_state->connections.erase(m_state->connections.begin() + static_cast<std::ptrdiff_t>(i));
                m_state->connectionClosed = true;
                break;
            }
        }
    }
    return true;
}

// Announces a shutdown that is not urgent and allows any interaction; without that permission the
// client could not ask to cancel.
void X11SessionManager::askShutdownSave()
{
    if (m_state->client)
        SmsSaveYourself(m_state->client, SmSaveBoth, True, SmInteractStyleAny, False);
}

// Nothing resets the flags between two saves, so they tell what has happened since construction;
// shutdownCancelled holds the latest answer.
bool X11SessionManager::registered() const { return m_state->registered; }
bool X11SessionManager::interactionRequested() const { return m_state->interactionRequested; }
bool X11SessionManager::interactionDone() const { return m_state->interactionDone; }
bool X11SessionManager::shutdownCancelled() const { return m_state->shutdownCancelled; }
bool X11SessionManager::saveDone() const { return m_state->saveDone; }
bool X11SessionManager::connectionClosed() const { return m_state->connectionClosed; }
