// The settings panes on real presets: capture pane with its cover and sub-panes, the size
// dialog, mouse and output panes, the all-settings view, the camera list and size ordering, and
// the microphone pane on the in-process sound devices.

#include "support/PresetFixture.h"

#include "AlertPresenter.h"
#include "AllAdvancedOptionsViewController.h"
#include "AudioBackend.h"
#include "CameraController.h"
#include "Cameras.h"
#include "CapturedLogLines.h"
#include "CaptureSettingsController.h"
#include "DesktopCover.h"
#include "LoggingGlobals.h"
#include "MediaBrowserController.h"
#include "ThumbnailModel.h"
#include "MicrophoneSettingsController.h"
#include "MouseSettingsController.h"
#include "NSString+VMR_PresetComparisonAdditions.h"
#include "NSTreeController+VMR_Additions.h"
#include "OutputSettingsController.h"
#include "SFDriverInstall.h"
#include "SoundflowerPackageInstaller.h"
#include "SystemAudioDriver.h"
#include "SettingsPaneHost.h"
#include "SettingsPanes.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAudioRecorder.h"
#include "VirtualAudioBackend.h"
#include "WidthHeightController.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QListView>
#include <QToolButton>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QTimer>

using namespace preset_test;
using testsupport::waitUntil;

namespace {

// Runs the settings panes on presets from the test store and checks both directions: a click or
// activation in a widget writes a key into the preset, and a new represented object or a changed
// key refreshes widgets, cover and sub-panes. What lies around the panes is replaced: the desktop
// cover records its calls, alerts return a fixed answer, modal dialogs are answered from a timer,
// and sound devices come from a virtual backend. Panes postpone part of their work, so results are
// awaited with waitUntil, and spin gives an unwanted late change time to show itself. Shared
// settings, devices and files are put back at the end of the tests that change them.
struct RecordingCover : DesktopCover {
    QStringList calls;
    QString image;
    bool icons = false, replace = false;
    void setImageName(const QString& path) override
    {
        image = path;
        calls.append(QStringLiteral("image"));
    }
    void setShowIcons(bool show) override
    {
        icons = show;
        calls.append(QStringLiteral("icons"));
    }
    void setReplaceDesktop(bool r) override
    {
        replace = r;
        calls.append(QStringLiteral("replace"));
    }
    void redraw() override { calls.append(QStringLiteral("redraw")); }
};

// Presses OK (or Cancel) on the next modal dialog, after letting a test change its fields.
void answerNextDialog(bool accept, std::function<void(QDialog&)> edit = {})
{
    // A modal dialog blocks its caller, so the answer has to be arranged before the dialog opens.
    // The timer keeps ticking inside the dialog's own event loop. It has no parent and deletes
    // itself after answering one dialog.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, accept, edit] {
        // Until a dialog is up, each tick finds nothing and returns, and the next one comes 20 ms
        // later.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the fields are edited and the dialog is closed, so that a further tick
        // cannot answer a second dialog.
        timer->stop();
        timer->deleteLater();
        if (edit)
            edit(*dialog);
        accept ? dialog->accept() : dialog->reject();
    });
    timer->start();
}

// A presets list over real presets.
struct PresetList {
    QStandardItemModel model;
    QItemSelectionModel selection{&model};
    void add(Preset* p)
    {
        auto* item = new QStandardItem(p->name());
        // The preset travels as the QVariant that SettingsPanes::objectFor makes; presetFrom turns
        // it back into the pointer that the tests compare.
        item->setData(SettingsPanes::objectFor(p), NSTreeControllerVMR_Additions::kRepresentedObjectRole);
        model.appendRow(item);
    }
    void select(int row) { selection.select(model.index(row, 0), QItemSelectionModel::ClearAndSelect); }
};

using SettingsPanesTest = PresetStoreTest;

