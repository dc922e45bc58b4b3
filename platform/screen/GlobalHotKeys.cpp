#include "GlobalHotKeys.h"

#include "EventTap.h"
#include "KeyboardLayout.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace HotKeyFlags {

uint32_t fromTapFlags(uint64_t tapFlags)
{
    uint32_t f = 0;
    if (tapFlags & kEventFlagShift)
        f |= kShift;
    if (tapFlags & kEventFlagControl)
        f |= kCommand;
    if (tapFlags & kEventFlagAlternate)
        f |= kOption;
    if (tapFlags & kEventFlagCommand)
        f |= kControl;
    return f;
}

int qtModifiers(uint32_t flags)
{
    int m = 0;
    if (flags & kShift)
        m |= Qt::SHIFT;
    if (flags & kCommand)
        m |= Qt::CTRL;
    if (flags & kOption)
        m |= Qt::ALT;
    if (flags & kControl)
        m |= Qt::META;
    return m;
}

uint32_t fromQtModifiers(int modifiers)
{
    uint32_t flags = 0;
    if (modifiers & Qt::SHIFT)
        flags |= kShift;
    if (modifiers & Qt::CTRL)
        flags |= kCommand;
    if (modifiers & Qt::ALT)
        flags |= kOption;
    if (modifiers & Qt::META)
        flags |= kControl;
    return flags;
}

} // namespace HotKeyFlags

namespace {

// The modifier bit (a mask of one of Mod1..Mod5) that a keysym's key sets; 0 when none does.
template <size_t N>
unsigned int modifierBitOf(Display* dpy, const KeySym (&syms)[N])
{
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map)
        return 0;
    for (int bit = 3; bit < 8 && !mask; ++bit)
        for (int k = 0; k < map->max_keypermod && !mask; ++k) {
            const KeyCode code = map->modifiermap[bit * map->max_keypermod + k];
            if (!code)
                continue;
            for (KeySym s : syms)
                if (XKeysymToKeycode(dpy, s) == code)
                    mask = 1u << bit;
        }
    XFreeModifiermap(map);
    return mask;
}

} // namespace

struct GlobalHotKeys::Impl {
    struct Grab {
        int handle;
        unsigned int keyCode;
        unsigned int modifiers; // X state bits, without the lock variants
        std::function<void()> fired;
    };

    GlobalHotKeys* owner = nullptr;
    std::unique_ptr<XConnection> connection;
    QSocketNotifier* notifier = nullptr;
    QList<Grab> grabs;
    int nextHandle = 1;
    unsigned int numLock = 0;

    bool open(QString* error)
    {
        if (connection)
            return true;
        if (!XConnection::available()) {
            if (error)
                *error = QStringLiteral("No X server answers");
            return false;
        }
        connection = std::make_unique<XConnection>();
        const KeySym numLockKeys[] = {XK_Num_Lock};
        numLock = modifierBitOf(connection->display(), numLockKeys);
        notifier = new QSocketNotifier(connection->fileDescriptor(), QSocketNotifier::Read, owner);
        QObject::connect(notifier, &QSocketNotifier::activated, owner, [this] { readEvents(); });
        return true;
    }

    QList<unsigned int> lockVariants() const
    {
        QList<unsigned int> v{0, LockMask};
        if (numLock)
            v << numLock << (numLock | LockMask);
        return v;
    }

    bool heldByOther(int handle, unsigned int keyCode, unsigned int modifiers) const
    {
        for (const Grab& g : grabs)
            if (g.handle != handle && g.keyCode == keyCode && g.modifiers == modifiers)
                return true;
        return false;
    }

    void ungrab(unsigned int keyCode, unsigned int modifiers)
    {
        Display* dpy = connection->display();
        XErrorTrap trap(dpy);
        for (unsigned int lock : lockVariants())
            XUngrabKey(dpy, int(keyCode), modifiers | lock, Window(connection->rootWindow()));
        (void)trap.failed();
    }

