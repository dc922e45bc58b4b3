/*
 * Exercises the sending of support tickets against a local SupportServer and checks both ends of
 * the transfer. The fixture starts the server, a CurlDataLoad posts fields and files to its ticket
 * address, and the tests compare the received parts, the output message, the curl code and the
 * progress reports. The last two tests need no server: they check which addresses CurlDataLoad
 * allows and which form fields Sender builds from a configuration.
 */
#include "CurlDataLoad.h"
#include "Sender.h"
#include "support/SupportServer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// Keeps the percentages in order of arrival without a lock; the test reads them after runCurl()
// has returned.
struct Progress : CurlDataLoadDelegate {
    QList<double> reports;
    void curlDataLoadProgressPercent(CurlDataLoad*, double percent) override { reports << percent; }
};

// Returns the path so that calls can be nested in a file list. The QFile closes, and so flushes,
// when it goes out of scope, before the upload reads the file.
QString writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

class TicketTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server_.begin()); }
    QUrl ticketURL() const { return QUrl(server_.base() + "/ticket"); }
    QUrl configURL() const { return QUrl(server_.base() + "/store/support.info.plist"); }

    QTemporaryDir dir_;
    SupportServer server_{QByteArray()};
};

} // namespace

TEST_F(TicketTest, FieldsGoAsTypedAndFilesInOrderWhateverTheirNames)
{
    // Texts that a command line would have read as files or options, and paths it would split.
    const QVariantMap fields{{"description", "<etc/passwd"}, {"email", "@/etc/hostname"}, {"subject", "-F x=@y;type=a"},
                             {"username", "Zoë, Ünal"}};
    const QStringList files{writeFile(dir_.path() + "/first;type=text,x.txt", "one"),
                            writeFile(dir_.path() + "/second.zip", QByteArray("\0\1two", 5)),
                            writeFile(dir_.path() + "/third, ;.text", "three")};
    CurlDataLoad load(ticketURL(), fields, files, "attachment");
    // The ticket address is plain http on loopback, which allowsURL() accepts only when the
    // configuration address is loopback too; the table in TicketAddress shows both cases.
    load.setSupportHost(configURL());
    ASSERT_TRUE(load.runCurl()) << load.outputMessage().toStdString();
    EXPECT_EQ(load.outputMessage(), "Thank you");
    EXPECT_EQ(load.terminationStatus(), 0);

    ASSERT_EQ(server_.posts().size(), 1);
    const SupportServer::Post post = server_.posts().first();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        // Must be fatal, because a missing part is a null pointer and the checks below dereference
        // it.
        ASSERT_TRUE(post.part(it.key())) << it.key().toStdString();
        EXPECT_EQ(post.field(it.key()), it.value().toString());
        // An empty filename shows that the text went as an ordinary value, so "@/etc/hostname" did
        // not turn into an upload of that file.
        EXPECT_TRUE(post.part(it.key())->filename.isEmpty());
    }
    const QList<QByteArray> contents{"one", QByteArray("\0\1two", 5), "three"};
    for (int i = 0; i < 3; ++i) {
        // File parts take the given prefix plus their index in the list, here attachment0 to
        // attachment2, which ties the order of the files to the names.
        const SupportServer::Part* part = post.part(QStringLiteral("attachment%1").arg(i));
        ASSERT_TRUE(part) << i;
        EXPECT_EQ(part->data, contents[i]);
        // The name arrives without its directory but with its semicolons, commas and spaces
        // intact.
        EXPECT_EQ(part->filename, QFileInfo(files[i]).fileName());
    }
    // Four fields and three files make 7, so nothing was added beyond what was asked for.
    EXPECT_EQ(post.parts.size(), 7);
}

// A completed transfer is not enough for success: the reply itself has to accept the ticket. A
// property list with an error status passes its message on, while a page that is no property list,
// or a list whose root is an array, leaves the message empty.
TEST_F(TicketTest, RepliesThatAreNotAnAcceptanceFail)
{
    struct Case {
        QByteArray reply;
        QString message;
    } cases[] = {
        {R"(<?xml version="1.0"?><plist version="1.0"><dict><key>status</key><string>error</string><key>message</key><string>Ticket refused</string></dict></plist>)",
         "Ticket refused"},
        {"<html>Internal error</html>", ""},
        {R"(<?xml version="1.0"?><plist version="1.0"><array><string>ok</string></array></plist>)", ""},
    };
    for (const Case& c : cases) {
        server_.setRawReply(c.reply);
        CurlDataLoad load(ticketURL(), {{"a", "b"}}, {}, "attachment");
        load.setSupportHost(configURL());
        EXPECT_FALSE(load.runCurl()) << c.reply.constData();
        EXPECT_EQ(load.outputMessage(), c.message);
    }
}

TEST_F(TicketTest, RefusedConnectionAndMissingFileReportCurlsCode)
{
    QTcpServer closed;
    // Port 0 lets the system pick a free port; closing the listener again leaves a loopback
    // address where the connection is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/ticket").arg(closed.serverPort()));
    closed.close();
    CurlDataLoad refused(url, {{"a", "b"}}, {}, "attachment");
    refused.setSupportHost(url);
    EXPECT_FALSE(refused.runCurl());
    // 7 is curl's code for a failed connection.
    EXPECT_EQ(refused.terminationStatus(), 7);
    EXPECT_EQ(refused.outputMessage(), "CURL data request failed with error code: 7");

    CurlDataLoad missing(ticketURL(), {{"a", "b"}}, {dir_.path() + "/gone.txt"}, "attachment");
    missing.setSupportHost(configURL());
    EXPECT_FALSE(missing.runCurl());
    // 26 is curl's code for a read error, here from a file that was not created. The server must
    // not have recorded a post either.
    EXPECT_EQ(missing.terminationStatus(), 26);
    EXPECT_TRUE(server_.posts().isEmpty());
}

