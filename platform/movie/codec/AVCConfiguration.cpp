/*
 * Reads and writes H.264 parameter sets, the 'avcC' record and slice headers, and converts samples
 * between start codes and length prefixes. Bit fields are reached by unescaping a unit and reading
 * it with BitReader in stream order; new units go through BitWriter and escapedUnit. The slice
 * functions need the SequenceFacts of the stream, chiefly the width of frame_num, so
 * readSequenceFacts comes first. Building or parsing a configuration throws on malformed input,
 * while readSequenceFacts, renumberSlice and splitLengthPrefixed answer false.
 */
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
    // Counts the zeros before the first one bit, then reads that many bits more: 00101 has two
    // zeros followed by 01, giving 4 - 1 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bit() == 0 && zeros < 32)
            ++zeros;
        return (uint32_t(1) << zeros) - 1 + bits(zeros);
    }
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    qsizetype position() const { return pos_; }

private:
    uint32_t bit()
    {
        // Past the end each bit reads as 0 and ok_ stays false, so callers can read a series of
        // fields and check ok() once.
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

// Drops a 3 that follows two zero bytes: 00 00 03 01 becomes 00 00 01. The count restarts after a
// dropped byte, so escapes in close succession are all removed.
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

// Exp-Golomb writer of an RBSP.
class BitWriter {
public:
    void bits(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i)
            bit((v >> i) & 1);
    }
    // Writes v + 1 in binary, preceded by one zero for each bit after its first: 4 becomes 5,
    // binary 101, written as 00101. The 64-bit k keeps the largest v from wrapping to 0.
    void ue(uint32_t v)
    {
        const uint64_t k = uint64_t(v) + 1;
        int len = 0;
        while ((k >> len) > 1)
            ++len;
        bits(len, 0);
        for (int i = len; i >= 0; --i)
            bit(uint32_t(k >> i) & 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
    QByteArray finish()
    {
        bit(1);
        while (fill_ != 0)
            bit(0);
        return out_;
    }

private:
    void bit(uint32_t b)
    {
        cur_ = uint8_t((cur_ << 1) | (b & 1));
        if (++fill_ == 8) {
            out_.append(char(cur_));
            cur_ = 0;
            fill_ = 0;
        }
    }
    QByteArray out_;
    uint8_t cur_ = 0;
    int fill_ = 0;
};

// A NAL unit from its header byte and RBSP, with emulation prevention bytes put in.
QByteArray escapedUnit(uint8_t header, const QByteArray& rbsp)
{
    QByteArray out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
    out.append(char(header));
    int zeros = 0;
    for (char c : rbsp) {
        // After two zeros a byte of 0 to 3 could be taken for a start code or an escape, so a 3
        // goes in front: 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && uint8_t(c) <= 3) {
            out.append(char(3));
            zeros = 0;
        }
        zeros = (c == 0) ? zeros + 1 : 0;
        out.append(c);
    }
    return out;
}

// Reads past a scaling list without keeping it. Once next is 0 the remaining entries repeat last
// and take no bits; reading on would shift all fields after the list.
void skipScalingList(BitReader& r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0)
            next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Profiles whose sequence parameter set carries chroma format and bit depths; for the same ones
// the avcC record has extra bytes at its end.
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

// The first sequence parameter set alone supplies profile, level and format, though both lists are
// stored whole. Outside the high profiles, chroma format and bit depths keep their defaults.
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
    // The extension is optional on reading: a high-profile record that ends here keeps the default
    // format and depths.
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
    // The upper, reserved bits are written as ones: 4-byte lengths give 0xFF, and a single
    // sequence parameter set gives 0xE1 in the next byte.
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

// Reads up to the picture size; fields of no interest are still consumed, as the later ones can
// only be reached through them. *out is written on success alone.
bool readSequenceFacts(const QByteArray& sps, SequenceFacts* out)
{
    if (nalType(sps) != 7 || sps.size() < 5)
        return false;
    const QByteArray rbsp = unescape(sps.mid(4));
    BitReader r(rbsp);
    SequenceFacts f;
    f.spsId = int(r.ue());
    if (isHighProfile(uint8_t(sps[1]))) {
        const uint32_t chroma = r.ue();
        if (chroma == 3)
            r.bits(1);
        r.ue();
        r.ue();
        r.bits(1); // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1)) {
            // Chroma format 3 (4:4:4) has 12 lists, the others 8. The first six are 4x4 with 16
            // entries, the rest 8x8 with 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.ok(); ++i)
                if (r.bits(1))
                    skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    f.log2MaxFrameNum = int(r.ue()) + 4;
    f.pocType = int(r.ue());
    if (f.pocType == 0) {
        r.ue();
    } else if (f.pocType == 1) {
        r.bits(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        // The count comes from the stream; r.ok() ends the loop once the bits run out, however
        // large it is.
        for (uint32_t i = 0; i < cycle && r.ok(); ++i)
            r.se();
    }
    f.maxRefFrames = int(r.ue());
    r.bits(1); // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = r.ue() + 1;
    const uint32_t heightUnits = r.ue() + 1;
    f.frameMbsOnly = r.bits(1) != 0;
    // Without frameMbsOnly the height counts units of half a frame, hence the factor 2: 120 x 68 x
    // 1 and 120 x 34 x 2 both give 8160.
    f.macroblocks = int(widthMbs * heightUnits * (f.frameMbsOnly ? 1 : 2));
    // H.264 limits frame_num to 16 bits, and the slice functions shift by this width relying on
    // that.
    if (!r.ok() || f.log2MaxFrameNum > 16)
        return false;
    *out = f;
    return true;
}

int pictureParameterSetId(const QByteArray& pps)
{
    if (nalType(pps) != 8)
        return -1;
    BitReader r(unescape(pps.mid(1)));
    const uint32_t id = r.ue();
    return r.ok() ? int(id) : -1;
}

// Builds the picture parameter set for skipSlice. Its flags decide which fields a slice header
// has, so the two functions must change together: the deblocking control flag is set because
// skipSlice writes disable_deblocking_filter_idc.
QByteArray skipPictureParameterSet(int ppsId, const SequenceFacts& seq)
{
    BitWriter w;
    w.ue(uint32_t(ppsId));
    w.ue(uint32_t(seq.spsId));
    w.bits(1, 0); // entropy_coding_mode_flag: CAVLC, so that a run of skips is one number
    w.bits(1, 0); // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);      // num_slice_groups_minus1
    w.ue(0);      // num_ref_idx_l0_default_active_minus1: the latest reference only
    w.ue(0);      // num_ref_idx_l1_default_active_minus1
    w.bits(1, 0); // weighted_pred_flag
    w.bits(2, 0); // weighted_bipred_idc
    w.se(0);      // pic_init_qp_minus26
    w.se(0);      // pic_init_qs_minus26
    w.se(0);      // chroma_qp_index_offset
    w.bits(1, 1); // deblocking_filter_control_present_flag
    w.bits(1, 0); // constrained_intra_pred_flag
    w.bits(1, 0); // redundant_pic_cnt_present_flag
    return escapedUnit(0x68, w.finish());
}

// Builds a P picture that repeats the latest reference by skipping all macroblocks. It writes no
// picture order or field flag, so the sequence must have pocType 2 and frameMbsOnly, and ppsId
// must name a set made by skipPictureParameterSet; neither is checked.
QByteArray skipSlice(const SequenceFacts& seq, int ppsId, uint32_t frameNum)
{
    BitWriter w;
    w.ue(0); // first_mb_in_slice
    w.ue(5); // slice_type: P, and so are all slices of the picture
    w.ue(uint32_t(ppsId));
    w.bits(seq.log2MaxFrameNum, frameNum & ((1u << seq.log2MaxFrameNum) - 1));
    // Picture order follows frame_num (type 2): nothing more to say about the order.
    w.bits(1, 0); // num_ref_idx_active_override_flag
    w.bits(1, 0); // ref_pic_list_modification_flag_l0
    w.bits(1, 0); // adaptive_ref_pic_marking_mode_flag: a sliding window like the encoder's
    w.se(0);      // slice_qp_delta
    w.ue(1);      // disable_deblocking_filter_idc: nothing to filter
    w.ue(uint32_t(seq.macroblocks)); // mb_skip_run: every macroblock
    return escapedUnit(0x41, w.finish()); // nal_ref_idc 2, a slice of a non-IDR picture
}

// Adds offset to a slice's frame_num within its width: with 4 bits, 14 + 3 becomes 1. Units that
// are no slices of type 1 or 5, or that end too early, answer false and stay unchanged. *frameNum
// is set even when the number stays the same.
bool renumberSlice(QByteArray& nal, const SequenceFacts& seq, uint32_t offset, uint32_t* frameNum)
{
    const int type = nalType(nal);
    if (type != 1 && type != 5)
        return false;
    // The fields up to frame_num fit in the first bytes; the whole unit is unescaped only to
    // change it.
    QByteArray rbsp = unescape(nal.mid(1, 24));
    BitReader r(rbsp);
    r.ue(); // first_mb_in_slice
    r.ue(); // slice_type
    r.ue(); // pic_parameter_set_id
    const qsizetype at = r.position();
    const uint32_t mask = (1u << seq.log2MaxFrameNum) - 1;
    const uint32_t old = r.bits(seq.log2MaxFrameNum);
    if (!r.ok())
        return false;
    const uint32_t renumbered = (old + offset) & mask;
    if (frameNum)
        *frameNum = renumbered;
    if (renumbered == old)
        return true;
    // The bit position found in the prefix holds for the whole unit, since escapes are removed
    // from the front on.
    rbsp = unescape(nal.mid(1));
    for (int i = 0; i < seq.log2MaxFrameNum; ++i) {
        const qsizetype bit = at + i;
        const uint8_t m = uint8_t(0x80 >> (bit % 8));
        char& byte = rbsp[bit / 8];
        if ((renumbered >> (seq.log2MaxFrameNum - 1 - i)) & 1)
            byte = char(uint8_t(byte) | m);
        else
            byte = char(uint8_t(byte) & ~m);
    }
    // Escaped anew because the changed bits may create or remove a pattern that needs an escape;
    // the unit's size can change with it.
    nal = escapedUnit(uint8_t(nal[0]), rbsp);
    return true;
}

namespace {

// Calls fn(begin, length) for every NAL unit between start codes.
template <typename Fn>
void forEachUnit(const uint8_t* d, qsizetype size, Fn&& fn)
{
    // Bytes before the first start code belong to no unit, so data without one yields nothing. A
    // four-byte start code is found at its second zero byte.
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
        // Leaves out parameter sets (7, 8) and access unit delimiters (9). Lengths are always 4
        // bytes here, so the sample has to be read with a lengthSize of 4. forEachUnit passes no
        // empty unit, so p[0] exists.
        const int type = p[0] & 0x1F;
        if (type == 7 || type == 8 || type == 9)
            return;
        codec::atoms::appendBE32(out, uint32_t(n));
        out.append(reinterpret_cast<const char*>(p), n);
    });
}

// With a null units this only checks the sample. A length of zero or past the end answers false,
// with the units before it already appended; an empty sample answers true.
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
        // The count is passed because the literal starts with zero bytes, which would otherwise
        // end the string.
        out.append("\0\0\0\1", 4);
        out.append(u);
    }
    return out;
}

} // namespace codec::h264
