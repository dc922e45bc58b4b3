/*
 * Turns a bundle's dictionary and strings tables into a pane, and keeps the process-wide table of
 * factories that create such panes. Factories must be registered under their class name before the
 * controller looks them up. The constructor reads all texts and flags at once and refuses an
 * incomplete bundle, while the icon and the view are made on first request. The view starts out
 * owned by the pane and passes to the window when it gets a parent there.
 */
#include "GenericPreferencesPaneController.h"

#include "NSImage+Additions.h"
#include "NSUserDefaults+Language.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QWidget>

#include <map>

namespace {

// A function-local static is built on first use, so pane classes can register during static
// initialisation of other source files, whatever order those run in.
std::map<QString, GenericPreferencesPaneController::Factory>& registry()
{
    static std::map<QString, GenericPreferencesPaneController::Factory> r;
    return r;
}

// Resolves backslash escapes: \n and \t become newline and tab, and before other characters the
// backslash is just dropped, so \" gives a plain quote. A lone backslash at the very end is kept.
QString unescape(const QString& s)
{
    QString out;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) {
            const QChar c = s[++i];
            out += c == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : c == QLatin1Char('t') ? QChar(QLatin1Char('\t')) : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The "key" = "value"; entries of a strings file (UTF-8 or UTF-16 with its byte-order mark).
QString stringsValue(const QString& path, const QString& key)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = f.readAll();
    const auto encoding = QStringDecoder::encodingForData(data);
    // The byte-order mark selects the encoding; without one the data is read as UTF-8.
    QStringDecoder decode(encoding.value_or(QStringDecoder::Utf8));
    const QString text = decode(data);
    static const QRegularExpression entry(QStringLiteral(R"re("((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re"));
    auto it = entry.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // Keys are compared after unescaping, and the first matching entry wins.
        if (unescape(m.captured(1)) == key)
            return unescape(m.captured(2));
    }
    return {};
}

} // namespace

void GenericPreferencesPaneController::registerPaneClass(const QString& className, Factory factory)
{
    // Registering a name again replaces its earlier factory.
    registry()[className] = std::move(factory);
}

bool GenericPreferencesPaneController::isPaneClassRegistered(const QString& className)
{
    return registry().count(className) > 0;
}

GenericPreferencesPaneController::Factory GenericPreferencesPaneController::factoryForClass(const QString& className)
{
    auto it = registry().find(className);
    // An unknown class gives an empty function, which tests false; callers must check it before
    // calling.
    return it == registry().end() ? Factory() : it->second;
}

QString GenericPreferencesPaneController::localizedString(const QString& bundlePath, const QString& table,
                                                          const QString& key)
{
    const QString resources = bundlePath + QStringLiteral("/Contents/Resources/");
    QStringList candidates;
    // Only the first two letters of the language count, so "de-AT" looks in "de.lproj/".
    for (const QString& language : NSUserDefaultsLanguage::preferredLanguages())
        candidates << language.left(2) + QStringLiteral(".lproj/");
    // English, then Base, then the resources folder itself (the empty entry) serve as fallbacks.
    candidates << QStringLiteral("en.lproj/") << QStringLiteral("Base.lproj/") << QString();
    for (const QString& folder : candidates) {
        const QString path = resources + folder + table + QStringLiteral(".strings");
        if (QFile::exists(path)) {
            const QString value = stringsValue(path, key);
            // An empty value counts as absent, so the search goes on to the next folder.
            if (!value.isEmpty())
                return value;
        }
    }
    return {};
}

GenericPreferencesPaneController::GenericPreferencesPaneController(const QString& nibName, const QVariantMap& info,
                                                                   QObject* controller, const QString& bundlePath)
    : controller_(controller), nibName_(nibName), bundlePath_(bundlePath)
{
    // The name comes from the strings table, not from the dictionary. It doubles as the pane's
    // identifier in the window, so a translated bundle has a different identifier in each
    // language.
    paneName_ = localizedString(bundlePath, QStringLiteral("InfoPlist"), QStringLiteral("paneName"));
    iconPath_ = info.value(QStringLiteral("iconPath")).toString();
    toolTip_ = info.value(QStringLiteral("toolTip")).toString();
    order_ = info.value(QStringLiteral("order"));
    auto yes = [&](const char* key) {
        const QVariant v = info.value(QLatin1String(key));
        // A real boolean true in the property list does not count; the type must be string and the
        // text exactly "YES".
        return v.typeId() == QMetaType::QString && v.toString() == QLatin1String("YES");
    };
    allowsHorizontalResizing_ = yes("allowsHorizontalResizing");
    allowsVerticalResizing_ = yes("allowsVerticalResizing");
    if (nibName_.isEmpty() || paneName_.isEmpty() || iconPath_.isEmpty() || toolTip_.isEmpty())
        throw VMRException(QStringLiteral("NSInternalInconsistencyException"),
                           QStringLiteral("Dictionary does not contain a nibName, paneName, iconPath, or toolTip entry."));
}

// prefsView_ is a QPointer and turns null when the window deletes the view, so a view already gone
// is not deleted a second time.
GenericPreferencesPaneController::~GenericPreferencesPaneController()
{
    // A view not yet handed to a window is the pane's own.
    if (prefsView_ && !prefsView_->parent())
        delete prefsView_;
}

QImage GenericPreferencesPaneController::paneIcon()
{
    if (!iconLoaded_) {
        // Set before the search, so a bundle without an icon file is not searched again and keeps
        // a null image.
        iconLoaded_ = true;
        const QString resources = bundlePath_ + QStringLiteral("/Contents/Resources/");
        // The path is tried as written first, then with each suffix: "General" looks for
        // "General", "General.svg" and "General.png". The first file that exists ends the search.
        for (const QString& suffix : {QString(), QStringLiteral(".svg"), QStringLiteral(".png")}) {
            if (QFile::exists(resources + iconPath_ + suffix)) {
                paneIcon_ = NSImageAdditions::imageFromFile(resources + iconPath_ + suffix);
                break;
            }
        }
    }
    return paneIcon_;
}

QWidget* GenericPreferencesPaneController::paneView()
{
    if (prefsView_)
        return prefsView_;
    // loadNib must store the view itself through setPrefsView; returning true without doing so
    // still yields null here.
    return loadNib(nibName_) ? prefsView_ : nullptr;
}

// The base class has no view to build, so a pane class that does not override this cannot be
// shown.
bool GenericPreferencesPaneController::loadNib(const QString&) { return false; }
