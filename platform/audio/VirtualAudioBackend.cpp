#include "VirtualAudioBackend.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {
uint64_t monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t channelsOf(const QList<uint32_t>& streams)
{
    uint32_t n = 0;
    for (auto c : streams)
        n += c;
    return n;
}

int defaultIndex(AudioDefaultDevice which)
{
    switch (which) {
    case AudioDefaultDevice::Input: return 0;
    case AudioDefaultDevice::Output: return 1;
    case AudioDefaultDevice::SystemOutput: return 2;
    }
    return 0;
}
} // namespace

VirtualAudioBackend::VirtualAudioBackend() = default;
VirtualAudioBackend::~VirtualAudioBackend() = default;

AudioDeviceID VirtualAudioBackend::addDevice(const DeviceSpec& spec)
{
    AudioDeviceID id;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        Device d;
        d.spec = spec;
        d.bornAt = monotonicNanoseconds();
        for (int s = 0; s < 2; ++s) {
            Section& sec = d.sections[s];
            sec.channels = channelsOf(s ? spec.inputStreams : spec.outputStreams);
            sec.volumes.assign(sec.channels + 1, 1.0f);
            sec.mutes.assign(sec.channels + 1, false);
            sec.currentSource = (s ? spec.inputDataSources : spec.outputDataSources).isEmpty() ? 0 : 1;
        }
        devices_.emplace(id, std::move(d));
    }
    notifier_.postSystem(kAudioPropertyDevices);
    return id;
}

void VirtualAudioBackend::removeDevice(AudioDeviceID device)
{
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device);
        if (it == devices_.end() || !it->second.alive)
            return;
        it->second.alive = false;
        for (auto& def : defaults_)
            if (def == device)
                def = 0;
    }
    notifier_.postDevice(device, kAudioMasterElement, false, kAudioPropertyDeviceIsAlive);
    notifier_.postSystem(kAudioPropertyDevices);
}

void VirtualAudioBackend::removeAllDevices()
{
    QList<AudioDeviceID> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, d] : devices_)
            if (d.alive)
                ids.append(id);
    }
    for (auto id : ids)
        removeDevice(id);
}

void VirtualAudioBackend::announceDeviceList()
{
    notifier_.postSystem(kAudioPropertyDevices);
}

void VirtualAudioBackend::failCalls(AudioDeviceID device, const QString& call, AudioStatus status)
{
    std::lock_guard lock(mutex_);
    QHash<QString, AudioStatus>* table = &systemFailures_;
    if (device) {
        auto it = devices_.find(device);
        if (it == devices_.end())
            return;
        table = &it->second.failures;
    }
    if (status)
        table->insert(call, status);
    else
        table->remove(call);
}

void VirtualAudioBackend::setSystemAudioDeviceCommands(bool install, const QList<AudioDriverCommand>& commands)
{
    std::lock_guard lock(mutex_);
    (install ? installCommands_ : uninstallCommands_) = commands;
}

int VirtualAudioBackend::deviceListenerCount(AudioDeviceID device) const
{
    std::lock_guard lock(mutex_);
    return listenerCounts_.value(device);
}

void VirtualAudioBackend::blockCalls(const QString& call, bool blocked)
{
    {
        std::lock_guard lock(gateMutex_);
        if (blocked)
            blockedCalls_.insert(call);
        else
            blockedCalls_.remove(call);
    }
    gate_.notify_all();
}

bool VirtualAudioBackend::waitForBlockedCalls(int n, int timeoutMs)
{
    std::unique_lock lock(gateMutex_);
    return gate_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hanging_ >= n; });
}

void VirtualAudioBackend::hangIfBlocked(const char* call)
{
    std::unique_lock lock(gateMutex_);
    const QString name = QLatin1String(call);
    if (!blockedCalls_.contains(name))
        return;
    ++hanging_;
    gate_.notify_all();
    gate_.wait(lock, [&] { return !blockedCalls_.contains(name); });
    --hanging_;
}

VirtualAudioBackend::Device& VirtualAudioBackend::live(AudioDeviceID id, const char* call)
{
    hangIfBlocked(call);
    auto it = devices_.find(id);
    if (it == devices_.end() || !it->second.alive)
        throw AudioHardwareError(kAudioBadDeviceError, QStringLiteral("No device %1").arg(id));
    if (AudioStatus st = it->second.failures.value(QLatin1String(call)))
        throw AudioHardwareError(st, QStringLiteral("%1 failed on device %2").arg(QLatin1String(call)).arg(id));
    return it->second;
}

