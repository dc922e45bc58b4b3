// The library's flows: removal with its questions, the Trash and undo; duplicates; the error
// popup's size; the web pages.

#include "MovieFile.h"
#include "Trash.h"
#include "TipRotation.h"
#include "UndoManager.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRUploader.h"
#include "VMRUploaderPrefs.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Takes the place of the dialogs: it records each notice and question and returns the preset
// answer. Cancel is the default, so a question nobody expected leaves the library as it was.
class Prompts : public VMRLibraryPrompts {
public:
    QStringList notices;
    QList<Question> questions;
    Answer answer = Cancel;
    void notice(const QString& title, const QString& text) override { notices.append(title + "|" + text); }
    Answer ask(const Question& q) override
    {
        questions.append(q);
        return answer;
    }
};

// Sets up a loaded library in a temporary folder with the recording prompts attached. Tests make
// their movies through item(), which also notes them for the clean-up.
class LibraryFlows : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
        controller->setPrompts(prompts);
        controller->loadVMRMediaObjects();
    }
    void TearDown() override
    {
        // The items may still have work queued on their files. It is waited for here, before the
        // controller and then the temporary folder go away.
        for (const auto& m : made)
            HostingTestAccount::waitForQueues(*m);
        controller.reset();
        VMRUploaderPrefs::setStoreFolder({});
    }
    std::shared_ptr<VMRMedia> item(const QString& name)
    {
        const QString p = dir.filePath(name + ".mov");
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("movie");
        // Closing flushes the contents, so the file is complete on disk before the controller is
        // given its path.
        f.close();
        auto m = controller->newMediaObjectAndTitle(p, name);
        made.append(m);
        return m;
    }
    QTemporaryDir dir;
    std::shared_ptr<VMRMediaController> controller = VMRMediaController::create();
    std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
    QList<std::shared_ptr<VMRMedia>> made;
};

} // namespace

TEST_F(LibraryFlows, CommandDeleteAsksNothingAndUndoBringsTheFilesBack)
{
    auto a = item("Alpha");
    auto b = item("Beta");
    // The paths are copied now because removal to the trash changes what path() returns.
    const QString pathA = a->path(), pathB = b->path();
    controller->removeMedia({a, b}, /*trash=*/true);
    EXPECT_TRUE(prompts->questions.isEmpty());
    EXPECT_EQ(controller->numberOfMediaObjects(), 0);
    EXPECT_FALSE(QFile::exists(pathA));
    EXPECT_FALSE(QFile::exists(pathB));
    // The item follows its file: path() now names the place in the trash, and that is how undo can
    // find the file again.
    EXPECT_TRUE(Trash::isInTrash(a->path()));

    controller->undoManager().undo();
    EXPECT_TRUE(QFile::exists(pathA));
    EXPECT_TRUE(QFile::exists(pathB));
    EXPECT_EQ(controller->numberOfMediaObjects(), 2);
    EXPECT_EQ(a->path(), pathA);
    EXPECT_TRUE(a->savedPath().isEmpty());

    // Redo repeats the trashing without a question, just as the first removal did. It works on the
    // files that undo has just put back.
    controller->undoManager().redo();
    EXPECT_EQ(controller->numberOfMediaObjects(), 0);
    EXPECT_FALSE(QFile::exists(pathA));
    EXPECT_TRUE(prompts->notices.isEmpty()) << prompts->notices.join("\n").toStdString();
}

TEST_F(LibraryFlows, TheQuestionNamesTenMoviesAndCancelKeepsThemAll)
{
    QList<std::shared_ptr<VMRMedia>> items;
    // Twelve movies are two more than the question names, so the closing line of the list has to
    // read "(2 more movies...)".
    for (int i = 1; i <= 12; ++i)
        items.append(item(QStringLiteral("Movie %1").arg(i)));
    controller->removeMedia(items, false);
    ASSERT_EQ(prompts->questions.size(), 1);
    const auto& q = prompts->questions[0];
    EXPECT_EQ(q.title, "Do you really want to remove the movie?");
    EXPECT_EQ(q.defaultButton, "Move to Trash");
    EXPECT_EQ(q.otherButton, "Keep Movie");
    QString names;
    for (int i = 1; i <= 10; ++i)
        names += QStringLiteral("\"Movie %1\"\n").arg(i);
    EXPECT_TRUE(q.message.startsWith(names + "(2 more movies...)\n\nDo you want to keep the movie, or move them to the trash?"))
        << q.message.toStdString();
    // The preset answer is Cancel, so nothing has left the library at this point.
    EXPECT_EQ(controller->numberOfMediaObjects(), 12);

    // "Keep Movie": out of the library, the files stay.
    prompts->answer = VMRLibraryPrompts::Other;
    // Two of the twelve are removed, which leaves ten.
    controller->removeMedia(items.mid(0, 2), false);
    EXPECT_EQ(controller->numberOfMediaObjects(), 10);
    EXPECT_TRUE(QFile::exists(dir.filePath("Movie 1.mov")));
}