TEST_F(TicketTest, ACancelledSendStopsTheTransfer)
{
    // The slow reply keeps the transfer going long enough for a progress report to raise the flag
    // before the end.
    server_.setSlowReply(true);
    std::atomic<bool> cancelled{false};
    struct CancelAtFirstReport : CurlDataLoadDelegate {
        std::atomic<bool>* flag;
        void curlDataLoadProgressPercent(CurlDataLoad*, double) override { *flag = true; }
    } delegate;
    // The pointer has no initial value, so it must be set before runCurl() can report. The flag
    // and the delegate are declared before the load and therefore outlive it.
    delegate.flag = &cancelled;
    CurlDataLoad load(ticketURL(), {{"description", QString(3000, 'x')}}, {}, "attachment");
    load.setSupportHost(configURL());
    load.setDelegate(&delegate);
    load.setCancelFlag(&cancelled);
    EXPECT_FALSE(load.runCurl());
    // 42 is curl's code for a transfer aborted by a callback.
    EXPECT_EQ(load.terminationStatus(), 42);
    EXPECT_EQ(load.outputMessage(), "CURL data request failed with error code: 42");
}

TEST_F(TicketTest, ProgressIsReportedWhileASlowReplyArrives)
{
    server_.setSlowReply(true);
    Progress progress;
    CurlDataLoad load(ticketURL(), {{"description", QString(3000, 'x')}}, {}, "attachment");
    load.setSupportHost(configURL());
    load.setDelegate(&progress);
    ASSERT_TRUE(load.runCurl()) << load.outputMessage().toStdString();
    EXPECT_EQ(load.outputMessage(), "Thank you");
    const qsizetype at12 = progress.reports.indexOf(12.5);
    const qsizetype at25 = progress.reports.indexOf(25.0);
    // indexOf() gives -1 for a missing value, so this proves that 12.5 was reported; the next
    // check then fails if 25 is missing or came earlier.
    ASSERT_GE(at12, 0);
    ASSERT_GT(at25, at12);
    EXPECT_EQ(progress.reports.last(), 100.0);
    // Starts after 12.5, so earlier reports may repeat or fall. From there on a repeated value
    // fails as well, since the comparison is strict.
    for (qsizetype i = at12 + 1; i < progress.reports.size(); ++i)
        EXPECT_GT(progress.reports[i], progress.reports[i - 1]);
}

// With a public support host the address must be https on the same host, compared without regard
// to case, and carry no user name or password; another port is accepted. With a loopback
// configuration, plain http to a loopback host passes too. "127.example" is refused because it is
// a name that merely begins like a loopback address.
TEST(TicketAddress, OnlyTheSupportHostOverHttpsOrALoopbackTestServer)
{
    const QUrl support("https://www.velmarook.com/store/support.info.plist");
    const QUrl loopback("http://127.0.0.1:4000/store/support.info.plist");
    struct Case {
        const char* url;
        QUrl from;
        bool allowed;
    } cases[] = {
        {"https://www.velmarook.com/support/ticket.php", support, true},
        {"https://WWW.velmarook.com:8443/ticket", support, true},
        {"http://www.velmarook.com/ticket", support, false},
        {"https://evil.example/ticket", support, false},
        {"https://user:pw@www.velmarook.com/ticket", support, false},
        {"-F x=@/etc/passwd", support, false},
        {"ftp://www.velmarook.com/ticket", support, false},
        {"file:///etc/passwd", support, false},
        {"http://127.0.0.1:5000/ticket", support, false}, // the configuration came from the maker
        {"http://127.0.0.1:5000/ticket", loopback, true},
        {"http://localhost:5000/ticket", loopback, true},
        {"http://[::1]:5000/ticket", loopback, true},
        {"http://10.0.0.1/ticket", loopback, false},
        {"http://127.example/ticket", loopback, false},
    };
    for (const Case& c : cases) {
        QString why;
        EXPECT_EQ(CurlDataLoad::allowsURL(QUrl(QString::fromUtf8(c.url)), c.from, &why), c.allowed) << c.url;
        // The reason is filled in exactly when the address is refused.
        EXPECT_EQ(why.isEmpty(), c.allowed) << c.url;
    }
}

TEST(TicketFields, NamedFieldsWinOverAutoFillAndUnnamedOnesAreLeftOut)
{
    const QVariantMap config{{"autoFill", QVariantMap{{"queue", "support"}, {"subj", "overridden"}}},
                             {"subjectName", "subj"},
                             {"emailName", "mail"},
                             {"descriptionName", "body"}};
    // The configuration names no field for the program, its version or the user's name, so those
    // three arguments must not appear in the form.
    Sender sender(nullptr, config, "Glimtra HD", "2.1 (2101)", "me@example.org", "Me", "It broke");
    // "subj" is set twice, by autoFill and through subjectName, and the named field's text
    // replaces "overridden"; "queue" has no rival and stays.
    const QVariantMap expected{{"queue", "support"}, {"subj", "diagnostics report"}, {"mail", "me@example.org"},
                               {"body", "It broke"}};
    EXPECT_EQ(sender.formFields(), expected);
}
