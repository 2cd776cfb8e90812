#pragma once

#include <QHash>
#include <QObject>
#include <QVariantList>

namespace zolv::desktop {

// Routes sound-effect shortcut keys to sound-board effects. A key may arrive from two sources at once
// (the hotkey registration and the window's own shortcuts); the effect starts once, on the first
// press, and is released only when every source that pressed it has let go.
//
// Thread use: the GUI thread.
class EffectShortcutRouter : public QObject
{
    Q_OBJECT

public:
    enum Source { GlobalHotkeys = 0, WindowShortcuts = 1 };
    Q_ENUM(Source)

    explicit EffectShortcutRouter(QObject *parent = nullptr);

    // The shortcut index of an effect is its sound-board id; entries without a usable id get none.
    void rebuildFromEffects(const QVariantList &effects);
    Q_INVOKABLE void activate(int source, int index);
    Q_INVOKABLE void release(int source, int index);

signals:
    void activated(int id);
    void released(int id);

private:
    struct HeldIndex
    {
        int sources = 0; // one bit per source
        int effectId = -1;
    };

    static bool knownSource(int source) { return source == GlobalHotkeys || source == WindowShortcuts; }

    QHash<int, int> m_effectByIndex;
    QHash<int, HeldIndex> m_held;
};

// The effect index of a hotkey action "effect<N>" (N without leading zeros), or -1.
int effectShortcutIndex(const QString &action);

} // namespace zolv::desktop
