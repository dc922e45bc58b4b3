#pragma once
// The change-publishing-name sheet as a modal dialog: the new name, the change button that is
// enabled only for a name the server can take, and the server's refusal under the field. Main
// thread.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class VMRChangePubNameController;

class VMRChangePubNameDialog : public QDialog {
    Q_OBJECT
public:
    VMRChangePubNameDialog(VMRChangePubNameController& controller, QWidget* parent = nullptr);
    // Resets the controller (no name, no message) and runs the dialog; true when the name changed.
    static bool present(VMRChangePubNameController& controller, QWidget* parent);

    QLineEdit* nameField() const { return name_; }
    QPushButton* changeButton() const { return change_; }
    QLabel* errorField() const { return error_; }

private:
    void nameEdited(const QString& text);
    void submit();
    void showMessage(const QString& message);
    VMRChangePubNameController& controller_;
    QLineEdit* name_ = nullptr;
    QPushButton* change_ = nullptr;
    QLabel* error_ = nullptr;
};
