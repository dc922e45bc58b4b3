/*
 * Carries meter readings to observers and handles a channel's volume, mute and label. The NoNotfy
 * setters store into atomics and then set levelChanged_; fireChannelNotification() later clears
 * that flag and announces "level", so many writes can end in one announcement. Volume is kept here
 * in proxyVolume_, while mute is read from and written to the hardware device. That device is
 * reached through a weak pointer locked on each call, so without a device the queries answer false
 * and no hardware is touched. Peak times are host clock ticks, with 0 reserved for no peak yet.
 */
#include "AudioChannel.h"

#include "ApplicationServices.h"
#include "AudioDevice.h"
#include "AudioHardwareDevice.h"
#include "HostTime.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "UndoManager.h"

#include <QCoreApplication>

#include <cmath>

namespace {
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

double ticksPerSecond()
{
    // A timescale of zero or less counts as not yet set, so vmr_useconds() is called first and the
    // value is read after it.
    if (VMR_USECONDS_TIMESCALE <= 0)
        vmr_useconds();
    return VMR_USECONDS_TIMESCALE;
}
} // namespace

QList<AudioChannel::Ptr> AudioChannel::channelsFor(const std::shared_ptr<AudioDevice>& device, bool forRecord)
{
    QList<Ptr> out;
    if (!device)
        return out;
    const uint32_t n = device->numberOfChannelsForSection(forRecord ? 1 : 0);
    for (uint32_t i = 0; i < n; ++i) {
        auto ch = std::make_shared<AudioChannel>();
        ch->index_.store(int(i));
        ch->record_ = forRecord;
        // Stored as a weak pointer, so the channels do not keep their device alive.
        ch->device_ = device;
        ch->enabled_ = true;
        out.append(ch);
    }
    return out;
}

AudioChannel::AudioChannel() = default;

AudioSection AudioChannel::section() const
{
    return record_ ? AudioSection::Input : AudioSection::Output;
}

void AudioChannel::setLevelNoNotfy(float v)
{
    level_.store(v, std::memory_order_relaxed);
    // The flag goes up after the value, with release order, so a reader that sees the flag also
    // sees this level. The other way round, the flag could be cleared while the old level is
    // announced.
    levelChanged_.store(true, std::memory_order_release);
}

void AudioChannel::setPeakNoNotfy(float v)
{
    peak_.store(v, std::memory_order_relaxed);
    levelChanged_.store(true, std::memory_order_release);
}

QDateTime AudioChannel::lastPeakTime() const
{
    const uint64_t t = lastPeakTicks_;
    if (!t)
        return {};
    // The ticks are turned into an age and taken off the wall clock: at 1000 ticks per second, a
    // peak 500 ticks back gives 0.5 s, so the result is 500 ms before now.
    const double agoSeconds = (double(vmr_useconds()) - double(t)) / ticksPerSecond();
    return QDateTime::currentDateTime().addMSecs(-qint64(std::llround(agoSeconds * 1000.0)));
}

void AudioChannel::setLastPeakTime(const QDateTime& when)
{
    if (!when.isValid()) {
        lastPeakTicks_ = 0;
        return;
    }
    const double agoSeconds = double(when.msecsTo(QDateTime::currentDateTime())) / 1000.0;
    const double ticks = double(vmr_useconds()) - agoSeconds * ticksPerSecond();
    // A time from before the host clock's zero comes out negative and is held at 1, since 0 would
    // read as no peak.
    lastPeakTicks_ = ticks > 1 ? uint64_t(ticks) : 1;
}

void AudioChannel::resetPeakTime()
{
    resetPeakTimeAt(vmr_useconds());
}

bool AudioChannel::peakCanDropoff() const
{
    return peakCanDropoffAt(vmr_useconds());
}

void AudioChannel::resetPeakTimeAt(uint64_t hostTicks)
{
    lastPeakTicks_.store(hostTicks ? hostTicks : 1, std::memory_order_relaxed);
}

