/*
 * Turns the key combinations stored in the defaults into three things: a test for tapped key
 * events, shortcuts on menu items, and grabs made through GlobalHotKeys. Combinations are read
 * from the defaults at each use, so event matching sees a new value at once, while menu items and
 * grabs keep the old one until rebindMenuShortcuts() runs. Observers set up in the constructor
 * start that rebind, and it releases the old grabs before it binds again. Matching and binding
 * share one keyboard layout, which is either set from outside or cached from the server between
 * rebinds.
 */
#include "HotKeyCenter.h"

#include "EventTap.h"
#include "GlobalHotKeys.h"
#include "KeyboardLayout.h"
#include "Log.h"
#include "TrustController.h"
#include "UserDefaults.h"
#include "LocalizedText.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QTimer>

namespace {


// Prefixes of the stored keys. The constructor adds "Flags" and "ComboCode" to each, so the seven
// names give fourteen observers beside the one for kHotkeysAreGlobal.
const QString kBaseKeys[] = {kPrefsStartRecording,  kPrefsStopRecording, kPrefsPauseResume, kPrefsRetakeRecording,
                             kPrefsAbortRecording,  kPrefsToggleCamera,  kPrefsPushToTalk};

} // namespace

HotKeyCenter::HotKeyCenter(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), trusted_(TrustController::isTrusted), grabs_(std::make_unique<GlobalHotKeys>())
{
    // The callbacks hold a guarded pointer: a notification that still runs after the centre is
    // destroyed finds null and does nothing.
    const QPointer<HotKeyCenter> self(this);
    observers_ << defaults_.addObserver(kHotkeysAreGlobal, [self](const Observable::Change&) {
        if (self)
            self->hotkeysAreGlobalChanged();
    }, Observable::ObserveOnMainThread);
    // The Shortcuts pane writes flags and code one after the other: one rebind for both.
    for (const QString& base : kBaseKeys)
        for (const char* suffix : {"Flags", "ComboCode"})
            observers_ << defaults_.addObserver(base + QLatin1String(suffix), [self](const Observable::Change&) {
                if (self)
                    self->scheduleRebind();
            }, Observable::ObserveOnMainThread);
}

HotKeyCenter::~HotKeyCenter()
{
    for (quint64 id : observers_)
        defaults_.removeObserver(id);
    // Members are destroyed after this body, so grabs_ still exists here to take the handles back.
    unregsiterCarbonEventHandlers();
}

// Storing an item binds nothing; its shortcut appears at the next rebind. The array holds
// QPointers, so a deleted action reads as null and setupMenu() skips it.
void HotKeyCenter::setMenuItem(MenuItem which, QAction* item) { items_[int(which)] = item; }
QAction* HotKeyCenter::menuItem(MenuItem which) const { return items_[int(which)]; }

// Takes precedence over the server's layout, and null goes back to that one. Menu shortcuts
// already set stay as they are until the next rebind.
void HotKeyCenter::setKeyboardLayout(std::shared_ptr<const KeyboardLayout> layout) { fixedLayout_ = std::move(layout); }

std::shared_ptr<const KeyboardLayout> HotKeyCenter::layout() const
{
    if (fixedLayout_)
        return fixedLayout_;
    // Only a successful read is kept. After a failure the pointer stays null, so the next call
    // tries again and logs again.
    if (!serverLayout_) {
        QString why;
        serverLayout_ = KeyboardLayout::current(&why);
        if (!serverLayout_)
            VMR_LOG_INFO(Application, "No keyboard layout input source is available. Cannot map keyCode into a string (%@)", why);
    }
    return serverLayout_;
}

KeyCombo HotKeyCenter::getComboFor(UserDefaults& defaults, const QString& baseKey)
{
    KeyCombo c;
    c.flags = uint32_t(defaults.integerForKey(baseKey + QStringLiteral("Flags")));
    const QVariant code = defaults.objectForKey(baseKey + QStringLiteral("ComboCode"));
    // A code outside the stored 16 bits, or none at all, is no key.
    const qint64 n = code.isValid() ? defaults.integerForKey(baseKey + QStringLiteral("ComboCode")) : -1;
    // Code 0 is a valid key, so "no key" has to be -1: a stored 0 stays 0, while 0x8000 and -5
    // both become -1.
    c.code = (n < 0 || n > 0x7fff) ? -1 : int(n);
    return c;
}

