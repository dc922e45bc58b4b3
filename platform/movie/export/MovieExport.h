#pragma once
// The movie exporters: a document re-encoded into a new file.
//   'MooV'  a QuickTime movie written by MovieFile: video by the settings' codec (H.264 by
//           default, 4:2:0), sound mixed to one track by the settings' audio format (AAC by
//           default). Settings: the atom container of a movie exporter ('sptl'/'tprl'/'drat'
//           video atoms, 'envi', 'asbd'/'arat' audio atoms, 'enso', 'save').
//   'M4VP'  an iPod MPEG-4 movie (.m4v): H.264 baseline at most 640x480, AAC stereo.
//   'M4VH'  an iPad MPEG-4 movie (.m4v): H.264 main at most 1280x720, AAC stereo.
// The picture keeps its aspect; sizes are even.
//
// Runs on the calling thread. The destination appears only when complete (written beside it
// under a temporary name, then renamed over it; a symlink there is replaced, never followed).

#include "MovieTypes.h"

#include <QByteArray>
#include <QString>
#include <functional>

class MovieDocument;

namespace MovieExport {

// Exporter types.
constexpr FourCC kQuickTimeMovie = fourCC("MooV");
constexpr FourCC kIPodMovie = fourCC("M4VP");
constexpr FourCC kIPadMovie = fourCC("M4VH");

// An encoder failed while the movie was being written (QuickTime's codecErr).
constexpr int codecErr = -8960;

// progress(fraction 0..1) answers false to cancel. Failures: paramErr for an unknown type or
// settings that cannot be used, userCanceledErr when cancelled, the movie layer's codes for read
// and write failures, codecErr for encoder failures, each with a sentence naming the file.
// Progress goes out in steps of a hundredth, 0 first and 1 last.
//
// 'MooV' settings (see ExportSettings.h): empty settings give H.264 at normal quality with
// x264's "medium" preset and AAC stereo at 128 kbit/s (44.1 or 48 kHz, as the source); the
// preset follows the settings' spatial quality. The device types ignore the settings and use
// the "fast" preset. x264 runs its own thread count for all the cores.
MovieStatus exportMovie(MovieDocument& movie, const QString& path, FourCC type, const QByteArray& settings,
                        const std::function<bool(double)>& progress);

} // namespace MovieExport
