#pragma once
// The small QuickTime atoms that codecs hang under their sample descriptions ('colr', 'pasp',
// 'esds', 'wave'), and a reader for a run of raw atoms (a sample description's extensions).
// Atoms are written whole: 32-bit big-endian size, type, payload.

#include "CodecTypes.h"

#include <QByteArray>
#include <QList>

namespace codec::atoms {

struct Atom {
    FourCC type = 0;
    QByteArray payload;
};

QByteArray make(FourCC type, const QByteArray& payload);

// The atoms laid end to end in data. ok (when given) is false when a size runs past the end;
// the atoms before that are still returned.
QList<Atom> parse(const QByteArray& data, bool* ok = nullptr);

// Payload of the first atom of that type in data, also looking inside 'wave' atoms; null when
// absent.
QByteArray findPayload(const QByteArray& data, FourCC type);

// 'colr' of type 'nclc' with the three indexes (1, 1, 1 = BT.709 primaries, transfer and matrix).
QByteArray colr(int primaries = 1, int transfer = 1, int matrix = 1);
// 'pasp', the pixel aspect ratio.
QByteArray pasp(int hSpacing = 1, int vSpacing = 1);

// 'esds' with an MPEG-4 audio (object type 0x40) decoder configuration carrying the
// AudioSpecificConfig.
QByteArray esds(const QByteArray& audioSpecificConfig, uint32_t bufferSize, uint32_t maxBitRate, uint32_t avgBitRate);
// 'wave' as QuickTime sound descriptions carry it for AAC: 'frma' ('mp4a'), 'mp4a', the 'esds',
// and the terminator atom.
QByteArray waveForAAC(const QByteArray& esdsAtom);

// The AudioSpecificConfig of an 'esds' payload (after its version and flags); null when none.
QByteArray audioSpecificConfigFromESDSPayload(const QByteArray& payload);
// A magic cookie in any of the forms callers have: the raw AudioSpecificConfig, a whole 'esds'
// or 'wave' atom, or a sample description's extension atoms that contain one of them.
QByteArray audioSpecificConfig(const QByteArray& cookie);

// The channel count an AudioSpecificConfig states (its channel configuration: 1 to 6, or 8 for
// configuration 7); 0 when it leaves the count to a program config element or does not read.
int audioSpecificConfigChannels(const QByteArray& audioSpecificConfig);

// Big-endian stores and loads.
void appendBE16(QByteArray& out, uint32_t v);
void appendBE32(QByteArray& out, uint32_t v);
uint32_t readBE16(const uint8_t* p);
uint32_t readBE32(const uint8_t* p);

} // namespace codec::atoms
