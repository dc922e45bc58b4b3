#pragma once
// The log-in and create-account sheet as a modal dialog: the fields of the credentials
// controller, its message under them, and the button that logs in (or creates the account) and
// closes the dialog once the account server accepted. Main thread.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class VMRCredentialsController;

class VMRCredentialsDialog : public QDialog {
    Q_OBJECT
public:
    VMRCredentialsDialog(VMRCredentialsController& controller, QWidget* parent = nullptr);
    // The controller's presenter: runs the dialog; true when the account was accepted.
    static bool present(VMRCredentialsController& controller, QWidget* parent);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* loginButton() const { return login_; }
    QLabel* errorField() const { return error_; }
    // The introduction with its "here" link, and the password-reminder link.
    QLabel* descriptionField() const { return description_; }
    QLabel* accountHelpField() const { return accountHelp_; }

private:
    void submit();
    VMRCredentialsController& controller_;
    QLineEdit *name_ = nullptr, *email_ = nullptr, *password_ = nullptr;
    QPushButton* login_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* description_ = nullptr;
    QLabel* accountHelp_ = nullptr;
};