void VirtualAudioBackend::checkSystem(const char* call)
{
    hangIfBlocked(call);
    if (AudioStatus st = systemFailures_.value(QLatin1String(call)))
        throw AudioHardwareError(st, QStringLiteral("%1 failed").arg(QLatin1String(call)));
}

QList<AudioDeviceID> VirtualAudioBackend::deviceList()
{
    std::lock_guard lock(mutex_);
    checkSystem("deviceList");
    QList<AudioDeviceID> out;
    for (const auto& [id, d] : devices_)
        if (d.alive)
            out.append(id);
    return out;
}

AudioDeviceID VirtualAudioBackend::deviceForUID(const QString& uid)
{
    std::lock_guard lock(mutex_);
    checkSystem("deviceForUID");
    for (const auto& [id, d] : devices_)
        if (d.alive && d.spec.uid == uid)
            return id;
    return 0;
}

AudioDeviceID VirtualAudioBackend::defaultDevice(AudioDefaultDevice which)
{
    std::lock_guard lock(mutex_);
    checkSystem("defaultDevice");
    return defaults_[defaultIndex(which)];
}

void VirtualAudioBackend::setDefaultDevice(AudioDefaultDevice which, AudioDeviceID device)
{
    {
        std::lock_guard lock(mutex_);
        checkSystem("setDefaultDevice");
        Device& d = live(device, "setDefaultDevice");
        const bool input = which == AudioDefaultDevice::Input;
        if (d.sections[input ? 1 : 0].channels == 0)
            throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Device has no such section"));
        defaults_[defaultIndex(which)] = device;
    }
    notifier_.postSystem(which == AudioDefaultDevice::Input    ? kAudioPropertyDefaultInputDevice
                         : which == AudioDefaultDevice::Output ? kAudioPropertyDefaultOutputDevice
                                                               : kAudioPropertyDefaultSystemOutputDevice);
}

bool VirtualAudioBackend::isAlive(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end())
        throw AudioHardwareError(kAudioBadDeviceError, QStringLiteral("No device %1").arg(device));
    if (AudioStatus st = it->second.failures.value(QStringLiteral("isAlive")))
        throw AudioHardwareError(st, QStringLiteral("isAlive failed"));
    return it->second.alive;
}

QString VirtualAudioBackend::name(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    return live(device, "name").spec.name;
}

QString VirtualAudioBackend::uid(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    return live(device, "uid").spec.uid;
}

uint32_t VirtualAudioBackend::transportType(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    return live(device, "transportType").spec.transport;
}

QList<uint32_t> VirtualAudioBackend::streamChannels(AudioDeviceID device, AudioSection s)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "streamChannels");
    return s == AudioSection::Input ? d.spec.inputStreams : d.spec.outputStreams;
}

double VirtualAudioBackend::nominalSampleRate(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    return live(device, "nominalSampleRate").spec.sampleRate;
}

uint32_t VirtualAudioBackend::bufferFrameSize(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    return live(device, "bufferFrameSize").spec.bufferFrameSize;
}

uint32_t VirtualAudioBackend::maxVariableBufferFrameSize(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "maxVariableBufferFrameSize");
    if (!d.spec.maxVariableBufferFrameSize)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No variable buffer size"));
    return *d.spec.maxVariableBufferFrameSize;
}

uint32_t VirtualAudioBackend::safetyOffset(AudioDeviceID device, AudioSection s)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "safetyOffset");
    const auto& v = s == AudioSection::Input ? d.spec.inputSafetyOffset : d.spec.outputSafetyOffset;
    if (!v)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No safety offset"));
    return *v;
}

uint32_t VirtualAudioBackend::latency(AudioDeviceID device, AudioSection)
{
    std::lock_guard lock(mutex_);
    live(device, "latency");
    return 0;
}

AudioTimeStamp VirtualAudioBackend::currentTime(AudioDeviceID device)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "currentTime");
    AudioTimeStamp ts;
    ts.hostTime = monotonicNanoseconds();
    // A scripted device's clock is the host clock at its own rate.
    ts.sampleTime = double(ts.hostTime - d.bornAt) * d.spec.sampleRate * d.spec.clockRate / 1e9;
    ts.rateScalar = d.spec.clockRate;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    return ts;
}

