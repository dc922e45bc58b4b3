/*
 * Holds the process-wide backend and the parts of the audio interface that have a common body.
 * shared() creates the default on demand, and setShared() swaps it under the same mutex. Error
 * texts carry their status code in readable form.
 */
#include "AudioBackend.h"

#include "PulseAudioBackend.h"

#include <mutex>

namespace {
std::mutex sharedMutex;
std::shared_ptr<AudioBackend> sharedBackend;
} // namespace

std::shared_ptr<AudioBackend> AudioBackend::shared()
{
    // Held during creation too, so concurrent first callers get one backend; its constructor must
    // not call shared(), as the mutex is not recursive.
    std::lock_guard lock(sharedMutex);
    if (!sharedBackend)
        sharedBackend = std::make_shared<PulseAudioBackend>();
    return sharedBackend;
}

void AudioBackend::setShared(std::shared_ptr<AudioBackend> backend)
{
    std::shared_ptr<AudioBackend> old;
    {
        std::lock_guard lock(sharedMutex);
        old = std::move(sharedBackend);
        sharedBackend = std::move(backend);
    }
    // old goes here, outside the lock: its destructor joins threads that may ask for shared().
}

std::unique_ptr<AudioStream> AudioBackend::openStream(AudioDeviceID, AudioSection, double, uint32_t, uint32_t,
                                                     AudioStreamClient*)
{
    throw AudioHardwareError(kAudioUnsupportedOperationError, QStringLiteral("This sound system has no streams"));
}

QString audioCodeToString(uint32_t code)
{
    // Splits the code from the highest byte down: 0x77686174 gives "what", while 5 has unprintable
    // zero bytes and gives "5".
    char c[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    for (char ch : c)
        if (ch < 32 || ch > 126)
            return QString::number(code);
    return QString::fromLatin1(c, 4);
}

AudioHardwareError::AudioHardwareError(AudioStatus status, const QString& what)
    : std::runtime_error((what + QStringLiteral(" (") + audioCodeToString(uint32_t(status)) + QLatin1Char(')')).toStdString())
    , status_(status)
{
}
