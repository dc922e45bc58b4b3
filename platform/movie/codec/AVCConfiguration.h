#pragma once
// H.264 in QuickTime form: the 'avcC' decoder configuration record, and samples as
// length-prefixed NAL units instead of an Annex B byte stream.

#include "CodecTypes.h"

#include <QByteArray>
#include <QList>

struct AVCConfiguration {
    int version = 1;
    int profile = 0;
    int profileCompatibility = 0;
    int level = 0;
    int lengthSize = 4; // bytes of each NAL unit's length prefix
    QList<QByteArray> sps;
    QList<QByteArray> pps;
    // From the SPS (High profiles carry them in the record too).
    int chromaFormat = 1;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;

    // Record for these parameter sets (NAL units without start codes); profile, level and chroma
    // format are read from the first SPS. Throws "InvalidArgument" without an SPS or a PPS.
    static AVCConfiguration fromParameterSets(const QList<QByteArray>& sps, const QList<QByteArray>& pps);
    // Parses an 'avcC' payload; throws "InvalidArgument" when it is malformed.
    static AVCConfiguration parse(const QByteArray& payload);

    QByteArray payload() const;
    QByteArray atom() const; // size, 'avcC', payload
};

namespace codec::h264 {

// NAL units of an Annex B byte stream, start codes removed.
QList<QByteArray> annexBUnits(const uint8_t* data, qsizetype size);
// Appends the stream's NAL units to out with 4-byte big-endian lengths, leaving out parameter
// sets and access unit delimiters (they belong in 'avcC'). Allocates only when out must grow.
void appendLengthPrefixed(const uint8_t* data, qsizetype size, QByteArray& out);
// The NAL units of a length-prefixed sample; false when the lengths do not add up to its size.
bool splitLengthPrefixed(const QByteArray& sample, int lengthSize, QList<QByteArray>* units);
// A sample back in Annex B form (for raw .h264 dumps).
QByteArray toAnnexB(const QByteArray& sample, int lengthSize);
inline int nalType(const QByteArray& unit) { return unit.isEmpty() ? -1 : (uint8_t(unit[0]) & 0x1F); }

// What a picture of nothing but skipped macroblocks needs to know of its sequence.
struct SequenceFacts {
    int spsId = 0;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int maxRefFrames = 0;
    bool frameMbsOnly = true;
    int macroblocks = 0; // of a frame
};
// Reads them from an SPS NAL unit; false when it is not one or is malformed.
bool readSequenceFacts(const QByteArray& sps, SequenceFacts* out);
// The id of a PPS NAL unit, -1 when it is not one.
int pictureParameterSetId(const QByteArray& pps);
// A PPS for skip pictures: CAVLC, one reference, no weighted prediction.
QByteArray skipPictureParameterSet(int ppsId, const SequenceFacts& seq);
// A reference P picture (one slice, with the PPS above) whose macroblocks are all skipped: in a
// sequence of one reference frame and frame_num order (picture order type 2) it shows the
// picture before it again, exactly.
QByteArray skipSlice(const SequenceFacts& seq, int ppsId, uint32_t frameNum);
// Adds offset to a slice's frame_num (modulo its range) in place and answers the new one; false
// when the unit is not a slice or is malformed.
bool renumberSlice(QByteArray& nal, const SequenceFacts& seq, uint32_t offset, uint32_t* frameNum);

} // namespace codec::h264
