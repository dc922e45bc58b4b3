// The sound track of a session follows the host clock, not its source's: a microphone whose clock
// runs 0.05 % fast is recorded for 20 s, and the track's length is the time that passed on the
// host within 10 ms per minute (a track that followed the microphone would be 10 ms too long).
// And it begins when the recording's preroll ends, as the picture does, also when its writer was
// made while the preroll was still awaited.
#include "ASBDAndCookie.h"
#include "AudioBackend.h"
#include "AudioDevice.h"
#include "AudioSettings_Leopard.h"
#include "AudioStreamFormat.h"
#include "HostTime.h"
#include "VMRAudioRecorder.h"
#include "VMRMovie.h"
#include "VirtualAudioBackend.h"
#include "support/AudioTestSignals.h"
#include "support/AudioTrackProbe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
constexpr int kRate = 48000;
// Small blocks, so that where a recording starts and stops is known to a block.
constexpr uint32_t kBlock = 64;

AudioDevice::Ptr addDevice(VirtualAudioBackend& backend, const QString& uid, bool input, double clockRate)
{
    VirtualAudioBackend::DeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    if (input)
        spec.inputStreams = {2};
    else
        spec.outputStreams = {2};
    spec.bufferFrameSize = kBlock;
    spec.maxVariableBufferFrameSize = kBlock;
    spec.clockRate = clockRate;
    const AudioDeviceID id = backend.addDevice(spec);
    if (input)
        backend.setInputTone(id, 440, 0.5f);
    return AudioDevice::deviceForCoreAudioID(id);
}

// Records a microphone with the given clock rate into a new movie's sound track while `during`
// runs with the started recorder and the movie; answers the track's samples (mono).
template <typename During>
std::vector<float> recordMicrophone(double clockRate, During during)
{
    auto backend = std::make_shared<VirtualAudioBackend>();
    AudioBackend::setShared(backend);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("track.mov"));
    {
        AudioDevice::Ptr mic = addDevice(*backend, QStringLiteral("mic"), true, clockRate);
        AudioDevice::Ptr out = addDevice(*backend, QStringLiteral("out"), false, 1.0);
        auto movie = VMRMovie::createNewMovie(path, 25);
        {
            VMRAudioRecorder recorder(mic, out);
            recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), nullptr);
            recorder.start();
            during(recorder, movie.get());
            recorder.stopRecordingAudioToFile();
            EXPECT_EQ(recorder.audioRecorder(), nullptr);
            recorder.stop();
        }
        movie->closeMovieStorage();
    }
    backend->removeAllDevices();
    backend->flushNotifications();
    AudioBackend::setShared(nullptr);
    return testsupport::decodeAudioTrack(path, 0, kRate);
}

} // namespace

TEST(SessionAudioClock, ATrackFromAFastMicrophoneLastsTheHostsTime)
{
    double hostSeconds = 0;
    const std::vector<float> samples = recordMicrophone(1.0005, [&](VMRAudioRecorder& recorder, VMRMovie* movie) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        recorder.recordAudioToMovie(movie);
        const uint64_t from = vmr_useconds();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        hostSeconds = double(vmr_useconds() - from) / VMR_USECONDS_TIMESCALE;
    });
    const double trackSeconds = double(samples.size()) / kRate;
    const double allowed = hostSeconds * 0.010 / 60 + 2.0 * kBlock / kRate; // the drift bound, and a block at each end
    EXPECT_NEAR(trackSeconds, hostSeconds, allowed) << "track " << trackSeconds << " s, host " << hostSeconds << " s";
    // The microphone's tone is all there (the pipe took up the faster clock without a gap).
    EXPECT_GT(testsupport::toneLevel(std::vector<float>(samples.end() - kRate, samples.end()), kRate, 440), 0.3);
}

TEST(SessionAudioClock, ATrackBeginsWhenThePrerollEndsNotWhenItsWriterWasMade)
{
    double hostSeconds = 0;
    const std::vector<float> samples = recordMicrophone(1.0, [&](VMRAudioRecorder& recorder, VMRMovie* movie) {
        // As a session builds: the preroll is asked for, the track made, and the rest of the
        // pipeline takes its time before the preroll ends.
        recorder.prerollRequired();
        recorder.recordAudioToMovie(movie);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recorder.prerollCompleted();
        const uint64_t from = uint64_t(recorder.startedRecordingAt());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        hostSeconds = double(vmr_useconds() - from) / VMR_USECONDS_TIMESCALE;
    });
    const double trackSeconds = double(samples.size()) / kRate;
    EXPECT_NEAR(trackSeconds, hostSeconds, 0.05) << "track " << trackSeconds << " s, host " << hostSeconds << " s since the preroll ended";
}