bool AudioChannel::peakCanDropoffAt(uint64_t hostTicks) const
{
    const uint64_t last = lastPeakTicks_.load(std::memory_order_relaxed);
    if (!last)
        return false;
    // Subtracting as doubles avoids unsigned wrap-around when hostTicks is earlier than the stored
    // peak. A gap of exactly one second still answers false.
    const double diff = std::fabs(double(hostTicks) - double(last));
    return diff > ticksPerSecond();
}

void AudioChannel::fireChannelNotification()
{
    // The flag is cleared before level() is read, so a write that lands in between raises it again
    // and is announced next time. A peak, mute or volume change raises the same flag and is also
    // announced as "level".
    if (!levelChanged_.exchange(false))
        return;
    didChangeValueForKey(QStringLiteral("level"), QVariant(), QVariant(level()));
}

ChannelLabel::Ptr AudioChannel::selectedLabel() const
{
    // Mono only covers the stored label, which shows again once the device leaves mono.
    if (auto d = device(); d && d->mono())
        return ChannelLabel::mono();
    std::lock_guard lock(labelMutex_);
    return selectedLabel_;
}

void AudioChannel::setSelectedLabel(const ChannelLabel::Ptr& label)
{
    {
        // The lock ends before the notification is posted: an observer that calls selectedLabel()
        // on this thread would otherwise deadlock on the mutex. Labels are compared by pointer, so
        // an equal but separate object counts as a change.
        std::lock_guard lock(labelMutex_);
        if (label == selectedLabel_)
            return;
        selectedLabel_ = label;
    }
    // A channel that no shared pointer owns (made with the constructor) still posts, with a null
    // object.
    NotificationCenter::defaultCenter().postNotification(kAudioChannelLabelChanged, this, {},
                                                         QVariant::fromValue(Ptr(weak_from_this().lock())));
}

bool AudioChannel::canSetVolumeOnSection(bool input)
{
    auto d = device();
    AudioHardwareDevice* hw = d ? d->coreAudioDevice() : nullptr;
    if (!hw)
        return false;
    // The section comes from the argument, not from record_, so a playback channel can be asked
    // about the input side as well. Channel 0 asks for element 1.
    const auto s = audioSection(input);
    const uint32_t element = uint32_t(index()) + 1;
    try {
        return hw->hasVolumeControl(s, element) && hw->isVolumeSettable(s, element);
    } catch (const AudioHardwareError&) {
        VMR_LOG_AREA_INFO(Shared, kLoggingAudio, "Object %@ doesn't have a settable volume, index %d", d, index());
        return false;
    }
}

uint32_t AudioChannel::muteElement(AudioHardwareDevice& hw)
{
    // A channel without a mute of its own is muted with its section: on most sound servers the
    // section's mute is the only one there is.
    const uint32_t element = uint32_t(index()) + 1;
    if (hw.hasMuteControl(section(), element))
        return element;
    // The section may have no mute either, so callers check hasMuteControl() again on the element
    // they get.
    return kAudioMasterElement;
}

bool AudioChannel::canMute()
{
    auto d = device();
    AudioHardwareDevice* hw = d ? d->coreAudioDevice() : nullptr;
    if (!hw)
        return false;
    const uint32_t element = muteElement(*hw);
    return hw->hasMuteControl(section(), element) && hw->isMuteSettable(section(), element);
}

bool AudioChannel::muted()
{
    auto d = device();
    AudioHardwareDevice* hw = d ? d->coreAudioDevice() : nullptr;
    if (!hw)
        return false;
    try {
        // muteElement() already queries the hardware, so it has to be inside the try.
        const uint32_t element = muteElement(*hw);
        return hw->hasMuteControl(section(), element) && hw->mute(section(), element);
    } catch (const AudioHardwareError& e) {
        VMR_LOG_WARN(Shared, "Unable to get mute state on device %@, error: %d", d, e.status());
        return false;
    }
}

