/*
 * Overwrites the duration of a track's first edit, together with the durations in the track and
 * movie headers, directly in a movie file. The file is read into memory, atomsIn lists the atoms
 * of one level at a time, and the first track whose handler matches is patched in that buffer. The
 * fields keep their width, so no atom moves and the offsets stay valid. The buffer is written back
 * once all three fields are set; the media's own duration is left as it was.
 */
#include "support/AtomPatch.h"

#include <QFile>
#include <QList>

namespace movietest {

namespace {

// Both positions count from the start of the whole buffer; payload follows the header and end is
// exclusive.
struct Atom {
    QByteArray type;
    qsizetype payload = 0, end = 0;
};

quint64 readBE(const QByteArray& b, qsizetype at, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(b[at + i]);
    return v;
}

void writeBE(QByteArray& b, qsizetype at, int bytes, quint64 v)
{
    // Fills from the last byte backwards; bits of v that do not fit are dropped, so callers check
    // the range first.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        b[at + i] = char(v & 0xFF);
}

// The atoms directly inside [begin, end).
QList<Atom> atomsIn(const QByteArray& b, qsizetype begin, qsizetype end)
{
    QList<Atom> out;
    for (qsizetype at = begin; at + 8 <= end;) {
        quint64 size = readBE(b, at, 4);
        qsizetype header = 8;
        if (size == 1 && at + 16 <= end) {
            size = readBE(b, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = quint64(end - at);
        }
        // A size below the header's, or past the end, stops the walk and keeps the atoms found so
        // far. It also ensures that each round moves forward by at least 8 bytes.
        if (size < quint64(header) || size > quint64(end - at))
            break;
        out.append({b.mid(at + 4, 4), at + header, at + qsizetype(size)});
        at += qsizetype(size);
    }
    return out;
}

const Atom* child(const QList<Atom>& atoms, const char* type)
{
    for (const Atom& a : atoms)
        if (a.type == type)
            return &a;
    return nullptr;
}

// Sets the duration field of a full atom (version 0: 32 bits, version 1: 64 bits) found
// `offset0` / `offset1` bytes into its payload.
bool setDurationField(QByteArray& b, const Atom& a, int offset0, int offset1, quint64 duration)
{
    const bool wide = quint8(b[a.payload]) == 1;
    const qsizetype at = a.payload + (wide ? offset1 : offset0);
    // A version 0 field cannot hold 0x100000000 or more, so such a duration is refused rather than
    // cut short.
    if (at + (wide ? 8 : 4) > a.end || (!wide && duration > 0xFFFFFFFFull))
        return false;
    writeBE(b, at, wide ? 8 : 4, duration);
    return true;
}

} // namespace

bool setTrackEditDuration(const QString& path, const QByteArray& handler, quint64 duration)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray b = file.readAll();
    const Atom* moov = child(atomsIn(b, 0, b.size()), "moov");
    if (!moov)
        return false;
    const QList<Atom> inMoov = atomsIn(b, moov->payload, moov->end);
    const Atom* mvhd = child(inMoov, "mvhd");
    for (const Atom& trak : inMoov) {
        if (trak.type != "trak")
            continue;
        const QList<Atom> inTrak = atomsIn(b, trak.payload, trak.end);
        const Atom* tkhd = child(inTrak, "tkhd");
        const Atom* mdia = child(inTrak, "mdia");
        const Atom* edts = child(inTrak, "edts");
        const Atom* hdlr = mdia ? child(atomsIn(b, mdia->payload, mdia->end), "hdlr") : nullptr;
        // The handler type lies 8 bytes in, after version and flags and another four-byte type.
        if (!hdlr || b.mid(hdlr->payload + 8, 4) != handler)
            continue;
        const QList<Atom> inEdts = edts ? atomsIn(b, edts->payload, edts->end) : QList<Atom>();
        const Atom* elst = child(inEdts, "elst");
        // Past the version, the flags and the entry count lies the first entry's duration.
        const bool ok = mvhd && tkhd && elst && readBE(b, elst->payload + 4, 4) > 0 &&
                        setDurationField(b, *mvhd, 16, 24, duration) && setDurationField(b, *tkhd, 20, 28, duration) &&
                        setDurationField(b, *elst, 8, 8, duration);
        return ok && file.seek(0) && file.write(b) == b.size();
    }
    return false;
}

} // namespace movietest
