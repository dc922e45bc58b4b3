/*
 * Checks how customer credentials are stored, encrypted, sent and kept out of the log, and how
 * replies of the store service become values or a VMRException. The fixture points the base URL
 * setting at an in-process fake server, a CustomerMetadata object posts forms to it, and the tests
 * compare the recorded forms, the stored state and the exception raised. That state lives in the
 * process-wide user defaults and in one password file, so the fixture clears both around each
 * test. A server has to be set up before defaultMetadata() is called, the order the tests keep
 * throughout. The CustomerDetail test needs no server and parses records directly.
 */
#include "CustomerDetail.h"
#include "CustomerMetadata.h"
#include "Log.h"
#include "LogPackage.h"
#include "Mutator.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "support/FakeStoreServer.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

// Every log line of the process, for the check that no secret is written.
class CapturedLines : public LogOutput {
public:
    // Registers the output with the log package on the first call; later calls return the same
    // object, so a line is not collected twice.
    static CapturedLines& shared()
    {
        static std::shared_ptr<CapturedLines> output = [] {
            auto o = std::make_shared<CapturedLines>();
            LogPackage::shared().addOutput(o);
            return o;
        }();
        return *output;
    }
    QStringList take()
    {
        // The flush comes before the lock because write() takes the same non-recursive mutex:
        // flushing with it held could block for good.
        LogPackage::shared().flush();
        std::lock_guard lock(mutex_);
        // Hands the collected lines over and leaves an empty list, so each call returns what was
        // logged since the one before.
        return std::exchange(lines_, {});
    }

protected:
    // The second argument is ignored, so lines are kept whatever value comes with them. The lock
    // is needed because logging may happen on another thread than the one calling take().
    void write(const QString& line, int) override
    {
        std::lock_guard lock(mutex_);
        lines_.append(line);
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

const QString kEmail = QStringLiteral("me@example.com");

// Metadata objects are cheap to recreate here because what they store outlives them: a test may
// build a second one and still find the email, password and name stored through the first.
class CustomerMetadataTest : public ::testing::Test {
protected:
    // No Secret Service answers in unit tests: the session bus address leads nowhere, so the
    // user's own keyring is never touched either.
    static void SetUpTestSuite()
    {
        // The directory is real but nothing creates "no-bus" in it, so a connection to the bus
        // address fails at once. It has to exist until the suite ends, hence the pointer instead
        // of a local.
        busDir_ = new QTemporaryDir;
        savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busDir_->path() + "/no-bus").toUtf8());
    }
    static void TearDownTestSuite()
    {
        // qgetenv() gives a null array for an unset variable and a non-null one for a variable set
        // to nothing, so isNull() tells whether to unset the variable or put the old value back.
        if (savedBus_.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
        delete busDir_;
    }

    // Cleared before as well as after, so that leftovers of a run that was aborted halfway can't
    // influence the first test of the next one.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    void clear()
    {
        UserDefaults& d = UserDefaults::standard();
        for (const QString& key : {CustomerMetadata::userDefsKeyFor(kMediaCustomerEmail),
                                   CustomerMetadata::userDefsKeyFor(kMediaCustomerPass),
                                   CustomerMetadata::userDefsKeyFor(kMediaCustomerPublishingName),
                                   kCustomerMetadataEncryptionKey, kStoreServiceBaseURL})
            d.removeObjectForKey(key);
        // The password is not among the user defaults once it is stored in a file, so removing the
        // keys alone would leave it for the next test.
        QFile::remove(CustomerMetadata::passwordFilePath());
    }

    // The fake store service answers each "method" with the reply given for it.
    void serve(QMap<QString, QVariantMap> replies)
    {
        // The replies are captured by value because the handler runs long after serve() has
        // returned. A method without an entry gets status "error", so an unexpected request shows
        // up as a failure and not as a hang.
        server_ = std::make_unique<FakeStoreServer>([replies](const FakeStoreServer::Request& r) {
            return FakeStoreServer::plist(replies.value(r.fields().value("method"), {{"status", "error"}}));
        });
        // The setting is how a metadata object finds the server. Calling serve() again replaces
        // the server and its recorded requests, so objects are created anew afterwards.
        UserDefaults::standard().setObject(kStoreServiceBaseURL, server_->baseURL());
    }
    // Gives the decoded forms in the order of the recorded requests, and checks on the way that
    // each one went to the unlock script. A wrong target is reported but doesn't stop the
    // collection. Needs a server, since server_ is null until one is set up.
    QList<QMap<QString, QString>> sentForms() const
    {
        QList<QMap<QString, QString>> forms;
        for (const FakeStoreServer::Request& r : server_->requests()) {
            EXPECT_EQ(r.target, "/store/unlock.php");
            forms.append(r.fields());
        }
        return forms;
    }

    static inline QTemporaryDir* busDir_ = nullptr;
    static inline QByteArray savedBus_;
    // Belongs to the fixture object, which the test framework creates afresh for each test, so no
    // recorded request carries over.
    std::unique_ptr<FakeStoreServer> server_;
};

// Files under the test's home that hold the bytes.
QStringList filesContaining(const QByteArray& bytes)
{
    QStringList found;
    // Hidden files and subdirectories are included, so a copy left in a settings or cache folder
    // is found too. The comparison is on raw bytes, so text has to be passed in the encoding it
    // would have on disk.
    QDirIterator it(qEnvironmentVariable("GLIMTRA_TEST_HOME"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(bytes))
            found.append(f.fileName());
    }
    return found;
}

// Runs the callable and returns the VMRException it threw, so that name and reason can be compared
// in one expression. Exceptions of another type are not caught and fail the test.
template <typename F>
VMRException thrownBy(F f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e;
    }
    // A placeholder instead of a failure here: the caller's comparison then fails and prints this
    // name, which says that the exception was missing.
    return VMRException(QStringLiteral("(nothing thrown)"), QString());
}

