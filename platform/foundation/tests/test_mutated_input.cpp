// Damaged property lists and keyed archives: every one ends in a clear error or a valid value,
// never in an abort, an escaped foreign exception or undefined behaviour (run the suite with the
// sanitizers to see the last).
#include "KeyedArchiver.h"
#include "PropertyList.h"
#include "VMRException.h"

#include "Mutator.h"
#include "TestSupport.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

const uint64_t kSeed = testsupport::mutationSeed(47);
const int kRounds = testsupport::mutationRounds(400);

// A value with one of every kind, nested, as settings and replies hold them.
QVariantMap sampleValue()
{
    return {
        {"name", QStringLiteral("Réglages \u00e9t\u00e9 \U0001F3A5")},
        {"count", qint64(-42)},
        {"big", qint64(0x7FFFFFFFFFFFFFFFLL)},
        {"ratio", 0.5},
        {"enabled", true},
        {"blob", QByteArray("\x00\x01\x02\xff", 4)},
        {"when", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)},
        {"list", QVariantList{qint64(1), QStringLiteral("two"), QVariantList{3.0, false}}},
        {"nested", QVariantMap{{"a", qint64(1)}, {"b", QVariantMap{{"c", QStringLiteral("deep")}}}}},
    };
}

// The bytes of a binary property list of {"\u00e9\u0000": 1}: a UTF-16 key with a NUL inside.
QByteArray keyWithNul()
{
    static const unsigned char bytes[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x62, 0x00, 0xe9, 0x00, 0x00, 0x10, 0x01,
        0x08, 0x0b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A parse result is either a value that can be stored again or an error that says why.
void expectValueOrError(const QByteArray& input)
{
    QString error;
    const QVariant v = PropertyList::fromData(input, &error);
    if (!v.isValid()) {
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    QString why;
    if (!PropertyList::normalized(v, &why).isValid()) {
        EXPECT_FALSE(why.isEmpty());
    }
}

} // namespace

TEST(MutatedPropertyLists, AKeyWithANulIsAnErrorNotAnAbort)
{
    QString error;
    EXPECT_FALSE(PropertyList::fromData(keyWithNul(), &error).isValid());
    EXPECT_TRUE(error.contains(QStringLiteral("NUL"))) << error.toStdString();

    // Handed to the unarchiver, the same bytes are its exception.
    EXPECT_THROW(KeyedUnarchiver::unarchiveValueWithData(keyWithNul()), VMRException);
}

TEST(MutatedPropertyLists, BinaryAndXmlGiveAValueOrAnError)
{
    const QByteArray binary = PropertyList::toData(sampleValue(), PropertyList::Binary);
    const QByteArray xml = PropertyList::toData(sampleValue(), PropertyList::Xml);
    ASSERT_FALSE(binary.isEmpty());
    ASSERT_FALSE(xml.isEmpty());
    testsupport::Mutator mutator(kSeed);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        expectValueOrError(mutator.mutate(binary));
        // The offset table and trailer steer the binary reader: damage there often.
        expectValueOrError(mutator.mutate(binary, binary.size() - 48, binary.size()));
        expectValueOrError(mutator.mutateText(xml));
    }
}

TEST(MutatedPropertyLists, DatesBeyondAnyCalendarAreInvalid)
{
    struct Case {
        double seconds;
        bool valid;
    } cases[] = {{0, true}, {-1e15, true}, {1e15, true}, {9223372036854000.0, false}, {-1e300, false},
                 {qInf(), false}, {qQNaN(), false}};
    for (const Case& c : cases)
        EXPECT_EQ(PropertyList::dateWithTimeIntervalSinceReferenceDate(c.seconds).isValid(), c.valid) << c.seconds;
}

TEST(MutatedKeyedArchives, ADateOutOfRangeIsRefused)
{
    // An archived date whose time is then set far beyond any calendar.
    QVariantMap archive = PropertyList::fromData(KeyedArchiver::archivedDataWithRootValue(
                                                     QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)))
                              .toMap();
    QVariantList objects = archive.value("$objects").toList();
    bool patched = false;
    for (QVariant& o : objects) {
        QVariantMap m = o.toMap();
        if (m.contains("NS.time")) {
            m.insert("NS.time", 9223372036854000.0);
            o = m;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    archive.insert("$objects", objects);
    try {
        KeyedUnarchiver::unarchiveValueWithData(PropertyList::toData(archive));
        FAIL() << "a date out of range was read";
    } catch (const VMRException& e) {
        EXPECT_TRUE(e.reason().contains(QStringLiteral("out of range"))) << e.reason().toStdString();
    }
}

TEST(MutatedKeyedArchives, GiveTheirValueOrTheUnarchiverException)
{
    const QByteArray archive = KeyedArchiver::archivedDataWithRootValue(sampleValue());
    ASSERT_FALSE(archive.isEmpty());
    testsupport::Mutator mutator(kSeed);
    int read = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        try {
            KeyedUnarchiver::unarchiveValueWithData(mutator.mutate(archive));
            ++read;
        } catch (const VMRException& e) {
            EXPECT_FALSE(e.reason().isEmpty());
            ++refused;
        }
    }
    // Both outcomes occur, so the mutations reach past the outer checks.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}
