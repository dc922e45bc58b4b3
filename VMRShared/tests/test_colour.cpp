/*
 * Checks how colour correction plug-ins are found, loaded and asked for their values. The system
 * version selects a bundle in a folder, the bundle is loaded on first use, and its factory class
 * then supplies a new object for each request. A failed step yields null and a log message, so the
 * tests count log lines to see how often each step was tried. That works only because the fixture
 * switches logging on and empties the captured lines before each test.
 */
#include "LogPackage.h"
#include "Logging.h"
#include "TestSupport.h"
#include "VMRColourCorrection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

namespace {

class CapturedLines : public LogOutput {
public:
    // Pending log lines are flushed in before the lock is taken, because write needs the same
    // mutex. Taking the lines also empties the list, so a later call sees only what was logged
    // since.
    QStringList take()
    {
        LogPackage::shared().flush();
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void write(const QString& line, int) override
    {
        std::lock_guard lock(mutex_);
        lines_.append(line);
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

// Counts lines and not occurrences: a line that holds the text twice adds one.
int countContaining(const QStringList& lines, const char* text)
{
    int n = 0;
    for (const QString& l : lines)
        n += l.contains(QString::fromLatin1(text)) ? 1 : 0;
    return n;
}

// The bundle the build makes beside the test programs (bin/../lib/glimtra-hd/plugins).
QString shippedPlugIns() { return QDir::cleanPath(testsupport::binDir() + QStringLiteral("/../lib/glimtra-hd/plugins")); }

class ColourPlugIns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The output is registered once for the whole process and shared by the tests, so repeated
        // set-ups do not pile up outputs in the log package.
        static const auto output = [] {
            auto o = std::make_shared<CapturedLines>();
            LogPackage::shared().addOutput(o);
            return o;
        }();
        lines = output;
        // These settings are global, so the old values are kept here and put back in TearDown;
        // otherwise later tests would run with the raised log level.
        wasEnabled = vmr_loggingEnabled;
        wasLevel = sharedLogLevel;
        vmr_loggingEnabled = true;
        sharedLogLevel = 15;
        lines->take();
    }
    void TearDown() override
    {
        vmr_loggingEnabled = wasEnabled;
        sharedLogLevel = wasLevel;
    }
    std::shared_ptr<CapturedLines> lines;
    bool wasEnabled = false;
    int wasLevel = 0;
};

} // namespace

TEST_F(ColourPlugIns, TheShippedIdentityPlugInLoadsAndAsksForNoCorrection)
{
    ColourPlugInLoader loader(shippedPlugIns(), Version(10, 7));
    EXPECT_TRUE(loader.bundlePath().endsWith(QStringLiteral("/Colours_Leopard.bundle")));
    std::unique_ptr<VMRColourMethods> methods = loader.defaultInstanceForMainDisplay();
    // The message is evaluated only on failure. On success the captured lines stay in place for
    // the count further down.
    ASSERT_TRUE(methods) << lines->take().join(u'\n').toStdString();
    EXPECT_TRUE(loader.loaded());
    EXPECT_EQ(loader.factoryName(), QStringLiteral("VMRColourMethodsImpl"));
    EXPECT_EQ(methods->gammaForMainDisplay(), 0.0f);
    std::unique_ptr<Matrix<float>> matrices[] = {methods->displayMatrix(), methods->rec709MatrixInv(),
                                                 methods->smtpecMatrixInv(), methods->chromaticAdaptationMatrix()};
    for (const auto& matrix : matrices) {
        ASSERT_TRUE(matrix);
        ASSERT_EQ(matrix->rows(), 3);
        ASSERT_EQ(matrix->cols(), 3);
        // Ones on the diagonal and zeros elsewhere leave a colour unchanged when multiplied.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ((*matrix)(r, c), r == c ? 1.0f : 0.0f);
    }
    EXPECT_EQ(countContaining(lines->take(), "Gamma of this system is 0.00. Color bundle "), 1);
    // Each call is a new object from the same plug-in.
    EXPECT_TRUE(loader.defaultInstanceForMainDisplay());

    EXPECT_TRUE(ColourPlugInLoader(shippedPlugIns(), Version(10, 6)).bundlePath().endsWith(QStringLiteral("/Colours_SnowLeopard.bundle")));
}

// Two requests give one load failure but two refusals: the failed attempt is remembered, and the
// second request does not go back to the disk.
TEST_F(ColourPlugIns, AMissingBundleIsTriedOnce)
{
    QTemporaryDir empty;
    ColourPlugInLoader loader(empty.path(), Version(10, 7));
    EXPECT_FALSE(loader.defaultInstanceForMainDisplay());
    EXPECT_FALSE(loader.defaultInstanceForMainDisplay());
    EXPECT_TRUE(loader.loadAttempted());
    const QStringList got = lines->take();
    EXPECT_EQ(countContaining(got, "Failed to load the colour correction bundle from "), 1);
    EXPECT_EQ(countContaining(got, "Can't call getGraphicsColourMethods because bundle failed to load, or factory class not found"), 2);
}

TEST_F(ColourPlugIns, AFactoryClassThatIsNotThereGivesNothingEveryTime)
{
    QTemporaryDir dir;
    const QString bundle = dir.path() + QStringLiteral("/Colours_Leopard.bundle");
    ASSERT_TRUE(QDir().mkpath(bundle));
    // A copy of the working library is paired with a property list that names a class it does not
    // contain. Loading then succeeds and only the class lookup fails, which separates this case
    // from a missing bundle.
    ASSERT_TRUE(QFile::copy(shippedPlugIns() + QStringLiteral("/Colours_Leopard.bundle/Colours_Leopard.so"),
                            bundle + QStringLiteral("/Colours_Leopard.so")));
    QFile info(bundle + QStringLiteral("/Info.plist"));
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Colours_Leopard.so</string>
<key>FactoryClass</key><string>NoSuchFactory</string>
</dict></plist>
)");
    // Closing writes out the buffered text, so the property list is complete on disk before the
    // loader looks at it.
    info.close();

    ColourPlugInLoader loader(dir.path(), Version(10, 7));
    EXPECT_FALSE(loader.defaultInstanceForMainDisplay());
    EXPECT_FALSE(loader.defaultInstanceForMainDisplay());
    const QStringList got = lines->take();
    EXPECT_EQ(countContaining(got, "Failed to load the colour correction bundle"), 0);
    // The class lookup is reported once although two objects were requested; each request still
    // logs its own refusal.
    EXPECT_EQ(countContaining(got, "Unable to load correct bundle for platform. Can't find class VMRColourMethodsImpl"), 1);
    EXPECT_EQ(countContaining(got, "Can't call getGraphicsColourMethods"), 2);
}

// The trailing slash of the variable is dropped. The folder is worked out on each call, so
// removing the variable brings the default back at once.
TEST(ColourPlugInFolder, EnvironmentNamesTheFolder)
{
    qputenv("GLIMTRA_PLUGINS", "/opt/glimtra/plugins/");
    EXPECT_EQ(VMRColourCorrection::plugInFolder(), QStringLiteral("/opt/glimtra/plugins"));
    qunsetenv("GLIMTRA_PLUGINS");
    EXPECT_EQ(VMRColourCorrection::plugInFolder(), shippedPlugIns());
}
