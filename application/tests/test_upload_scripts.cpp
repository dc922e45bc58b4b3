// Upload services and their script jobs, run against small python3 service scripts that the
// tests write into a private upload-scripts folder.

#include "Mutator.h"
#include "NSWorkspace+VMR_Additions.h"
#include "ScriptUploadJob.h"
#include "TestSupport.h"
#include "UploadController.h"
#include "UploadJobFactory.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "support/HeldUploadServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <csignal>
#include <sys/stat.h>

namespace {

// A failed ASSERT returns from this helper only. The calling test carries on, so a file that could
// not be written shows up again in its later checks. An existing file is truncated, and tests use
// that to replace a script.
void writeFile(const QString& path, const QByteArray& text, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    // The mode is set once the file is closed, because opening an existing file keeps its old mode
    // and a new one gets whatever the umask leaves. Discovery looks at these bits, so they have to
    // be exact.
    QFile::setPermissions(path, mode);
}

// No group or other bits: the Writable service below differs from the good ones only by an added
// WriteGroup, and that alone gets it refused.
constexpr QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// A service script: answers the capability queries from the replies given, and for an upload
// writes what it was given (arguments, the first line of its input, PYTHONPATH, its pid) as JSON
// beside itself, prints the report lines and exits with the status.
QByteArray serviceScript(const QString& requirements, const QString& options, const QString& categories = {},
                         const QString& output = {}, int status = 0, bool ignoreTerm = false, int failOn = 0)
{
    // Order matters in the upload part. SIGTERM is ignored before seen.json is written, so a test
    // that has read the pid knows that the script already withstands a terminate. The output
    // follows seen.json and is flushed, so that it reaches the job even when the script then
    // sleeps for good. Input is read only with --password-stdin, since a readline without that
    // option could wait for a line nobody sends.
    QString s = QStringLiteral(R"(#!/usr/bin/env python3
import json, os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
replies = {'--list-requirements': %1, '--list-options': %2}
fail_on = %3
if len(sys.argv) == 2 and sys.argv[1].startswith('--list'):
    if fail_on and sys.argv[1] == '--list-options':
        sys.exit(1)
    if sys.argv[1].startswith('--list-categories='):
        with open(os.path.join(here, 'asked'), 'w') as f:
            f.write(sys.argv[1])
        sys.stdout.write(%4)
    else:
        sys.stdout.write(replies[sys.argv[1]])
    sys.exit(0)
if %5:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
secret = sys.stdin.readline().rstrip('\n') if '--password-stdin' in sys.argv else None
with open(os.path.join(here, 'seen.json'), 'w') as f:
    json.dump({'argv': sys.argv[1:], 'stdin': secret, 'pythonpath': os.environ.get('PYTHONPATH'), 'pid': os.getpid()}, f)
sys.stdout.write(%6)
sys.stdout.flush()
if %5:
    while True:
        time.sleep(1)
sys.exit(%7)
)");
    // Turns text into a Python string literal by way of JSON: the one-element array ["a\nb"] loses
    // its first and last character, the brackets, and leaves the quoted and escaped "a\nb", which
    // Python reads as the same text.
    auto py = [](const QString& t) { return QString::fromUtf8(QJsonDocument(QJsonArray{t}).toJson(QJsonDocument::Compact)).mid(1).chopped(1); };
    // The arguments go in with one call, so all placeholders are replaced in a single pass.
    // Chained calls would also replace a %1 that happened to stand in a reply or in the output.
    return s.arg(py(requirements), py(options), failOn ? QStringLiteral("True") : QStringLiteral("False"), py(categories),
                 ignoreTerm ? QStringLiteral("True") : QStringLiteral("False"), py(output), QString::number(status))
        .toUtf8();
}

// The tests share one folder on disk, so they cannot run side by side with the same test home.
// Scripts go in through service(), and a script's own record of its run comes back through seen(),
// keyed by the script's path.
class UploadServices : public ::testing::Test {
protected:
    // The test program's own data folder; the upload-scripts folder starts and ends empty.
    void SetUp() override
    {
        folder_ = UploaderFactory::uploadScriptFolder();
        ASSERT_TRUE(folder_.startsWith(qEnvironmentVariable("GLIMTRA_TEST_HOME")));
        QDir(folder_).removeRecursively();
    }
    void TearDown() override { QDir(folder_).removeRecursively(); }