TEST(SizeTexts, AreOrderedByArea)
{
    using namespace NSStringVMR_PresetComparisonAdditions;
    // 640 x 480 is 307200 and 800 x 600 is 480000, hence -1. Turned by a quarter, 1280x720 still
    // has 921600 pixels, hence 0. Text without a size, or with three parts, counts as zero area
    // and sorts before 1x1. In "12abc x 3" only the leading digits count: 12 x 3 = 36, equal to
    // 6x6. The last case departs from the area rule: against a null string the answer is -1,
    // although the first size is the larger one.
    struct Case {
        QString a, b;
        int order;
    } cases[] = {
        {QStringLiteral("640 x 480"), QStringLiteral("800x600"), -1},
        {QStringLiteral("800x600"), QStringLiteral("640 x 480"), 1},
        {QStringLiteral("1280x720"), QStringLiteral("720 x 1280"), 0},
        {QStringLiteral("no size"), QStringLiteral("10x10"), -1},
        {QStringLiteral("10x10x10"), QStringLiteral("1x1"), -1},
        {QStringLiteral("12abc x 3"), QStringLiteral("6x6"), 0},
        {QStringLiteral("640x480"), QString(), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareWidthHeightString(c.a, c.b), c.order) << c.a.toStdString() << " vs " << c.b.toStdString();
    EXPECT_EQ(_vmr_parseWidthHeightString(QStringLiteral("10x10x10")), QSize(0, 0));
    // Spaces are dropped wherever they stand, even between digits, so " 64 0x4 80" reads as
    // 640x480.
    EXPECT_EQ(_vmr_parseWidthHeightString(QStringLiteral(" 64 0x4 80")), QSize(640, 480));
}

TEST(CameraList, IsEmptyFirstAndFilledByTheSearchOnceTheInterfaceHasLoaded)
{
    Cameras cameras; // the real delays: the search runs 3 s after the first request
    const CameraDevice pattern{QStringLiteral("cam-1"), QStringLiteral("Desk Camera"), QString(), true};
    cameras.setDeviceSource([&] { return QList<CameraDevice>{pattern}; });
    cameras.setUiIsLoaded(true);
    int posts = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kVMRCamerasHaveChanged, &cameras,
                                                                       [&](const Notification&) { ++posts; });
    // Asking for the list is what starts the search. This first call returns an empty list at
    // once, and from then on the search counts as running.
    EXPECT_TRUE(cameras.cameras().isEmpty());
    EXPECT_TRUE(cameras.searchingForCameras());
    EXPECT_FALSE(cameras.camerasLoaded());
    // The limit of ten seconds leaves ample room above the three-second delay.
    EXPECT_TRUE(waitUntil([&] { return posts == 1; }, 10000));
    EXPECT_EQ(cameras.cameras(), QList<CameraDevice>{pattern});
    EXPECT_TRUE(cameras.camerasLoaded());
    EXPECT_FALSE(cameras.searchingForCameras());
    // The observer writes to a local variable by reference, so it has to be removed before the
    // test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(CameraList, WaitsForTheInterfaceAndKeepsTheListWhenTheQueryFails)
{
    auto lines = testsupport::CapturedLogLines::install();
    vmr_loggingEnabled = true;
    applicationLogLevel |= LOG_FLAG_ERROR;
    // Small delays replace the default ones, so the 150 ms wait below is long enough to show that
    // the search is held back by the missing interface and not by its timer.
    Cameras cameras(10, 10);
    bool fail = false;
    int queries = 0;
    cameras.setDeviceSource([&] {
        ++queries;
        if (fail)
            throw VMRException(QStringLiteral("Camera"), QStringLiteral("udev gone"));
        return QList<CameraDevice>{};
    });
    // Called for its effect: it requests the search. The request is remembered, and setUiIsLoaded
    // later lets it run without a second one.
    cameras.cameras();
    testsupport::spin(150);
    EXPECT_EQ(queries, 0);
    EXPECT_TRUE(cameras.cameras().isEmpty());
    cameras.setUiIsLoaded(true);
    EXPECT_TRUE(waitUntil([&] { return queries == 1; }));
    // No camera attached: the list exists but nothing is loaded.
    EXPECT_FALSE(cameras.camerasLoaded());

    // Puts a camera into the list directly, so that the failing query has something it could lose.
    cameras.setCameras({CameraDevice{QStringLiteral("cam"), QStringLiteral("Cam"), QString(), true}});
    fail = true;
    // The exception from the device source does not leave this call. It becomes one log line, and
    // the list stays as it was.
    cameras.findCamerasOnThread();
    EXPECT_EQ(cameras.cameras().size(), 1);
    EXPECT_EQ(lines->take().filter(QStringLiteral("Error when trying to find all cameras: ")).size(), 1) << lines->take().join(QLatin1Char('\n')).toStdString();
}

TEST(ClickAnimationPatches, NamesComeFromTheFileNamesAndMatchExactly)
{
    QTemporaryDir dir;
    for (const char* name : {"ripple effect.qtz", "halo.qtz", "notes.txt"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Only the two .qtz files are listed, sorted by name. The shown name is the file name without
    // its ending and with each word capitalised: "ripple effect.qtz" gives "Ripple Effect". The
    // path keeps the original spelling.
    const QVariantList patches = MouseSettingsController::patchesIn(dir.path());
    ASSERT_EQ(patches.size(), 2);
    EXPECT_EQ(patches[0].toMap().value(QStringLiteral("name")), QVariant(QStringLiteral("Halo")));
    EXPECT_EQ(patches[1].toMap().value(QStringLiteral("name")), QVariant(QStringLiteral("Ripple Effect")));
    EXPECT_EQ(patches[1].toMap().value(QStringLiteral("path")), QVariant(dir.filePath(QStringLiteral("ripple effect.qtz"))));

    // The shipped animations include the factory default; names compare exactly.
    const QString halo = MouseSettingsController::patchFor(QStringLiteral("Halo"));
    EXPECT_TRUE(QFile::exists(halo)) << halo.toStdString();
    // The lookup does not adjust upper and lower case, and an unknown name gives a null string,
    // not some default animation.
    EXPECT_TRUE(MouseSettingsController::patchFor(QStringLiteral("halo")).isNull());
    EXPECT_TRUE(MouseSettingsController::patchFor(QStringLiteral("No Such Animation")).isNull());
}

TEST_F(SettingsPanesTest, TheMousePaneWritesTheChosenAnimationIntoThePreset)
{
    Preset* p = newPreset();
    MouseSettingsController pane;
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    QComboBox* left = pane.leftClickPopUp();
    ASSERT_GE(left->findText(QStringLiteral("Ripple")), 0);
    left->setCurrentIndex(left->findText(QStringLiteral("Ripple")));
    // Setting the index from code does not emit activated, which Qt reserves for a choice by the
    // user. The test emits it, as the pane writes to the preset on that signal.
    emit left->activated(left->currentIndex());
    EXPECT_EQ(p->valueForKey(QStringLiteral("leftClickAnimation")).toString(), QStringLiteral("Ripple"));
    // Undo changes the preset, not the widget, so the check that follows also shows that the
    // pop-up follows the preset's key.
    undo().undo();
    // A preset without an animation shows "None", the first entry, which takes the animation away again.
    EXPECT_EQ(left->currentText(), QStringLiteral("None"));
    EXPECT_EQ(pane.rightClickPopUp()->currentText(), QStringLiteral("None"));
    left->setCurrentIndex(left->findText(QStringLiteral("Ripple")));
    emit left->activated(left->currentIndex());
    left->setCurrentIndex(0);
    // Choosing the first entry stores no animation name, and the lookup then finds no patch to
    // play.
    emit left->activated(0);
    EXPECT_EQ(p->valueForKey(QStringLiteral("leftClickAnimation")).toString(), QString());
    EXPECT_TRUE(MouseSettingsController::patchFor(p->valueForKey(QStringLiteral("leftClickAnimation")).toString()).isNull());
}

TEST_F(SettingsPanesTest, AnAcceptedVideoFormatWithoutAFrameRateGets30AndCancelChangesNothing)
{
    Preset* p = newPreset();
    OutputSettingsController pane;
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    // Builds the edit step for answerNextDialog. The spin box is found by its object name, so
    // renaming it in the dialog would leave the rate untouched here.
    auto setRate = [](double rate) {
        return [rate](QDialog& d) {
            if (auto* f = d.findChild<QDoubleSpinBox*>(QStringLiteral("frameRate")))
                f->setValue(rate);
        };
    };
    // A rate of 0 stands for none given and is replaced by 30; 25 is a real choice and is kept.
    struct Case {
        double chosen;
        double expected;
    } cases[] = {{0, 30}, {25, 25}};
    for (const Case& c : cases) {
        answerNextDialog(true, setRate(c.chosen));
        pane.chooseVideoFormat();
        EXPECT_DOUBLE_EQ(p->videoFrameRate().toDouble(), c.expected) << c.chosen;
    }
    // The stored format is compared as a whole, so a cancelled dialog that altered some setting
    // other than the rate would be noticed too.
    const QByteArray before = p->valueForKey(QStringLiteral("videoFormatData")).toByteArray();
    // 12 is typed in before Cancel, so the dialog does hold a different value, and the 25 accepted
    // last has to survive it.
    answerNextDialog(false, setRate(12));
    pane.chooseVideoFormat();
    EXPECT_DOUBLE_EQ(p->videoFrameRate().toDouble(), 25);
    EXPECT_EQ(p->valueForKey(QStringLiteral("videoFormatData")).toByteArray(), before);
}

TEST_F(SettingsPanesTest, TheCapturePaneKeepsTheCoverAndItsSubPanesOnThePreset)
{
    Preset* a = newPreset(QStringLiteral("A"));
    Preset* b = newPreset(QStringLiteral("B"));
    QTemporaryDir pictures;
    const QString picture = pictures.filePath(QStringLiteral("plain.png"));
    QImage(4, 4, QImage::Format_RGB32).save(picture);
    b->setValueForKey(QStringLiteral("desktopBackgroundFile"), picture);
    b->setValueForKey(QStringLiteral("showDesktopIcons"), true);
    b->setValueForKey(QStringLiteral("replaceDesktopBackground"), true);
    // Shared with the pane, so the test can read the cover's record while the pane is using it.
    auto cover = std::make_shared<RecordingCover>();
    CaptureSettingsController pane(cover);
    pane.view();

    pane.setRepresentedObject(SettingsPanes::objectFor(a));
    // One change of preset sets picture, icons and replacement first and redraws once at the end,
    // so the redraw finds all three settled.
    EXPECT_EQ(cover->calls, (QStringList{"image", "icons", "replace", "redraw"}));
    EXPECT_FALSE(cover->replace);
    pane.setRepresentedObject(SettingsPanes::objectFor(b));
    EXPECT_EQ(cover->image, picture);
    EXPECT_TRUE(cover->icons);
    EXPECT_TRUE(cover->replace);
    EXPECT_EQ(SettingsPanes::presetFrom(pane.mouseController()->representedObject()), b);
    EXPECT_EQ(SettingsPanes::presetFrom(pane.cameraController()->representedObject()), b);
    EXPECT_TRUE(pane.replaceCheckBox()->isChecked());

    // The same preset again leaves the sub-panes alone.
    pane.mouseController()->setRepresentedObject(SettingsPanes::objectFor(a));
    pane.setRepresentedObject(SettingsPanes::objectFor(b));
    EXPECT_EQ(SettingsPanes::presetFrom(pane.mouseController()->representedObject()), a);

    // Without a preset the cover is reset as well, so the last preset's picture does not stay on
    // the desktop.
    pane.setRepresentedObject(QVariant());
    EXPECT_TRUE(cover->image.isEmpty());
    EXPECT_FALSE(cover->icons);
    EXPECT_FALSE(cover->replace);
}

TEST_F(SettingsPanesTest, TheCoverWithoutAPictureAsksForOneAndFallsBackWhenCancelled)
{
    Preset* p = newPreset();
    // The path begins with a tilde and names no existing file. Both matter: the missing file makes
    // the pane ask, and the tilde has to be expanded before the chooser gets its folder.
    p->setValueForKey(QStringLiteral("desktopBackgroundFile"), QStringLiteral("~/no/such/picture.png"));
    auto cover = std::make_shared<RecordingCover>();
    CaptureSettingsController pane(cover);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    QStringList asked;
    // The picker receives a starting folder and a file name and returns the chosen path. A null
    // string means that the user cancelled.
    pane.setPicturePicker([&](const QString& folder, const QString& name) {
        asked << folder << name;
        return QString();
    });
    pane.replaceCheckBox()->click();
    // The stored path is split in two: the home folder plus /no/such, and picture.png as the
    // proposed name.
    EXPECT_EQ(asked, (QStringList{QDir::homePath() + QStringLiteral("/no/such"), QStringLiteral("picture.png")}));
    // On while the chooser was up; off once it has closed.
    EXPECT_TRUE(p->valueForKey(QStringLiteral("replaceDesktopBackground")).toBool());
    // The preset is switched back later, from the event loop, so the test has to wait for it and
    // cannot check right after the click.
    EXPECT_TRUE(waitUntil([&] { return !p->valueForKey(QStringLiteral("replaceDesktopBackground")).toBool(); }));
    EXPECT_FALSE(pane.replaceCheckBox()->isChecked());

    // A chosen picture is kept and the cover shows it.
    QTemporaryDir pictures;
    const QString picture = pictures.filePath(QStringLiteral("chosen.png"));
    QImage(4, 4, QImage::Format_RGB32).save(picture);
    pane.setPicturePicker([&](const QString&, const QString&) { return picture; });
    pane.replaceCheckBox()->click();
    // A switch back would also come late. The wait gives it time to arrive, so the checks below
    // show that the setting stays on and not merely that it was on for a moment.
    testsupport::spin(200);
    EXPECT_TRUE(p->valueForKey(QStringLiteral("replaceDesktopBackground")).toBool());
    EXPECT_EQ(cover->image, picture);
    EXPECT_TRUE(cover->replace);
}

TEST(CaptureSettings, ThePointerOptionIsOfferedOnlyWithoutTheScreenCaptureSession)
{
    CaptureSettingsController pane(nullptr);
    UserDefaults::standard().setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, false);
    EXPECT_TRUE(pane.userCanChangeShowMouseOption());
    EXPECT_EQ(pane.showMouseToolTip(), QStringLiteral("Shows or hides the mouse pointer in the recording"));
    UserDefaults::standard().setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, true);
    // The setting alone does not take the option away: the session must also be available on this
    // system. Elsewhere this half of the test checks nothing.
    if (VMRAVFoundationLoader::availableOnThisOS()) {
        EXPECT_FALSE(pane.userCanChangeShowMouseOption());
        EXPECT_EQ(pane.showMouseToolTip(), QStringLiteral("Sorry - this option is currently unavailable under Lion"));
    }
    // The defaults are shared by the whole process, so the key is removed and not left for later
    // tests.
    UserDefaults::standard().removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession);
}