// The state grows from step to step: after each store the check must name the next missing field,
// first the email, then the password, then the publishing name. Reordering the steps would change
// which field is reported.
TEST_F(CustomerMetadataTest, RequiredFieldsAreCheckedInOrder)
{
    auto cm = CustomerMetadata::defaultMetadata();
    EXPECT_TRUE(cm->getUserData().isEmpty());
    EXPECT_FALSE(cm->hasAllRequiredFieldsForUploadService());

    struct Step {
        std::function<void()> store;
        const char* name;
        const char* reason;
    };
    UserDefaults& d = UserDefaults::standard();
    // The email is written straight to the user defaults, because storing it through the metadata
    // object would also involve the password. The missing password is reported under the name
    // kMediaCustomerToken, which is not the constant used to read it back.
    const std::vector<Step> steps = {
        {[] {}, "kMediaCustomerEmail", "The email is missing"},
        {[&] { d.setObject("cm-kMediaCustomerEmail", kEmail); }, "kMediaCustomerToken", "The password is missing"},
        {[&] { cm->storeUserData(kEmail, "pw"); }, "kMediaCustomerPublishingName", "The media publishing name is missing"},
    };
    for (const Step& s : steps) {
        s.store();
        const VMRException e = thrownBy([&] { cm->validateRequiredFieldsForUploadService(); });
        EXPECT_EQ(e.name(), QString::fromUtf8(s.name));
        EXPECT_EQ(e.reason(), QString::fromUtf8(s.reason));
        EXPECT_FALSE(cm->hasAllRequiredFieldsForUploadService());
    }
    // With the third argument the last gap is closed, and the same object sees it at once without
    // being recreated.
    cm->storeUserData(kEmail, "pw", "mine");
    EXPECT_TRUE(cm->hasAllRequiredFieldsForUploadService());
    EXPECT_EQ(cm->getUserData(), (QVariantMap{{kMediaCustomerEmail, kEmail},
                                              {kMediaCustomerPass, "pw"},
                                              {kMediaCustomerPublishingName, "mine"}}));
    EXPECT_EQ(d.stringForKey("cm-kMediaCustomerPublishingName"), QStringLiteral("mine"));
}

