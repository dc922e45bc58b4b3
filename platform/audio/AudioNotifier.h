#pragma once
// The notification thread of an audio backend: keeps the listeners and delivers queued notices to
// them one at a time on its own thread ("Audio notifications"). Backends queue notices from any
// thread without blocking; queueing allocates, so it is not for the audio I/O thread.

#include "AudioBackend.h"

#include <memory>

class AudioNotifier {
public:
    AudioNotifier();
    ~AudioNotifier(); // delivers nothing more and joins the thread
    AudioNotifier(const AudioNotifier&) = delete;
    AudioNotifier& operator=(const AudioNotifier&) = delete;

    AudioBackend::ListenerToken addSystemListener(AudioBackend::SystemListener listener);
    AudioBackend::ListenerToken addDeviceListener(AudioDeviceID device, AudioBackend::DeviceListener listener);
    void removeListener(AudioBackend::ListenerToken token);
    // Drops the listeners of a device (it is gone); queued notices for it are still delivered.
    void removeDeviceListeners(AudioDeviceID device);
    void flush();

    void postSystem(AudioPropertyCode code);
    void postDevice(AudioDeviceID device, uint32_t element, bool isInput, AudioPropertyCode code);

    bool onNotificationThread() const;

private:
    struct Listener;
    struct State;
    static void run(const std::shared_ptr<State>& s);
    static void deliver(State& s, bool system, AudioDeviceID device, uint32_t element, bool isInput,
                        AudioPropertyCode code);

    // Shared with the thread, so that a notifier let go from inside a listener stays valid until
    // the thread has left.
    std::shared_ptr<State> s_;
};