TEST(SizeDialog, OkClosesBeforeItActsAndCancelDoesNotAct)
{
    WidthHeightController dialog;
    // The dialog opens with its OK button under the pointer, so the pointer is put in a known
    // place first, before the window is shown.
    QCursor::setPos(600, 400);
    // The flag starts as true, so the later check passes only if the callback ran and found the
    // window already hidden.
    bool fired = false, visibleWhenFired = true;
    int width = 0, height = 0;
    dialog.showWindowWith(1280, 720, [&] {
        fired = true;
        visibleWhenFired = dialog.window()->isVisible();
        // Read inside the callback, after the window has closed: the two fields must keep their
        // values beyond that point, as this is where callers fetch them.
        width = dialog.width();
        height = dialog.height();
    });
    EXPECT_TRUE(dialog.window()->isVisible());
    const QPoint okCentre = dialog.okButton()->mapToGlobal(dialog.okButton()->rect().center());
    // Manhattan distance adds the horizontal and vertical offsets; two pixels leave room for
    // rounding when the button's centre is computed.
    EXPECT_LE((okCentre - QCursor::pos()).manhattanLength(), 2) << okCentre.x() << "," << okCentre.y() << " pointer " << QCursor::pos().x() << "," << QCursor::pos().y() << " window " << dialog.window()->x() << "," << dialog.window()->y();
    dialog.okButton()->click();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(visibleWhenFired);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);

    fired = false;
    // The same dialog is shown a second time with a new callback, so the check covers reuse as
    // well as Cancel.
    dialog.showWindowWith(1, 2, [&] { fired = true; });
    dialog.cancelButton()->click();
    EXPECT_FALSE(fired);
    EXPECT_FALSE(dialog.window()->isVisible());
}