    // The folder name is what the program later reports as the service name. A second call with
    // the same name and another file puts two scripts in one folder; with the same file it
    // replaces the script.
    QString service(const QString& name, const QByteArray& script, const QString& file = QStringLiteral("glmhd-upload.py"))
    {
        const QString path = folder_ + u'/' + name + u'/' + file;
        writeFile(path, script, kExecutable);
        return path;
    }
    static QJsonObject seen(const QString& script)
    {
        QFile f(QFileInfo(script).absolutePath() + QStringLiteral("/seen.json"));
        // Waits for content and not just for the file, because Python creates seen.json empty and
        // fills it when it closes it. After ten seconds without content the result is an empty
        // object, and the caller's comparisons then fail.
        if (!testsupport::waitUntil([&] { return f.exists() && f.size() > 0; }, 10000) || !f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // Keeps the order of the list, so comparing the names also checks that the hosting service
    // stands last.
    static QStringList names(const UploadServiceList& list)
    {
        QStringList n;
        for (const auto& s : list)
            n.append(s->serviceName());
        return n;
    }

    QString folder_;
};

} // namespace

TEST_F(UploadServices, DiscoveryOffersUsableServicesAndAlwaysTheHostingServiceLast)
{
    // Without a folder only the hosting service is offered.
    EXPECT_EQ(names(UploaderFactory::listServices()), QStringList{kVMRUploadServiceName()});

    service(QStringLiteral("Good"), serviceScript(QStringLiteral("ut"), QStringLiteral("dk")));
    service(QStringLiteral("Two"), serviceScript(QStringLiteral("u"), QString()));
    // Adds a second script beside the first. Either one would do alone, but together they leave no
    // single script to run.
    service(QStringLiteral("Two"), serviceScript(QStringLiteral("u"), QString()), QStringLiteral("glmhd-upload.pyc"));
    service(QStringLiteral("Prefixed"), serviceScript(QStringLiteral("u"), QString()), QStringLiteral("my-glmhd-upload.py"));
    // Answers --list-requirements normally and exits with 1 on --list-options, so the failure
    // comes from the second query.
    service(QStringLiteral("FailsOptions"), serviceScript(QStringLiteral("u"), QString(), QString(), QString(), 0, false, 1));
    const QString writable = service(QStringLiteral("Writable"), serviceScript(QStringLiteral("u"), QString()));
    QFile::setPermissions(writable, kExecutable | QFile::WriteGroup);
    // A symbolic link to a folder that is itself usable. It must not appear in the list, or the
    // same service would be offered twice.
    QFile::link(folder_ + QStringLiteral("/Good"), folder_ + QStringLiteral("/Linked"));

    EXPECT_EQ(names(UploaderFactory::listServices()), (QStringList{QStringLiteral("Good"), kVMRUploadServiceName()}));

    // The list just leaves out an unusable folder, so each one is built directly to get at the
    // reason. The reasons are fragments, looked up letter for letter in the exception's text.
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"Two", "Found more than one glmhd-upload script"},
        {"Prefixed", "Directory did not contain an glmhd-upload script"},
        {"FailsOptions", "with --list-options failed. Task teminated with code: 1"},
        {"Writable", "other users can change"},
    };
    for (const Case& c : cases) {
        try {
            UploadJobFactory f(QString::fromUtf8(c.name), folder_);
            // Reached only when the constructor did not throw; without it a folder that was
            // wrongly accepted would pass unnoticed.
            ADD_FAILURE() << c.name << " was built";
        } catch (const UploadServiceCreationException& e) {
            EXPECT_EQ(e.name(), "UploadDiscoveryFailed");
            EXPECT_TRUE(e.reason().contains(QString::fromUtf8(c.reason))) << c.name << ": " << e.reason().toStdString();
        }
    }
}