bool HotKeyCenter::eventMatches(const TapEvent& event, const QString& baseKey) const
{
    const uint32_t held = HotKeyFlags::fromTapFlags(event.flags);
    const KeyCombo combo = getComboFor(baseKey);
    const uint32_t needed = combo.flags & HotKeyFlags::kModifierMask;
    // Extra modifiers do not prevent a match: with Ctrl stored, Ctrl+Alt passes, but with Ctrl+Alt
    // stored, Ctrl alone fails. An event without a key code matches nothing.
    if ((held & needed) != needed || combo.code < 0 || !event.keyCode)
        return false;
    const auto l = layout();
    if (!l)
        return false;
    // The key the event's key types and the combination's key types on this layout, in lower
    // case so that Shift and Caps Lock do not change it; keys without text compare by symbol.
    const uint32_t want = KeyboardLayout::lowerKeySym(l->keySymForVirtualKey(combo.code));
    // The event's code and the stored code go through different lookups, so they are compared by
    // symbol and not as numbers. The test of want keeps two keys without any symbol, both 0, from
    // counting as equal.
    return want && KeyboardLayout::lowerKeySym(l->keySymIgnoringModifiers(event.keyCode)) == want;
}

bool HotKeyCenter::shiftAddedTo(const QString& baseKey, int heldQtModifiers) const
{
    if (!(heldQtModifiers & Qt::SHIFT))
        return false;
    // With no Shift in the combination, a held Shift must be the user's own. For a stored Ctrl+K,
    // holding Ctrl+Shift gives true.
    const int combination = HotKeyFlags::qtModifiers(getComboFor(baseKey).flags);
    if (!(combination & Qt::SHIFT))
        return true;
    // The combination has Shift itself, so Shift counts as added only when the other modifiers are
    // not all down. For a stored Ctrl+Shift+K, holding Ctrl+Shift gives false; holding Shift
    // alone, as with a click on the menu item, gives true.
    const int others = combination & ~int(Qt::SHIFT) & int(Qt::KeyboardModifierMask);
    return (heldQtModifiers & others) != others;
}

QString HotKeyCenter::convertVirtualIntoString(const KeyCombo& combo) const
{
    const auto l = layout();
    if (!l)
        return {};
    const QString s = l->characterForVirtualKey(combo.code);
    // An empty result is logged as an error only if the key has no symbol either. A key that has a
    // symbol but types no character returns an empty string quietly.
    if (s.isEmpty() && combo.code >= 0 && !l->keySymForVirtualKey(combo.code))
        VMR_LOG_ERROR(Application, "Couldn't convert keycode %ld to unichar", long(combo.code));
    return s;
}

// An empty trust check counts as no trust.
bool HotKeyCenter::useGlobalHotkeys() const { return defaults_.boolForKey(kHotkeysAreGlobal) && trusted_ && trusted_(); }

void HotKeyCenter::scheduleRebind()
{
    if (rebindScheduled_)
        return;
    rebindScheduled_ = true;
    // The zero timer fires once control is back in the event loop, after both writes are done.
    // With this object as context it does not fire once the centre is gone.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebind, so that a change made while it runs can schedule another.
        rebindScheduled_ = false;
        rebindMenuShortcuts();
    });
}

