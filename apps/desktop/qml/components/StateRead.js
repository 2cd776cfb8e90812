.pragma library

// One top-level member of the engine state, read so that a binding runs again only when that member
// changes. Reading the whole `backend.state` converts every member of the document into script
// values (the session and the catalogs included), and a binding on it runs on every push.
function member(backend, key) {
    if (!backend)
        return undefined
    const changes = backend.stateChanges
    if (changes !== undefined && changes !== null && changes[key] !== undefined)
        return backend.stateValue(key)
    // A member without a change flag yet (absent, or new with this very push): the binding follows
    // every push through the revision until the flag exists, and converts only this member.
    if (backend.stateRevision !== undefined && typeof backend.stateValue === "function")
        return backend.stateValue(key)
    const state = backend.state
    return state === undefined || state === null ? undefined : state[key]
}
