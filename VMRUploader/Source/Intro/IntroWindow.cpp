/*
 * Shows a borderless introduction to publishing when the controller decides that it is due. The
 * window runs without blocking its caller and deletes itself when closed. Its two buttons report
 * the product and the check box to the controller, and the one for trying it now passes the
 * delegate on as well. Without a title bar, the window is moved by the mouse handlers.
 */
#include "IntroWindow.h"

#include "IntroWindowController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// The picture next to the program (installed resources), else none: the texts still say it all.
QPixmap pictureFor(const QString& name)
{
    const QString base = QCoreApplication::applicationDirPath();
    // The installed folder is tried before the program's own; a missing or unreadable file gives a
    // null pixmap and the search goes on.
    for (const QString& dir : {base + QStringLiteral("/../share/glimtra-hd/VMRUploader"), base})
        if (QPixmap p(QDir(dir).filePath(name + QStringLiteral(".png"))); !p.isNull())
            return p;
    return {};
}

} // namespace

IntroWindow* IntroWindow::possiblyLaunchIntroWindowWithProduct(const QString& product, IntroWindowDelegate* delegate)
{
    // Null tells the caller that no window was made.
    if (!IntroWindowController::possiblyLaunchIntroWindowWithProduct(product, delegate))
        return nullptr;
    // Has no parent and deletes itself on close, so the caller must neither delete it nor use the
    // pointer afterwards. The delegate is kept as a plain pointer and must live as long as the
    // window.
    auto* window = new IntroWindow(product, delegate);
    // Modal to the application until the user leaves it, without holding up the caller.
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

IntroWindow::IntroWindow(const QString& product, IntroWindowDelegate* delegate, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), product_(product), delegate_(delegate)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Tandrel Publishing"));
    setFixedSize(kWidth, kHeight);
    picture_ = new QLabel(this);
    picture_->setAlignment(Qt::AlignCenter);
    // Set even when no picture is found, so the chosen image can still be told from the label.
    picture_->setObjectName(IntroWindowController::imageNameForProduct(product));
    const QPixmap pixmap = pictureFor(picture_->objectName());
    if (!pixmap.isNull())
        picture_->setPixmap(pixmap.scaled(kWidth, kHeight - 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* title = new QLabel(tr("Publish your recordings on the web"), this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 2);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(tr("%1 puts your movies online in a few clicks, and keeps them in one library.").arg(product), this);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    checkBox_ = new QCheckBox(tr("Don't show this again"), this);
    ok_ = new QPushButton(tr("OK"), this);
    tryNow_ = new QPushButton(tr("Try It Now"), this);
    tryNow_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, [this] {
        // The check box is read before close(), which sets off the deletion of the window.
        IntroWindowController::ok(product_, checkBox_->isChecked());
        close();
    });
    connect(tryNow_, &QPushButton::clicked, this, [this] {
        // The delegate is handed over while the window is still open; closing follows once the
        // controller returns.
        IntroWindowController::tryItNow(product_, checkBox_->isChecked(), delegate_);
        close();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(checkBox_);
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(tryNow_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(picture_, 1);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addLayout(buttons);
    tryNow_->setFocus();
    // Takes half the window's size off the middle of the usable area, which leaves out panels and
    // docks; without a screen the position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Borderless: the window moves by dragging its background.
void IntroWindow::mousePressEvent(QMouseEvent* event)
{
    // Remembers where in the window the press was. A press at (500, 400) on a window at (450, 380)
    // gives (50, 20); dragging to (520, 410) then moves the window to (470, 390).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QDialog::mousePressEvent(event);
}

void IntroWindow::mouseMoveEvent(QMouseEvent* event)
{
    // A move event names no single button, so the held ones are checked; moves without the left
    // button leave the window in place.
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - dragOffset_);
    QDialog::mouseMoveEvent(event);
}