TEST_F(LibraryFlows, LockedMissingAndDuplicateMovies)
{
    auto locked = item("Locked");
    locked->setLocked(true);
    controller->removeMedia({locked}, false);
    ASSERT_EQ(prompts->notices.size(), 1);
    // The bar is put in by the recording prompts between title and text; it is not part of the
    // message.
    EXPECT_TRUE(prompts->notices[0].startsWith("Movie Locked|\"Locked\"\n\nThe preceeding movie is locked"));
    EXPECT_TRUE(prompts->questions.isEmpty());

    auto other = item("Other");
    // In a mixed selection the locked movie gets its notice and is left out of the question, which
    // names only "Other". The answer is Cancel, so both items remain.
    controller->removeMedia({locked, other}, false);
    EXPECT_EQ(prompts->notices.size(), 2);
    ASSERT_EQ(prompts->questions.size(), 1);
    EXPECT_TRUE(prompts->questions[0].message.startsWith("\"Other\"\n"));
    EXPECT_EQ(controller->numberOfMediaObjects(), 2);

    // An unpublished item whose file is gone goes without a question, and nothing is trashed.
    const QString gonePath = other->path();
    QFile::remove(gonePath);
    controller->removeMedia({other}, false);
    // The count is still the 1 from before, so no new question was asked. Only the locked movie is
    // left.
    EXPECT_EQ(prompts->questions.size(), 1);
    EXPECT_EQ(controller->numberOfMediaObjects(), 1);

    // The same movie dropped twice: one item, one notice naming the file.
    const QString p = dir.filePath("Twice.mov");
    MovieFile::create(p);
    controller->addNewMediaObjects({p, p});
    // These items were not made by item(), so they are noted here for TearDown to wait for. The
    // locked one is noted twice, which only means waiting for it twice.
    for (const auto& m : controller->movies())
        made.append(m);
    // The locked movie and one "Twice.mov".
    EXPECT_EQ(controller->numberOfMediaObjects(), 2);
    ASSERT_EQ(prompts->notices.size(), 3);
    EXPECT_EQ(prompts->notices[2], "Duplicate Media|The following media already exists in the manager and will not be added.\n\nTwice.mov\n");
}

TEST(ErrorPopup, WidthAndLinesFollowTheText)
{
    // The expected sizes fit a margin of 80 in width and 40 in height. A text of 100 would need
    // 180 and is raised to the minimum of 200; 200 gives 280; 700 is held at 400, which leaves 320
    // for the text and so takes three lines, 40 + 51 = 91 high.
    EXPECT_EQ(VMRMediaController::errorPopupSize(100, 17), QSizeF(200, 57));
    EXPECT_EQ(VMRMediaController::errorPopupSize(200, 17), QSizeF(280, 57));
    EXPECT_EQ(VMRMediaController::errorPopupSize(700, 17), QSizeF(400, 40 + 3 * 17));
}

TEST(LibraryPages, TheWebPagesFollowTheConfiguredServers)
{
    // One host is given with a closing slash and the other without; the addresses below must have
    // exactly one slash at the join in both cases.
    VMRUploader::setDefaultMediaServerHost("https://media.example/");
    VMRUploader::setDefaultAuthServerHost("https://store.example");
    UserDefaults::standard().setObject(kVMRMakerWebSite, "https://maker.example/");
    EXPECT_EQ(VMRMediaController::webIndexURL("annpub"), QUrl("https://media.example/annpub")); // stays https
    // Without a publishing name there is no page to open, even though the server is known.
    EXPECT_TRUE(VMRMediaController::webIndexURL("").isEmpty());
    EXPECT_EQ(VMRMediaController::hostingCreditURL(), QUrl("https://store.example/store/shop.php?shpage=Hosting"));
    EXPECT_EQ(VMRMediaController::learnMoreURL(), QUrl("https://maker.example/media/hosting.html"));
    // Clearing the static settings undoes them for later tests and also sets up the last two
    // checks: with no server configured the address is empty, not a partial one.
    VMRUploader::setDefaultMediaServerHost({});
    VMRUploader::setDefaultAuthServerHost({});
    UserDefaults::standard().removeObjectForKey(kVMRMakerWebSite);
    EXPECT_TRUE(VMRMediaController::webIndexURL("annpub").isEmpty());
    EXPECT_TRUE(VMRMediaController::learnMoreURL().isEmpty());
}
