#pragma once
// The window a check from the menu shows while it waits for the update feed: that it runs, and
// a Cancel that ends it. Main thread.

#include <QDialog>

#include <functional>

class QPushButton;

class UpdateCheckProgress : public QDialog {
public:
    // onCancel runs when the user presses Cancel or closes the window.
    explicit UpdateCheckProgress(std::function<void()> onCancel, QWidget* parent = nullptr);

    // Shown and brought to the front.
    void present();
    // Put away once the check has ended (onCancel is not run).
    void finish();

    QPushButton* cancelButton() const { return cancel_; }

protected:
    void reject() override;

private:
    std::function<void()> onCancel_;
    QPushButton* cancel_ = nullptr;
};
