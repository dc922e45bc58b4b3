// The sound track of a session follows the host clock, not its source's: a microphone whose clock
// runs 0.05 % fast is recorded for 20 s, and the track's length is the time that passed on the
// host within 10 ms per minute (a track that followed the microphone would be 10 ms too long).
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

} // namespace

TEST(SessionAudioClock, ATrackFromAFastMicrophoneLastsTheHostsTime)
{
    auto backend = std::make_shared<VirtualAudioBackend>();
    AudioBackend::setShared(backend);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clock.mov"));
    double hostSeconds = 0;
    {
        AudioDevice::Ptr mic = addDevice(*backend, QStringLiteral("fast-mic"), true, 1.0005);
        AudioDevice::Ptr out = addDevice(*backend, QStringLiteral("out"), false, 1.0);
        auto movie = VMRMovie::createNewMovie(path, 25);
        {
            VMRAudioRecorder recorder(mic, out);
            recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), nullptr);
            recorder.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            recorder.recordAudioToMovie(movie.get());
            const uint64_t from = vmr_useconds();
            std::this_thread::sleep_for(std::chrono::seconds(20));
            hostSeconds = double(vmr_useconds() - from) / VMR_USECONDS_TIMESCALE;
            recorder.stopRecordingAudioToFile();
            EXPECT_EQ(recorder.audioRecorder(), nullptr);
            recorder.stop();
        }
        movie->closeMovieStorage();
    }
    backend->removeAllDevices();
    backend->flushNotifications();
    AudioBackend::setShared(nullptr);

    const std::vector<float> samples = testsupport::decodeAudioTrack(path, 0, kRate);
    const double trackSeconds = double(samples.size()) / kRate;
    const double allowed = hostSeconds * 0.010 / 60 + 2.0 * kBlock / kRate; // the drift bound, and a block at each end
    EXPECT_NEAR(trackSeconds, hostSeconds, allowed) << "track " << trackSeconds << " s, host " << hostSeconds << " s";
    // The microphone's tone is all there (the pipe took up the faster clock without a gap).
    EXPECT_GT(testsupport::toneLevel(std::vector<float>(samples.end() - kRate, samples.end()), kRate, 440), 0.3);
}