TEST_F(CustomerMetadataTest, PasswordsRoundTripThroughAPrivateEncryptedFile)
{
    // The lengths are chosen around the cipher's 8-byte block: shorter than a block, an exact
    // multiple (16 bytes), and texts whose UTF-8 form has more bytes than characters.
    const QStringList passwords = {
        "abc",
        "0123456789abcdef",
        "correct horse battery staple 0123456789",
        QString::fromUtf8("p\xc3\xa4\xc3\x9f"),                                    // 3 characters, 5 bytes
        QString::fromUtf8("\xe5\xaf\x86\xe7\xa0\x81 \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91 l\xc3\xb6senord"),
        QString::fromUtf8("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c").repeated(7).left(40),
    };
    // Guards the test data itself: if the escapes were not decoded as UTF-8, these counts would
    // differ and the multi-byte cases would test nothing special. The last one is 6 characters
    // repeated to 42 and cut to 40.
    ASSERT_EQ(passwords[3].size(), 3);
    ASSERT_EQ(passwords[5].size(), 40);
    auto cm = CustomerMetadata::defaultMetadata();
    for (const QString& pw : passwords) {
        SCOPED_TRACE(pw.toStdString());
        cm->storeUserData(kEmail, pw, "name");
        EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::File);

        QFile file(CustomerMetadata::passwordFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        // Qt reports the rights of the current user in addition to those of the owner, so the user
        // bits are masked out first. What is left has to be exactly read and write for the owner;
        // one bit for group or others fails the comparison.
        EXPECT_EQ(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const qsizetype bytes = pw.toUtf8().size();
        // Each 8-byte block becomes 16 hex digits. 5 bytes give 16 * (0 + 1) = 16 digits; 16 bytes
        // give 16 * (2 + 1) = 48, because a full extra block of padding follows when the length is
        // already a multiple of 8.
        EXPECT_EQ(stored.size(), 16 * (bytes / 8 + 1)); // PKCS#5 always pads
        EXPECT_EQ(stored, stored.toUpper());
        // Encrypting the same text again must give the same digits, which holds because no salt or
        // random start value goes into the result.
        EXPECT_EQ(QString::fromLatin1(stored), CustomerMetadata::encryptClearTextToHex(pw));

        EXPECT_EQ(cm->getUserData().value(kMediaCustomerPass), pw);
        // Looks through the whole test home, not just the password file, for the clear text.
        EXPECT_EQ(filesContaining(pw.toUtf8()), QStringList());
        // The old place in the user defaults must stay unused, otherwise passwordLocation() could
        // report it instead of the file.
        EXPECT_FALSE(UserDefaults::standard().objectForKey("cm-kMediaCustomerToken").isValid());
    }
    cm->storeUserData(kEmail, "abc");
    QFile file(CustomerMetadata::passwordFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "2DE8719E37037D3A"); // 3 ASCII characters: one padded block

    // Storing a null password removes the stored one: the location becomes None, and the key is
    // absent from the user data instead of being present with an empty value.
    cm->storeUserData(kEmail, QString());
    EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::None);
    EXPECT_FALSE(cm->getUserData().contains(kMediaCustomerPass));
}

