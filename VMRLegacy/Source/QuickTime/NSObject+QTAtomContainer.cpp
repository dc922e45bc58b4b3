/*
 * Walks a classic atom container and writes what it finds as verbose log lines. One route recurses
 * through the whole tree by sibling iteration. The other looks up a fixed set of atoms, the
 * geometry ones under the isiz atom and two encode flags at the root, and decodes their big-endian
 * bytes. Missing atoms and short data become empty arrays or zeros, so the logging code needs no
 * error paths.
 */
#include "NSObject+QTAtomContainer.h"

#include "Log.h"
#include "NSString+Pascal.h"

namespace {

constexpr FourCC code(const char (&s)[5])
{
    return fourCC(s);
}

uint32_t be32(const QByteArray& d, int at)
{
    // Data too short for four bytes reads as 0, so callers that test for nonzero skip a missing, a
    // short and a zero value alike.
    if (d.size() < at + 4)
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    // Each byte is widened to 32 bits before its shift, so the top byte cannot land in a sign bit.
    // Bytes 00 00 02 80 give 640.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The data of the child of that type with ID 1; empty when there is none.
QByteArray dataOf(const AtomContainer& c, AtomContainer::Ref parent, FourCC type)
{
    QByteArray data;
    // A negative parent stands for "parent not found" and gives empty data without a lookup.
    if (parent < 0)
        return data;
    const AtomContainer::Ref ref = c.findChildByID(parent, type, 1);
    if (ref)
        c.atomData(ref, &data);
    return data;
}

} // namespace

void NSObjectQTAtomContainer::showQTAtomContainer(const AtomContainer& container)
{
    showQTAtomContainerChildren(container, AtomContainer::kRoot, 0);
}

void NSObjectQTAtomContainer::showQTAtomContainerChildren(const AtomContainer& container, AtomContainer::Ref parent,
                                                          int indent)
{
    const QString indentation(std::max(1, indent), QLatin1Char(' '));
    AtomContainer::Ref previous = 0;
    // child is both the cursor passed in and the result: 0 asks for the first child, and the loop
    // ends on an error status or when 0 comes back.
    for (AtomContainer::Ref child = 0; container.nextChildAnyType(parent, child, &child) == 0 && child;) {
        FourCC type = 0;
        AtomContainer::ID id = 0;
        int size = 0;
        container.typeAndID(child, &type, &id);
        container.atomDataSize(child, &size);
        VMR_LOG_VERBOSE(Legacy, "%@ Child %d, %@, ID: %d (size: %ld)", indentation, previous,
                        NSStringPascal::osTypeToString(type), id, long(size));
        showQTAtomContainerChildren(container, child, indent + 4);
        previous = child;
    }
}

void NSObjectQTAtomContainer::describeContainer(const AtomContainer& c)
{
    const AtomContainer::Ref isiz = c.findChildByID(AtomContainer::kRoot, code("isiz"), 1);
    // Turns the 0 of a failed lookup into -1, which dataOf answers with empty data for each atom
    // expected below isiz.
    const AtomContainer::Ref under = isiz ? isiz : -1;
    const QByteArray iwdt = dataOf(c, under, code("iwdt"));
    const QByteArray ihgt = dataOf(c, under, code("ihgt"));
    const QByteArray clap = dataOf(c, under, code("clap"));
    const QByteArray pasp = dataOf(c, under, code("pasp"));
    const QByteArray scam = dataOf(c, under, code("scam"));
    const QByteArray dint = dataOf(c, under, code("dint"));
    const QByteArray uenf = dataOf(c, under, code("uenf"));
    const QByteArray envi = dataOf(c, AtomContainer::kRoot, code("envi"));
    const QByteArray enso = dataOf(c, AtomContainer::kRoot, code("enso"));

    if (be32(iwdt, 0))
        VMR_LOG_VERBOSE(Legacy, "Width is %ld", long(be32(iwdt, 0)));
    if (be32(ihgt, 0))
        VMR_LOG_VERBOSE(Legacy, "Height is %ld", long(be32(ihgt, 0)));
    // 32 bytes are four numerator/denominator pairs of 32 bits; this one check covers the reads at
    // offsets 0 to 28.
    if (clap.size() >= 32) {
        VMR_LOG_VERBOSE(Legacy, "We have a clap description!");
        VMR_LOG_VERBOSE(Legacy, "CA Width N/D = %d/%d", int32_t(be32(clap, 0)), int32_t(be32(clap, 4)));
        VMR_LOG_VERBOSE(Legacy, "CA Height N/D = %d/%d", int32_t(be32(clap, 8)), int32_t(be32(clap, 12)));
        VMR_LOG_VERBOSE(Legacy, "Horiz Offset N/D = %d/%d", int32_t(be32(clap, 16)), int32_t(be32(clap, 20)));
        VMR_LOG_VERBOSE(Legacy, "Vert Offset N/D = %d/%d", int32_t(be32(clap, 24)), int32_t(be32(clap, 28)));
    } else {
        VMR_LOG_VERBOSE(Legacy, "Clap data is all zeros");
    }
    if (pasp.size() >= 8) {
        VMR_LOG_VERBOSE(Legacy, "We have a pasp extension!");
        VMR_LOG_VERBOSE(Legacy, "Horizontal spacing %d, Vertical spacing %d", int32_t(be32(pasp, 0)), int32_t(be32(pasp, 4)));
    } else {
        VMR_LOG_VERBOSE(Legacy, "pasp data is all zeros");
    }
    if (be32(scam, 0))
        VMR_LOG_VERBOSE(Legacy, "scam is %@", QString::fromLatin1(scam.left(4)));
    const struct {
        const QByteArray& data;
        const char* line;
    } flags[] = {{dint, "dint is %ld"}, {uenf, "uenf is %ld"}, {envi, "Encode Video is %ld"}, {enso, "Encode Audio is %ld"}};
    // Only the first byte counts, and it is read as signed: 0x01 logs 1, 0xFF logs -1. Empty data
    // is tested first because indexing it would be invalid.
    for (const auto& f : flags)
        if (!f.data.isEmpty() && f.data[0] != 0)
            VMR_LOG_VERBOSE(Legacy, f.line, long(static_cast<signed char>(f.data[0])));
}
