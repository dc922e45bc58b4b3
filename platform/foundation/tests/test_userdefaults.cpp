/*
 * Exercises a settings store that answers each key from three layers: command-line arguments
 * first, then the persistent values saved to a property list file, then registered defaults. The
 * tests drive it through its setters and read the result back through the typed getters, the
 * per-layer views, the file on disk and observer callbacks. The fixture gives each test its own
 * temporary folder, and opening the store a second time on the same path shows what really reached
 * the disk. The last test looks at the shared standard instance instead, which depends on the
 * environment that the test main prepares.
 */
#include "UserDefaults.h"

#include "PropertyList.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

// GoogleTest builds a new fixture for each test, so the folder starts empty and is removed with
// the fixture. Stores held in a test body are destroyed before it, while their file's folder still
// exists.
class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("com.velmarook.test.plist")); }
    // Each call makes a separate instance over the same path. Nothing is shared between two of
    // them but the file, which the persistence and corruption tests rely on.
    std::unique_ptr<UserDefaults> open() const
    {
        return std::make_unique<UserDefaults>(QStringLiteral("com.velmarook.test"), file());
    }
    // Hidden files are listed too, so a temporary file left behind by a save shows up. QDir sorts
    // by name by default, which lets callers compare against a list in fixed order.
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); }
};

TEST_F(UserDefaultsTest, DomainsAreSearchedArgumentsPersistentRegistered)
{
    auto d = open();
    // The plain int 1 registered here is expected back as qint64(1) further down: integers are
    // widened to one type on the way in.
    d->registerDefaults({{QStringLiteral("k"), QStringLiteral("registered")}, {QStringLiteral("onlyRegistered"), 1}});
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("registered"));
    d->setObject(QStringLiteral("k"), QStringLiteral("persistent"));
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("persistent"));
    // The first element is the program's own name. The pair after it, "-k" and "argument", becomes
    // one entry without the dash.
    d->setArgumentDomain({QStringLiteral("/usr/bin/glimtra-hd"), QStringLiteral("-k"), QStringLiteral("argument")});
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("argument"));
    // Setting never writes over the command line's value, and stays in the persistent domain.
    d->setObject(QStringLiteral("k"), QStringLiteral("persistent 2"));
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("argument"));
    // The inner parentheses stop the preprocessor from splitting the macro's arguments at the
    // commas between the braces.
    EXPECT_EQ(d->persistentDomain(), (QVariantMap{{QStringLiteral("k"), QStringLiteral("persistent 2")}}));

    // The merged view has to follow the same precedence as a single lookup, and still include keys
    // that only the registered layer knows.
    const QVariantMap all = d->dictionaryRepresentation();
    EXPECT_EQ(all.value(QStringLiteral("k")), QVariant(QStringLiteral("argument")));
    EXPECT_EQ(all.value(QStringLiteral("onlyRegistered")), QVariant(qint64(1)));

    // An empty list clears the argument layer. What shows through is "persistent 2", the value
    // written while the argument was hiding it.
    d->setArgumentDomain({});
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("persistent 2"));
    d->removeObjectForKey(QStringLiteral("k"));
    EXPECT_EQ(d->stringForKey(QStringLiteral("k")), QStringLiteral("registered"));
    // Removing "k" took away the persistent value only; both registered entries are still there.
    EXPECT_EQ(d->registeredDefaults().size(), 2);
}