void HotKeyCenter::rebindMenuShortcuts()
{
    // All grabs go first, because registerEventHandlerFor() returns without releasing anything
    // when grabs are no longer wanted.
    unregsiterCarbonEventHandlers();
    // Dropping the cached layout makes the next layout() call read the server's again.
    if (!fixedLayout_)
        serverLayout_.reset();
    const struct {
        MenuItem item;
        const QString& base;
    } items[] = {{MenuItem::StatusStart, kPrefsStartRecording}, {MenuItem::StatusStop, kPrefsStopRecording},
                 {MenuItem::StatusPause, kPrefsPauseResume},    {MenuItem::StatusAbort, kPrefsAbortRecording},
                 {MenuItem::StatusCamera, kPrefsToggleCamera},  {MenuItem::Record, kPrefsStartRecording},
                 {MenuItem::Stop, kPrefsStopRecording},         {MenuItem::Pause, kPrefsPauseResume},
                 {MenuItem::Abort, kPrefsAbortRecording},       {MenuItem::Camera, kPrefsToggleCamera}};
    for (const auto& i : items)
        setupMenu(menuItem(i.item), i.base);
    const QString pauseTitle = (paused_ && paused_()) ? text("Resume") : text("Pause");
    for (MenuItem m : {MenuItem::Pause, MenuItem::StatusPause})
        if (QAction* a = menuItem(m))
            a->setText(pauseTitle);
}

void HotKeyCenter::setupMenu(QAction* item, const QString& baseKey)
{
    if (!item)
        return;
    const KeyCombo combo = getComboFor(baseKey);
    // The grab uses the stored code and does not depend on the layout, so a key that gets no menu
    // shortcut below can still be grabbed.
    registerEventHandlerFor(item, combo);
    if (combo.code == -1) {
        item->setShortcut(QKeySequence());
        return;
    }
    const auto l = layout();
    // Without a layout, or for a symbol Qt has no key for, this is 0 and the item's shortcut is
    // cleared rather than left at its old value.
    const int key = l ? KeyboardLayout::qtKeyForKeySym(l->keySymForVirtualKey(combo.code)) : 0;
    item->setShortcut(key ? QKeySequence(QKeyCombination::fromCombined(HotKeyFlags::qtModifiers(combo.flags) | key))
                          : QKeySequence());
}

void HotKeyCenter::registerEventHandlerFor(QAction* item, const KeyCombo& combo)
{
    // Grabs only where they are the one way to act elsewhere: asked for, but without a tap.
    if (!item || useGlobalHotkeys() || !defaults_.boolForKey(kHotkeysAreGlobal))
        return;
    // An older grab of this item has to be released first: insert() below would overwrite its
    // handle, and it could then no longer be released.
    unregisterEventHandlerFor(item);
    if (combo.code < 0)
        return;
    VMR_LOG_VERBOSE(Application, "Register combo %ld for %@", long(combo.code), item->text());
    QString why;
    // The grab may outlive the action, so the callback checks that the action still exists and is
    // enabled before triggering it.
    const QPointer<QAction> target(item);
    const int handle = grabs_->registerHotKey(combo.code, combo.flags, [target] {
        if (target && target->isEnabled())
            target->trigger();
    }, &why);
    // Handle 0 means the grab failed. It is not stored, so hotkeys_ holds only handles that can be
    // released.
    if (handle)
        hotkeys_.insert(item, handle);
    else
        VMR_LOG_WARN(Application, "The shortcut of %@ does not act in other programs: %@", item->text(), why);
}

void HotKeyCenter::unregisterEventHandlerFor(QAction* item)
{
    if (const auto it = hotkeys_.constFind(item); it != hotkeys_.cend()) {
        grabs_->unregisterHotKey(it.value());
        hotkeys_.erase(it);
    }
}

void HotKeyCenter::unregsiterCarbonEventHandlers()
{
    for (int handle : std::as_const(hotkeys_))
        grabs_->unregisterHotKey(handle);
    hotkeys_.clear();
}

void HotKeyCenter::hotkeysAreGlobalChanged()
{
    VMR_LOG_INFO(Application, "Keyhandling changed - rebinding shortcuts");
    if (useGlobalHotkeys()) {
        VMR_LOG_INFO(Application, "Using global is enabled - removing any installed carbon handlers (relying on Event Tap API)");
        unregsiterCarbonEventHandlers();
    } else {
        VMR_LOG_INFO(Application, "Rebinding shortcuts (carbon included)");
    }
    // Needed in both cases: the items keep their shortcuts either way, and
    // registerEventHandlerFor() decides again for each item whether to grab.
    rebindMenuShortcuts();
}

int HotKeyCenter::systemHotKeyCount() const { return grabs_->count(); }
