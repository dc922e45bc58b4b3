/*
 * Checks VMROperationBase as the message between processes, without running a job. Messages are
 * built by its factories, turned into a keyed archive by convertToData and rebuilt by
 * operationFromData, which gives a null pointer for data it does not accept. The tests compare
 * fields after the round trip, have another program read the archive, and feed in damaged or
 * foreign data. They also pin which fields survive when one message is copied onto another, and
 * the exact texts for names, states and sizes.
 */
#include "KeyedArchiver.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "VMROperationBase.h"
#include "VMRProcessMonitor.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

// Archives and decodes in one step. The result is null if decoding fails, so callers assert it
// before they use it.
VMROperationPtr roundTrip(const VMROperationBase& op)
{
    return VMROperationBase::operationFromData(op.convertToData());
}

} // namespace

TEST(WorkerMessage, EveryKeyRoundTrips)
{
    auto op = VMROperationBase::encodeVideoOperation(QStringLiteral("/m/in.mov"), QStringLiteral("/m/out.mov"));
    op->setUniqueID(QStringLiteral("ABC-1"));
    // The error holds a second error in its userInfo, so the archive has to handle a VMRError
    // nested inside a dictionary as well as one at the top.
    op->setError(VMRError{QStringLiteral("EncodeMovieImplementation"), -1,
                          {{kErrorDescriptionKey, QStringLiteral("Failed to encode video")},
                           {kErrorFilePathKey, QStringLiteral("/m/out.mov")},
                           {kErrorUnderlyingErrorKey, QVariant::fromValue(VMRError{kOSStatusErrorDomain, -47, {}})}}});
    // The second argument sets completion, independently of the fraction: the message comes back
    // completed with progress still at 0.25.
    op->setProgress(0.25f, true);
    op->setCancelled(true);
    op->setIsClientRegistered(true);
    op->encodingInfo().flattenOnly = true;
    op->encodingInfo().type = 2;
    op->regInfo().pid = 4242;
    op->regInfo().folders = {QStringLiteral("/home/u/Screencasts"), QStringLiteral("/media/u/USB")};
    op->numOps().numberOnServer = 2;
    op->numOps().opNames = {QStringLiteral("\"Encode video\""), QStringLiteral("\"Create thumbnails\"")};
    // The fractional height would show if the size were rounded to whole numbers on the way.
    op->thumbInfo().thumbSize = QSizeF(320, 200.5);
    op->setMetadata({{kMediaMetadataAudio, QStringLiteral("No Audio")}, {kMediaMetadataSize, 1234}});
    // shouldComplete is the only switch set to false, so a mix-up with one of the others would
    // show below.
    op->testInfo() = TestOpInfo{true, false, true, true, 7};

    const VMROperationPtr back = roundTrip(*op);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->operationType(), VMROperationBase::kEncodeVideo);
    EXPECT_EQ(back->uniqueID(), QStringLiteral("ABC-1"));
    EXPECT_EQ(back->error().domain, QStringLiteral("EncodeMovieImplementation"));
    EXPECT_EQ(back->error().code, -1);
    EXPECT_EQ(back->error().localizedDescription(), QStringLiteral("Failed to encode video"));
    EXPECT_EQ(back->error().userInfo.value(kErrorFilePathKey).toString(), QStringLiteral("/m/out.mov"));
    // value<VMRError>() gives a default error if the variant holds another type, so the code -47
    // shows that the nested error came back as a VMRError and not as a plain dictionary.
    EXPECT_EQ(back->error().userInfo.value(kErrorUnderlyingErrorKey).value<VMRError>().code, -47);
    EXPECT_FLOAT_EQ(back->progress(), 0.25f);
    EXPECT_TRUE(back->completed());
    EXPECT_TRUE(back->cancelled());
    EXPECT_TRUE(back->isClientRegistered());
    EXPECT_EQ(back->encodingInfo().sourceFilename, QStringLiteral("/m/in.mov"));
    EXPECT_EQ(back->encodingInfo().destinationFilename, QStringLiteral("/m/out.mov"));
    EXPECT_TRUE(back->encodingInfo().flattenOnly);
    EXPECT_EQ(back->encodingInfo().type, 2);
    EXPECT_EQ(back->regInfo().pid, 4242);
    EXPECT_EQ(back->regInfo().folders, op->regInfo().folders);
    EXPECT_EQ(back->numOps().numberOnServer, 2);
    EXPECT_EQ(back->numOps().opNames, op->numOps().opNames);
    EXPECT_EQ(back->thumbInfo().thumbSize, QSizeF(320, 200.5));
    EXPECT_EQ(back->metadata().value(kMediaMetadataAudio).toString(), QStringLiteral("No Audio"));
    EXPECT_EQ(back->metadata().value(kMediaMetadataSize).toLongLong(), 1234);
    EXPECT_TRUE(back->testInfo().shouldError);
    EXPECT_FALSE(back->testInfo().shouldComplete);
    EXPECT_TRUE(back->testInfo().shouldThrow);
    EXPECT_TRUE(back->testInfo().shouldCrash);
    EXPECT_EQ(back->testInfo().timeToLive, 7);

    // A fresh message: nil objects come back nil, the size as zero.
    const VMROperationPtr plain = roundTrip(*VMROperationBase::readyToProcessRequestOperation());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->uniqueID().isNull());
    EXPECT_TRUE(plain->error().isNull());
    EXPECT_TRUE(plain->metadata().isEmpty());
    // The factory fills in the PID of the calling process, although the test never sets it.
    EXPECT_EQ(plain->regInfo().pid, VMRProcessMonitor::ourPID());
}

