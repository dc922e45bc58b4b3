// Publishing a recording from its tile to the hosting service, end to end: the recordings bar's
// upload menu, the upload controller, the hosting framework loaded as the application loads it
// (its plug-in from the build's private frameworks folder), the real worker program for the
// movie's metadata and variant, and the loopback fake of the hosting services.

#include "../test_bar_support.h"

#include "DoneBarView.h"
#include "LayerButton.h"
#include "Publishing.h"
#include "RecordingLayer.h"
#include "RecordingsController.h"
#include "UploadController.h"
#include "UploadJobFactory.h"
#include "UserDefaults.h"
#include "VMRQuicktimeProcessClient.h"
#include "VMRUploaderClient.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"
#include "support/MovieTestSupport.h"

#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

using namespace bartest;

TEST_F(BarStoreTest, PublishingARecordingFromItsTileSetsItsLinkAndTheTileShowsIt)
{
    VMRQuicktimeProcessClient::defaultClient();
    FakeHostingServer server;
    HostingTestAccount account(server);
    ASSERT_TRUE(account.started());
    HostingTestAccount::replyToAPublish(server);
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(QStringLiteral("encodeOriginalToiPhone"), true);
    defaults.setBool(QStringLiteral("encodeOriginalToiPad"), false);
    defaults.setBool(QStringLiteral("encodeOriginalToH264"), false);

    QDir().mkpath(path(QStringLiteral("Movies")));
    const QString movie = path(QStringLiteral("Movies/Demo.mov"));
    QString error;
    ASSERT_TRUE(movietest::makeMovie(movie, {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=10", "-t", "2", "-c:v", "libx264",
                                             "-pix_fmt", "yuv420p"}, &error))
        << error.toStdString();
    Recording* r = Recording::createWithMovie(movie, context_.get());
    save();

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new DoneBarView;
    bar->setFixedHeight(110);
    layout->addWidget(bar);
    RecordingsController* recordings = DoneBarView::makeController(context_.get(), bar);
    window.resize(640, 110);
    window.show();
    std::unique_ptr<UploadController> uploads = Publishing::attach(bar, recordings, &window);
    ASSERT_TRUE(waitFor([&] { return uploads->servicesLoaded(); }));
    ASSERT_TRUE(waitFor([&] { return !bar->servicesMenu()->actions().isEmpty() &&
                                     bar->servicesMenu()->actions().first()->text() == kVMRUploadServiceName(); }));
    ASSERT_EQ(bar->tiles().size(), 1);
    RecordingLayer* tile = bar->tiles().first();
    EXPECT_FALSE(tile->linkButton()->enabled());

    // The tile's upload button opens the services menu for its recording; the hosting item
    // publishes it.
    tile->uploadButton()->performAction();
    QAction* hosting = bar->servicesMenu()->actions().first();
    ASSERT_TRUE(waitFor([&] { return bar->servicesMenu()->isVisible(); }));
    EXPECT_TRUE(hosting->isEnabled());
    bar->servicesMenu()->hide();
    hosting->trigger();
    EXPECT_TRUE(r->hasUploaderStage());

    // A failure ends the wait at once: its message is what the test reports.
    waitFor([&] { return r->uploadURL() == "https://media.example.com/annpub/demo" || !r->lastErrorMessage().isEmpty(); }, 240000);
    ASSERT_EQ(r->uploadURL(), "https://media.example.com/annpub/demo") << r->lastErrorMessage().toStdString();
    EXPECT_TRUE(r->lastErrorMessage().isEmpty());
    EXPECT_TRUE(waitFor([&] { return !r->hasUploaderStage(); }));
    EXPECT_TRUE(tile->linkButton()->enabled());
    EXPECT_EQ(HostingTestAccount::commandPaths(server).mid(0, 4), (QStringList{"/media_object_for", "/s3_target_for", "/", "/uploaded"}));

    // Published: the tile's menu now offers quick edit (tag 302) of its item, which opens over the
    // application's window with the item's title.
    tile->uploadButton()->performAction();
    ASSERT_TRUE(waitFor([&] { return bar->servicesMenu()->isVisible(); }));
    bar->servicesMenu()->hide();
    QAction* quickEdit = bar->servicesMenu()->actions().value(1);
    ASSERT_TRUE(quickEdit);
    EXPECT_EQ(quickEdit->property("tag").toInt(), 302);
    EXPECT_EQ(quickEdit->text(), "Quick Edit...");
    quickEdit->trigger();
    QWidget* popup = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (QByteArray(w->metaObject()->className()) == "HideyWindowThing" && w->isVisible())
                popup = w;
        return popup != nullptr;
    }));
    ASSERT_TRUE(popup->findChild<QLineEdit*>());
    EXPECT_EQ(popup->findChild<QLineEdit*>()->text(), "Demo");
    popup->close();

    HostingTestAccount::waitForSharedQueue();
    bar->setUploadController(nullptr);
    uploads.reset();
    VMRQuicktimeProcessClient::destroySingleton();
}