QList<uint32_t> VirtualAudioBackend::preferredChannelLabels(AudioDeviceID device, AudioSection)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "preferredChannelLabels");
    if (!d.spec.preferredLabels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No preferred channel layout"));
    return *d.spec.preferredLabels;
}

bool VirtualAudioBackend::hasVolumeControl(AudioDeviceID device, AudioSection s, uint32_t element)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "hasVolumeControl");
    const Section& sec = section(d, s);
    return d.spec.volumeControls && sec.channels > 0 && element <= sec.channels;
}

bool VirtualAudioBackend::isVolumeSettable(AudioDeviceID device, AudioSection s, uint32_t element)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "isVolumeSettable");
    const Section& sec = section(d, s);
    if (!d.spec.volumeControls || sec.channels == 0 || element > sec.channels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control"));
    return true;
}

float VirtualAudioBackend::volume(AudioDeviceID device, AudioSection s, uint32_t element)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "volume");
    const Section& sec = section(d, s);
    if (!d.spec.volumeControls || sec.channels == 0 || element > sec.channels)
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control"));
    return sec.volumes[element];
}

void VirtualAudioBackend::setVolume(AudioDeviceID device, AudioSection s, uint32_t element, float scalar)
{
    {
        std::lock_guard lock(mutex_);
        Device& d = live(device, "setVolume");
        Section& sec = section(d, s);
        if (!d.spec.volumeControls || sec.channels == 0 || element > sec.channels)
            throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No volume control"));
        sec.volumes[element] = std::clamp(scalar, 0.0f, 1.0f);
    }
    notifier_.postDevice(device, element, s == AudioSection::Input, kAudioPropertyVolumeScalar);
}

bool VirtualAudioBackend::hasMuteControl(AudioDeviceID device, AudioSection s, uint32_t element)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "hasMuteControl");
    const Section& sec = section(d, s);
    if (sec.channels == 0 || element > sec.channels)
        return false;
    return element == 0 ? d.spec.masterMuteControl : d.spec.channelMuteControls;
}

bool VirtualAudioBackend::isMuteSettable(AudioDeviceID device, AudioSection s, uint32_t element)
{
    if (!hasMuteControl(device, s, element))
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control"));
    std::lock_guard lock(mutex_);
    live(device, "isMuteSettable");
    return true;
}

bool VirtualAudioBackend::mute(AudioDeviceID device, AudioSection s, uint32_t element)
{
    if (!hasMuteControl(device, s, element))
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control"));
    std::lock_guard lock(mutex_);
    Device& d = live(device, "mute");
    return section(d, s).mutes[element];
}

void VirtualAudioBackend::setMute(AudioDeviceID device, AudioSection s, uint32_t element, bool muted)
{
    if (!hasMuteControl(device, s, element))
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No mute control"));
    {
        std::lock_guard lock(mutex_);
        Device& d = live(device, "setMute");
        section(d, s).mutes[element] = muted;
    }
    notifier_.postDevice(device, element, s == AudioSection::Input, kAudioPropertyMute);
}

bool VirtualAudioBackend::hasDataSourceControl(AudioDeviceID device, AudioSection s)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "hasDataSourceControl");
    return !(s == AudioSection::Input ? d.spec.inputDataSources : d.spec.outputDataSources).isEmpty();
}

bool VirtualAudioBackend::isDataSourceSettable(AudioDeviceID device, AudioSection s)
{
    if (!hasDataSourceControl(device, s))
        throw AudioHardwareError(kAudioUnknownPropertyError, QStringLiteral("No data source control"));
    std::lock_guard lock(mutex_);
    live(device, "isDataSourceSettable");
    return true;
}

QList<uint32_t> VirtualAudioBackend::dataSources(AudioDeviceID device, AudioSection s)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "dataSources");
    QList<uint32_t> ids;
    const auto& names = s == AudioSection::Input ? d.spec.inputDataSources : d.spec.outputDataSources;
    for (qsizetype i = 0; i < names.size(); ++i)
        ids.append(uint32_t(i + 1));
    return ids;
}

uint32_t VirtualAudioBackend::currentDataSource(AudioDeviceID device, AudioSection s)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "currentDataSource");
    return section(d, s).currentSource;
}