// A round trip through the same code would not notice a layout that only this code understands, so
// plistutil reads the archive here and the test searches its XML.
TEST(WorkerMessage, ArchiveLayoutAsOtherToolsReadIt)
{
    auto op = VMROperationBase::createThumbnailsForVideo(QStringLiteral("/m/a.mov"), QStringLiteral("/c/a"), QSizeF(320, 200));
    const QByteArray data = op->convertToData();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.plist"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    // Closed before the other program starts, so that no bytes are still in the QFile's buffer.
    f.close();
    QProcess p;
    p.start(QStringLiteral("plistutil"), {QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("xml")});
    // Also false if plistutil cannot be started, so the test fails on a machine without it.
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString xml = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(xml.contains(QStringLiteral("<string>NSKeyedArchiver</string>"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("<string>VMROperationBase</string>")));
    // The size is stored as text in the form that stringFromSize gives, not as two numbers.
    EXPECT_TRUE(xml.contains(QStringLiteral("<string>{320, 200}</string>")));
    // A thumbnail message sets few of these fields, yet every key must be present: unused ones
    // such as error or regInfo.pid are written too.
    for (const char* key : {"error", "uniqueID", "opType", "cancelled", "completed", "progress", "isClientRegistered",
                            "encodingInfo.sourceFilename", "encodingInfo.destinationFilename", "encodingInfo.flattenOnly",
                            "encodingInfo.type", "regInfo.pid", "numOps.numberOnServer", "numOps.opNames", "thumbInfo.size",
                            "movieInfo.metadata", "testInfo.shouldError", "testInfo.shouldComplete", "testInfo.shouldThrow",
                            "testInfo.shouldCrash", "testInfo.timeToLive"})
        EXPECT_TRUE(xml.contains(QStringLiteral("<key>%1</key>").arg(QLatin1String(key)))) << key;
}

TEST(WorkerMessage, NamesAndDescriptions)
{
    // The cast pins the value as a signed 32-bit number, which is why it is negative.
    EXPECT_EQ(qint32(VMROperationBase::kHTTPServerTesting), -559038737);
    auto test = VMROperationBase::httpServerTestingOperation();
    EXPECT_EQ(test->nameFromType(), QStringLiteral("HTTP Server Testing"));
    // These defaults make a plain test job complete by itself; TestJobOptions relies on them for
    // its three-second run.
    EXPECT_TRUE(test->testInfo().shouldComplete);
    EXPECT_EQ(test->testInfo().timeToLive, 3);
    // An unknown type gives a text with its number instead of an empty name.
    EXPECT_EQ(VMROperationBase::nameFromType(99), QStringLiteral("Unknown operation name for type: 99"));
    EXPECT_EQ(VMROperationBase::readyToProcessRequestOperation()->operationStateDescription(), QString());
    auto encode = VMROperationBase::encodeVideoOperation(QStringLiteral("/a.mov"), QStringLiteral("/b.mov"));
    encode->encodingInfo().type = 1;
    EXPECT_EQ(encode->operationStateDescription(), QStringLiteral("File: /a.mov -> /b.mov, type 1"));
    // operationName puts quotation marks around the name, nameFromType does not; description uses
    // the quoted form.
    EXPECT_EQ(encode->operationName(), QStringLiteral("\"Encode video\""));
    // No ID was set, and a null ID is printed as "(null)".
    EXPECT_EQ(encode->description(), QStringLiteral("VMROperationBase, \"Encode video\", id:(null). File: /a.mov -> /b.mov, type 1"));
    auto reg = VMROperationBase::registerWithServerOperation();
    // Replaces whatever PID the message holds with a fixed one, so that the text can be predicted.
    reg->regInfo().pid = 12;
    EXPECT_EQ(reg->operationStateDescription(), QStringLiteral("Client PID: 12"));
}

// Copying is selective: the receiving message takes over the record's results but keeps its own
// type, its cancellation and its list of names.
TEST(WorkerMessage, CopiesKeepCancellationAndTheirOwnNames)
{
    auto record = VMROperationBase::encodeVideoOperation(QStringLiteral("/a"), QStringLiteral("/b"));
    record->setUniqueID(QStringLiteral("J1"));
    record->setProgress(0.5f, false);
    record->numOps().numberOnServer = 3;
    record->numOps().opNames = {QStringLiteral("x")};
    record->setMetadata({{kMediaMetadataPath, QStringLiteral("/a")}});

    auto mine = VMROperationBase::returnResultForOperation(QStringLiteral("J1"));
    // The record is not cancelled, so a plain copy of all fields would clear this flag and lose
    // the client's cancel.
    mine->setCancelled(true);
    mine->numOps().opNames = {QStringLiteral("mine")};
    mine->copyFrom(record.get());
    EXPECT_TRUE(mine->cancelled());
    // numberOnServer is taken from the record while opNames beside it is kept, so numOps must not
    // be copied as a whole.
    EXPECT_EQ(mine->numOps().numberOnServer, 3);
    EXPECT_EQ(mine->numOps().opNames, QStringList{QStringLiteral("mine")});
    EXPECT_EQ(mine->operationType(), VMROperationBase::kReturnResult);
    EXPECT_EQ(mine->metadata().value(kMediaMetadataPath).toString(), QStringLiteral("/a"));

    auto poll = VMROperationBase::progressAndCompletionOperation(QStringLiteral("J1"));
    poll->setCancelled(true);
    // Progress goes from 0 to the record's 0.5, while the cancellation set just before stays.
    poll->copyProgressInfoFrom(record.get());
    EXPECT_TRUE(poll->cancelled());
    EXPECT_FLOAT_EQ(poll->progress(), 0.5f);
    // A null source is allowed and changes nothing, so the earlier 0.5 remains.
    poll->copyProgressInfoFrom(nullptr);
    EXPECT_FLOAT_EQ(poll->progress(), 0.5f);
}

TEST(WorkerMessage, AnythingButAMessageDecodesAsNothing)
{
    // Gives a well-formed archive with a familiar key but another class name, so it can only be
    // turned down for its class.
    struct Other : Coding {
        QString className() const override { return QStringLiteral("SavedSettings"); }
        void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt32(1, QStringLiteral("opType")); }
    };
    const QByteArray message = VMROperationBase::readyToProcessRequestOperation()->convertToData();
    QByteArray truncated = message.left(message.size() / 2);
    QByteArray wrongType = message;
    // A message whose opType holds a string instead of a number.
    QVariantMap plist = PropertyList::fromData(message).toMap();
    // The root object is entry 1 of $objects. toMap and toList return copies, so the changed map
    // must be put back into the list, and the list into the plist, before encoding again.
    QVariantList objects = plist.value(QStringLiteral("$objects")).toList();
    QVariantMap root = objects.value(1).toMap();
    root.insert(QStringLiteral("opType"), QStringLiteral("six"));
    objects[1] = root;
    plist.insert(QStringLiteral("$objects"), objects);
    wrongType = PropertyList::toData(plist, PropertyList::Binary);

    // Covers null and empty data, plain text, a message cut in half, a foreign class, a bare
    // dictionary with an opType, and a real message with a wrong value type. Each must give null
    // rather than a half-filled message.
    const QList<QByteArray> cases{
        QByteArray(),
        QByteArray(""),
        QByteArray("hello, this is no archive"),
        truncated,
        KeyedArchiver::archivedDataWithRootObject(std::make_shared<Other>()),
        KeyedArchiver::archivedDataWithRootValue(QVariantMap{{QStringLiteral("opType"), 6}}),
        wrongType,
    };
    // Each case is checked even if an earlier one fails, and the index printed tells which entry
    // of the list it was.
    for (int i = 0; i < cases.size(); ++i)
        EXPECT_FALSE(VMROperationBase::operationFromData(cases[i])) << "case " << i;
}

TEST(WorkerMessage, SizesAsText)
{
    EXPECT_EQ(VMROperationBase::stringFromSize(QSizeF(640, 480)), QStringLiteral("{640, 480}"));
    // Whole numbers are written without decimals, fractions with as many as they need.
    EXPECT_EQ(VMROperationBase::stringFromSize(QSizeF(0.5, 2)), QStringLiteral("{0.5, 2}"));
    EXPECT_EQ(VMROperationBase::sizeFromString(QStringLiteral("{355, 200}")), QSizeF(355, 200));
    // One unusable number rejects the whole text; the 2 is not kept. QSizeF() is the invalid size
    // of -1 by -1, so a failed parse differs from a real size of zero.
    EXPECT_EQ(VMROperationBase::sizeFromString(QStringLiteral("{nan, 2}")), QSizeF());
    EXPECT_EQ(VMROperationBase::sizeFromString(QStringLiteral("garbage")), QSizeF());
}
