#pragma once
// Receives every hardware property change of one AudioDevice, on the main thread. info holds
// kPropertyChangePropertyID (the four-character code as integer), kPropertyChangeIsInput and
// kPropertyChangeChannelNumber (the element, 0 = master). Implemented by the system-audio recorder.

#include <QVariantMap>

#include <memory>

class AudioDevice;

class AudioDeviceNotificationDelegate {
public:
    virtual ~AudioDeviceNotificationDelegate() = default;
    virtual void propertyChangedOnDevice(const std::shared_ptr<AudioDevice>& device, const QVariantMap& info) = 0;
};