void AudioChannel::setMuted(bool muted)
{
    auto d = device();
    if (AudioHardwareDevice* hw = d ? d->coreAudioDevice() : nullptr) {
        try {
            const uint32_t element = muteElement(*hw);
            if (hw->hasMuteControl(section(), element)) {
                VMR_LOG_INFO(Shared, "Set muted %d", muted);
                hw->setMute(section(), element, muted);
            }
        } catch (const AudioHardwareError& e) {
            VMR_LOG_WARN(Shared, "Unable to set mute state on device %@, error: %d", d, e.status());
        }
    }
    // The mark is set even when no mute control was found or the hardware refused, so the next
    // fireChannelNotification() announces in each case.
    levelChanged_ = true;
}

void AudioChannel::setVolume(float volume)
{
    // The old value is read before the store, for the undo step. Undo runs through setVolume()
    // again and so registers the reverse: after 1.0 to 0.5, undoing sets 1.0 and registers 0.5.
    const float old = proxyVolume_;
    if (ApplicationServices* app = ApplicationServices::shared()) {
        if (UndoManager* undo = app->windowWillReturnUndoManager(nullptr)) {
            // A weak pointer keeps the undo entry from holding the channel alive; once the channel
            // is gone, the step does nothing.
            std::weak_ptr<AudioChannel> weak = weak_from_this();
            undo->registerUndo([weak, old] {
                if (auto ch = weak.lock())
                    ch->setVolume(old);
            });
        }
    }
    proxyVolume_ = volume;
    levelChanged_ = true;
}

void AudioChannel::volumeChangedOnDevice()
{
    // The value sent along is the software volume, not a reading from the hardware.
    didChangeValueForKey(QStringLiteral("volume"), QVariant(), volume());
}

QString AudioChannel::name() const
{
    return stringWithFormat(localized("Ch %d"), index() + 1);
}

QVariantMap AudioChannel::momentoDictionary() const
{
    QVariantMap m;
    m.insert(QStringLiteral("index"), index());
    m.insert(QStringLiteral("proxyVolume"), float(proxyVolume_));
    m.insert(QStringLiteral("enabled"), bool(enabled_));
    const ChannelLabel::Ptr label = selectedLabel();
    // Stored under the base type CodingPtr, which setMomentoDictionary() tries first when it reads
    // the label back.
    m.insert(QStringLiteral("selectedLabel"), label ? QVariant::fromValue<CodingPtr>(label) : QVariant());
    return m;
}

void AudioChannel::setMomentoDictionary(const QVariantMap& momento)
{
    if (momento.contains(QStringLiteral("index")))
        index_.store(momento.value(QStringLiteral("index")).toInt());
    if (momento.contains(QStringLiteral("proxyVolume")))
        proxyVolume_ = momento.value(QStringLiteral("proxyVolume")).toFloat();
    if (momento.contains(QStringLiteral("enabled")))
        setEnabled(momento.value(QStringLiteral("enabled")).toBool());
    if (momento.contains(QStringLiteral("selectedLabel"))) {
        const QVariant v = momento.value(QStringLiteral("selectedLabel"));
        // A present key whose value holds no label leaves this null and clears the current label;
        // a missing key leaves the label alone. A CodingPtr to some other class also ends as null
        // through the dynamic cast.
        ChannelLabel::Ptr label;
        if (v.canConvert<CodingPtr>())
            label = std::dynamic_pointer_cast<ChannelLabel>(v.value<CodingPtr>());
        if (!label && v.canConvert<ChannelLabel::Ptr>())
            label = v.value<ChannelLabel::Ptr>();
        setSelectedLabel(label);
    }
}

QVariant AudioChannel::valueForKey(const QString& key) const
{
    if (key == QLatin1String("level"))
        return level();
    if (key == QLatin1String("peak"))
        return peak();
    // Both names read the same software volume; an unknown key gets an invalid QVariant.
    if (key == QLatin1String("volume") || key == QLatin1String("proxyVolume"))
        return volume();
    if (key == QLatin1String("enabled"))
        return enabled();
    if (key == QLatin1String("index"))
        return index();
    return {};
}