TEST_F(UploadServices, CapabilityRepliesSetFieldLevelsAndCategories)
{
    service(QStringLiteral("Good"), serviceScript(QStringLiteral("ut"), QStringLiteral("dkt")));
    UploadJobFactory f(QStringLiteral("Good"), folder_);
    // The levels are 0 for not supported, 1 for optional and 2 for required. With requirements
    // "ut" and options "dkt", u is only in the first reply and gives 2, d and k are only in the
    // second and give 1, and p and c are in neither and give 0.
    EXPECT_EQ(f.username, 2);
    EXPECT_EQ(f.title, 1); // in both replies: optional
    EXPECT_EQ(f.description, 1);
    EXPECT_EQ(f.keywords, 1);
    EXPECT_EQ(f.password, 0);
    EXPECT_EQ(f.category, 0);
    EXPECT_FALSE(QFile::exists(folder_ + QStringLiteral("/Good/asked"))); // no c: never asked for categories

    // Letters anywhere in the reply count.
    UploadJobFactory hosting(kVMRUploadServiceName(), QString());
    // The word "upload" holds u, p, l and d, which raise username, password, location and
    // description to 1. It has no t and no k, so title and keywords stay at 0.
    hosting.setParameterSupport(QStringLiteral("upload"), 1);
    EXPECT_EQ((QList<int>{hosting.username, hosting.password, hosting.location, hosting.description, hosting.title, hosting.keywords}),
              (QList<int>{1, 1, 1, 1, 0, 0}));

    EXPECT_EQ(UploadJobFactory::categoriesOption(QStringLiteral("pt_BR")), "--list-categories=pt-BR");
    // One reply with the awkward forms: only the first = splits a line, so "hd=High=Definition"
    // keeps its second one in the long name; "general" has no = and is dropped; the spaces before
    // b are removed. The result is ordered by long name without regard to case: beta,
    // High=Definition, Zulu. Plain byte order would put beta last.
    service(QStringLiteral("Cats"), serviceScript(QStringLiteral("c"), QString(), QStringLiteral("hd=High=Definition\ngeneral\n  b=beta\na=Zulu\n")));
    UploadJobFactory cats(QStringLiteral("Cats"), folder_);
    QStringList got;
    for (const UploadCategory& c : cats.categories())
        got.append(c.short_name() + u'|' + c.long_name());
    EXPECT_EQ(got, (QStringList{"b|beta", "hd|High=Definition", "a|Zulu"}));
    QFile asked(folder_ + QStringLiteral("/Cats/asked"));
    ASSERT_TRUE(asked.open(QIODevice::ReadOnly));
    // Only the start is compared, because the language after it depends on the account the tests
    // run under.
    EXPECT_TRUE(asked.readAll().startsWith("--list-categories="));
    // Built without categories, as shipped services are: never asked.
    QFile::remove(asked.fileName());
    // The file left by the first factory was removed just before, so finding none afterwards
    // proves that this one did not ask, although the script still requires c.
    UploadJobFactory shipped(QStringLiteral("Cats"), folder_, false);
    EXPECT_TRUE(shipped.categories().isEmpty());
    EXPECT_FALSE(QFile::exists(asked.fileName()));
}

TEST_F(UploadServices, TheScriptGetsTheArgumentsThePasswordOnItsInputAndItsFolderOnPythonPath)
{
    const QString script = service(QStringLiteral("Good"), serviceScript(QStringLiteral("u"), QString(), QString(), QStringLiteral("URL: http://127.0.0.1/x\n")));
    UploadJobDescription d;
    d.username = QStringLiteral("bob");
    d.title = QStringLiteral("T");
    d.description = QStringLiteral(""); // empty: no bare option
    d.addKeyword(QStringLiteral("a"));
    d.addKeyword(QStringLiteral("bb"));
    d.path = QStringLiteral("/m.mov");
    EXPECT_EQ(d.keywordsAsString(), "a bb");
    const QByteArray oldPath = qgetenv("PYTHONPATH");
    // Set to a known value so that the check below can tell appending from replacing: the script's
    // folder has to come after /opt/lib, with a colon between them.
    qputenv("PYTHONPATH", "/opt/lib");
    {
        // Constructing the job is enough to start the script. The block ends the job before the
        // environment is changed for the next run.
        ScriptUploadJob job(script, QString(), d);
        const QJsonObject s = seen(script);
        // Each value is joined to its option as a single argument, each keyword gets a -k of its
        // own, and -- closes the options so that the path is not taken for one.
        EXPECT_EQ(s.value("argv").toVariant().toStringList(), (QStringList{"-ubob", "-tT", "-ka", "-kbb", "--", "/m.mov"}));
        EXPECT_EQ(s.value("pythonpath").toString(), "/opt/lib:" + QFileInfo(script).absolutePath());
    }
    qunsetenv("PYTHONPATH");
    // Without this, seen() would find the first run's file and return at once with the old
    // arguments.
    QFile::remove(QFileInfo(script).absolutePath() + QStringLiteral("/seen.json"));
    d.password = QStringLiteral("s3cret pass");
    {
        ScriptUploadJob job(script, QString(), d);
        const QJsonObject s = seen(script);
        const QStringList argv = s.value("argv").toVariant().toStringList();
        // A password adds the bare option --password-stdin, while its text goes to the script's
        // input. Arguments can be read by other processes on the machine, hence the check that the
        // text is not among them.
        EXPECT_EQ(argv, (QStringList{"-ubob", "--password-stdin", "-tT", "-ka", "-kbb", "--", "/m.mov"}));
        EXPECT_FALSE(argv.join(' ').contains("s3cret"));
        EXPECT_EQ(s.value("stdin").toString(), "s3cret pass");
        // With PYTHONPATH unset the script's folder stands alone, without a leading colon, which
        // would be an empty entry in the search path.
        EXPECT_EQ(s.value("pythonpath").toString(), QFileInfo(script).absolutePath());
    }
    qputenv("PYTHONPATH", oldPath);

    // A service that needs the developer key is not configured while the setting is empty.
    UploadJobFactory f(QStringLiteral("Good"), folder_);
    d.youtube_devkey = true;
    // The setting lives in the shared defaults, so it is removed here and not assumed to be empty.
    UserDefaults::standard().removeObjectForKey(kUploadDeveloperKeyDefault);
    try {
        f.createUploadJobWith(d);
        ADD_FAILURE() << "a job started without a developer key";
    } catch (const UploadJobCreationException& e) {
        EXPECT_EQ(e.name(), "NotConfigured");
    }
    EXPECT_THROW(ScriptUploadJob(folder_ + QStringLiteral("/none/glmhd-upload"), QString(), d), UploadJobCreationException);
}