// No capture session: the panes that need one wait.
struct NoSession : SettingsPaneHost {
    bool hasCaptureSession() override { return false; }
    // Null is a regular answer of this interface, and a pane has to cope with it by waiting or
    // trying again.
    VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override { return nullptr; }
    void restartAudioRecorder() override {}
    // Gives out a fixed number and drops the callback, so a pane on this host never hears of a
    // capture session starting.
    quint64 addCaptureObserver(std::function<void()>) override { return 1; }
    void removeCaptureObserver(quint64) override {}
};

TEST_F(SettingsPanesTest, TheAllSettingsViewSplitsItsWidthAndFollowsTheSelectionOnce)
{
    Preset* a = newPreset(QStringLiteral("A"));
    Preset* b = newPreset(QStringLiteral("B"));
    PresetList list;
    list.add(a);
    list.add(b);
    NoSession host;
    AllAdvancedOptionsViewController view(&host, std::make_shared<RecordingCover>(), &list.selection);
    view.awakeFromNib();
    // 1000 / 3 is 333 in whole pixels, so the columns start at 0, 333 and 666, and one pixel stays
    // free at the right edge.
    view.resize(1000, 300);
    view.doLayout();
    // Direct children only: the panes' own widgets lie deeper and would otherwise be counted as
    // columns.
    const QList<QWidget*> columns = view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(columns.size(), 3);
    EXPECT_EQ(columns[0], view.captureSettings()->view());
    EXPECT_EQ(columns[1], view.micSettings()->view());
    EXPECT_EQ(columns[2], view.outputSettings()->view());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(columns[i]->geometry(), QRect(i * 333, 0, 333, 300));

    list.select(1);
    EXPECT_EQ(SettingsPanes::presetFrom(view.outputSettings()->representedObject()), b);
    EXPECT_EQ(SettingsPanes::presetFrom(view.micSettings()->representedObject()), b);
    // Selecting the preset already shown leaves every pane as it is.
    view.outputSettings()->setRepresentedObject(SettingsPanes::objectFor(a));
    // The row is selected already, so the selection model reports no change. That is why
    // changeRepresentedObject is called by hand next: it sees the preset it passed on last and
    // leaves the panes alone, so the output pane keeps A.
    list.selection.select(list.model.index(1, 0), QItemSelectionModel::Select);
    view.changeRepresentedObject();
    EXPECT_EQ(SettingsPanes::presetFrom(view.outputSettings()->representedObject()), a);
    list.selection.clearSelection();
    EXPECT_FALSE(view.captureSettings()->representedObject().isValid());
}