    // Xlib may have read events into its queue while it waited for a reply; the socket
    // notifier does not see those, so every request is followed by a look at the queue.
    void readEvents()
    {
        if (!connection)
            return;
        Display* dpy = connection->display();
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != KeyPress)
                continue;
            const unsigned int state = ev.xkey.state & ~(LockMask | numLock) & 0xff;
            for (const Grab& g : grabs)
                if (g.keyCode == ev.xkey.keycode && g.modifiers == state) {
                    // Queued: the handler may open a modal window, which must not run inside
                    // this read.
                    QTimer::singleShot(0, owner, g.fired);
                    break;
                }
        }
    }
};

GlobalHotKeys::GlobalHotKeys(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) { impl_->owner = this; }

GlobalHotKeys::~GlobalHotKeys()
{
    if (impl_->connection) {
        while (!impl_->grabs.isEmpty())
            unregisterHotKey(impl_->grabs.first().handle);
        XSync(impl_->connection->display(), False);
    }
}

int GlobalHotKeys::registerHotKey(int virtualKey, uint32_t flags, std::function<void()> fired, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return 0;
    };
    if (!impl_->open(error))
        return 0;
    Display* dpy = impl_->connection->display();
    unsigned int keyCode = 0;
    if (auto layout = KeyboardLayout::current())
        keyCode = layout->keyCodeForVirtualKey(virtualKey);
    if (!keyCode && KeyboardLayout::usKeySymForVirtualKey(virtualKey))
        keyCode = XKeysymToKeycode(dpy, KeyboardLayout::usKeySymForVirtualKey(virtualKey));
    if (!keyCode)
        return fail(QStringLiteral("Key code %1 names no key on this keyboard").arg(virtualKey));

    unsigned int modifiers = 0;
    if (flags & HotKeyFlags::kShift)
        modifiers |= ShiftMask;
    if (flags & HotKeyFlags::kCommand)
        modifiers |= ControlMask;
    const struct {
        uint32_t flag;
        KeySym syms[3];
        const char* name;
    } others[] = {{HotKeyFlags::kOption, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, "Alt"},
                  {HotKeyFlags::kControl, {XK_Super_L, XK_Super_R, XK_Hyper_L}, "Super"}};
    for (const auto& o : others) {
        if (!(flags & o.flag))
            continue;
        const unsigned int bit = modifierBitOf(dpy, o.syms);
        if (!bit)
            return fail(QStringLiteral("The keyboard has no %1 modifier").arg(QLatin1String(o.name)));
        modifiers |= bit;
    }

    const int handle = impl_->nextHandle++;
    if (!impl_->heldByOther(handle, keyCode, modifiers)) {
        XErrorTrap trap(dpy);
        for (unsigned int lock : impl_->lockVariants())
            XGrabKey(dpy, int(keyCode), modifiers | lock, Window(impl_->connection->rootWindow()), False, GrabModeAsync,
                     GrabModeAsync);
        if (trap.failed()) {
            impl_->ungrab(keyCode, modifiers);
            impl_->readEvents();
            return fail(trap.errorCode() == BadAccess
                            ? QStringLiteral("Another program already uses this key combination")
                            : QStringLiteral("The X server refused the key combination (error %1)").arg(trap.errorCode()));
        }
    }
    impl_->grabs.append({handle, keyCode, modifiers, std::move(fired)});
    impl_->readEvents();
    return handle;
}

void GlobalHotKeys::unregisterHotKey(int handle)
{
    for (qsizetype i = 0; i < impl_->grabs.size(); ++i) {
        if (impl_->grabs[i].handle != handle)
            continue;
        const Impl::Grab g = impl_->grabs.takeAt(i);
        if (!impl_->heldByOther(handle, g.keyCode, g.modifiers))
            impl_->ungrab(g.keyCode, g.modifiers);
        impl_->readEvents();
        return;
    }
}

int GlobalHotKeys::count() const { return int(impl_->grabs.size()); }