TEST_F(UploadServices, ReportLinesBecomeTheJobsState)
{
    struct Case {
        const char* output;
        // The status counts only when the output brought no result: the row with status 3 has just
        // an unspaced "URL:abc" and a URL in the middle of a line, neither of which is a report,
        // so 3 becomes the error number.
        int status;
        // 512/1024 gives 0.5. In the row with 5/0 and 9/4 the zero total raises no error, and 9/4
        // is held at 1.0.
        float progress;
        const char* url;
        // A number reported by the script is passed on, and -1 marks a malformed report or a
        // result that is not a web address. 0 alone does not mean success: a script that exits
        // with 0 and names no address has errNo 0, an empty url and a message.
        int errNo;
        const char* message;
    } cases[] = {
        {"Uploading...\nProgress: 512/1024\nURL: http://127.0.0.1/x\n", 0, 0.5f, "http://127.0.0.1/x", 0, ""},
        {"Error (42): Upload quota exceeded\n", 0, 0, "", 42, "Upload quota exceeded"},
        {"Error (3): Failed\n", 0, 0, "", 3, "Failed"},
        {"Error (7)\n", 0, 0, "", 7, "---No message provided"},
        {"Progress: 512\n", 0, 0, "", -1, "The progress report needs to take the form 'Progress: so_far/total_bytes'"},
        {"Error (3: no closing\n", 0, 0, "", -1, "An error report needs to take the form 'Error (n): Human readable text'"},
        {"Progress: 5/0\nProgress: 9/4\n", 0, 1.0f, "", 0, "The upload script ended without a result (exit status 0)"},
        {"Uploading...\nURL:abc\nsee URL: http://x\n", 3, 0, "", 3, "The upload script ended without a result (exit status 3)"},
        {"URL: file:///etc/passwd\n", 0, 0, "", -1, "The script's result is not a web address: file:///etc/passwd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const QString script = service(QStringLiteral("S"), serviceScript(QString(), QString(), QString(), QString::fromUtf8(c.output), c.status));
        UploadJobDescription d;
        d.path = QStringLiteral("/m.mov");
        ScriptUploadJob job(script, QStringLiteral("/icon.png"), d);
        // The state is read only after the job has ended, since progress, url and message change
        // while the script's output comes in.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !job.going(); }, 10000));
        EXPECT_FLOAT_EQ(job.progress(), c.progress);
        EXPECT_EQ(job.url(), QString::fromUtf8(c.url));
        EXPECT_EQ(job.errNo(), c.errNo);
        EXPECT_EQ(job.failMessage(), QString::fromUtf8(c.message));
        EXPECT_EQ(job.scriptLog(), QString::fromUtf8(c.output));
    }
}

TEST_F(UploadServices, AChattyScriptLeavesTheEndOfItsOutputInTheLogAndTheWholeInAFile)
{
    QByteArray output;
    // The two-byte letters make it possible for the log's cut to fall inside a character. The
    // counter stays far below 100000, so the progress never reaches its end, and the words after
    // the total must not make the report malformed.
    for (int i = 1; output.size() < 5 * ScriptOutputReader::kKeptLogBytes; ++i)
        output += "Progress: " + QByteArray::number(i) + "/100000 \xc3\xa9t\xc3\xa9\n";
    // Comes after all the noise, so the job finds its address only if it reads the output to the
    // end.
    output += "URL: https://video.example.com/v/1\n";
    const QString script = service(QStringLiteral("S"), serviceScript(QString(), QString(), QString(), QString::fromUtf8(output)));
    UploadJobDescription d;
    d.path = QStringLiteral("/movies/Chatty.mov");
    ScriptUploadJob job(script, QString(), d);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !job.going(); }, 30000));
    EXPECT_EQ(job.url(), QStringLiteral("https://video.example.com/v/1"));
    // The last 64 kB, from the first whole character in them.
    QByteArray kept = output.right(ScriptOutputReader::kKeptLogBytes);
    // UTF-8 continuation bytes have the form 10xxxxxx. If the cut falls between C3 and A9, the A9
    // is left in front, and A9 & C0 is 80, so it is removed; a leading C3 or an ASCII byte stops
    // the loop.
    while ((quint8(kept[0]) & 0xC0) == 0x80)
        kept.remove(0, 1);
    EXPECT_EQ(job.scriptLog(), QString::fromUtf8(kept));
    ASSERT_FALSE(job.scriptLogPath().isEmpty());
    EXPECT_TRUE(job.scriptLogPath().startsWith(ScriptUploadJob::scriptLogFolder() + QStringLiteral("/Chatty ")));
    QFile whole(job.scriptLogPath());
    // Waits for the full size before reading, so the comparison does not rely on the file being
    // complete at the moment going() turns false.
    ASSERT_TRUE(testsupport::waitUntil([&] { return whole.size() == output.size(); }, 10000));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    EXPECT_EQ(whole.readAll(), output);
    // The log can hold private details of an upload, so neither the group nor others may read it.
    EXPECT_EQ(whole.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}