TEST_F(UserDefaultsTest, TypeConversions)
{
    // One stored value with the answer expected from each typed getter. A null string in a row
    // means that the value has no text form, which differs from empty text.
    struct Case {
        const char* name;
        QVariant value;
        QString string;
        qint64 integer;
        bool boolean;
        double real;
    };
    // The conversions do not follow from one another. "YES" is true although its integer is 0, and
    // -0.5 is true although it truncates to 0. Number parsing skips leading space and stops at the
    // first character that does not fit, so " -17px" gives -17. Twenty nines exceed the 64-bit
    // range: the integer stops at the maximum while the double gives 1e20. Data and arrays give a
    // null string, zero and false.
    const Case cases[] = {
        {"missing", QVariant(), QString(), 0, false, 0},
        {"true", true, QStringLiteral("1"), 1, true, 1},
        {"false", false, QStringLiteral("0"), 0, false, 0},
        {"integer", qint64(42), QStringLiteral("42"), 42, true, 42},
        {"zero", qint64(0), QStringLiteral("0"), 0, false, 0},
        {"real", 2.75, QStringLiteral("2.75"), 2, true, 2.75},
        {"negative real", -0.5, QStringLiteral("-0.5"), 0, true, -0.5},
        {"YES", QStringLiteral("YES"), QStringLiteral("YES"), 0, true, 0},
        {"true text", QStringLiteral("true"), QStringLiteral("true"), 0, true, 0},
        {"NO", QStringLiteral("NO"), QStringLiteral("NO"), 0, false, 0},
        {"one", QStringLiteral("1"), QStringLiteral("1"), 1, true, 1},
        {"zero text", QStringLiteral("0"), QStringLiteral("0"), 0, false, 0},
        {"number prefix", QStringLiteral(" -17px"), QStringLiteral(" -17px"), -17, true, -17},
        {"decimal text", QStringLiteral("3.5"), QStringLiteral("3.5"), 3, true, 3.5},
        {"huge text", QStringLiteral("99999999999999999999"), QStringLiteral("99999999999999999999"),
         std::numeric_limits<qint64>::max(), true, 1e20},
        {"words", QStringLiteral("hello"), QStringLiteral("hello"), 0, false, 0},
        {"data", QByteArray("x"), QString(), 0, false, 0},
        {"array", QVariantList{1}, QString(), 0, false, 0},
    };
    auto d = open();
    // Each row overwrites the same key, and the trace names the row in a failure message. The
    // invalid QVariant comes first, when the key has never been set, and must read as missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d->setObject(QStringLiteral("v"), c.value);
        EXPECT_EQ(d->stringForKey(QStringLiteral("v")), c.string);
        // QString compares a null and an empty string as equal, so the line above cannot tell them
        // apart.
        EXPECT_EQ(d->stringForKey(QStringLiteral("v")).isNull(), c.string.isNull());
        EXPECT_EQ(d->integerForKey(QStringLiteral("v")), c.integer);
        EXPECT_EQ(d->boolForKey(QStringLiteral("v")), c.boolean);
        EXPECT_DOUBLE_EQ(d->doubleForKey(QStringLiteral("v")), c.real);
    }

    d->setFloat(QStringLiteral("f"), 0.1f);
    // Compared exactly, without a tolerance: the stored form must keep all the bits of a float.
    EXPECT_EQ(d->floatForKey(QStringLiteral("f")), 0.1f);
    d->setObject(QStringLiteral("names"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_EQ(d->stringArrayForKey(QStringLiteral("names")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(d->arrayForKey(QStringLiteral("names")).size(), 2);
    d->setObject(QStringLiteral("mixed"), QVariantList{QStringLiteral("a"), 2});
    // A single element that is not a string empties the whole result; the caller does not get a
    // partial list with just "a".
    EXPECT_TRUE(d->stringArrayForKey(QStringLiteral("mixed")).isEmpty());
    // The length is given because the bytes start with a zero, at which a plain C string would
    // end.
    d->setObject(QStringLiteral("blob"), QByteArray("\x00\x01", 2));
    EXPECT_EQ(d->dataForKey(QStringLiteral("blob")), QByteArray("\x00\x01", 2));
    // A getter asked for a container or data of the wrong type answers null or empty and does not
    // convert. The dictionary and array checks below hold the same rule.
    EXPECT_TRUE(d->dataForKey(QStringLiteral("names")).isNull());
    d->setObject(QStringLiteral("map"), QVariantMap{{QStringLiteral("x"), 1}});
    // Integers inside a container are widened to qint64 as well, not just those at the top level.
    EXPECT_EQ(d->dictionaryForKey(QStringLiteral("map")).value(QStringLiteral("x")), QVariant(qint64(1)));
    EXPECT_TRUE(d->dictionaryForKey(QStringLiteral("names")).isEmpty());
    EXPECT_TRUE(d->arrayForKey(QStringLiteral("map")).isEmpty());

    // Not a property list: refused, nothing stored.
    EXPECT_THROW(d->setObject(QStringLiteral("p"), QPoint(1, 1)), VMRException);
    // The exception has to come before the store changes, so the key stays absent.
    EXPECT_FALSE(d->objectForKey(QStringLiteral("p")).isValid());
}

TEST_F(UserDefaultsTest, ArgumentDomainFromTheCommandLine)
{
    auto d = open();
    // Traced in order: "-productName" takes the next word as text; "-count" and "-flags" take
    // property list fragments, which are parsed, even after a leading space. "--verbose" is no key
    // and does not swallow "-offset", which in turn takes "-3" despite its dash. "<integer>" does
    // not parse, so it stays as text, and "-dangling" has no value and is dropped.
    d->setArgumentDomain({QStringLiteral("glimtra-hd"), QStringLiteral("-productName"), QStringLiteral("Glimtra HD"),
                          QStringLiteral("-count"), QStringLiteral("<integer>5</integer>"), QStringLiteral("-flags"),
                          QStringLiteral(" <array><true/><string>x</string></array>"), QStringLiteral("--verbose"),
                          QStringLiteral("-offset"), QStringLiteral("-3"), QStringLiteral("-broken"), QStringLiteral("<integer>"),
                          QStringLiteral("-dangling")});
    const QVariantMap want{
        {QStringLiteral("productName"), QStringLiteral("Glimtra HD")},
        {QStringLiteral("count"), qint64(5)},
        {QStringLiteral("flags"), QVariantList{true, QStringLiteral("x")}},
        {QStringLiteral("offset"), QStringLiteral("-3")},
        {QStringLiteral("broken"), QStringLiteral("<integer>")},
    };
    EXPECT_TRUE(PropertyList::isEqual(d->argumentDomain(), want)) << describeVariant(d->argumentDomain()).toStdString();
    // The type is checked apart from the value because QVariant equality treats numbers of
    // different types as equal.
    EXPECT_EQ(d->objectForKey(QStringLiteral("count")).metaType().id(), QMetaType::LongLong);
    // The layer keeps "-3" as a string; the number appears only when the integer getter parses it.
    EXPECT_EQ(d->integerForKey(QStringLiteral("offset")), -3);
    // The argument domain is never saved.
    EXPECT_TRUE(d->synchronize());
    // With nothing persistent to save, synchronize succeeds without creating a file.
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstances)
{
    // Covers the property list types with values that a careless round trip would damage: text
    // outside ASCII, data with a zero byte and 0xff, a date with milliseconds, and a bool beside
    // an integer in a nested list.
    const QVariantMap values{
        {QStringLiteral("bool"), true},
        {QStringLiteral("int"), qint64(-12)},
        {QStringLiteral("double"), 0.25},
        {QStringLiteral("string"), QStringLiteral("\u00e9t\u00e9")},
        {QStringLiteral("data"), QByteArray("\x00\xff", 2)},
        {QStringLiteral("date"), QDateTime::fromString(QStringLiteral("2020-02-02T02:02:02.020Z"), Qt::ISODateWithMs)},
        {QStringLiteral("nested"), QVariantMap{{QStringLiteral("list"), QVariantList{false, qint64(1)}}}},
    };
    {
        // The inner scope destroys this instance before the second one reads the file.
        auto a = open();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            a->setObject(it.key(), it.value());
        // Set and removed again, so the file must settle on exactly the values above, without this
        // key. An intermediate save that still holds it does not satisfy the wait below.
        a->setObject(QStringLiteral("gone"), 1);
        a->removeObjectForKey(QStringLiteral("gone"));
        // The writer saves on its own, without synchronize.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return PropertyList::isEqual(PropertyList::readFile(file()), values);
        }));
        a->setBool(QStringLiteral("last"), false); // saved by the destructor
    }
    auto b = open();
    QVariantMap want = values;
    want.insert(QStringLiteral("last"), false);
    EXPECT_TRUE(PropertyList::isEqual(b->persistentDomain(), want)) << describeVariant(b->persistentDomain()).toStdString();
    // A bool must come back as a bool, not as the integer 1.
    EXPECT_EQ(b->objectForKey(QStringLiteral("bool")).metaType().id(), QMetaType::Bool);
    EXPECT_TRUE(PropertyList::readFile(file()).isValid());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // These eight bytes open a binary property list, so this pins the format on disk as well as
    // the content.
    EXPECT_TRUE(f.readAll().startsWith("bplist00"));
}