TEST_F(CustomerMetadataTest, EncodingFollowsTheKeySetting)
{
    // Reference values from the openssl command line (enc -bf-ecb -md md5 -nosalt).
    EXPECT_EQ(CustomerMetadata::encryptClearTextToHex("abc"), QStringLiteral("2DE8719E37037D3A"));
    // The umlauts take two bytes each, so the text is 10 bytes long and fills two blocks, 32
    // digits. A conversion to Latin-1 before encrypting would give other digits.
    EXPECT_EQ(CustomerMetadata::encryptClearTextToHex(QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd")),
              QStringLiteral("46AE27797E9772341DDF6C451E6324B3"));
    // Lower-case digits are accepted on input although the output is upper case.
    EXPECT_EQ(CustomerMetadata::decryptHexStringToClearText("2de8719e37037d3a"), QStringLiteral("abc"));
    EXPECT_EQ(CustomerMetadata::convertHexToString("616263"), QStringLiteral("abc"));

    // Three digits can't form whole bytes. The length is reported before any decryption, with the
    // offending text in the reason.
    const VMRException odd = thrownBy([] { CustomerMetadata::decryptHexStringToClearText("2DE"); });
    EXPECT_EQ(odd.name(), QStringLiteral("CustomerMetadata"));
    EXPECT_EQ(odd.reason(),
              QStringLiteral("Unexpected failure, the length of '2DE' is 3, not a multiple of 2 (not a hex string then?)"));
    // An even length is not enough: characters that are not hex digits raise an exception under
    // the same name.
    EXPECT_EQ(thrownBy([] { CustomerMetadata::convertHexToBinary("zz"); }).name(), QStringLiteral("CustomerMetadata"));

    // These functions are static and read the key setting when called, so the new key applies
    // without creating an object. The digits must change, while decrypting with the same key still
    // gives the text back.
    UserDefaults::standard().setObject(kCustomerMetadataEncryptionKey, "123456789");
    const QString other = CustomerMetadata::encryptClearTextToHex("abc");
    EXPECT_NE(other, QStringLiteral("2DE8719E37037D3A"));
    EXPECT_EQ(CustomerMetadata::decryptHexStringToClearText(other), QStringLiteral("abc"));

    // A damaged stored password is reported, not silently taken for another one.
    QFile file(CustomerMetadata::passwordFilePath());
    auto cm = CustomerMetadata::defaultMetadata();
    // Stored properly first, so that the password file exists and is the place getUserData() reads
    // from; only then are its contents replaced.
    cm->storeUserData(kEmail, "abc");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One digit short, 15 instead of 16. The changed key is still in force, but the odd length is
    // what has to be reported.
    file.write("2DE8719E37037D3");
    file.close();
    EXPECT_TRUE(thrownBy([&] { cm->getUserData(); }).reason().contains("not a multiple of 2"));
}

TEST_F(CustomerMetadataTest, APasswordInTheOldUserDefaultsPlaceIsMovedOut)
{
    UserDefaults& d = UserDefaults::standard();
    d.setObject("cm-kMediaCustomerEmail", kEmail);
    // The old format is set up by hand: the same encrypted digits, but under a user defaults key.
    d.setObject("cm-kMediaCustomerToken", CustomerMetadata::encryptClearTextToHex("legacy-pw"));
    EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::UserDefaults);
    auto cm = CustomerMetadata::defaultMetadata();
    // Reading is what triggers the move: this one call returns the password, writes it to the file
    // and removes the old entry, as the next two checks show.
    EXPECT_EQ(cm->getUserData().value(kMediaCustomerPass), QStringLiteral("legacy-pw"));
    EXPECT_FALSE(d.objectForKey("cm-kMediaCustomerToken").isValid());
    EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::File);
    // The second read has only the file to go by, which proves that the move kept the password
    // intact.
    EXPECT_EQ(cm->getUserData().value(kMediaCustomerPass), QStringLiteral("legacy-pw"));
}

TEST_F(CustomerMetadataTest, FailureRepliesBecomeExceptions)
{
    struct Case {
        QVariantMap reply;
        const char* name;
        const char* reason;
    };
    // The exception entry gives the name, with "CustomerMetadata" as the fallback. The reason
    // joins message and error with a comma, as in "Bad password, E17"; with just one of them it
    // stands alone, and with neither a fixed text is used.
    const std::vector<Case> cases = {
        {{{"status", "error"}}, "CustomerMetadata", "(no error returned by server)"},
        {{{"message", "Bad password"}}, "CustomerMetadata", "Bad password"},
        {{{"error", "E17"}}, "CustomerMetadata", "E17"},
        {{{"message", "Bad password"}, {"error", "E17"}}, "CustomerMetadata", "Bad password, E17"},
        {{{"exception", "AccountLocked"}, {"message", "Locked"}}, "AccountLocked", "Locked"},
        {{{"exception", ""}, {"message", "m"}}, "CustomerMetadata", "m"},
    };
    for (const Case& c : cases) {
        const VMRException e = thrownBy([&] { CustomerMetadata::throwException(c.reply); });
        EXPECT_EQ(e.name(), QString::fromUtf8(c.name));
        EXPECT_EQ(e.reason(), QString::fromUtf8(c.reason));
    }
}

