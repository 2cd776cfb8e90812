/*
 * Reduces overlapping key presses to one activated and one released signal for an effect. One
 * table holds what the current library offers by id, the other what is held and by which sources.
 * Presses and releases set and clear source bits; a rebuild compares the two libraries and
 * silences held entries that no longer match. Tables are changed before a signal goes out, since
 * slots may call back in.
 */
#include "apps/desktop/shortcuts/effect_shortcut_router.h"

#include "apps/desktop/backend/wire/effect_ids.h"

#include <QCoreApplication>

#include <utility>

namespace zolv::desktop {

namespace {

constexpr int kLastSource = EffectShortcutRouter::Window;

// The fields of a sound item that decide what a press plays; a change of any lets a held one go.
QVariantMap descriptorOf(const QVariantMap &item)
{
    // Missing members get their defaults here, so an item that starts to spell out "restart" does
    // not count as changed and is not let go.
    return {{QStringLiteral("stableKey"), item.value(QStringLiteral("stableKey"))},
            {QStringLiteral("builtinKey"), item.value(QStringLiteral("builtinKey"))},
            {QStringLiteral("path"), item.value(QStringLiteral("path"))},
            {QStringLiteral("behavior"), item.value(QStringLiteral("behavior"), QStringLiteral("restart"))},
            {QStringLiteral("available"), item.value(QStringLiteral("available"), true)}};
}

} // namespace

EffectShortcutRouter::EffectShortcutRouter(QObject *parent) : QObject(parent)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &EffectShortcutRouter::releaseAll);
}

EffectShortcutRouter::~EffectShortcutRouter()
{
    // After a normal quit the table is already empty and this emits nothing.
    releaseAll();
}

void EffectShortcutRouter::rebuildFromEffects(const QVariantList &effects)
{
    QHash<int, QVariantMap> table;
    for (const QVariant &element : effects) {
        const QVariantMap item = element.toMap();
        bool isNumber = false;
        const int id = item.value(QStringLiteral("id")).toInt(&isNumber);
        if (!isNumber || id < 0 || id >= kEffectShortcutSlots)
            continue;
        // If an id occurs twice in the list, the later item wins.
        table.insert(id, descriptorOf(item));
    }
    // Let go while the old table stands: a slot that looks at it sees what was playing.
    const QList<int> heldIds = m_heldTable.keys();
    // Walks a copy of the ids and looks each one up again, because a slot of released may change
    // the table.
    for (const int id : heldIds) {
        const auto entry = m_heldTable.find(id);
        if (entry == m_heldTable.end() || !entry->active)
            continue;
        const auto fresh = table.constFind(id);
        if (fresh == table.cend() || *fresh != m_descriptorTable.value(id)) {
            // The entry stays, silenced, until its sources let go. Erasing it would let a second
            // source's press start the effect again while the key is still down.
            entry->active = false;
            emit released(id);
        }
    }
    m_descriptorTable = std::move(table);
}

void EffectShortcutRouter::press(Source source, int id)
{
    if (int(source) < 0 || int(source) > kLastSource)
        return;
    const auto held = m_heldTable.find(id);
    if (held != m_heldTable.end()) {
        held->sources |= 1u << source;
        return;
    }
    if (!m_descriptorTable.contains(id))
        return;
    m_heldTable.insert(id, HeldEntry{1u << source, true});
    emit activated(id);
}

void EffectShortcutRouter::release(Source source, int id)
{
    if (int(source) < 0 || int(source) > kLastSource)
        return;
    const auto held = m_heldTable.find(id);
    if (held == m_heldTable.end() || !(held->sources & (1u << source)))
        return;
    // Held through both sources the bits are 3; when Global lets go 2 remains and the effect plays
    // on.
    held->sources &= ~(1u << source);
    if (held->sources != 0)
        return;
    // Read before the erase, which invalidates the iterator.
    const bool active = held->active;
    m_heldTable.erase(held);
    if (active)
        emit released(id);
}

void EffectShortcutRouter::releaseAll()
{
    // Detached first: slots that call back in see nothing held.
    const QHash<int, HeldEntry> detached = std::exchange(m_heldTable, {});
    for (auto entry = detached.cbegin(); entry != detached.cend(); ++entry) {
        if (entry->active)
            emit released(entry.key());
    }
}

int effectShortcutIndex(const QString &action)
{
    static const QLatin1String prefix("effect");
    if (!action.startsWith(prefix))
        return -1;
    const QStringView digits = QStringView(action).mid(prefix.size());
    // Gives each id one spelling: "effect0" is 0, "effect07" is refused.
    if (digits.isEmpty() || (digits.size() > 1 && digits.front() == u'0'))
        return -1;
    int index = 0;
    for (const QChar digit : digits) {
        if (digit < u'0' || digit > u'9')
            return -1;
        index = index * 10 + digit.digitValue();
        // Tested at each digit, so a long number stops before the int can overflow. "effect32"
        // gives 3, then 32, and returns -1.
        if (index >= kEffectShortcutSlots)
            return -1;
    }
    return index;
}

} // namespace zolv::desktop