TEST_F(UserDefaultsTest, SynchronizeWritesAtomicallyAndReportsFailure)
{
    auto d = open();
    d->setInteger(QStringLiteral("n"), 1);
    EXPECT_TRUE(d->synchronize());
    // The settings file must be alone in the folder: a temporary file left over from the save
    // would be listed too.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("com.velmarook.test.plist")});
    EXPECT_EQ(PropertyList::readFile(file()), QVariant(QVariantMap{{QStringLiteral("n"), qint64(1)}}));

    // A file where the folder should be: cannot be written, said so, not claimed as saved.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path treats the regular file "blocker" as a folder, so the save fails whatever the
    // user's rights are, which a read-only folder would not ensure for root.
    UserDefaults bad(QStringLiteral("x"), dir.filePath(QStringLiteral("blocker/x.plist")));
    bad.setInteger(QStringLiteral("n"), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.synchronize());
    const std::string err = testing::internal::GetCapturedStderr();
    // The message has to name the path, so that a user can tell which file was not saved.
    EXPECT_NE(err.find("blocker/x.plist"), std::string::npos) << err;
}

TEST_F(UserDefaultsTest, ObserversHearEachEffectiveChangeOnce)
{
    auto d = open();
    struct Seen {
        QVariant oldValue, newValue;
        std::thread::id thread;
        QVariant readBack;
    };
    // Filled from two threads without a lock. That works because callbacks run on the thread that
    // makes the change, and the second thread is joined before the list is read.
    std::vector<Seen> seen;
    UserDefaults* raw = d.get();
    d->addObserver(QStringLiteral("k"), [&](const Observable::Change& c) {
        // Reading back inside the callback shows that no lock is held.
        seen.push_back({c.oldValue, c.newValue, std::this_thread::get_id(), raw->objectForKey(QStringLiteral("k"))});
    });
    d->setObject(QStringLiteral("other"), 1);                  // another key
    d->setInteger(QStringLiteral("k"), 1);                     // 1: nothing -> 1
    d->setInteger(QStringLiteral("k"), 1);                     // same value
    d->setObject(QStringLiteral("k"), 1.0);                    // 2: an integer is not a real
    d->setBool(QStringLiteral("k"), true);                     // 3: nor a bool
    d->registerDefaults({{QStringLiteral("k"), 5}});           // hidden by the persistent value
    d->removeObjectForKey(QStringLiteral("k"));                // 4: true -> registered 5
    d->removeObjectForKey(QStringLiteral("k"));                // nothing left to remove
    d->registerDefaults({{QStringLiteral("k"), 5}});           // same
    d->setArgumentDomain({QStringLiteral("-k"), QStringLiteral("x")}); // 5: 5 -> "x"
    // No callback now, but this 5 is what step 6 uncovers when the argument goes away.
    d->setInteger(QStringLiteral("k"), 5);                     // hidden by the argument
    std::thread other([&] { d->setArgumentDomain({}); });      // 6: "x" -> persistent 5, on that thread
    // The id must be taken before the join; afterwards the thread object only reports the empty
    // id.
    const auto otherId = other.get_id();
    other.join();

    const std::vector<std::pair<QVariant, QVariant>> want{
        {QVariant(), qint64(1)}, {qint64(1), 1.0}, {1.0, true}, {true, qint64(5)},
        {qint64(5), QStringLiteral("x")}, {QStringLiteral("x"), qint64(5)},
    };
    // Stops the test on a mismatch, since the loop below indexes both lists by the expected size.
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(PropertyList::isEqual(seen[i].oldValue, want[i].first));
        EXPECT_TRUE(PropertyList::isEqual(seen[i].newValue, want[i].second));
        // The new value must already be readable when the observer is called, not just passed to
        // it.
        EXPECT_TRUE(PropertyList::isEqual(seen[i].readBack, want[i].second));
        // Only the last change came from the second thread, so only the last entry carries its id.
        EXPECT_EQ(seen[i].thread, i + 1 == want.size() ? otherId : std::this_thread::get_id());
    }
    EXPECT_TRUE(PropertyList::isEqual(d->valueForKey(QStringLiteral("k")), qint64(5)));
}