TEST_F(UploadServices, CancelStopsAScriptThatIgnoresTerminate)
{
    const QString script = service(QStringLiteral("S"), serviceScript(QString(), QString(), QString(), QStringLiteral("Progress: 1/4\n"), 0, true));
    UploadJobDescription d;
    d.path = QStringLiteral("/m.mov");
    // Held by pointer so that the test can choose when the job is destroyed and look at the
    // process afterwards.
    auto job = std::make_unique<ScriptUploadJob>(script, QString(), d);
    const int pid = seen(script).value("pid").toInt();
    ASSERT_GT(pid, 0);
    // The script writes seen.json before its output, so knowing the pid does not mean the report
    // has arrived. 1/4 is exact in binary, which makes the plain comparison sound.
    ASSERT_TRUE(testsupport::waitUntil([&] { return job->progress() == 0.25f; }, 10000));
    job->cancel(); // returns at once; the reader thread escalates to KILL
    EXPECT_FALSE(job->going());
    // Destroying the job has to last until the script is gone, because the very next line looks
    // for the process.
    job.reset();
    // Signal 0 only asks whether the process exists. It would still succeed for a killed child
    // that nobody has waited for, so ESRCH shows that the script was both stopped and reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(UploadServices, ShippedServicesAreInstalledAndRefreshedWhenNewer)
{
    QTemporaryDir shipped;
    const QString script = shipped.path() + QStringLiteral("/Svc/glmhd-upload.py");
    writeFile(script, serviceScript(QStringLiteral("t"), QString()), kExecutable);
    writeFile(shipped.path() + QStringLiteral("/Svc/icon.png"), "png");
    writeFile(shipped.path() + QStringLiteral("/.hidden/glmhd-upload.py"), serviceScript(QString(), QString()), kExecutable);
    const QByteArray savedShipped = qgetenv("GLIMTRA_UPLOAD_SCRIPTS");
    // Points the program at the temporary folder in place of its own services. The folder .hidden
    // must not be offered, though it holds a script.
    qputenv("GLIMTRA_UPLOAD_SCRIPTS", shipped.path().toUtf8());
    EXPECT_EQ(names(UploaderFactory::availableServices()), QStringList{"Svc"});

    // No upload-scripts folder yet: the shipped service is installed and found by a second pass.
    UploadController controller;
    controller.loadServices();
    const QString installed = folder_ + QStringLiteral("/Svc/glmhd-upload.py");
    ASSERT_TRUE(QFile::exists(installed));
    EXPECT_TRUE(QFile::exists(folder_ + QStringLiteral("/Svc/icon.png")));
    ASSERT_NE(UploadController::services(), nullptr);
    EXPECT_EQ(names(*UploadController::services()), (QStringList{"Svc", kVMRUploadServiceName()}));
    EXPECT_EQ(UploadController::services()->first()->serviceIcon(), folder_ + QStringLiteral("/Svc/icon.png"));

    // A local change with the shipped script's date stays; a newer shipped script replaces it.
    auto touch = [](const QString& p, const QDateTime& when) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    };
    const QDateTime when = QFileInfo(script).lastModified();
    // The local version requires u as well. Username therefore tells the two apart: 2 means the
    // local script is still there, 0 means the shipped one has replaced it.
    writeFile(installed, serviceScript(QStringLiteral("tu"), QString()), kExecutable);
    touch(installed, when);
    UploadJobFactory local(QStringLiteral("Svc"), folder_, false);
    DefaultScriptInstaller::checkAndUpdateScript(local);
    // A new factory each time, because the levels come from asking the script when the factory is
    // built; local would still give its first answers.
    EXPECT_EQ(UploadJobFactory(QStringLiteral("Svc"), folder_).username, 2);
    touch(script, when.addSecs(60));
    DefaultScriptInstaller::checkAndUpdateScript(local);
    EXPECT_EQ(UploadJobFactory(QStringLiteral("Svc"), folder_).username, 0);
    qputenv("GLIMTRA_UPLOAD_SCRIPTS", savedShipped);
    // The list is shared by the whole program and would outlive this test, naming scripts in a
    // folder that TearDown removes.
    UploadController::setServices(nullptr);
}

