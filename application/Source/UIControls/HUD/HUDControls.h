#pragma once
// The dark translucent heads-up control set: button, pop-up, progress indicator and text
// field. Each cell takes its look from four queries it asks itself while drawing (alphaValue,
// strokeColor, normalGradient, highlightGradient), so variants change the look by answering
// them differently. Drawing is y-up. Main thread.

#include "Gradient.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

class HUDButtonCell {
public:
    virtual ~HUDButtonCell() = default;
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h) { highlighted_ = h; }

    virtual float alphaValue() const;
    virtual QColor strokeColor() const;
    virtual Gradient normalGradient() const;
    virtual Gradient highlightGradient() const;

    // The face (highlight gradient while pressed), the outline and the title.
    virtual void drawWithFrame(QPainter& p, const QRectF& frame, const QString& title, const QFont& font);

protected:
    void drawFace(QPainter& p, const QRectF& frame, bool highlighted);
    static void drawTitle(QPainter& p, const QRectF& frame, const QString& title, const QFont& font, bool enabled,
                          Qt::Alignment alignment);

private:
    bool enabled_ = true;
    bool highlighted_ = false;
};

class HUDPopUpButtonCell : public HUDButtonCell {
public:
    void drawWithFrame(QPainter& p, const QRectF& frame, const QString& title, const QFont& font) override;
};

class HUDTextFieldCell {
public:
    virtual ~HUDTextFieldCell() = default;
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    virtual QColor strokeColor() const;
    void drawOutline(QPainter& p, const QRectF& frame);

private:
    bool enabled_ = true;
};

// The replaceable cell of a control: a variant cell changes the look of the same control.
template <class Cell>
class HUDCellHolder {
public:
    Cell& cell() const { return *cell_; }
    // A null cell keeps the current one.
    void setCell(std::unique_ptr<Cell> cell)
    {
        if (cell)
            cell_ = std::move(cell);
        cellChanged();
    }

protected:
    explicit HUDCellHolder(std::unique_ptr<Cell> cell) : cell_(std::move(cell)) {}
    virtual ~HUDCellHolder() = default;
    virtual void cellChanged() = 0;
    std::unique_ptr<Cell> cell_;
};

class HUDButton : public QPushButton, public HUDCellHolder<HUDButtonCell> {
    Q_OBJECT
public:
    explicit HUDButton(const QString& title, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void cellChanged() override { update(); }
};

class HUDPopUpButton : public QComboBox, public HUDCellHolder<HUDButtonCell> {
    Q_OBJECT
public:
    explicit HUDPopUpButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void cellChanged() override { update(); }
};

class HUDTextField : public QLineEdit, public HUDCellHolder<HUDTextFieldCell> {
    Q_OBJECT
public:
    explicit HUDTextField(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void cellChanged() override { update(); }
};

class HUDProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit HUDProgressIndicator(QWidget* parent = nullptr) : QWidget(parent) {}
    double doubleValue() const { return value_; }
    void setDoubleValue(double fraction);

    virtual float alphaValue() const;
    virtual QColor strokeColor() const;
    virtual Gradient normalGradient() const;
    virtual Gradient highlightGradient() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
};