TEST_F(CustomerMetadataTest, TheFiveRequestsSendTheirFieldsAndReadTheAnswers)
{
    const QString xml = "<unlockData><customer storedBytes=\"1234567890123\" hostingCredit=\"5 GB\"/></unlockData>";
    // The replies are looked up by method name, so a request sent with a wrong method would get
    // the error reply and throw.
    serve({{"requestAllCustomerDetail", {{"status", "OK"}, {"xml", xml}}},
           {"requestMediaPublishingName", {{"status", "OK"}, {"media_publishing_name", "pubname"}}},
           {"validateCredentials", {{"status", "OK"}}},
           {"resetPublishingName", {{"status", "OK"}}},
           {"createNewAccount", {{"status", "OK"}}}});
    auto cm = CustomerMetadata::defaultMetadata();
    // Stored values differ from the passwords passed to the calls below, so the forms show which
    // source each request used.
    cm->storeUserData(kEmail, QString::fromUtf8("p\xc3\xa4ss"), "stored-name");

    const auto detail = cm->requestAllCustomerDetail(kEmail, "pw1");
    // Larger than 32 bits can hold, so a narrower integer anywhere on the way would change the
    // number.
    EXPECT_EQ(detail->storedBytes(), 1234567890123LL);
    EXPECT_EQ(detail->hostingCredit(), QStringLiteral("5 GB"));
    EXPECT_EQ(cm->requestMediaPublishingName(kEmail, QString()), QStringLiteral("pubname"));
    // The one call here without arguments: it sends the stored email, password and publishing
    // name, where the others send what they are given.
    cm->validateAuthentication();
    cm->resetPublishingName(kEmail, "pw3");
    cm->createUserAccount("Me", kEmail, "pw4");

    using Form = QMap<QString, QString>;
    // The order of the list is the order of the calls and matters; the order of fields within a
    // form does not, since they are maps. Additional fields would fail the comparison as well.
    EXPECT_EQ(sentForms(), (QList<Form>{
                               {{"method", "requestAllCustomerDetail"}, {"email", kEmail}, {"password", "pw1"}},
                               {{"method", "requestMediaPublishingName"}, {"email", kEmail}, {"password", ""}},
                               {{"method", "validateCredentials"},
                                {"email", kEmail},
                                {"password", QString::fromUtf8("p\xc3\xa4ss")},
                                {"mediaPublishingName", "stored-name"}},
                               {{"method", "resetPublishingName"}, {"email", kEmail}, {"password", "pw3"}},
                               {{"method", "createNewAccount"}, {"name", "Me"}, {"email", kEmail}, {"password", "pw4"}},
                           }));
}

TEST_F(CustomerMetadataTest, FailedRequestsRaiseTheServiceFailure)
{
    const QVariantMap failure{{"status", "FAIL"}, {"exception", "BadCredentials"}, {"message", "No such account"},
                              {"error", "E1"}};
    // Anything other than "OK" counts as a failure here, even a status like "Maybe".
    serve({{"requestAllCustomerDetail", failure},
           {"requestMediaPublishingName", {{"status", "OK"}}},
           {"resetPublishingName", {{"status", "FAIL"}}},
           {"createNewAccount", {{"status", "Maybe"}, {"message", "Try later"}}}});
    auto cm = CustomerMetadata::defaultMetadata();
    const VMRException e = thrownBy([&] { cm->requestAllCustomerDetail(kEmail, "pw"); });
    EXPECT_EQ(e.name(), QStringLiteral("BadCredentials"));
    EXPECT_EQ(e.reason(), QStringLiteral("No such account, E1"));
    // Status "OK" without a name is no failure: the caller gets a null string and has to test for
    // it. The validation's repair depends on this.
    EXPECT_TRUE(cm->requestMediaPublishingName(kEmail, "pw").isNull());
    EXPECT_EQ(thrownBy([&] { cm->resetPublishingName(kEmail, "pw"); }).reason(),
              QStringLiteral("(no error returned by server)"));
    EXPECT_EQ(thrownBy([&] { cm->createUserAccount("n", kEmail, "pw"); }).reason(), QStringLiteral("Try later"));
}