TEST_F(UploadServices, TheShippedHTTPServiceIsInstalledOnAFreshAccountAndUploadsToTheServerNamed)
{
    // The services that come with the program, from its resources (nothing put in by the test).
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("GLIMTRA_UPLOAD_SCRIPTS"));
    EXPECT_TRUE(names(UploaderFactory::availableServices()).contains(QStringLiteral("HTTP Upload")))
        << UploaderFactory::shippedScriptFolder().toStdString();
    UploadController controller;
    controller.loadServices();
    const QString installed = folder_ + QStringLiteral("/HTTP Upload/glmhd-upload.py");
    // The script must arrive with its execute permission, or the job could not start it.
    ASSERT_TRUE(QFileInfo(installed).isExecutable());
    ASSERT_NE(UploadController::services(), nullptr);
    std::shared_ptr<const UploadJobFactory> http;
    for (const auto& svc : *UploadController::services())
        if (svc->serviceName() == QLatin1String("HTTP Upload"))
            http = svc;
    ASSERT_TRUE(http);
    EXPECT_EQ(http->scriptName(), installed);
    EXPECT_EQ(http->username, 1);
    EXPECT_EQ(http->password, 1);
    EXPECT_EQ(http->title, 1);

    // A loopback web server that takes PUTs, refuses them under /refused/, and tells what came.
    const QString server = QStringLiteral(R"(
import base64, http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        auth = self.headers.get('Authorization', '')
        user = base64.b64decode(auth[6:]).decode() if auth.startswith('Basic ') else None
        print(json.dumps({'path': self.path, 'user': user, 'bytes': len(body)}), flush=True)
        self.send_response(403 if self.path.startswith('/refused/') else 201)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_port, flush=True)
s.serve_forever()
)");
    QProcess web;
    web.start(QStringLiteral("python3"), {QStringLiteral("-c"), server});
    ASSERT_TRUE(web.waitForStarted());
    // Stops the server on every way out, including a failed ASSERT, because serve_forever would
    // never end by itself. Declared after web, it runs before web is destroyed.
    const auto stopWeb = qScopeGuard([&] {
        web.kill();
        web.waitForFinished();
    });
    // Lines already buffered are tried first; otherwise waitForReadyRead takes in new output,
    // which QProcess would normally leave to an event loop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return web.canReadLine() || (web.waitForReadyRead(50) && web.canReadLine()); }, 20000));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(web.readLine().trimmed()));

    QTemporaryDir movies;
    const QString movie = movies.filePath(QStringLiteral("Take 1.mov"));
    writeFile(movie, QByteArray(300000, 'm'));
    // The address works with or without a leading PUT. The title names the uploaded file and the
    // movie's extension is added, so Demo gives Demo.mov; with no title the movie's own name is
    // used, with its space as %20. A refusal gives no url and the server's 403 as the error
    // number.
    struct Case {
        QString address, title;
        QString url;
        int errNo;
        QString seenPath;
    } cases[] = {
        {QStringLiteral("PUT %1/movies/").arg(base), QStringLiteral("Demo"), base + QStringLiteral("/movies/Demo.mov"), 0,
         QStringLiteral("/movies/Demo.mov")},
        {base + QStringLiteral("/movies/"), QString(), base + QStringLiteral("/movies/Take%201.mov"), 0, QStringLiteral("/movies/Take%201.mov")},
        {QStringLiteral("PUT %1/refused/").arg(base), QString(), QString(), 403, QStringLiteral("/refused/Take%201.mov")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        // The address the user names, kept in the installed service's folder.
        writeFile(folder_ + QStringLiteral("/HTTP Upload/upload-url"), "# where movies go\n" + c.address.toUtf8() + "\n");
        UploadJobDescription d;
        d.path = movie;
        d.username = QStringLiteral("ann");
        // The quote and the backslash would be damaged by careless quoting on the way to the
        // server, which reports the decoded user and password for comparison below.
        d.password = QStringLiteral("s3\"cr\\et");
        d.title = c.title;
        const std::shared_ptr<UploadJob> job = http->createUploadJobWith(d);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !job->going(); }, 60000));
        EXPECT_EQ(job->url(), c.url) << job->scriptLog().toStdString();
        EXPECT_EQ(job->errNo(), c.errNo) << job->failMessage().toStdString();
        if (c.errNo == 0)
            EXPECT_FLOAT_EQ(job->progress(), 1.0f);
        // Each case must take exactly its own line, or the next one would be compared with this
        // one's upload.
        ASSERT_TRUE(testsupport::waitUntil([&] { return web.canReadLine() || (web.waitForReadyRead(50) && web.canReadLine()); }, 20000));
        const QJsonObject seen = QJsonDocument::fromJson(web.readLine()).object();
        EXPECT_EQ(seen.value("path").toString(), c.seenPath);
        EXPECT_EQ(seen.value("user").toString(), QStringLiteral("ann:s3\"cr\\et"));
        EXPECT_EQ(seen.value("bytes").toInt(), 300000);
        EXPECT_FALSE(job->scriptLog().contains(QStringLiteral("s3\"cr")));
    }
    UploadController::setServices(nullptr);
}

