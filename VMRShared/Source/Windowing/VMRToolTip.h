#pragma once
// A floating tool-tip: one borderless, translucent pale-yellow window per process, made on first
// use, that shows a text just beside the pointer. Main thread.

#include <QLabel>
#include <QPointF>
#include <QString>

#include <memory>

class QMouseEvent;

// The tool-tip's text: centred, with a one-unit light grey frame.
class ToolTipTextField : public QLabel {
    Q_OBJECT
public:
    explicit ToolTipTextField(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VMRToolTip {
public:
    VMRToolTip();
    ~VMRToolTip();

    // The shared tool-tip shows the string next to the event's pointer position.
    static void setString(const QString& text, const QMouseEvent& event);
    static void setString(const QString& text, const QPointF& globalPosition);
    // Drops the shared tool-tip (and its window); the next call makes a new one.
    static void release();
    // The shared tool-tip's window, or null when there is none.
    static QWidget* sharedWindow();

    void setStringForEvent(const QString& text, const QPointF& globalPosition);
    QWidget* window() const { return window_.get(); }
    ToolTipTextField* textField() const { return textField_; }

private:
    std::unique_ptr<QWidget> window_;
    ToolTipTextField* textField_;
};
