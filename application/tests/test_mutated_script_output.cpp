// Damaged output of upload scripts, printed by a real child process into the script job: each
// job ends with its error or with a result that is a web address, its progress between 0 and 1,
// and its log no more than what the script printed.

#include "Mutator.h"
#include "ScriptUploadJob.h"
#include "TestSupport.h"
#include "UploadJobFactory.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QUrl>

namespace scriptoutput {

// A script that prints the file beside it and exits.
class PrintingScript {
public:
    PrintingScript()
    {
        QFile f(script());
        if (f.open(QIODevice::WriteOnly)) {
            f.write("#!/bin/sh\nexec cat \"$(dirname \"$0\")/output\"\n");
            f.close();
        }
        QFile::setPermissions(script(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString script() const { return dir_.filePath(QStringLiteral("glmhd-upload.sh")); }

    // Runs a job on the output; empty when the job's end is consistent, else what is wrong.
    QString run(const QByteArray& output) const
    {
        QFile f(dir_.filePath(QStringLiteral("output")));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(output) != output.size())
            return QStringLiteral("cannot write the output");
        f.close();
        UploadJobDescription d;
        d.path = QStringLiteral("/m.mov");
        ScriptUploadJob job(script(), QString(), d);
        if (!testsupport::waitUntil([&] { return !job.going(); }, 60000))
            return QStringLiteral("the job did not end");
        const QString url = job.url();
        if (!url.isEmpty()) {
            const QUrl link(url, QUrl::StrictMode);
            if (!link.isValid() || (link.scheme() != QLatin1String("http") && link.scheme() != QLatin1String("https")) || link.host().isEmpty())
                return QStringLiteral("a result that is no web address: ") + url;
            if (!job.failMessage().isEmpty())
                return QStringLiteral("a result and a failure: ") + job.failMessage();
        } else if (job.failMessage().isEmpty()) {
            return QStringLiteral("an end without result or failure");
        }
        if (!(job.progress() >= 0.0f && job.progress() <= 1.0f))
            return QStringLiteral("progress %1").arg(job.progress());
        // The job may stop reading once it has ended; what it kept is part of what was printed.
        const QString printed = QStringDecoder(QStringDecoder::Utf8).decode(output);
        if (!printed.contains(job.scriptLog()))
            return QStringLiteral("a log of %1 characters that the script did not print").arg(job.scriptLog().size());
        return {};
    }

private:
    QTemporaryDir dir_;
};

// A literal with the NUL bytes in it.
template <size_t N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, qsizetype(N - 1));
}

const QByteArray kGoodOutput = "Uploading \xc3\xa9t\xc3\xa9.mov\nProgress: 1024/4096\nProgress: 4096/4096\n"
                               "URL: https://video.example.com/v/123\n";
const QByteArray kFailingOutput = "Uploading\nProgress: 10/20\nError (5): The server said no\n";

} // namespace scriptoutput

using scriptoutput::bytes;

TEST(MutatedUploadScriptOutput, OddLinesEndInTheErrorOrAWebAddress)
{
    const QByteArray longLine(1 << 20, 'x');
    const QByteArray cases[] = {
        scriptoutput::kGoodOutput,
        scriptoutput::kFailingOutput,
        // Long lines, without a line end, before a result and at the end.
        longLine + "\nURL: https://video.example.com/v/1\n",
        "Progress: " + longLine + "/" + longLine + "\nURL: https://video.example.com/v/1\n",
        "URL: https://video.example.com/v/" + longLine,
        longLine,
        // NUL bytes and bytes that are no UTF-8.
        bytes("Progress: 1\0/2\nURL: https://video.example.com/v/\0\n"),
        bytes("\0\0\0\nError (\0" "7): \xff\xfe\n"),
        "\xc3\nURL: https://video.example.com/\xff\xc0/x\n",
        // Numbers no progress has.
        "Progress: 1e308/1e-308\nProgress: -5/-1\nProgress: nan/inf\nProgress: 99999999999999999999999/1\n"
        "Progress: 0x10/0x20\nProgress: /\nError (99999999999999999999): big\n",
        "Error (-2147483649): small\n",
        // Results that are no web address.
        "URL: javascript:alert(1)\n",
        "URL: file:///etc/passwd\n",
        "URL: http://\n",
        "URL: https://[::1\n",
        "URL: ftp://video.example.com/v\n",
        "URL: \n",
        "URL:https://video.example.com/v\n",
        // Nothing of the protocol.
        "",
        "\n\n\n",
        "Uploading...",
    };
    scriptoutput::PrintingScript script;
    for (const QByteArray& output : cases) {
        const QString wrong = script.run(output);
        EXPECT_TRUE(wrong.isEmpty()) << wrong.toStdString() << "\noutput: " << output.left(200).toStdString();
    }
}

TEST(MutatedUploadScriptOutput, EachDamagedOutputEndsInTheErrorOrAWebAddress)
{
    const uint64_t seed = testsupport::mutationSeed(0x5c418);
    testsupport::Mutator mutator(seed);
    const int rounds = testsupport::mutationRounds(150);
    scriptoutput::PrintingScript script;
    for (int round = 0; round < rounds; ++round) {
        const QByteArray& good = round % 3 == 2 ? scriptoutput::kFailingOutput : scriptoutput::kGoodOutput;
        const QByteArray damaged = round % 2 ? mutator.mutateText(good, 6) : mutator.mutate(good, 6);
        const QString wrong = script.run(damaged);
        EXPECT_TRUE(wrong.isEmpty()) << "seed " << seed << " round " << round << ": " << wrong.toStdString()
                                     << "\noutput: " << damaged.toStdString();
    }
}

TEST(ScriptOutputReader, ALineLongerThanAnyReportIsNoReportAndTheLinesAfterItAreRead)
{
    ScriptOutputReader reader;
    EXPECT_TRUE(reader.feed("Progress: 1/2").isEmpty());
    // Many reads of one line without an end, as a script that never prints a line end gives them.
    const QByteArray piece(4096, 'x');
    for (int i = 0; i < 2048; ++i)
        ASSERT_TRUE(reader.feed(piece).isEmpty());
    const auto events = reader.feed("\nProgress: 1/4\nURL: https://video.example.com/v/1\n");
    ASSERT_EQ(events.size(), 2);
    EXPECT_DOUBLE_EQ(events[0].progress, 0.25);
    EXPECT_EQ(events[1].kind, ScriptOutputReader::Event::Result);
    EXPECT_EQ(events[1].text, QStringLiteral("https://video.example.com/v/1"));
}