// Answers each alert at once with the same button index, counted from 0 in the order of the
// request's buttons, and keeps the requests so that tests can check their wording and number.
struct ScriptedAlerts : AlertPresenter {
    QList<AlertRequest> shown;
    int answer = 0;
    AlertResponse runModal(const AlertRequest& request) override
    {
        shown.append(request);
        return {answer, false};
    }
};

class MicrophonePaneTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        // Backend, microphone and alert presenter are in place before the base class sets up, so
        // whatever is created from then on already finds them. TearDown goes the other way: the
        // base class first, then the presenter and the backend.
        backend_ = std::make_shared<VirtualAudioBackend>();
        AudioBackend::setShared(backend_);
        VirtualAudioBackend::DeviceSpec mic;
        mic.uid = QStringLiteral("usb-mic");
        mic.name = QStringLiteral("USB Mic");
        mic.inputStreams = {2};
        backend_->addDevice(mic);
        AlertPresenter::setCurrent(&alerts_);
        PresetStoreTest::SetUp();
    }
    void TearDown() override
    {
        PresetStoreTest::TearDown();
        // The presenter is a member of this fixture, so the global pointer must be cleared before
        // the fixture is destroyed.
        AlertPresenter::setCurrent(nullptr);
        AudioBackend::setShared(nullptr);
    }
    // Adds the device that stands for an installed driver; the panes recognise it by its UID. It
    // has input channels like a microphone, so only that UID can keep it out of the microphone
    // list.
    AudioDeviceID addSystemAudioDevice()
    {
        VirtualAudioBackend::DeviceSpec sf;
        sf.uid = QStringLiteral("SoundflowerEngine:0");
        sf.name = QStringLiteral("Computer audio");
        sf.inputStreams = {2};
        sf.outputStreams = {2};
        return backend_->addDevice(sf);
    }
    std::shared_ptr<VirtualAudioBackend> backend_;
    ScriptedAlerts alerts_;
    NoSession host_;
};

TEST_F(MicrophonePaneTest, TheSystemAudioDeviceIsNeverOfferedAsAMicrophone)
{
    addSystemAudioDevice();
    QStringList names;
    for (const AudioDevice::Ptr& d : MicrophoneSettingsController::inputDevices())
        names.append(d->deviceUID());
    EXPECT_TRUE(names.contains(QStringLiteral("usb-mic")));
    EXPECT_FALSE(names.contains(QStringLiteral("SoundflowerEngine:0")));

    MicrophoneSettingsController pane(&host_);
    pane.view();
    // The pop-up keeps each device's UID as item data; findData returns -1 when no entry carries
    // the one asked for.
    EXPECT_EQ(pane.devicePopUp()->findData(QStringLiteral("SoundflowerEngine:0")), -1);
    EXPECT_GE(pane.devicePopUp()->findData(QStringLiteral("usb-mic")), 0);
    EXPECT_TRUE(pane.timerRunning());
}

