#pragma once
// A small window that asks for a width and a height in pixels and, when confirmed, runs a
// prepared action (which reads the two values back). It opens with its OK button centred under
// the pointer. OK closes the window before the action runs; Cancel only closes it. The numbers
// are not checked here: the action reads them as they are. Main thread.

#include <QObject>

#include <functional>

class QPushButton;
class QSpinBox;
class QWidget;

class WidthHeightController : public QObject {
    Q_OBJECT
public:
    explicit WidthHeightController(QObject* parent = nullptr);
    ~WidthHeightController() override;

    QWidget* window();
    // Stores the values and the action, places the window and shows it.
    void showWindowWith(int width, int height, std::function<void()> invocation);
    void okPressed();
    void cancelPressed();
    void setTitle(const QString& title);

    int width() const;
    void setWidth(int width);
    int height() const;
    void setHeight(int height);
    std::function<void()> invoke() const { return invoke_; }
    void setInvoke(std::function<void()> invocation) { invoke_ = std::move(invocation); }

    QPushButton* okButton() { window(); return okButton_; }
    QPushButton* cancelButton() { window(); return cancelButton_; }

private:
    QWidget* window_ = nullptr;
    QSpinBox* widthField_ = nullptr;
    QSpinBox* heightField_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    std::function<void()> invoke_;
};