TEST_F(UploadServices, ASupportRequestAfterAFailedScriptUpdateOpensAMailToSupport)
{
    // A newer shipped script whose folder cannot be copied over the installed one: a file of the
    // shipped folder stands where the installed folder has a folder with files in it.
    QTemporaryDir shipped;
    const QString script = shipped.path() + QStringLiteral("/Svc/glmhd-upload.py");
    writeFile(script, serviceScript(QStringLiteral("t"), QString()), kExecutable);
    writeFile(shipped.path() + QStringLiteral("/Svc/data"), "a file");
    const QString installed = service(QStringLiteral("Svc"), serviceScript(QStringLiteral("t"), QString()));
    writeFile(folder_ + QStringLiteral("/Svc/data/kept"), "a folder's file");
    QFile f(installed);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Sixty seconds older than the shipped script, so that an update is tried at all.
    ASSERT_TRUE(f.setFileTime(QFileInfo(script).lastModified().addSecs(-60), QFileDevice::FileModificationTime));
    f.close();
    const QByteArray savedShipped = qgetenv("GLIMTRA_UPLOAD_SCRIPTS");
    qputenv("GLIMTRA_UPLOAD_SCRIPTS", shipped.path().toUtf8());
    QList<QUrl> opened;
    // Collects the address instead of opening a mail program. The opener refers to a local list,
    // so it has to be taken out again before the test returns.
    NSWorkspaceVMRAdditions::setURLOpener([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    // Stands in for the user and answers the alert with its Support Request button, so
    // loadServices() runs through without waiting for anyone.
    ScriptedAlertPresenter alerts({QStringLiteral("Support Request")});
    VMRAlert::setPresenter(&alerts);

    UploadController controller;
    controller.loadServices();
    // Everything shared is put back before the first ASSERT, since a failing one would return at
    // once and leave the program with a presenter and an opener that refer to dead locals.
    VMRAlert::setPresenter(nullptr);
    NSWorkspaceVMRAdditions::setURLOpener({});
    qputenv("GLIMTRA_UPLOAD_SCRIPTS", savedShipped);
    UploadController::setServices(nullptr);

    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown()[0].messageText, QStringLiteral("Could not update Svc script"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("mailto"));
    const QUrlQuery query(opened[0]);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Could not update Svc script"));
    EXPECT_TRUE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded)
                    .endsWith(QStringLiteral("Unable to update the script due to the error: Unable to copy Svc, terminated with result 23")))
        << query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).toStdString();
}

TEST(ScriptOutputReader, LinesAndCharactersSplitAcrossReadsAreWhole)
{
    ScriptOutputReader r;
    // No newline yet, so nothing is reported, not even the 51 that already looks like a number.
    EXPECT_TRUE(r.feed("Progress: 51").isEmpty());
    // Completes "Progress: 512/1024", which gives 0.5, and leaves the first half of a two-byte
    // letter. The next feed brings its other half, and the log must show the letter whole.
    const auto events = r.feed("2/1024\n\xc3");
    ASSERT_EQ(events.size(), 1);
    EXPECT_DOUBLE_EQ(events[0].progress, 0.5);
    EXPECT_TRUE(r.feed("\xa9t\xc3\xa9\n").isEmpty());
    EXPECT_EQ(r.log(), QString::fromUtf8("Progress: 512/1024\n\xc3\xa9t\xc3\xa9\n"));
}

