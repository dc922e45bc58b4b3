#pragma once
// The audio side of a capture session: records the microphone and, optionally, the computer's own
// sound, each as its own track of the session's movie. The computer's sound is taken from the
// virtual two-channel device (a null sink of the sound server): while a take records it, the
// recorder makes it the default output, so applications play into it, and runs a pipe from its
// monitor to the real output so that the user still hears it; stop puts the user's default back,
// and the next start of the application (repairDefaultOutputAfterCrash) does it after a crash. A
// recorder that records no take (the preview's) leaves the default output alone. An output the
// user makes the default mid-take is the one put back at the stop; till then the computer-sound
// device is made the default again, so that the computer's sound goes on being recorded, and the
// delegate is told (kDefaultOutputChangedNotice). Each source has one pipe to the playthrough
// device; its buffers go to that source's track writer.
//
// Errors of a running recording (a track writer that cannot write, audio lost) reach the
// delegate on the writer's thread.
//
// Observable keys (told on the thread that made the change, the device notices on the main
// thread): "recordingFormat" (and "channelLabels" with it), "recording", "sysAudioVolume",
// "sysAudioLeftPower", "sysAudioRightPower", "sysAudioLeftPowerPeak", "sysAudioRightPowerPeak".
//
// Threads: creation, settings, start, stop, pause and the device notices on the owner's (main)
// thread; audioPiped on the output device's I/O thread; checkpoint calls from the checkpointer.
// A recorder that nothing on the owner's thread reaches any more (its devices' notices off) may
// be stopped on another thread, which then waits for the sound server in the owner's place; the
// sound-statistics names may be asked meanwhile.
// Each writer field is guarded by its own lock, held only to read or swap the pointer and to
// queue one buffer; never both at once.

#include "ASBDAndCookie.h"
#include "AudioDevice.h"
#include "AudioDeviceNotificationDelegate.h"
#include "CAQTRecorder.h"
#include "MediaCheckpointer.h"
#include "Observable.h"
#include "StatisticsChartServices.h"
#include "VMRAudioPipe.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class VMRAudioRecorder;
class VMRMovie;

inline const QString kLastKnownOutputDeviceID = QStringLiteral("lastKnownOutputDeviceID");
// The name of the notice a recorder's delegate gets when the user chose another default output
// while the computer's sound was recorded (its reason tells what happened).
inline const QString kDefaultOutputChangedNotice = QStringLiteral("DefaultOutputChanged");

class VMRAudioRecorderDelegate {
public:
    virtual ~VMRAudioRecorderDelegate() = default;
    // A track writer's thread: the recording has a fault (the session ends or warns).
    virtual void audioRecorderFailed(VMRAudioRecorder* recorder, const VMRException& error) = 0;
};