TEST_F(CustomerMetadataTest, ValidationRepairsThePublishingNameWhenTheServiceAsks)
{
    const QVariantMap noName{{"status", "FAIL"}, {"exception", kStoreErrorNoPublishingName}, {"message", "No name"}};
    serve({{"validateCredentials", noName},
           {"requestMediaPublishingName", {{"status", "OK"}, {"media_publishing_name", "fresh"}}}});
    auto cm = CustomerMetadata::defaultMetadata();
    cm->storeUserData(kEmail, "pw", "old-name");
    // Must return normally: the first request fails for want of a publishing name, the second
    // fetches one with the stored credentials, and the result is stored.
    cm->validateAuthentication();
    EXPECT_EQ(cm->getUserData().value(kMediaCustomerPublishingName), QStringLiteral("fresh"));
    // The repair stores the user data again, and the password must survive that.
    EXPECT_EQ(cm->getUserData().value(kMediaCustomerPass), QStringLiteral("pw"));
    const auto forms = sentForms();
    // Exactly two requests: the credentials are not validated a second time after the repair.
    ASSERT_EQ(forms.size(), 2);
    EXPECT_EQ(forms[0].value("method"), QStringLiteral("validateCredentials"));
    EXPECT_EQ(forms[1], (QMap<QString, QString>{{"method", "requestMediaPublishingName"}, {"email", kEmail}, {"password", "pw"}}));
}

TEST_F(CustomerMetadataTest, ValidationWithoutARepairRaisesAndKeepsTheStoredName)
{
    const QVariantMap mismatch{{"status", "FAIL"}, {"exception", kStoreErrorPublishingNameMismatch}, {"message", "Stale name"}};
    // The mismatch also starts a repair, but the second reply brings no name. The exception then
    // keeps the name from the first reply and adds a sentence about the failed attempt to its
    // message.
    serve({{"validateCredentials", mismatch}, {"requestMediaPublishingName", {{"status", "OK"}}}});
    auto cm = CustomerMetadata::defaultMetadata();
    cm->storeUserData(kEmail, "pw", "old-name");
    const VMRException e = thrownBy([&] { cm->validateAuthentication(); });
    EXPECT_EQ(e.name(), kStoreErrorPublishingNameMismatch);
    EXPECT_EQ(e.reason(), QStringLiteral("Stale name. Tried to update the publishing name, but nothing was returned from the server."));
    // The old name stays, so a failed repair can't leave the user without one.
    EXPECT_EQ(cm->getUserData().value(kMediaCustomerPublishingName), QStringLiteral("old-name"));

    // Other failures are raised as they come, without a second request.
    serve({{"validateCredentials", {{"status", "FAIL"}, {"exception", "BadCredentials"}}}});
    cm = CustomerMetadata::defaultMetadata();
    EXPECT_EQ(thrownBy([&] { cm->validateAuthentication(); }).name(), QStringLiteral("BadCredentials"));
    // Counts the requests of the second server only, because serve() replaced the first together
    // with its record.
    EXPECT_EQ(sentForms().size(), 1);
}

TEST_F(CustomerMetadataTest, TransportFailuresAndUnsafeAddresses)
{
    auto cm = CustomerMetadata::defaultMetadata();
    // No server runs and the base URL setting was cleared, so the post itself fails. Such failures
    // pass through under the name of the poster and are not renamed.
    EXPECT_EQ(thrownBy([&] { cm->resetPublishingName(kEmail, "pw"); }).name(), QStringLiteral("HTTPPoster"));

    // The "invalid" top-level domain is reserved and doesn't resolve. The refusal has to come from
    // the check of the address, under the metadata's own name, not from a failed connection.
    UserDefaults::standard().setObject(kStoreServiceBaseURL, "http://store.example.invalid");
    cm = CustomerMetadata::defaultMetadata();
    const VMRException insecure = thrownBy([&] { cm->resetPublishingName(kEmail, "pw"); });
    EXPECT_EQ(insecure.name(), QStringLiteral("CustomerMetadata"));
    EXPECT_TRUE(insecure.reason().startsWith("Refusing to send to http://store.example.invalid/")) << insecure.reason().toStdString();

    // The reply itself is well formed and says "OK"; it is the record inside that breaks off, so
    // the exception comes from parsing the record.
    serve({{"requestAllCustomerDetail", {{"status", "OK"}, {"xml", "<unlockData><customer"}}}});
    cm = CustomerMetadata::defaultMetadata();
    EXPECT_EQ(thrownBy([&] { cm->requestAllCustomerDetail(kEmail, "pw"); }).name(), QStringLiteral("Cannot Parse"));
}