TEST(ScriptOutputReader, AnOverlongLineIsCutAndTheReportsAfterItAreRead)
{
    ScriptOutputReader r;
    // Three times the longest line kept, without a newline, fed in pieces of 4096 bytes so that
    // the limit is passed in the course of several reads.
    const QByteArray noise(3 * ScriptOutputReader::kMaxLineBytes, 'x');
    for (qsizetype at = 0; at < noise.size(); at += 4096)
        EXPECT_TRUE(r.feed(noise.mid(at, 4096)).isEmpty());
    // "Progress: " beyond the kept start of the long line is not read as a report.
    EXPECT_TRUE(r.feed(" Progress: 1/2\nProgress: 3/4\n").size() == 1);
    const auto events = r.feed("URL: https://video.example.com/v/9\n");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, ScriptOutputReader::Event::Result);
    EXPECT_EQ(events[0].text, QStringLiteral("https://video.example.com/v/9"));
    // More than this has been fed, and it is all ASCII, so no partial character is trimmed and the
    // log has exactly its full size.
    EXPECT_EQ(r.log().size(), ScriptOutputReader::kKeptLogBytes);
}

TEST(ScriptOutputReader, MutatedScriptOutputEndsInValidEventsOnly)
{
    // Holds an error and a result one after the other, so even a barely changed copy checks that
    // the reader stops at the first report that ends the upload.
    const QByteArray valid = "Starting upload of \xc3\xa9t\xc3\xa9.mov\nProgress: 1024/4096\nProgress: 2048/4096\n"
                             "Error (5): Server said no\nURL: https://video.example.com/v/123\n";
    // The seed and the round go into the failure messages, so that a failing input can be made
    // again.
    const uint64_t seed = testsupport::mutationSeed(0x5c417);
    testsupport::Mutator mutator(seed);
    const int rounds = testsupport::mutationRounds(400);
    for (int round = 0; round < rounds; ++round) {
        const QByteArray input = mutator.mutateText(valid);
        ScriptOutputReader reader;
        QList<ScriptOutputReader::Event> events;
        // In pieces of the mutator's choosing, as reads deliver them.
        for (qsizetype at = 0; at < input.size();) {
            // At least one byte a time, so the loop moves on in every pass; mid() shortens a piece
            // that would run past the end.
            const qsizetype n = qsizetype(1 + mutator.below(16));
            events += reader.feed(input.mid(at, n));
            at += n;
        }
        int ends = 0;
        for (const auto& e : events) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
            using E = ScriptOutputReader::Event;
            if (e.kind == E::Progress) {
                // Holds for mangled numbers too: whatever the digits have become, a progress event
                // must carry a fraction from 0 to 1.
                EXPECT_TRUE(e.progress >= 0.0 && e.progress <= 1.0) << e.progress;
            } else {
                ++ends;
                EXPECT_FALSE(e.text.isEmpty());
                if (e.kind == E::Result) {
                    EXPECT_TRUE(e.text.startsWith("http://") || e.text.startsWith("https://")) << e.text.toStdString();
                }
            }
        }
        EXPECT_LE(ends, 1) << "seed " << seed << " round " << round;
    }
}

// The shipped "HTTP Upload" service, through curl, against a loopback server that takes its time
// to answer: the upload's progress is whole once the movie is sent, not only once the server has
// answered, and the job ends with the address.
TEST(ShippedHttpUpload, TheProgressIsWholeOnceTheMovieIsSentBeforeTheServerAnswers)
{
    const QString script = UploaderFactory::shippedScriptFolder() + QStringLiteral("/HTTP Upload/glmhd-upload.py");
    // The script runs curl and python3 from the machine, so the test is skipped where one of them
    // or the script itself is not there.
    if (!QFile::exists(script) || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "needs the shipped service, python3 and curl";
    HeldUploadServer server;
    const QByteArray saved = qgetenv("GLMHD_UPLOAD_URL");
    qputenv("GLMHD_UPLOAD_URL", ("PUT " + server.url()).toUtf8());
    // Declared before the job and so run after the job's destructor: the variable stays set for as
    // long as the script may be running.
    const auto restore = qScopeGuard([&] { qputenv("GLMHD_UPLOAD_URL", saved); });
    QTemporaryDir dir;
    UploadJobDescription d;
    d.path = dir.filePath(QStringLiteral("take.mov"));
    writeFile(d.path, QByteArray(3 * 1024 * 1024, 'm'));
    ScriptUploadJob job(script, QString(), d);
    // The server now has the whole movie but holds back its answer. This opens the gap in which
    // the progress must already be 1 while the job is still going.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.received() == 1; }, 60000)) << job.failMessage().toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return job.progress() == 1.0f; }, 20000)) << "progress " << job.progress();
    EXPECT_TRUE(job.going());
    // Only this lets curl finish, and with it the script, which then reports the address that ends
    // the job.
    server.answer(200);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !job.going(); }, 60000));
    EXPECT_EQ(job.url(), server.url() + QStringLiteral("take.mov")) << job.failMessage().toStdString();
}