TEST_F(MicrophonePaneTest, ChannelsFollowTheChosenMicrophone)
{
    Preset* p = newPreset();
    // Starts without a microphone, so the empty channel and meter lists below are the state before
    // any choice.
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), QString());
    MicrophoneSettingsController pane(&host_);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    EXPECT_TRUE(pane.channels().isEmpty());
    EXPECT_TRUE(pane.meters().isEmpty());
    QComboBox* popUp = pane.devicePopUp();
    popUp->setCurrentIndex(popUp->findData(QStringLiteral("usb-mic")));
    emit popUp->activated(popUp->currentIndex());
    EXPECT_EQ(p->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), QStringLiteral("usb-mic"));
    // The virtual microphone has one input stream with two channels, and each channel gets its own
    // meter and volume slider.
    EXPECT_EQ(pane.channels().size(), 2);
    EXPECT_EQ(pane.meters().size(), 2);
    ASSERT_EQ(pane.volumeSliders().size(), 2);
    // The slider counts in percent, so 40 becomes a volume of 0.4. The other channel stays at 1.0,
    // which shows that each slider acts on its own channel only.
    pane.volumeSliders()[1]->setValue(40);
    EXPECT_FLOAT_EQ(pane.channels()[1]->volume(), 0.4f);
    EXPECT_FLOAT_EQ(pane.channels()[0]->volume(), 1.0f);
}

TEST_F(MicrophonePaneTest, ComputerAudioWithoutTheDriverFlipsBackAndOffersTheSetUp)
{
    Preset* p = newPreset();
    MicrophoneSettingsController pane(&host_);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    // The fixture adds a microphone but no system audio device, so the driver counts as not
    // installed.
    ASSERT_FALSE(pane.installer()->isInstalled());
    pane.systemAudioCheckBox()->click();
    // Already off again when click returns, without any waiting, and the check box has followed
    // the preset back.
    EXPECT_FALSE(p->recordSystemAudio());
    EXPECT_FALSE(pane.systemAudioCheckBox()->isChecked());
    ASSERT_TRUE(pane.installer()->window());
    EXPECT_TRUE(pane.installer()->window()->isVisible());
    EXPECT_TRUE(pane.installer()->installMode());
    // Closed here so that the check further down can only find a window that was opened anew.
    pane.installer()->closeInstallerWindow();

    // With observers off (a bulk change) the switch is left alone and nothing opens.
    pane.setObserversEnabled(false);
    p->setValueForKey(QStringLiteral("recordSystemAudio"), true);
    EXPECT_TRUE(p->recordSystemAudio());
    // The window may not exist at all, so the pointer is tested before its visibility.
    EXPECT_FALSE(pane.installer()->window() && pane.installer()->window()->isVisible());
    EXPECT_TRUE(alerts_.shown.isEmpty());
}

TEST_F(MicrophonePaneTest, AFinishedInstallTurnsComputerAudioOnByItself)
{
    Preset* p = newPreset();
    MicrophoneSettingsController pane(&host_);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    // This click fails for want of the driver and leaves the installer open in install mode. That
    // is the starting point for the automatic switch: the user has asked for computer audio once.
    pane.systemAudioCheckBox()->click();
    ASSERT_FALSE(p->recordSystemAudio());
    ASSERT_TRUE(pane.installer()->installMode());
    // The driver appears while the installer polls for it.
    addSystemAudioDevice();
    pane.installer()->setupTimers();
    // Runs the poll directly, so the test does not wait for the timer that setupTimers started.
    pane.installer()->checkInstall();
    ASSERT_TRUE(pane.installer()->lastInstallSuccessfull());
    // Nobody clicks a second time: the pane hears of the finished installation and sets the
    // preset's key, which happens later from the event loop.
    EXPECT_TRUE(waitUntil([&] { return p->recordSystemAudio(); }));
    EXPECT_TRUE(pane.systemAudioCheckBox()->isChecked());
}

TEST_F(MicrophonePaneTest, AnOutdatedDriverAsksFirstAndTheSwitchStaysOffWhateverTheAnswer)
{
    addSystemAudioDevice();
    // The installed version is read from this login entry. With the device present and an old
    // version in the file, the driver counts as installed and outdated at the same time.
    const QString entry = SystemAudioDriver::loginEntryPath();
    QDir().mkpath(QFileInfo(entry).absolutePath());
    {
        // The inner block closes the file, so its contents are written out before the pane reads
        // them.
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nType=Application\nExec=true\nX-Glimtra-Driver-Version=1.4.9\n");
    }
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("recordSystemAudio"), false);
    MicrophoneSettingsController pane(&host_);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    ASSERT_TRUE(pane.installer()->needsUpdate());

    // Button 1 is the second one in the list checked below.
    alerts_.answer = 1; // "Not now"
    pane.systemAudioCheckBox()->click();
    ASSERT_EQ(alerts_.shown.size(), 1);
    EXPECT_EQ(alerts_.shown[0].messageText, QStringLiteral("Soundflower needs to be updated"));
    EXPECT_EQ(alerts_.shown[0].buttons, (QStringList{QStringLiteral("Update"), QStringLiteral("Not now")}));
    EXPECT_TRUE(alerts_.shown[0].informativeText.startsWith(QStringLiteral("For recording of application audio")));
    EXPECT_FALSE(p->recordSystemAudio());
    // Declining leaves no mark behind, so no installation is planned for the next start.
    EXPECT_FALSE(pane.installer()->installer()->shouldInstallDriverAutomatcially());

    alerts_.answer = 0; // "Update": marked for the next start, the current driver removed now
    pane.systemAudioCheckBox()->click();
    EXPECT_FALSE(p->recordSystemAudio());
    EXPECT_TRUE(pane.installer()->installer()->shouldInstallDriverAutomatcially());
    // The window that opens is not in install mode: the old driver has to go first, and the new
    // one follows at the next start.
    EXPECT_FALSE(pane.installer()->installMode());
    EXPECT_TRUE(pane.installer()->window()->isVisible());
    pane.installer()->closeInstallerWindow();
    // The flags and the login entry are kept outside the fixture. Left in place, they would make
    // later tests see an outdated driver.
    pane.installer()->installer()->clearReinstallFlags();
    QFile::remove(entry);
}

