#pragma once
// One export run: the movie's pictures and mixed sound pulled in step, encoded by the writer of
// the export type, the destination put in place when complete. MovieExport::exportMovie builds
// the sources from a document (VideoFrameReader, MovieAudioExtraction); the job itself only
// sees pull functions, so that it does not care where frames come from.
//
// Progress goes out when it has moved by a hundredth (0 first, 1 last): a caller that does
// work of its own at each call (a run-loop turn) costs the export nothing noticeable.
//
// Runs on the calling thread, progress and sound included; nextFrame is called on a thread of
// the job's own (one at a time, joined before run returns).

#include "ExportVideoSource.h"
#include "MovieTypes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

struct MovieExportSources {
    int32_t timeScale = 600; // of the movie: durations and the output movie
    int64_t duration = 0;

    // Video (no pull: none).
    ExportVideoSource::Pull nextFrame;
    QSize videoSize;                    // display size of the source
    int32_t videoTimeScale = 600;       // of the frames' times
    double videoFrameRate = 0;          // average, 0 when unknown

    // Sound (no fill: none): fill() as MovieAudioExtraction::fill, setFormat() as its
    // setStreamFormat.
    std::function<int(int64_t* frames, uint8_t* const* buffers, int bufferCount, bool* complete)> fillSound;
    std::function<int(const codec::PCMFormat&)> setSoundFormat;
    double soundSampleRate = 0; // highest rate of the source tracks
    QStringList soundCodecs;    // the source tracks' sound formats, named when their sound cannot be read
};

namespace MovieExportJob {

// See MovieExport::exportMovie for types, settings and failures.
MovieStatus run(const MovieExportSources& sources, const QString& path, FourCC type, const QByteArray& settings,
                const std::function<bool(double)>& progress);

// The output picture: the source's size fitted inside `box` keeping the aspect (never
// enlarged), even sizes; an empty box only makes the sizes even.
QSize fitSize(QSize source, QSize box);

} // namespace MovieExportJob