class VMRAudioRecorder : public Observable,
                         public AudioDeviceNotificationDelegate,
                         public MediaCheckpointOperations,
                         public VMRAudioPipeDelegate,
                         public CAQTRecorderDelegate,
                         public GraphableSoundRecorder {
public:
    VMRAudioRecorder(AudioDevice::Ptr microphone, AudioDevice::Ptr playthru);
    ~VMRAudioRecorder() override;

    // When the default output is still the virtual device (an earlier run ended without putting
    // it back), makes the stored last good device (else the first real output) the default
    // again. Answers whether it switched.
    static bool repairDefaultOutputAfterCrash();
    // The first Apple output, else the first output that is not the computer-sound device
    // (preferring one whose monitor is not the default input); null when there is none.
    static AudioDevice::Ptr firstRealOutputDevice();
    // The stored last good device when it still exists, else the first real output.
    static AudioDevice::Ptr goodOutputDevice();

    void setDelegate(VMRAudioRecorderDelegate* delegate) { delegate_ = delegate; }
    void start();
    void stop();

    // Settings.
    void setRecordingFormat(ASBDAndCookie::Ptr microphone, ASBDAndCookie::Ptr system);
    ASBDAndCookie::Ptr recordingFormat() const { return recordingFormat_; }
    ASBDAndCookie::Ptr soundFlowerRecordingFormat() const { return soundFlowerRecordingFormat_; }
    void setCaptureSystemAudio(bool capture) { captureSystemAudio_ = capture; }
    // Whether the system-audio pipes started from now on make the computer-sound device the
    // default output (on unless set): a take's recorder does, a preview's does not.
    void setRoutesDefaultOutput(bool routes) { routesDefaultOutput_ = routes; }
    bool captureSystemAudio() const { return captureSystemAudio_; }
    void setCaptureMicrophoneAudio(bool capture) { captureMicrophoneAudio_ = capture; }
    bool captureMicrophoneAudio() const { return captureMicrophoneAudio_; }
    bool canRecordSystemAudio() const { return AudioDevice::soundflower2ch() != nullptr; }
    // The devices' blocks in frames for the pipes started from now on (0: the devices' own), for
    // a recorder nobody hears: once it is monitored, and no track is being written, its pipes
    // start again with the devices' own blocks.
    void setDeviceBlockFrames(uint32_t frames) { deviceBlockFrames_ = frames; }
    void setMonitorMic(bool monitor);
    // Off is refused while the default output is routed to the computer-sound device: its
    // play-through is then how the user hears the computer.
    void setMonitorSystemAudio(bool monitor);
    bool monitorMic() const { return micPipe_ && micPipe_->monitor(); }
    bool monitorSystemAudio() const { return systemAudioPipe_ && systemAudioPipe_->monitor(); }
    // 0 off, other on; off puts both rates back to 1.0.
    void setAutoAdjustRates(int adjust);
    // 0 none, 1 both, -1 one of the two pipes corrects drift.
    int autoAdjustRates() const;
    void updatePreviewMixdown();
    QString microphoneDeviceName() const override;
    AudioDevice::Ptr fromDevice() const { return fromDevice_; }
    // The computer-sound device, or null when it is not installed.
    AudioDevice::Ptr sysAudioDevice() const { return sysAudioDevice_; }

    // Meters (main thread, for the microphone settings pane). refreshAudioLevels asks each
    // pipe's input device to measure its next buffer and announces the levels measured since
    // the last call; off sets every level of both input devices to 0 (on changes nothing).
    void refreshAudioLevels();
    void refreshAudioLevelsToZero();
    void setMonitorAudioLevels(bool monitor);
    // Level or peak (0..100) of the system-audio device's left or right channel; 0 while
    // computer audio is not recorded.
    float sysAudioLeftPower() const;
    float sysAudioRightPower() const;
    float sysAudioLeftPowerPeak() const;
    float sysAudioRightPowerPeak() const;
    // The loudest level (not peak) of the system-audio channels and of every microphone
    // recording channel, as a fraction 0..1: the session's one-figure audio meter.
    float maximumAudioPowerAllChannels() const;

    // Volume (0..1) of the computer's sound as it reaches its track: the system-audio device's
    // playback volume; 0 without the device. Setting it registers its undo with the
    // application's undo manager (the undo sets the device back, also after this recorder has
    // gone), keeps the device's record volume just below full and unmutes the device for a
    // volume above 0.
    float sysAudioVolume() const;
    void setSysAudioVolume(float volume);

    // Per-device channel state: {"mic": microphone momento, "system": system-audio device
    // momento}; a device that is missing is left out. Setting it restores each device's channels
    // (made now when the device's stream has not started yet) and the running pipes take up the
    // restored volumes and channel choices at once.
    QVariantMap momentoDictionary() const;
    void setMomentoDictionary(const QVariantMap& momento);

    // Pipes.
    void startMicPipe();
    void startSystemAudioPipe();
    void stopMicPipe();
    void stopSystemAudioPipe(bool restore = true);
    void restartPipes();
    // A device of the recorder went away: a source's track goes on as silence (the user is told
    // through the delegate, as sound lost), the play-through output's loss changes nothing.
    void stopAppropriatePipe(const AudioDevice::Ptr& device);
    void adjustForSampleRateChangeOnMain(const AudioDevice::Ptr& device);
    void rememberCurrentOutputDevice();
    void routeDefaultAudioToSoundflower();
    void putBackPreviousOutputDevice();
    // Main thread: the system's default output changed. One the user chose while the output is
    // routed becomes the device put back at the stop, and the routing is made again.
    void defaultOutputChanged();
    static void saveLastKnownGoodDevice(const AudioDevice::Ptr& device);
    static AudioDevice::Ptr lastGoodDevice();
    VMRAudioPipe* micPipe() const { return micPipe_.get(); }
    VMRAudioPipe* systemAudioPipe() const { return systemAudioPipe_.get(); }
    AudioDevice::Ptr toDevice() const { return toDevice_; }
    AudioDevice::Ptr defaultOutputAtTimeOfSwitch() const
    {
        std::lock_guard lock(routeLock_);
        return defaultOutputAtTimeOfSwitch_;
    }

    // Recording into a movie.
    void recordAudioToMovie(VMRMovie* movie);
    void startRecorder();
    bool recording() const;
    void stopRecordingAudioToFile();
    void stopRecordersAndWait();
    void checkpointAndEndEdits();
    void freeRecorderInstances();
    void finalizeMedia();
    void stopAndFreeMicRecorder();
    void stopAndFreeSystemAudioRecorder();
    std::shared_ptr<CAQTRecorder> audioRecorder();
    std::shared_ptr<CAQTRecorder> systemAudioRecorder();

    int32_t micTrackID() const { return micTrackID_; }
    int32_t sysAudioTrackID() const { return sysAudioTrackID_; }
    int64_t startedRecordingAt() const { return startedRecordingAt_; }
    int64_t pauseAmount() const { return pauseAmount_; }
    bool paused() const { return paused_; }
    uint64_t recorderCreationTime() const { return recorderCreationTime_; }
    // At a resume, cutTicks (host ticks) is how much the picture left out for the pause: the
    // tracks leave out as much, from where the pause began. Without it they leave out what
    // came in while paused.
    void togglePause(int64_t cutTicks = -1);
    // The take ends at this host time: sound heard later is not written, even when the stop
    // that ends the writers is held up (by a stalled X server, say). An end already marked stays
    // (the stop that follows a retake's mark ends nothing later). Any thread; 0 clears it, as
    // every recordAudioToMovie does.
    void endSoundAt(uint64_t hostTime);
    // When the sound at the start of the microphone's / the computer's track was heard, in host
    // ticks: as long before the sound last handed to it (below) as the pipe delivered since; 0
    // before the track has sound or without the input device's clock.
    uint64_t micTrackHeardAt();
    uint64_t sysAudioTrackHeardAt();
    // When the sound last handed to each track was heard, in host ticks, from the input
    // device's clock; 0 for a track without sound or clock.
    uint64_t micTrackHeardUpTo();
    uint64_t sysAudioTrackHeardUpTo();

    // VMRAudioPipeDelegate
    void audioPiped(VMRAudioPipe* pipe, const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                    AudioBufferList* data) override;
    // CAQTRecorderDelegate
    void audioTrackWriterFailed(CAQTRecorder* writer, const VMRException& error) override;
    // AudioDeviceNotificationDelegate
    void propertyChangedOnDevice(const std::shared_ptr<AudioDevice>& device, const QVariantMap& info) override;
    void setDelegatesOnDevices(AudioDeviceNotificationDelegate* delegate);

    // GraphableSoundRecorder: the names under which each pipe stores its figures in the master
    // clock's statistics table (VMRAudioRecorderCharts.cpp); none for a pipe that is not there.
    QStringList micSampleChartNames() const override;
    QStringList micQueueChartNames() const override;
    QStringList systemSampleChartNames() const override;
    QStringList systemQueueChartNames() const override;
    // Observable
    QVariant valueForKey(const QString& key) const override;

    // MediaCheckpointOperations
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override;
    void releaseCheckpointer() override;
    int checkpointStarting() override;
    void checkpointYourMediaPlease() override;
    void checkpointEnded() override {}
    void prerollRequired() override;
    bool prerollingCompleted(MediaCheckpointer* checkpointer) override;
    void prerollCompleted() override;
    QString description() const override { return QStringLiteral("VMR Audio Recorder"); }

private:
    std::shared_ptr<CAQTRecorder> takeWriter(std::recursive_mutex& lock, std::shared_ptr<CAQTRecorder>& field);
    std::shared_ptr<CAQTRecorder> makeWriter(VMRAudioPipe* pipe, VMRMovie* movie, const ASBDAndCookie::Ptr& format,
                                             const AudioDevice::Ptr& source);
    std::unique_ptr<VMRAudioPipe> makePipe(const AudioDevice::Ptr& from, const ASBDAndCookie::Ptr& format);
    void useDevicesOwnBlocks();
    // How long the sound server did not answer while the take recorded (not while paused): its
    // pipes bridged it with silence on the host clock. Counted from each writer's start.
    struct Unanswered {
        double base = 0, counted = 0;
    };
    void countUnanswered(VMRAudioPipe* pipe, Unanswered& tally, bool resume);
    // Counts both up to now, once for the take (at its end, or when it is told).
    void closeUnanswered();
    // Reports to the delegate, as sound lost, how long the sound server did not answer in the
    // take (once, for both tracks), before the writers end.
    void tellUnanswered();
    // Reports to the delegate, as sound lost, that a source's device went away mid-take.
    void tellSourceLost(const std::shared_ptr<CAQTRecorder>& writer, const QString& source, const AudioDevice::Ptr& device);
    // putBackPreviousOutputDevice's choice and switch; throws when the sound server fails.
    void switchBackTo(AudioDevice::Ptr back);
    float systemChannelValue(int index, bool peak) const;
    static void setSystemDeviceVolume(const AudioDevice::Ptr& device, float volume);
    // The tracks' places are taken from here (the preroll's end, or the start without one): the
    // pipes' queues are left to the drift correction alone.
    void placeTheTracks();
    static uint64_t heardAt(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe);
    static uint64_t heardUpTo(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe);
    static int64_t framesOnTheirWay(const std::shared_ptr<CAQTRecorder>& writer, VMRAudioPipe* pipe, uint64_t now);

    AudioDevice::Ptr fromDevice_, toDevice_, sysAudioDevice_, defaultOutputAtTimeOfSwitch_;
    std::unique_ptr<VMRAudioPipe> micPipe_, systemAudioPipe_;
    mutable std::mutex pipesLock_; // changes of the two pipe fields, for the statistics names
    std::atomic<int64_t> startedRecordingAt_{0};
    // Between prerollRequired and prerollCompleted: writers made meanwhile wait for the latter.
    std::atomic<bool> awaitingPreroll_{false};
    int64_t pauseAmount_ = 0, pausedAt_ = 0;
    bool paused_ = false;
    std::atomic<bool> reassembling_{false};
    std::atomic<uint64_t> soundEnd_{0};
    std::recursive_mutex monitor_; // reassembling and the final checkpoints
    VMRMovie* movie_ = nullptr;
    VMRMovie* sysAudioMovie_ = nullptr;
    std::shared_ptr<CAQTRecorder> audioRecorder_, systemAudioRecorder_;
    std::recursive_mutex audioRecorderLock_, systemAudioRecorderLock_;
    ASBDAndCookie::Ptr recordingFormat_, soundFlowerRecordingFormat_;
    bool captureSystemAudio_ = false, captureMicrophoneAudio_ = false;
    uint32_t deviceBlockFrames_ = 0;
    uint64_t recorderCreationTime_ = 0;
    int32_t micTrackID_ = -1, sysAudioTrackID_ = -1;
    bool tracksPlaced_ = false; // under monitor_: the tracks' places were taken
    std::mutex unansweredLock_; // the two tallies and whether the take's end closed them
    Unanswered micUnanswered_, sysUnanswered_;
    bool unansweredClosed_ = false;
    std::atomic<VMRAudioRecorderDelegate*> delegate_{nullptr};
    bool routesDefaultOutput_ = true;
    // The default output is routed to the computer-sound device: from the switch until it is put
    // back. defaultOutputAtTimeOfSwitch_ is read and changed under routeLock_; the observer of
    // the default output's changes (its token) lives as long as the routing.
    std::atomic<bool> routed_{false};
    mutable std::mutex routeLock_;
    quint64 defaultOutputObserver_ = 0;
    bool toldOfNewDefault_ = false; // main thread
};