TEST_F(MicrophonePaneTest, WithoutASessionTheMixdownSaveWaitsForOne)
{
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), QStringLiteral("usb-mic"));
    // Starts without a recorder and is given one in the middle of the test. The counter shows how
    // often the pane has asked.
    struct LateSession : NoSession {
        std::unique_ptr<VMRAudioRecorder> recorder;
        int asked = 0;
        bool hasCaptureSession() override { return recorder != nullptr; }
        VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override
        {
            ++asked;
            return recorder.get();
        }
    } host;
    MicrophoneSettingsController pane(&host);
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    const QVariant before = p->valueForKey(QStringLiteral("audioRecorderState"));
    // Asks for a save that cannot happen yet. The pane must keep the request and not drop it or
    // store an empty mixdown.
    pane.updateChannelLayoutAndVolumes();
    EXPECT_TRUE(waitUntil([&] { return host.asked >= 3; }, 2000)); // retried every 0.1 s
    EXPECT_EQ(p->valueForKey(QStringLiteral("audioRecorderState")), before);
    int saves = 0;
    // Counts writes to the key, not differences in its value, so a repeated save of the same state
    // would be noticed.
    p->addObserver(QStringLiteral("audioRecorderState"), [&](const Observable::Change&) { ++saves; });
    // From here on the host reports a session, and the next retry gets the recorder that it needs
    // to read the mixdown.
    host.recorder = std::make_unique<VMRAudioRecorder>(AudioDevice::deviceForCoreAudioUID(QStringLiteral("usb-mic")), nullptr);
    EXPECT_TRUE(waitUntil([&] { return saves > 0; }, 2000));
    // 300 ms covers about three retry periods, so a retry that was still running would show as a
    // second save.
    testsupport::spin(300);
    EXPECT_EQ(saves, 1); // and no more retries once it was saved
    // The state is filed under the microphone's UID, so it can be looked up for that device.
    EXPECT_TRUE(p->stateForAudioDeviceWithID(QStringLiteral("usb-mic")).contains(QStringLiteral("mic")));
}

TEST_F(MicrophonePaneTest, WithTheDriverComputerAudioStaysOn)
{
    addSystemAudioDevice();
    Preset* p = newPreset();
    // Set to off explicitly, so that the click below is sure to turn it on.
    p->setValueForKey(QStringLiteral("recordSystemAudio"), false);
    MicrophoneSettingsController pane(&host_);
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    ASSERT_TRUE(pane.installer()->isInstalled());
    // The login entry belongs to the machine and not to the fixture. An old one would lead to the
    // update question instead of the path tested here.
    if (pane.installer()->needsUpdate())
        GTEST_SKIP() << "this machine's driver entry is outdated";
    pane.systemAudioCheckBox()->click();
    EXPECT_TRUE(p->recordSystemAudio());
    EXPECT_TRUE(alerts_.shown.isEmpty());
}

} // namespace

