.pragma library

// Makes the calling binding depend on one top-level member of the engine state: on its change flag,
// or, for a member without a flag yet (absent, or new with this very push), on every state update
// until the flag exists (a stand-in backend: on its revision).
function follow(backend, key) {
    const changes = backend.stateChanges
    if (changes !== undefined && changes !== null && changes[key] !== undefined)
        return true
    return (backend.stateUpdates !== undefined || backend.stateRevision !== undefined) && typeof backend.stateValue === "function"
}

// One top-level member of the engine state, read so that a binding runs again only when that member
// changes. Reading the whole `backend.state` converts every member of the document into script
// values (the session and the catalogs included), and a binding on it runs on every push.
function member(backend, key) {
    if (!backend)
        return undefined
    if (follow(backend, key))
        return backend.stateValue(key)
    const state = backend.state
    return state === undefined || state === null ? undefined : state[key]
}

// The value at a dotted path of the engine state ("sessionMeters.channels.<id>.peak"), undefined when
// a step is missing; the binding follows the path's top-level member. Only the value at the end of
// the path is converted: a binding that reads one meter does not copy every meter of the push.
function value(backend, path) {
    if (!backend)
        return undefined
    const parts = path.split(".")
    if (typeof backend.stateValueAt === "function" && follow(backend, parts[0]))
        return backend.stateValueAt(path)
    let found = member(backend, parts[0])
    for (let i = 1; i < parts.length; ++i) {
        if (found === undefined || found === null)
            return undefined
        found = found[parts[i]]
    }
    return found
}
