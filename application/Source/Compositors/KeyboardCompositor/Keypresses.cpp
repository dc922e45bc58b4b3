/*
 * Builds caption text from modifier flags and typed keys, and counts repeated mouse clicks. A
 * group keeps its modifiers as raw bits, so modifiersString and keysWithModifiers work the symbols
 * out anew at each call; appendFrom is where they become ordinary characters in another group's
 * keys_, which deleteOneChar later has to undo. For clicks, setUser has to come before increment,
 * since a change of button sets the count back to zero.
 */
#include "Keypresses.h"

#include "EventTap.h"
#include "UserDefaults.h"

namespace {
const QString kControlSymbol = QString(QChar(0x2303));
const QString kOptionSymbol = QString(QChar(0x2325));
const QString kCommandSymbol = QString(QChar(0x2318));
const QString kShiftSymbol = QString(QChar(0x21E7));
}

QString Keypresses::modifiersString(uint64_t flags, const Keypresses* keypress, bool showAll)
{
    QString s;
    if (flags & kEventFlagControl)
        s += kControlSymbol;
    if (flags & kEventFlagAlternate)
        s += kOptionSymbol;
    if (flags & kEventFlagCommand)
        s += kCommandSymbol;
    if (flags & kEventFlagSecondaryFn)
        s += QStringLiteral("fn");
    if (flags & kEventFlagShift) {
        bool shownByKeys = false;
        // Shift can be left out only when no other modifier was written before it. Any letter,
        // punctuation mark, symbol or space in the keys then counts as showing it; a digit does
        // not, so Shift with "1" keeps its symbol.
        if (!showAll && s.isEmpty() && keypress) {
            const QString keys = keypress->keys();
            for (QChar c : keys)
                if (c.isLetter() || c.isPunct() || c.isSymbol() || c.isSpace()) {
                    shownByKeys = true;
                    break;
                }
        }
        if (!shownByKeys)
            s += kShiftSymbol;
    }
    return s;
}

QString Keypresses::keysWithModifiers() const { return modifiersString() + keys(); }

bool Keypresses::hasNonWhitespaceKeys() const { return !keys().trimmed().isEmpty(); }

bool Keypresses::notIn(const QString& characters) const
{
    // Empty keys or an empty character list give true, as nothing can match.
    const QString k = keys();
    for (QChar c : characters)
        if (k.contains(c))
            return false;
    return true;
}

void Keypresses::appendFrom(const Keypresses& other)
{
    // The modifiers are frozen into text here: "ab" plus a group holding Command and "c" becomes
    // "ab ⌘c", while a plain "c" gives "abc".
    const QString add = other.keysWithModifiers();
    if (!add.isEmpty()) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (other.hasModifierString())
            keys_ += QLatin1Char(' ');
        keys_ += add;
    }
    modifiers_ = 0;
}

void Keypresses::appendKeys(const QString& text)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    keys_ += text;
}

void Keypresses::setKeys(const QString& text)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    keys_ = text;
}

QString Keypresses::keys() const
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return keys_;
}

void Keypresses::clear()
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        keys_.clear();
    }
    modifiers_ = 0;
    counter_ = 0;
}

bool Keypresses::isCharacterAModifier(QChar c)
{
    return c == kControlSymbol[0] || c == kOptionSymbol[0] || c == kCommandSymbol[0] || c == kShiftSymbol[0];
}

void Keypresses::deleteOneChar()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (keys_.isEmpty())
        return;
    keys_.chop(1);
    // A symbol left without its key would be meaningless, so "ab ⌘c" shrinks to "ab " in one step.
    // The letters of "fn" are not in the set and stay.
    while (!keys_.isEmpty() && isCharacterAModifier(keys_.back()))
        keys_.chop(1);
}

void Keypresses::setUser(int button)
{
    if (button != user_)
        counter_ = 0;
    user_ = button;
}

void Keypresses::increment(double now)
{
    // The gap is measured from the previous click, not the first: at an interval of 0.457 s,
    // clicks at 0, 0.3 and 0.6 s count to 3. Starting over also empties the group's keys and
    // modifiers.
    if (!lastIncrement_ || now - *lastIncrement_ > doubleClickIntervalViaCocoa())
        clear();
    ++counter_;
    lastIncrement_ = now;
}

bool Keypresses::incrementedAndPastDblClickInterval(double now) const
{
    // After clear the count is 0, so this stays false until the next click even though
    // lastIncrement_ keeps its old time.
    return counter_ > 0 && lastIncrement_ && now - *lastIncrement_ > doubleClickIntervalViaCocoa();
}

double Keypresses::clampedDoubleClickInterval(std::optional<double> threshold)
{
    if (!threshold)
        return 0.457;
    // A threshold of 0.1 becomes 0.2 and one of 2.0 becomes 0.75.
    return std::min(0.75, std::max(0.2, *threshold));
}

double Keypresses::doubleClickIntervalViaCocoa()
{
    const QVariant v = UserDefaults::standard().objectForKey(QStringLiteral("com.apple.mouse.doubleClickThreshold"));
    bool ok = false;
    const float f = v.isValid() ? v.toFloat(&ok) : 0.0f;
    // A stored value that does not convert to a number is treated like a missing one.
    return clampedDoubleClickInterval(ok ? std::optional<double>(f) : std::nullopt);
}

bool Keypresses::alwaysShowAllModifiers()
{
    return UserDefaults::standard().boolForKey(QStringLiteral("alwaysShowAllModifiers"));
}