TEST_F(CustomerMetadataTest, TheSecretIsNeverLogged)
{
    // Logging switches are process-wide, so they are saved here and put back before the results
    // are checked.
    const bool wasEnabled = vmr_loggingEnabled;
    const int wasLevel = sharedLogLevel;
    vmr_loggingEnabled = true;
    sharedLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
    // Registers the output if this is the first use and throws away lines from earlier tests.
    // Without it the first lines of this test could be missed.
    CapturedLines::shared().take();

    const QString pw = QString::fromUtf8("s\xc3\xa9same-ouvre-toi");
    // The failing validation leads into the repair, so storing, reading, validating, fetching a
    // name and storing again all run with full logging.
    serve({{"validateCredentials", {{"status", "FAIL"}, {"exception", kStoreErrorNoPublishingName}}},
           {"requestMediaPublishingName", {{"status", "OK"}, {"media_publishing_name", "fresh"}}}});
    auto cm = CustomerMetadata::defaultMetadata();
    cm->storeUserData(kEmail, pw, "name");
    cm->getUserData();
    cm->validateAuthentication();
    cm->setTimeout(1);
    UserDefaults::standard().setObject(kStoreServiceBaseURL, "http://127.0.0.1:1");
    // A request that fails is included, so that whatever is logged on the error path is searched
    // for the password too.
    EXPECT_EQ(thrownBy([&] { CustomerMetadata::defaultMetadata()->createUserAccount("n", kEmail, pw); }).name(),
              QStringLiteral("CustomerMetadata"));

    const QStringList lines = CapturedLines::shared().take();
    vmr_loggingEnabled = wasEnabled;
    sharedLogLevel = wasLevel;
    // These two checks show that lines were really captured. With an empty list the searches for
    // the password below would pass without proving anything.
    EXPECT_FALSE(lines.filter("kept encrypted in").isEmpty()) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.filter("validateCredentials").isEmpty());
    EXPECT_TRUE(lines.filter(pw).isEmpty()) << lines.join('\n').toStdString();
    // The encrypted form counts as a secret as well, in either letter case.
    EXPECT_TRUE(lines.filter(CustomerMetadata::encryptClearTextToHex(pw), Qt::CaseInsensitive).isEmpty());
}

TEST(CustomerDetail, ReadsTheCustomerRecord)
{
    struct Case {
        const char* xml;
        std::optional<qint64> storedBytes;
        const char* credit; // nullptr: absent
    };
    // Only a customer element directly below an unlockData root is read, and the first one wins:
    // the third case gives 12, not 7, and has no credit although a second element follows. The
    // number is read leniently, so " 12abc" is 12, while a missing attribute gives no value
    // instead of 0.
    const std::vector<Case> cases = {
        {"<unlockData><customer storedBytes=\"42\" hostingCredit=\"1 year\"/></unlockData>", 42, "1 year"},
        {"<unlockData><customer hostingCredit=\"\"/></unlockData>", std::nullopt, ""},
        {"<unlockData><customer storedBytes=\" 12abc\"/><customer storedBytes=\"7\"/></unlockData>", 12, nullptr},
        {"<unlockData><x><customer storedBytes=\"1\"/></x></unlockData>", std::nullopt, nullptr},
        {"<other><customer storedBytes=\"1\"/></other>", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        const CustomerDetail d(QString::fromUtf8(c.xml));
        EXPECT_EQ(d.storedBytes(), c.storedBytes);
        // A missing attribute must give a null string and a present one a non-null string, even if
        // it is empty.
        EXPECT_EQ(d.hostingCredit().isNull(), c.credit == nullptr);
        if (c.credit) {
            EXPECT_EQ(d.hostingCredit(), QString::fromUtf8(c.credit));
        }
    }

    const VMRException e = thrownBy([] { CustomerDetail d(QStringLiteral("<unlockData>")); });
    EXPECT_EQ(e.name(), QStringLiteral("Cannot Parse"));
    EXPECT_TRUE(e.reason().startsWith("Cannot parse XML <unlockData>. Error: ")) << e.reason().toStdString();

    QTemporaryDir dir;
    QFile f(dir.filePath("record.xml"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The byte E9 is a whole character in the declared encoding but incomplete as UTF-8, so the
    // text is right only if the raw bytes reach the parser and the declaration is obeyed. The
    // entity must come back as a plain ampersand.
    f.write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<unlockData><customer hostingCredit=\"caf\xe9 &amp; more\"/></unlockData>");
    f.close();
    VMRError error;
    const auto fromFile = CustomerDetail::initWithContentsOfURL(QUrl::fromLocalFile(f.fileName()), "xml", &error);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->hostingCredit(), QString::fromUtf8("caf\xc3\xa9 & more"));
    // A file that can't be read gives a null pointer and fills in the error, unlike a record that
    // can't be parsed, which throws from the constructor.
    EXPECT_FALSE(CustomerDetail::initWithContentsOfURL(QUrl::fromLocalFile(dir.filePath("none.xml")), "xml", &error));
    EXPECT_FALSE(error.isNull());
}

} // namespace

