/*
 * Builds the alert's accessory widgets by hand and derives their layout from one piece of state,
 * whether the disclosure button is checked. The setters call view() first, so they work whether or
 * not the widgets exist yet. A click runs toggleDisclosure(), which renews heading and arrow and
 * has setSizeFromDisclosure() resize the view, show or hide its parts and change the surrounding
 * window by the same height. originalRect_ holds the open geometry that both sizes are computed
 * from, so it is recorded before the view is first closed.
 */
#include "ResumeErrorDetailController.h"

#include "Log.h"
#include "QTTimeAsDuration.h"
#include "VMRMovie.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>

namespace {
// The view's open size, as laid out.
constexpr int kOpenWidth = 420;
constexpr int kOpenHeight = 160;
} // namespace

ResumeErrorDetailController::ResumeErrorDetailController(QObject* parent) : QObject(parent) {}

ResumeErrorDetailController::~ResumeErrorDetailController()
{
    // A view nobody took into an alert is ours to free.
    if (view_ && !view_->parent())
        delete view_;
}

QWidget* ResumeErrorDetailController::view()
{
    if (view_)
        return view_;
    // view_ is set before the rest is built, so the nested view() call that awakeFromNib() makes
    // through movieIsNotRecoverable() returns at once instead of building a second tree.
    view_ = new QWidget;
    view_->setObjectName(QStringLiteral("ResumeErrorDetail"));
    view_->setGeometry(0, 0, kOpenWidth, kOpenHeight);
    disclosure_ = new QToolButton(view_);
    disclosure_->setCheckable(true);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    disclosure_->setGeometry(0, 6, kOpenWidth, 22);
    checkbox_ = new QCheckBox(view_);
    checkbox_->setGeometry(0, 34, kOpenWidth, 22);
    scrollView_ = new QScrollArea(view_);
    scrollView_->setGeometry(0, 60, kOpenWidth, kOpenHeight - 64);
    errorText_ = new QLabel;
    errorText_->setWordWrap(true);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label was made without a parent; setWidget() hands it to the scroll area, which deletes
    // it.
    scrollView_->setWidget(errorText_);
    scrollView_->setWidgetResizable(true);
    // clicked arrives after the button has flipped its checked state, so the slot reads the new
    // state. setChecked() from code does not emit it.
    connect(disclosure_, &QToolButton::clicked, this, [this] { toggleDisclosure(); });
    // The check box sits in the detail: the closed view shows the heading only.
    awakeFromNib();
    return view_;
}

void ResumeErrorDetailController::awakeFromNib()
{
    // Must precede setSizeFromDisclosure(false), which shrinks the view to 34 and would otherwise
    // leave that as the open height.
    originalRect_ = view_->geometry();
    movieIsNotRecoverable();
    setSizeFromDisclosure(false);
    checkbox_->setEnabled(true);
    disclosure_->setText(heading());
}

void ResumeErrorDetailController::setError(const QString& error)
{
    error_ = error;
    view();
    errorText_->setText(error);
}

bool ResumeErrorDetailController::keepMovieWhenDeleting() const { return checkbox_ && checkbox_->isChecked(); }

void ResumeErrorDetailController::movieIsNotRecoverable()
{
    view();
    checkbox_->setText(QStringLiteral("Keep damaged movie file"));
    checkbox_->setChecked(false);
}

void ResumeErrorDetailController::setupCheckboxWithLength(int64_t lastVideoFrameTime, long timeScale)
{
    view();
    // The time counts units of 1/timeScale second: 54000 at a scale of 600 is 90 seconds.
    const QString length = QTTimeAsDuration::formatQTTimeAsHMS(QTTime{lastVideoFrameTime, timeScale, 0});
    checkbox_->setText(stringWithFormat("When deleting, keep the partial recording, %@", length));
    checkbox_->setChecked(true);
}

void ResumeErrorDetailController::setupCheckboxWithMovie(VMRMovie* movie)
{
    if (!movie) {
        movieIsNotRecoverable();
        return;
    }
    setupCheckboxWithLength(movie->lastVideoFrameTime(), movie->timeScale());
}

void ResumeErrorDetailController::setOffersKeepingTheMovie(bool offers)
{
    offersKeep_ = offers;
    view();
    checkbox_->setVisible(offers && disclosure_->isChecked());
    // Without the check box the error takes its place, rather than leaving a gap above it.
    const int top = offers ? 60 : 34;
    // The bottom margin stays at 4: from 60 the area is 96 high, from 34 it is 122.
    scrollView_->setGeometry(0, top, kOpenWidth, kOpenHeight - top - 4);
}

QString ResumeErrorDetailController::heading() const
{
    return disclosure_ && disclosure_->isChecked() ? QStringLiteral("Hide error detail") : QStringLiteral("Show error detail");
}

void ResumeErrorDetailController::toggleDisclosure()
{
    disclosure_->setText(heading());
    disclosure_->setArrowType(disclosure_->isChecked() ? Qt::DownArrow : Qt::RightArrow);
    setSizeFromDisclosure(true);
}

void ResumeErrorDetailController::setSizeFromDisclosure(bool resizeWindow)
{
    const bool open = disclosure_->isChecked();
    int target;
    if (open) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "View is open");
        target = originalRect_.height();
    } else {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "View is now closed");
        target = headingHeight();
    }
    const QRect wanted(originalRect_.topLeft(), QSize(originalRect_.width(), target));
    // Already at the wanted size: returning here keeps a repeated call from growing or shrinking
    // the window again.
    if (view_->geometry() == wanted)
        return;
    const int heightBefore = view_->height();
    view_->setGeometry(wanted);
    checkbox_->setVisible(open && offersKeep_);
    scrollView_->setVisible(open);
    QWidget* window = view_->window();
    // Without a parent the view is its own window and already has its size.
    if (!resizeWindow || !window || window == view_)
        return;
    // Top-down coordinates: the top edge stays, the height follows.
    const int delta = originalRect_.height() - headingHeight();
    QRect frame = window->geometry();
    // The height read before the resize tells the direction. With a delta of 160 - 34 = 126, a
    // window 300 high opens to 426 and closes back to 300.
    frame.setHeight(heightBefore == headingHeight() ? frame.height() + delta : frame.height() - delta);
    window->setGeometry(frame);
}
