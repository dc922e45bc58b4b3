/*
 * Builds and reads QuickTime atoms as byte arrays, and digs the AudioSpecificConfig of AAC sound
 * out of them. Writers append big-endian fields to a payload and pass it to make(), which puts
 * size and type in front; the atom from esds() is meant as input for waveForAAC(). Reading runs
 * the other way: parse() cuts a run of atoms, findPayload() searches them, and a recursive
 * descriptor walk finds the config inside an 'esds' payload. The functions keep no state between
 * calls.
 */
#include "CodecAtoms.h"

namespace codec::atoms {

void appendBE16(QByteArray& out, uint32_t v)
{
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

void appendBE32(QByteArray& out, uint32_t v)
{
    out.append(char((v >> 24) & 0xFF));
    out.append(char((v >> 16) & 0xFF));
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

uint32_t readBE16(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

uint32_t readBE32(const uint8_t* p)
{
    // The casts come before the shifts because a plain byte promotes to int, where a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

QByteArray make(FourCC type, const QByteArray& payload)
{
    QByteArray out;
    out.reserve(8 + payload.size());
    // The size field counts its own 8-byte header, so a 4-byte payload is written with size 12.
    appendBE32(out, uint32_t(8 + payload.size()));
    appendBE32(out, type);
    out.append(payload);
    return out;
}

QList<Atom> parse(const QByteArray& data, bool* ok)
{
    QList<Atom> list;
    const auto* p = reinterpret_cast<const uint8_t*>(data.constData());
    qsizetype pos = 0;
    bool good = true;
    while (pos + 8 <= data.size()) {
        const uint32_t size = readBE32(p + pos);
        const FourCC type = readBE32(p + pos + 4);
        // A zero-size atom of type 0 is the terminator inside 'wave'.
        if (size == 0 && type == 0) {
            pos += 8;
            continue;
        }
        // A size below 8 cannot cover its own header. Letting 0 through with a nonzero type would
        // also leave pos unchanged, and the loop would not end.
        if (size < 8 || pos + qsizetype(size) > data.size()) {
            good = false;
            break;
        }
        list.append({type, data.mid(pos + 8, size - 8)});
        pos += size;
    }
    // Catches 1 to 7 trailing bytes, too few for another header. Empty data ends with pos 0 and
    // counts as good.
    if (pos != data.size())
        good = false;
    if (ok)
        *ok = good;
    return list;
}

QByteArray findPayload(const QByteArray& data, FourCC type)
{
    // The parse status is not asked for, so atoms ahead of a damaged one can still be found. The
    // search is depth first: a match inside a 'wave' wins over a later one beside it.
    for (const Atom& a : parse(data)) {
        if (a.type == type)
            return a.payload;
        if (a.type == fourCC("wave")) {
            QByteArray inner = findPayload(a.payload, type);
            if (!inner.isNull())
                return inner;
        }
    }
    return QByteArray();
}

QByteArray colr(int primaries, int transfer, int matrix)
{
    QByteArray p;
    appendBE32(p, fourCC("nclc"));
    appendBE16(p, uint32_t(primaries));
    appendBE16(p, uint32_t(transfer));
    appendBE16(p, uint32_t(matrix));
    return make(fourCC("colr"), p);
}

QByteArray pasp(int hSpacing, int vSpacing)
{
    QByteArray p;
    appendBE32(p, uint32_t(hSpacing));
    appendBE32(p, uint32_t(vSpacing));
    return make(fourCC("pasp"), p);
}

namespace {

// Descriptor lengths in the four-byte form QuickTime writes.
void appendDescriptor(QByteArray& out, uint8_t tag, const QByteArray& body)
{
    // The length is split into 7-bit groups, highest first, with the top bit set on the first
    // three bytes to say that more follow. A body of 300 bytes gives 80 80 82 2C, since 300 = 2 *
    // 128 + 44. Four groups hold 28 bits, so a body must stay below 2^28 bytes.
    const uint32_t len = uint32_t(body.size());
    out.append(char(tag));
    out.append(char(((len >> 21) & 0x7F) | 0x80));
    out.append(char(((len >> 14) & 0x7F) | 0x80));
    out.append(char(((len >> 7) & 0x7F) | 0x80));
    out.append(char(len & 0x7F));
    out.append(body);
}

// On success pos stands at the first body byte and the whole body lies within size, so callers may
// read len bytes without checking again. The length may take one to four bytes, ending at the
// first without its top bit. After a false return pos, tag and len may be half updated.
bool readDescriptorHeader(const uint8_t* p, qsizetype size, qsizetype& pos, uint8_t& tag, qsizetype& len)
{
    if (pos >= size)
        return false;
    tag = p[pos++];
    len = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= size)
            return false;
        const uint8_t b = p[pos++];
        len = (len << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    return pos + len <= size;
}

// Descends from the ES descriptor (0x03) through the decoder configuration (0x04) to the decoder
// specific info (0x05), passing the bytes after the fixed fields to itself. The returned array is
// a copy, so it may outlive p.
QByteArray findDecoderSpecificInfo(const uint8_t* p, qsizetype size)
{
    qsizetype pos = 0;
    while (pos < size) {
        uint8_t tag;
        qsizetype len;
        if (!readDescriptorHeader(p, size, pos, tag, len))
            return QByteArray();
        const uint8_t* body = p + pos;
        if (tag == 0x05)
            return QByteArray(reinterpret_cast<const char*>(body), len);
        if (tag == 0x03) {
            if (len < 3)
                return QByteArray();
            // Two bytes of ES_ID and one of flags come first. The flags then announce optional
            // fields: a 2-byte stream dependence, a URL with a length byte in front, and a 2-byte
            // OCR id. With flags 0, as esds() writes them, the nested descriptors start at offset
            // 3.
            qsizetype skip = 3;
            const uint8_t flags = body[2];
            if (flags & 0x80)
                skip += 2;
            if (flags & 0x40) {
                if (skip >= len)
                    return QByteArray();
                skip += 1 + body[skip];
            }
            if (flags & 0x20)
                skip += 2;
            if (skip > len)
                return QByteArray();
            return findDecoderSpecificInfo(body + skip, len - skip);
        }
        if (tag == 0x04) {
            // The fixed part is 13 bytes: object type 1, stream type 1, buffer size 3, and two bit
            // rates of 4 each, the same fields esds() writes before tag 0x05.
            if (len < 13)
                return QByteArray();
            return findDecoderSpecificInfo(body + 13, len - 13);
        }
        pos += len;
    }
    return QByteArray();
}

} // namespace

QByteArray esds(const QByteArray& asc, uint32_t bufferSize, uint32_t maxBitRate, uint32_t avgBitRate)
{
    QByteArray decConfig;
    decConfig.append(char(0x40)); // MPEG-4 audio
    decConfig.append(char(0x15)); // audio stream, upstream 0, reserved 1
    // The buffer size field is 24 bits wide; higher bits of bufferSize are dropped.
    decConfig.append(char((bufferSize >> 16) & 0xFF));
    decConfig.append(char((bufferSize >> 8) & 0xFF));
    decConfig.append(char(bufferSize & 0xFF));
    appendBE32(decConfig, maxBitRate);
    appendBE32(decConfig, avgBitRate);
    appendDescriptor(decConfig, 0x05, asc);

    QByteArray es;
    appendBE16(es, 0); // ES_ID
    es.append(char(0)); // no stream dependence, URL or OCR
    // Descriptors are nested from the inside out because a length must be known before its body is
    // appended. For a 2-byte config, decConfig is 13 + 5 + 2 = 20 bytes, es is 3 + 25 + 6 = 34,
    // and the finished atom is 8 + 4 + 5 + 34 = 51.
    appendDescriptor(es, 0x04, decConfig);
    appendDescriptor(es, 0x06, QByteArray(1, char(0x02)));

    QByteArray payload;
    appendBE32(payload, 0); // version and flags
    appendDescriptor(payload, 0x03, es);
    return make(fourCC("esds"), payload);
}

QByteArray waveForAAC(const QByteArray& esdsAtom)
{
    QByteArray frmaPayload;
    appendBE32(frmaPayload, fourCC("mp4a"));
    QByteArray body = make(fourCC("frma"), frmaPayload);
    body += make(fourCC("mp4a"), QByteArray(4, '\0'));
    body += esdsAtom;
    // Eight zero bytes read back as size 0 and type 0, the pair that parse() steps over.
    body += QByteArray(8, '\0'); // terminator
    return make(fourCC("wave"), body);
}

QByteArray audioSpecificConfigFromESDSPayload(const QByteArray& payload)
{
    if (payload.size() < 4)
        return QByteArray();
    return findDecoderSpecificInfo(reinterpret_cast<const uint8_t*>(payload.constData()) + 4, payload.size() - 4);
}

QByteArray audioSpecificConfig(const QByteArray& cookie)
{
    if (cookie.size() >= 8) {
        bool ok = false;
        const QList<Atom> list = parse(cookie, &ok);
        // A cookie that parses cleanly but holds no 'esds' falls through and is returned
        // unchanged, as is one with a damaged atom run.
        if (ok && !list.isEmpty()) {
            const QByteArray esdsPayload = findPayload(cookie, fourCC("esds"));
            if (!esdsPayload.isNull())
                return audioSpecificConfigFromESDSPayload(esdsPayload);
        }
    }
    // An AudioSpecificConfig is a few bytes that never parse as a run of atoms.
    return cookie;
}

int audioSpecificConfigChannels(const QByteArray& asc)
{
    // audioObjectType: 5 bits, 31 escapes to 6 more; samplingFrequencyIndex: 4 bits, 15 escapes
    // to a 24-bit frequency; then channelConfiguration: 4 bits.
    const auto* p = reinterpret_cast<const uint8_t*>(asc.constData());
    int bit = 0;
    // Reads n bits, most significant first, moving the shared bit position. Once the data runs out
    // it returns -1 and the position stays at the end, so later reads fail too and the final check
    // of config is enough. Bytes 12 10 split into 00010, 0100, 0010: object type 2, frequency
    // index 4, configuration 2, hence 2 channels.
    auto take = [&](int n) -> int {
        int v = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= asc.size())
                return -1;
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    if (take(5) == 31)
        take(6);
    if (take(4) == 15)
        take(24);
    const int config = take(4);
    if (config <= 0 || config > 7)
        return 0;
    return config == 7 ? 8 : config;
}

} // namespace codec::atoms
