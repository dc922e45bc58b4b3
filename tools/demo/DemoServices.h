#pragma once
// The worker's movie services on the demo's recording: the H.264 and iPad exports, the sound
// mixed down to one AAC stereo track, and thumbnails at a quarter, half and three quarters.

#include <QString>
#include <QStringList>

// Reads `recording`, writes into `out`; answers the files written.
QStringList demoServices(const QString& out, const QString& recording);
