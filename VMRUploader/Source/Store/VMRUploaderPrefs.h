#pragma once
// The hosting library's own small store: "uploader.plist" (an XML property list) in the user's
// "Velmarook Uploader" folder, used by one running application at a time. The lock is a flock on
// "lock-uploader.plist" beside it, held for the life of the process: it is per user, goes away
// with its holder (a stale lock is simply taken), and the file names the holder. The contents are
// process-wide; the framework uses them from the main thread.

#include <QString>
#include <QVariant>

#include <memory>

inline const QString kVMRUploaderFolderName = QStringLiteral("Velmarook Uploader");
inline const QString kVMRUploaderPrefsFileName = QStringLiteral("uploader.plist");

class VMRUploaderPrefs {
public:
    // Takes or confirms the lock; NO (with the holder's name when known) when another running
    // process holds it.
    static bool exclusiveLock(QString* holderName = nullptr);
    // Null when another application holds the lock. Throws "UploaderPrefsConstruction" for a
    // damaged store file.
    static std::unique_ptr<VMRUploaderPrefs> uploaderPrefs();
    static void synchronize();
    // The folder of the store; tests point it elsewhere (this also forgets the loaded contents
    // and gives up the lock).
    static QString storeFolder();
    static void setStoreFolder(const QString& folder);

    ~VMRUploaderPrefs(); // writes the contents when changed
    QVariant objectForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    // Throws "CantStoreNil" for an invalid value, "ObjectNotSerializable" for a value that is no
    // property list (the store is left as it was).
    void setObject(const QVariant& value, const QString& key);
    void setBool(bool value, const QString& key);
    static bool changed();

private:
    VMRUploaderPrefs() = default;
};
