/*
 * Moves compression settings between a stored record, the live component and its copies, with an
 * atom container as the carrier in each transfer. Loading goes from record to component; the
 * dialog path loads, edits a clone, and sends the accepted result through the component back to
 * the record. Failures surface differently: loadSettings throws, show logs and answers false, and
 * copyWithZone logs.
 */
#include "AbstractSettings.h"

#include "Device.h"
#include "ErrorException.h"
#include "Log.h"

#include <QCoreApplication>

#include <chrono>
#include <mutex>

AbstractSettings::~AbstractSettings() = default;

void AbstractSettings::loadSettings(const SavedSettings* settings)
{
    if (!settings)
        return;
    std::unique_ptr<AtomContainer> container;
    OSStatus err = StandardCompressionErr::noErr;
    try {
        container = settings->atomContainer();
    } catch (const ErrorException& e) {
        // The error code is kept rather than rethrown, so an unreadable record and a refusing
        // component end in the same exception below.
        err = OSStatus(e.error().code);
    }
    // No container and no error means the record is empty, and the component keeps what it has.
    if (!container && err == StandardCompressionErr::noErr)
        return;
    if (err == StandardCompressionErr::noErr) {
        std::lock_guard lock(Device::generalQTLock());
        err = ci_ ? ci_->setSettingsFromAtomContainer(*container) : StandardCompressionErr::badComponentInstance;
    }
    if (err != StandardCompressionErr::noErr)
        throw VMRException(QStringLiteral("CantLoadSetings"), stringWithFormat("Unable to restore settings. Error %d", err));
}

int AbstractSettings::showComponent(StandardCompression&)
{
    return 0;
}

bool AbstractSettings::show(SavedSettings* settings)
{
    if (!settings)
        return false; // nowhere to keep what the dialog chose
    try {
        // The clone is taken from the live component, so the record must be loaded first for the
        // dialog to start from it. After a cancel the component still holds these loaded settings.
        loadSettings(settings);
        std::unique_ptr<StandardCompression> editable;
        {
            std::lock_guard lock(Device::generalQTLock());
            if (ci_)
                editable = ci_->clone();
        }
        if (!editable) {
            VMR_LOG_ERROR(Legacy, "Unble to show settings dialog, error %d", StandardCompressionErr::badComponentInstance);
            return false;
        }
        if (showComponent(*editable) != 0)
            return false;

        OSStatus err;
        AtomContainer chosen;
        {
            std::lock_guard lock(Device::generalQTLock());
            err = editable->getSettingsAsAtomContainer(&chosen);
            // The settings are read back from the live component after it accepts them, so the
            // record stores what the component actually holds. The record is written only when all
            // three transfers succeed.
            if (err == StandardCompressionErr::noErr)
                err = ci_->setSettingsFromAtomContainer(chosen);
            if (err == StandardCompressionErr::noErr)
                err = ci_->getSettingsAsAtomContainer(&chosen);
        }
        if (err != StandardCompressionErr::noErr) {
            VMR_LOG_ERROR(Legacy, "Unble to show settings dialog, error %d", err);
            return false;
        }
        settings->setAtomContainer(chosen);
        return true;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Legacy, "Unble to show settings dialog, error %@", e.description());
        return false;
    }
}

std::unique_ptr<AbstractSettings> AbstractSettings::copyWithZone() const
{
    // Subclasses must return an object here, since its component is read below without a further
    // check.
    std::unique_ptr<AbstractSettings> copy = newSettingsObject();
    std::unique_lock lock(Device::generalQTLock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(2))) {
        VMR_LOG_ERROR(Legacy, "Failed to copy settings - couldn't get QT Lock");
        return nullptr;
    }
    // Either component may have failed to open; that counts as a failed transfer, not as a busy
    // lock.
    OSStatus err = ci_ && copy->ci_ ? StandardCompressionErr::noErr : StandardCompressionErr::badComponentInstance;
    AtomContainer settings;
    if (err == StandardCompressionErr::noErr)
        err = ci_->getSettingsAsAtomContainer(&settings);
    if (err == StandardCompressionErr::noErr)
        err = copy->ci_->setSettingsFromAtomContainer(settings);
    lock.unlock();
    // A failed transfer still answers the copy, with the component's default settings (logged):
    // callers read a null copy as a busy lock.
    if (err != StandardCompressionErr::noErr)
        VMR_LOG_ERROR(Legacy, "Unble to copy settings instance, error %d", err);
    return copy;
}

QString AbstractSettings::settingsDescription() const
{
    return QCoreApplication::translate("Localizable", "Unknown format");
}
