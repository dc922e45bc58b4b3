#pragma once
// Base of the live compression-settings objects: owns one standard compression component
// instance, loads a SavedSettings into it, copies itself and shows the settings dialog, writing
// the chosen settings back into the stored record.
//
// The transfers between stored and live settings run under the process-wide QuickTime lock
// (Device::generalQTLock): loadSettings and show wait for it, copyWithZone waits at most 2 s.
// The dialog itself runs on a private copy without the lock, so recordings keep writing while it
// is up. An object is used by one thread at a time.

#include "Observable.h"
#include "SavedSettings.h"
#include "StandardCompression.h"

#include <QString>

#include <memory>

class AbstractSettings : public Observable {
public:
    ~AbstractSettings() override;

    // The component instance; null when it could not be opened.
    StandardCompression* component() const { return ci_.get(); }

    // Copies the stored settings into the component; nothing for null or an empty record. Raises
    // "CantLoadSetings", "Unable to restore settings. Error %d" when the component refuses them.
    virtual void loadSettings(const SavedSettings* settings);
    // The settings dialog, started from the record. Accepted: the record holds the chosen
    // settings and the answer is true. Cancelled or failed: false, the record is unchanged.
    virtual bool show(SavedSettings* settings);
    // A new object of the same class with the same settings, owned by the caller; null when the
    // QuickTime lock is busy for 2 s. When the settings cannot be transferred, the copy keeps its
    // component's default settings (an error line says so).
    std::unique_ptr<AbstractSettings> copyWithZone() const;
    // The localized "Unknown format".
    virtual QString settingsDescription() const;

protected:
    AbstractSettings() = default;
    // Opens and configures ci_; subclasses call their own from their constructors.
    virtual void openAndConfigureComponent() {}
    // Shows the dialog on the private copy; 0 when accepted. The base accepts at once.
    virtual int showComponent(StandardCompression& editable);
    // A freshly initialised object of the same class.
    virtual std::unique_ptr<AbstractSettings> newSettingsObject() const = 0;

    std::unique_ptr<StandardCompression> ci_;
};
