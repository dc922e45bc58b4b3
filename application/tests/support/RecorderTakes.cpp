/*
 * Measures a running recorder by writing its sound into a throwaway movie, then decoding that
 * movie's track and taking the level of one tone.
 */
#include "RecorderTakes.h"

#include "AudioTrackProbe.h"
#include "TestSupport.h"
#include "VMRAudioPipe.h"
#include "VMRAudioPump.h"
#include "VMRAudioRecorder.h"
#include "VMRMovie.h"

namespace testsupport {

double recordTake(VMRAudioRecorder& recorder, VMRAudioPipe& pipe, const QString& path, double frequency)
{
    constexpr int kRate = 48000;
    {
        auto movie = VMRMovie::createNewMovie(path, 25);
        const VMRAudioPump* pump = pipe.audioPump();
        recorder.recordAudioToMovie(movie.get());
        // The varispeed pulls 256 frames at a time into the track.
        const uint64_t from = pump->outputIOProcCounter();
        // The counter may already stand above zero, so progress is its growth since `from`: 2 *
        // 48000 / 256 = 375 pulls.
        waitUntil([&] { return pump->outputIOProcCounter() - from >= 2 * kRate / 256; }, 30000);
        recorder.stopRecordingAudioToFile();
        movie->closeMovieStorage();
    }
    const std::vector<float> s = decodeAudioTrack(path, 0, kRate);
    if (s.size() < size_t(kRate))
        return -1;
    // Only the last 48000 samples are measured, so the start of the take does not count.
    return toneLevel(std::vector<float>(s.end() - kRate, s.end()), kRate, frequency);
}

} // namespace testsupport