TEST_F(UserDefaultsTest, CorruptFileIsKeptAside)
{
    // Starts with the binary property list header, so looking at the first bytes is not enough to
    // detect the damage.
    const QByteArray junk("bplist00 this is not what it claims to be");
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    // Capturing starts before the store is opened because the file is read, and the warning
    // printed, during construction.
    testing::internal::CaptureStderr();
    auto d = open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(".corrupt"), std::string::npos) << err;
    EXPECT_TRUE(d->persistentDomain().isEmpty());
    QFile aside(file() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The damaged file is kept byte for byte, so its content can still be recovered by hand.
    EXPECT_EQ(aside.readAll(), junk);

    // New settings start a fresh file; the damaged one stays.
    d->setInteger(QStringLiteral("n"), 2);
    EXPECT_TRUE(d->synchronize());
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("com.velmarook.test.plist"), QStringLiteral("com.velmarook.test.plist.corrupt")}));

    // A plist that is not a dictionary is damage too.
    ASSERT_TRUE(PropertyList::writeFile(file(), QVariantList{1}));
    // The array was written behind this instance's back. Its last change is already saved, so
    // destroying it must not write again; otherwise the array would be replaced before the next
    // open sees it.
    d.reset();
    testing::internal::CaptureStderr();
    d = open();
    // Fetching the text ends the capture and keeps the expected warning out of the test's output.
    testing::internal::GetCapturedStderr();
    // The name ".corrupt" is taken by the earlier damage, so the second file gets a number and
    // does not replace the first.
    EXPECT_TRUE(QFile::exists(file() + QStringLiteral(".corrupt.2")));
}

TEST(UserDefaultsStandard, LivesInTheConfigFolder)
{
    // The test main names the application "glimtra-tests" and points XDG_CONFIG_HOME at a fresh folder.
    EXPECT_EQ(UserDefaults::standardDomain(), QStringLiteral("com.velmarook.glimtra-tests"));
    UserDefaults& s = UserDefaults::standard();
    // Repeated calls must give the same object, so that all users of the standard settings share
    // one set of values.
    EXPECT_EQ(&s, &UserDefaults::standard());
    EXPECT_EQ(s.domain(), QStringLiteral("com.velmarook.glimtra-tests"));
    EXPECT_EQ(s.filePath(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/com.velmarook.glimtra-tests.plist"));
}

} // namespace