namespace {

TEST(MediaBrowser, ShowsThePicturesOfAFolderByThumbnailOpensItsFoldersAndRemembersItsFrame)
{
    QTemporaryDir dir;
    QImage red(300, 200, QImage::Format_RGB32);
    red.fill(Qt::red);
    red.save(dir.filePath(QStringLiteral("logo.png")));
    // Neither a picture nor a folder, so it must not appear among the names.
    QFile(dir.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Holiday")));
    QImage blue(40, 30, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    blue.save(dir.filePath(QStringLiteral("Holiday/beach.jpg")));
    {
        // The first browser is destroyed at the end of this block, so the second can know its
        // frame only from the stored settings.
        MediaBrowserController browser;
        browser.displayImageBrowser(dir.path());
        browser.showWindow();
        QAbstractItemModel* shown = browser.mediaBrowserView()->model();
        auto names = [&] {
            QStringList out;
            // The root index is fetched on every call, because it changes when another folder is
            // opened.
            const QModelIndex root = browser.mediaBrowserView()->rootIndex();
            for (int i = 0; i < shown->rowCount(root); ++i)
                out << shown->index(i, 0, root).data().toString();
            // Sorted, so the comparison does not depend on the order in which the entries come in.
            out.sort();
            return out;
        };
        // The folder is read in the background, so its entries appear only after some turns of the
        // event loop.
        ASSERT_TRUE(waitUntil([&] { return names() == QStringList({QStringLiteral("Holiday"), QStringLiteral("logo.png")}); })) << names().join(u' ').toStdString();
        // The picture by a thumbnail of itself, read in the background, no larger than the icons.
        const QModelIndex root = browser.mediaBrowserView()->rootIndex();
        QModelIndex logo;
        for (int i = 0; i < shown->rowCount(root); ++i)
            if (shown->index(i, 0, root).data().toString() == QLatin1String("logo.png"))
                logo = shown->index(i, 0, root);
        // Asking for the decoration is what starts the loading of the thumbnail, so the result is
        // ignored here and awaited below.
        logo.data(Qt::DecorationRole);
        ASSERT_TRUE(waitUntil([&] { return !browser.shownModel()->thumbnail(dir.filePath(QStringLiteral("logo.png"))).isNull(); }));
        const QImage thumb = browser.shownModel()->thumbnail(dir.filePath(QStringLiteral("logo.png"))).toImage();
        EXPECT_EQ(thumb.width(), 64);
        // 300 x 200 is scaled to a width of 64, so the height is 200 x 64 / 300 = 42.7; a
        // tolerance of one allows for either rounding.
        EXPECT_NEAR(thumb.height(), 43, 1); // its own shape
        EXPECT_EQ(QColor(thumb.pixel(32, 20)), QColor(Qt::red));
        // The view is given the loaded thumbnail itself, not a general icon for the file type.
        EXPECT_EQ(logo.data(Qt::DecorationRole).value<QPixmap>().size(), thumb.size());

        // A folder opens with the view's activation (double click, Return); "Up" goes back.
        QModelIndex holiday;
        for (int i = 0; i < shown->rowCount(root); ++i)
            if (shown->index(i, 0, root).data().toString() == QLatin1String("Holiday"))
                holiday = shown->index(i, 0, root);
        ASSERT_TRUE(holiday.isValid());
        // The signal is emitted by hand, so the test does not depend on whether the desktop opens
        // items with one click or two.
        emit browser.mediaBrowserView()->activated(holiday);
        EXPECT_EQ(browser.folder(), dir.filePath(QStringLiteral("Holiday")));
        ASSERT_TRUE(waitUntil([&] { return names() == QStringList({QStringLiteral("beach.jpg")}); })) << names().join(u' ').toStdString();
        auto* up = browser.window()->findChild<QToolButton*>();
        ASSERT_TRUE(up && up->isEnabled());
        up->click();
        EXPECT_EQ(browser.folder(), dir.path());
        EXPECT_FALSE(up->isEnabled()) << "Up leads above the folder the browser began with";

        browser.window()->setGeometry(40, 50, 300, 200);
        browser.hideWindow();
    }
    MediaBrowserController again;
    // The stored frame is applied when the browser is created; it has not been shown yet.
    EXPECT_EQ(again.window()->geometry(), QRect(40, 50, 300, 200));
    // Removes the stored frame, so that other browsers start with their usual one.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("NSWindow Frame glmhdMediaBrowser"));
}

} // namespace

namespace {

TEST_F(SettingsPanesTest, TheCameraPaneRereadsTheListWhenItChangesAndBindsThePresetsCamera)
{
    Preset* p = newPreset();
    CameraController pane;
    pane.view();
    pane.setRepresentedObject(SettingsPanes::objectFor(p));
    QStringList told;
    // Three observed keys, each recording its name when it changes, so that both the number and
    // the order of the announcements can be checked.
    for (const char* key : {"camerasLoaded", "cameras", "uiIsLoaded"})
        pane.addObserver(QString::fromLatin1(key), [&told](const Observable::Change& c) { told.append(c.key); });
    const CameraDevice desk{QStringLiteral("desk-cam"), QStringLiteral("Desk Camera"), QString(), true};
    // This is the list shared by the whole process, which the pane follows without being handed
    // it. The news reaches the pane later, hence the wait.
    Cameras::defaultCameras().setCameras({desk});
    EXPECT_TRUE(waitUntil([&] { return told.size() == 3; }));
    EXPECT_EQ(told, (QStringList{"camerasLoaded", "cameras", "uiIsLoaded"}));
    EXPECT_TRUE(pane.camerasLoaded());
    QComboBox* popUp = pane.cameraPopUp();
    ASSERT_EQ(popUp->count(), 1);
    EXPECT_TRUE(popUp->isEnabled());
    // The activation alone writes the camera into the preset; the pop-up's index is not set by the
    // test.
    emit popUp->activated(0);
    EXPECT_EQ(p->valueForKey(QStringLiteral("cameraDeviceID")).toString(), QStringLiteral("desk-cam"));
    pane.cameraCheckBox()->click();
    // Compared with the check box and not with a fixed value, so the test holds whether the click
    // switched the camera on or off.
    EXPECT_EQ(p->captureCameraEnabled(), pane.cameraCheckBox()->isChecked());
    // Empties the shared list again, as it would otherwise carry the camera into later tests.
    Cameras::defaultCameras().setCameras({});
}

} // namespace