void VirtualAudioBackend::setCurrentDataSource(AudioDeviceID device, AudioSection s, uint32_t source)
{
    {
        std::lock_guard lock(mutex_);
        Device& d = live(device, "setCurrentDataSource");
        const auto& names = s == AudioSection::Input ? d.spec.inputDataSources : d.spec.outputDataSources;
        if (source == 0 || source > uint32_t(names.size()))
            throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("No data source %1").arg(source));
        section(d, s).currentSource = source;
    }
    notifier_.postDevice(device, kAudioMasterElement, s == AudioSection::Input, kAudioPropertyDataSource);
}

QString VirtualAudioBackend::dataSourceName(AudioDeviceID device, AudioSection s, uint32_t source)
{
    std::lock_guard lock(mutex_);
    const Device& d = live(device, "dataSourceName");
    const auto& names = s == AudioSection::Input ? d.spec.inputDataSources : d.spec.outputDataSources;
    if (source == 0 || source > uint32_t(names.size()))
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("No data source %1").arg(source));
    return names[source - 1];
}

AudioBackend::ListenerToken VirtualAudioBackend::addSystemListener(SystemListener listener)
{
    return notifier_.addSystemListener(std::move(listener));
}

AudioBackend::ListenerToken VirtualAudioBackend::addDeviceListener(AudioDeviceID device, DeviceListener listener)
{
    std::lock_guard lock(mutex_);
    live(device, "addDeviceListener");
    ListenerToken t = notifier_.addDeviceListener(device, std::move(listener));
    listenerCounts_[device]++;
    listenerDevices_.insert(t, device);
    return t;
}

void VirtualAudioBackend::removeListener(ListenerToken token)
{
    {
        std::lock_guard lock(mutex_);
        if (auto it = listenerDevices_.find(token); it != listenerDevices_.end()) {
            listenerCounts_[it.value()]--;
            listenerDevices_.erase(it);
        }
    }
    notifier_.removeListener(token);
}

void VirtualAudioBackend::flushNotifications()
{
    notifier_.flush();
}

QList<AudioDriverCommand> VirtualAudioBackend::systemAudioDeviceCommands(bool install)
{
    std::lock_guard lock(mutex_);
    return install ? installCommands_ : uninstallCommands_;
}

void VirtualAudioBackend::setInputTone(AudioDeviceID device, double frequency, float amplitude)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "setInputTone");
    d.tone->frequency.store(frequency);
    d.tone->amplitude.store(amplitude);
}

void VirtualAudioBackend::holdUpInput(AudioDeviceID device, double seconds)
{
    std::lock_guard lock(mutex_);
    Device& d = live(device, "holdUpInput");
    d.tone->holdUpNs.store(int64_t(seconds * 1e9));
}

std::vector<float> VirtualAudioBackend::playedSamples(AudioDeviceID device) const
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device);
    if (it == devices_.end() || !it->second.played)
        return {};
    const auto& p = *it->second.played;
    return std::vector<float>(p.samples.begin(), p.samples.begin() + long(p.used.load()));
}

std::unique_ptr<AudioStream> VirtualAudioBackend::openStream(AudioDeviceID device, AudioSection s, double sampleRate,
                                                             uint32_t channels, uint32_t bufferFrames, AudioStreamClient* client)
{
    std::shared_ptr<VirtualAudioStream::Tone> tone;
    std::shared_ptr<VirtualAudioStream::Played> played;
    double clockRate = 1.0;
    std::shared_ptr<VirtualAudioClock> clock;
    {
        std::lock_guard lock(mutex_);
        Device& d = live(device, "openStream");
        clock = clock_;
        if (section(d, s).channels == 0)
            throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Device %1 has no such section").arg(device));
        clockRate = d.spec.clockRate;
        tone = d.tone;
        if (s == AudioSection::Output) {
            d.played = std::make_shared<VirtualAudioStream::Played>(kPlayedCapacityFrames * channels);
            played = d.played;
        }
    }
    return std::make_unique<VirtualAudioStream>(s == AudioSection::Input, sampleRate, clockRate, channels,
                                                bufferFrames ? bufferFrames : 512, tone, played, client, clock);
}

void VirtualAudioBackend::setVirtualClock(std::shared_ptr<VirtualAudioClock> clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}
