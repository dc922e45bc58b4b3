#include "AVCConfiguration.h"

#include "CodecAtoms.h"
#include "VMRException.h"

namespace {

[[noreturn]] void bad(const char* what)
{
    throw VMRException(QStringLiteral("InvalidArgument"), stringWithFormat("Malformed avcC record: %s", what));
}

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(const QByteArray& rbsp) : d_(rbsp) {}
    bool ok() const { return ok_; }
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bit() == 0 && zeros < 32)
            ++zeros;
        return (uint32_t(1) << zeros) - 1 + bits(zeros);
    }

private:
    uint32_t bit()
    {
        if (pos_ >= qsizetype(d_.size()) * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t b = (uint8_t(d_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    const QByteArray& d_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

QByteArray unescape(const QByteArray& nal)
{
    QByteArray out;
    out.reserve(nal.size());
    int zeros = 0;
    for (char c : nal) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = (c == 0) ? zeros + 1 : 0;
        out.append(c);
    }
    return out;
}

bool isHighProfile(int profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

} // namespace

AVCConfiguration AVCConfiguration::fromParameterSets(const QList<QByteArray>& sps, const QList<QByteArray>& pps)
{
    if (sps.isEmpty() || pps.isEmpty())
        throw VMRException(QStringLiteral("InvalidArgument"),
                           QStringLiteral("An H.264 configuration needs a sequence and a picture parameter set"));
    if (sps.first().size() < 4)
        throw VMRException(QStringLiteral("InvalidArgument"), QStringLiteral("H.264 sequence parameter set too short"));
    AVCConfiguration c;
    const QByteArray& s = sps.first();
    c.profile = uint8_t(s[1]);
    c.profileCompatibility = uint8_t(s[2]);
    c.level = uint8_t(s[3]);
    c.sps = sps;
    c.pps = pps;
    if (isHighProfile(c.profile)) {
        const QByteArray rbsp = unescape(s.mid(4));
        BitReader r(rbsp);
        r.ue(); // seq_parameter_set_id
        c.chromaFormat = int(r.ue());
        if (c.chromaFormat == 3)
            r.bits(1);
        c.bitDepthLuma = int(r.ue()) + 8;
        c.bitDepthChroma = int(r.ue()) + 8;
        if (!r.ok())
            throw VMRException(QStringLiteral("InvalidArgument"), QStringLiteral("Truncated H.264 sequence parameter set"));
    }
    return c;
}

AVCConfiguration AVCConfiguration::parse(const QByteArray& payload)
{
    const auto* p = reinterpret_cast<const uint8_t*>(payload.constData());
    const qsizetype n = payload.size();
    if (n < 7)
        bad("too short");
    AVCConfiguration c;
    c.version = p[0];
    if (c.version != 1)
        bad("version is not 1");
    c.profile = p[1];
    c.profileCompatibility = p[2];
    c.level = p[3];
    c.lengthSize = (p[4] & 3) + 1;
    qsizetype pos = 5;
    auto readSets = [&](int count, QList<QByteArray>& into) {
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > n)
                bad("parameter set length past the end");
            const qsizetype len = codec::atoms::readBE16(p + pos);
            pos += 2;
            if (pos + len > n)
                bad("parameter set past the end");
            into.append(payload.mid(pos, len));
            pos += len;
        }
    };
    readSets(p[pos++] & 0x1F, c.sps);
    if (pos >= n)
        bad("no picture parameter set count");
    readSets(p[pos++], c.pps);
    if (isHighProfile(c.profile) && pos + 4 <= n) {
        c.chromaFormat = p[pos] & 3;
        c.bitDepthLuma = (p[pos + 1] & 7) + 8;
        c.bitDepthChroma = (p[pos + 2] & 7) + 8;
    }
    return c;
}

QByteArray AVCConfiguration::payload() const
{
    QByteArray out;
    out.append(char(version));
    out.append(char(profile));
    out.append(char(profileCompatibility));
    out.append(char(level));
    out.append(char(0xFC | ((lengthSize - 1) & 3)));
    out.append(char(0xE0 | (sps.size() & 0x1F)));
    for (const QByteArray& s : sps) {
        codec::atoms::appendBE16(out, uint32_t(s.size()));
        out.append(s);
    }
    out.append(char(pps.size()));
    for (const QByteArray& s : pps) {
        codec::atoms::appendBE16(out, uint32_t(s.size()));
        out.append(s);
    }
    if (isHighProfile(profile)) {
        out.append(char(0xFC | (chromaFormat & 3)));
        out.append(char(0xF8 | ((bitDepthLuma - 8) & 7)));
        out.append(char(0xF8 | ((bitDepthChroma - 8) & 7)));
        out.append(char(0)); // no SPS extensions
    }
    return out;
}

QByteArray AVCConfiguration::atom() const
{
    return codec::atoms::make(codec::fourCC("avcC"), payload());
}

namespace codec::h264 {

namespace {

// Calls fn(begin, length) for every NAL unit between start codes.
template <typename Fn>
void forEachUnit(const uint8_t* d, qsizetype size, Fn&& fn)
{
    qsizetype i = 0;
    qsizetype start = -1;
    while (i + 2 < size) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start >= 0) {
                qsizetype end = i;
                while (end > start && d[end - 1] == 0) // trailing zero bytes belong to the next start code
                    --end;
                if (end > start)
                    fn(d + start, end - start);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start >= 0 && start < size)
        fn(d + start, size - start);
}

} // namespace

QList<QByteArray> annexBUnits(const uint8_t* data, qsizetype size)
{
    QList<QByteArray> units;
    forEachUnit(data, size, [&](const uint8_t* p, qsizetype n) { units.append(QByteArray(reinterpret_cast<const char*>(p), n)); });
    return units;
}

void appendLengthPrefixed(const uint8_t* data, qsizetype size, QByteArray& out)
{
    forEachUnit(data, size, [&](const uint8_t* p, qsizetype n) {
        const int type = p[0] & 0x1F;
        if (type == 7 || type == 8 || type == 9)
            return;
        codec::atoms::appendBE32(out, uint32_t(n));
        out.append(reinterpret_cast<const char*>(p), n);
    });
}

bool splitLengthPrefixed(const QByteArray& sample, int lengthSize, QList<QByteArray>* units)
{
    const auto* p = reinterpret_cast<const uint8_t*>(sample.constData());
    qsizetype pos = 0;
    while (pos < sample.size()) {
        if (pos + lengthSize > sample.size())
            return false;
        qsizetype len = 0;
        for (int i = 0; i < lengthSize; ++i)
            len = (len << 8) | p[pos + i];
        pos += lengthSize;
        if (len == 0 || pos + len > sample.size())
            return false;
        if (units)
            units->append(sample.mid(pos, len));
        pos += len;
    }
    return true;
}

QByteArray toAnnexB(const QByteArray& sample, int lengthSize)
{
    QList<QByteArray> units;
    splitLengthPrefixed(sample, lengthSize, &units);
    QByteArray out;
    for (const QByteArray& u : units) {
        out.append("\0\0\0\1", 4);
        out.append(u);
    }
    return out;
}

} // namespace codec::h264
