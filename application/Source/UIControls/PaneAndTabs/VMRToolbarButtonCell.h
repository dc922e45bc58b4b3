#pragma once
// A button drawn as a toolbar item: a grey gradient, darker edge lines and a pressed-look
// gradient while it is on; its image inset by 4. Drawing is in the button's y-down
// coordinates (at 90 degrees the first colour is at the top). Main thread.

#include "Gradient.h"

#include <QIcon>
#include <QToolButton>

class VMRToolbarButtonCell {
public:
    // The toolbar gradients, as a cell gets them when it wakes from its interface file.
    VMRToolbarButtonCell();

    Gradient normalGradient() const { return normalGradient_; }
    void setNormalGradient(const Gradient& g) { normalGradient_ = g; }
    Gradient selectedGradient() const { return selectedGradient_; }
    void setSelectedGradient(const Gradient& g) { selectedGradient_ = g; }

    enum State { Off = 0, On = 1, Mixed = -1 };
    void drawWithFrame(QPainter& p, const QRectF& frame, int state, const QIcon& image, bool enabled) const;
    static void drawImage(QPainter& p, const QRectF& frame, const QIcon& image, bool enabled);

private:
    Gradient normalGradient_;
    Gradient selectedGradient_;
};

// Makes assistive tools press toolbar buttons (these and the ones a toolbar makes for its items)
// as a click does; the toolkit's own toggle of an on/off button would only flip its look. Once the
// application object exists, before the buttons are first asked for; later calls do nothing.
void installToolbarButtonAccessibility();

class VMRToolbarButton : public QToolButton {
    Q_OBJECT
public:
    explicit VMRToolbarButton(QWidget* parent = nullptr);
    VMRToolbarButtonCell& cell() { return cell_; }
    // Mixed is shown as such; checked and unchecked follow the button.
    void setMixed(bool mixed);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VMRToolbarButtonCell cell_;
    bool mixed_ = false;
};