// A reply whose dictionary key holds a NUL (binary property list {"\u00e9\u0000": 1}) is the
// service's failure, not the end of the process.
TEST_F(CustomerMetadataTest, AReplyWithANulInAKeyIsAFailure)
{
    // Static, so the handler can refer to it without capturing and it stays valid while the server
    // lives.
    static const unsigned char body[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x62, 0x00, 0xe9, 0x00, 0x00, 0x10, 0x01,
        0x08, 0x0b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};
    server_ = std::make_unique<FakeStoreServer>([](const FakeStoreServer::Request&) {
        return FakeStoreServer::text(QByteArray(reinterpret_cast<const char*>(body), sizeof body));
    });
    UserDefaults::standard().setObject(kStoreServiceBaseURL, server_->baseURL());
    auto cm = CustomerMetadata::defaultMetadata();
    const VMRException e = thrownBy([&] { cm->requestAllCustomerDetail(kEmail, "pw"); });
    EXPECT_EQ(e.name(), QStringLiteral("CustomerMetadata"));
    EXPECT_TRUE(e.reason().contains(QStringLiteral("Unable to convert received data to a property list"))) << e.reason().toStdString();
}

// Damaged replies (binary and XML property lists, damaged customer records inside): each one is
// an answer or a named exception.
TEST_F(CustomerMetadataTest, EveryDamagedReplyIsAnAnswerOrAnException)
{
    const QVariantMap ok{{"status", "OK"},
                         {"xml", "<unlockData><customer storedBytes=\"1234567890123\" hostingCredit=\"5 GB\" "
                                 "mediaPublishingName=\"pub\"/></unlockData>"}};
    const QByteArray binary = PropertyList::toData(ok, PropertyList::Binary);
    const QByteArray xml = PropertyList::toData(ok, PropertyList::Xml);
    // The damage is derived from the seed, and the seed is printed with the round in the trace, so
    // a failing reply can be produced again.
    const uint64_t kSeed = testsupport::mutationSeed(47);
    const int kRounds = testsupport::mutationRounds(300);
    testsupport::Mutator mutator(kSeed);
    QList<QByteArray> bodies;
    // Even rounds damage the binary form and odd rounds the XML text. The replies are made before
    // the server starts, so the handler only reads the list.
    for (int round = 0; round < kRounds; ++round)
        bodies.append(round % 2 ? mutator.mutateText(xml) : mutator.mutate(binary));
    // Atomic because the handler may run on another thread than the loop below.
    std::atomic<int> next{0};
    server_ = std::make_unique<FakeStoreServer>([&](const FakeStoreServer::Request&) {
        // value() returns an empty array past the end, so a surplus request doesn't index out of
        // range and shows up in the final count.
        return FakeStoreServer::text(bodies.value(next++));
    });
    UserDefaults::standard().setObject(kStoreServiceBaseURL, server_->baseURL());
    auto cm = CustomerMetadata::defaultMetadata();
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        // Only VMRException is accepted as a failure; another exception type leaves the loop and
        // fails the test.
        try {
            const auto detail = cm->requestAllCustomerDetail(kEmail, "pw");
            ASSERT_NE(detail, nullptr);
            (void)detail->storedBytes();
            ++answered;
        } catch (const VMRException& e) {
            EXPECT_FALSE(e.name().isEmpty());
        }
    }
    server_.reset(); // its handler refers to this test's bodies
    EXPECT_EQ(next.load(), kRounds) << "one request per round";
    // Both outcomes must occur: with no answers the damage would be too heavy to reach the record,
    // and with answers only it would have had no effect.
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, kRounds);
}
