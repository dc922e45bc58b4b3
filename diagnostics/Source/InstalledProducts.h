#pragma once
// The maker's products installed beside this tool, found by identifier or by name, the way a
// support ticket needs them: their version, their program (for the system's crash reports) and
// the names their files go by. Each product's build writes an information list
// ("<share>/<product folder>/Info.plist": "CFBundleIdentifier", "CFBundleName",
// "CFBundleExecutable", "CFBundleVersion", "CFBundleShortVersionString" and, where the product's
// settings file is not named after its identifier, "VMRPreferencesDomain"); <share> is the
// "share" folder beside this program's folder. Thread-safe; reads the lists on each call.

#include <QList>
#include <QString>

#include <optional>

struct InstalledProduct {
    QString identifier;
    QString name;
    QString executable;
    QString version;      // the build version
    QString shortVersion;
    QString preferencesDomain; // "<preferences folder>/<domain>.plist"
    QString infoPath;
};

class InstalledProducts {
public:
    static QList<InstalledProduct> all();
    static std::optional<InstalledProduct> withIdentifier(const QString& identifier);
    static std::optional<InstalledProduct> withName(const QString& name);

    // The folder searched (tests); empty restores "<program folder>/../share".
    static void setShareFolder(const QString& folder);
    static QString shareFolder();

    // Whether a name (an identifier, a product name) coming with the support configuration or the
    // command line may become one component of a path: letters, digits, blanks, ".", "_" and "-",
    // not starting with a dot or a blank, no "..". Reverse-domain names with blanks, as the
    // products' own identifiers have ("com.velmarook.Glimtra HD"), pass.
    static bool isPlainName(const QString& name);
};
