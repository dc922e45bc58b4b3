#pragma once
// One hardware channel of an AudioDevice section: its index, whether it takes part, a software
// ("proxy") volume, the meter level and peak (0..100), and the label the user picked. Channels are
// made by their device (channelsFor) and live as long as its channel array.
//
// Threads: the metering pass writes level and peak on the audio I/O thread (setLevelNoNotfy,
// setPeakNoNotfy, resetPeakTime) without a lock and without allocating; the main thread reads them
// and announces them with fireChannelNotification, which tells observers of "level" (Observable)
// once per batch of writes. Everything else is for the main thread, except setSelectedLabel,
// which posts kAudioChannelLabelChanged on the calling thread.
//
// Hardware controls of a channel are those of element index + 1 of its device (element 0 is the
// section's master control).

#include "AudioTypes.h"
#include "ChannelLabel.h"
#include "Observable.h"

#include <QDateTime>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

class AudioDevice;
class AudioHardwareDevice;

inline const QString kAudioChannelLabelChanged = QStringLiteral("kAudioChannelLabelChanged");

class AudioChannel : public Observable, public std::enable_shared_from_this<AudioChannel> {
public:
    using Ptr = std::shared_ptr<AudioChannel>;

    // numberOfChannelsForSection of the device, as channels 0..n-1 of that section, enabled.
    static QList<Ptr> channelsFor(const std::shared_ptr<AudioDevice>& device, bool forRecord);

    AudioChannel(); // volume 1.0, level and peak 0, enabled, no label, no device

    std::shared_ptr<AudioDevice> device() const { return device_.lock(); }
    void setDevice(const std::shared_ptr<AudioDevice>& device) { device_ = device; }
    int index() const { return index_.load(std::memory_order_relaxed); }
    bool isRecordChannel() const { return record_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    float level() const { return level_; }
    void setLevel(float v) { level_ = v; }
    float peak() const { return peak_; }
    void setPeak(float v) { peak_ = v; }
    // Audio thread: store and mark the change for the next fireChannelNotification.
    void setLevelNoNotfy(float v);
    void setPeakNoNotfy(float v);
    bool levelChanged() const { return levelChanged_; }

    // The time of the last peak rise; null until the first.
    QDateTime lastPeakTime() const;
    void setLastPeakTime(const QDateTime& when);
    void resetPeakTime(); // now
    // True when more than one second lies between the last peak rise and now; false before the first.
    bool peakCanDropoff() const;
    // The same on the host clock (ticks of vmr_useconds), for the metering pass and its tests.
    void resetPeakTimeAt(uint64_t hostTicks);
    bool peakCanDropoffAt(uint64_t hostTicks) const;

    // Main thread: announces "level" when something was written since the last call.
    void fireChannelNotification();

    // The Mono label while the device is used in mono, else the chosen one (nullptr: none).
    ChannelLabel::Ptr selectedLabel() const;
    // A different object than the stored one is stored and kAudioChannelLabelChanged posted
    // (object: this channel); the same object again does nothing.
    void setSelectedLabel(const ChannelLabel::Ptr& label);

    bool canSetInputVolume() { return canSetVolumeOnSection(true); }
    bool canSetOutputVolume() { return canSetVolumeOnSection(false); }
    bool canSetVolumeOnSection(bool input);
    // Mute control of the channel's element in its own section, else (when the element has none)
    // the section's own mute, which then mutes every channel of the section. canMute lets
    // hardware errors through (AudioHardwareError); muted answers false on errors.
    bool canMute();
    bool muted();
    void setMuted(bool muted);

    float volume() const { return proxyVolume_; }
    // Stores the software volume and registers its undo with the application's undo manager.
    void setVolume(float volume);
    // Main thread: the device's own volume, mute or play-through control of this channel changed;
    // tells the observers of "volume".
    void volumeChangedOnDevice();

    // "Ch %d" with index + 1, localised.
    QString name() const;
    QString description() const { return name(); }
    void setSoloed(bool) {}
    bool soloed() const { return false; }

    // {"index", "proxyVolume", "enabled", "selectedLabel"}; the label as ChannelLabel::Ptr or an
    // invalid QVariant (the null marker).
    QVariantMap momentoDictionary() const;
    // Restores the keys present; "index" and "proxyVolume" are written straight in (no undo, no
    // change mark). An empty map restores nothing.
    void setMomentoDictionary(const QVariantMap& momento);

    QVariant valueForKey(const QString& key) const override;

private:
    friend class AudioDevice;
    AudioSection section() const;
    uint32_t muteElement(AudioHardwareDevice& hw);

    std::weak_ptr<AudioDevice> device_;
    mutable std::mutex labelMutex_;
    ChannelLabel::Ptr selectedLabel_;
    std::atomic<int> index_{0}; // read by the metering pass on the audio thread
    bool record_ = true;
    std::atomic<float> level_{0};
    std::atomic<float> peak_{0};
    std::atomic<float> proxyVolume_{1.0f};
    std::atomic<bool> enabled_{true};
    std::atomic<bool> levelChanged_{false};
    std::atomic<uint64_t> lastPeakTicks_{0}; // 0 = never
};
Q_DECLARE_METATYPE(AudioChannel::Ptr)
