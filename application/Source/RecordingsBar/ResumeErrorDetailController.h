#pragma once
// The accessory view of the "Movie recovery failed" alert: a disclosure button that shows or
// hides the error detail (the view and its window grow and shrink with it, the window's top edge
// staying put), the error text, and a check box that decides whether the movie file is kept when
// the recording is deleted. Main thread.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QScrollArea;
class QToolButton;
class VMRMovie;

class ResumeErrorDetailController : public QObject {
    Q_OBJECT
public:
    // The height of the closed view.
    static int headingHeight() { return 34; }

    explicit ResumeErrorDetailController(QObject* parent = nullptr);
    ~ResumeErrorDetailController() override;

    // The view, built on first use and closed; the caller puts it into the alert (and owns it
    // from then on, through the alert's widget tree).
    QWidget* view();

    QString error() const { return error_; }
    void setError(const QString& error);
    bool keepMovieWhenDeleting() const;
    void movieIsNotRecoverable();
    // The check box offers the movie's recoverable length and is on; off without a movie.
    void setupCheckboxWithMovie(VMRMovie* movie);
    void setupCheckboxWithLength(int64_t lastVideoFrameTime, long timeScale);
    // Off: the check box is never shown (the alert offers keeping the movie otherwise).
    void setOffersKeepingTheMovie(bool offers);
    void setHeading(const QString&) {}
    QString heading() const;
    void toggleDisclosure();
    void setSizeFromDisclosure(bool resizeWindow);

    QToolButton* disclosure() const { return disclosure_; }
    QCheckBox* checkbox() const { return checkbox_; }
    QLabel* errorText() const { return errorText_; }
    QRect originalRect() const { return originalRect_; }

private:
    void awakeFromNib();

    QPointer<QWidget> view_; // the alert may free it first
    QToolButton* disclosure_ = nullptr;
    QCheckBox* checkbox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QScrollArea* scrollView_ = nullptr;
    QString error_;
    QRect originalRect_;
    bool offersKeep_ = true;
};
