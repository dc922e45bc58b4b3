/*
 * Lets the user type a new publishing name and has the controller check it after each edit and
 * send it on request. The controller holds the name and the message; the dialog copies the field
 * into it and shows its message back. A refused change leaves the dialog open for another try.
 */
#include "VMRChangePubNameDialog.h"

#include "VMRCredentialsController.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

VMRChangePubNameDialog::VMRChangePubNameDialog(VMRChangePubNameController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller)
{
    setWindowTitle(tr("Change Publishing Name"));
    setModal(true);
    auto* current = new QLabel(tr("Current publishing name: %1").arg(VMRChangePubNameController::existingPublishingName()), this);
    name_ = new QLineEdit(controller_.newPublishingName(), this);
    name_->setMaxLength(TextFieldLimitFormatter::kLimit);
    name_->setPlaceholderText(tr("New publishing name"));
    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->hide();
    auto* buttons = new QDialogButtonBox(this);
    change_ = buttons->addButton(tr("Change"), QDialogButtonBox::AcceptRole);
    change_->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected to the click and not to acceptance, so that the dialog closes only after the
    // change succeeded.
    connect(change_, &QPushButton::clicked, this, &VMRChangePubNameDialog::submit);
    connect(name_, &QLineEdit::textEdited, this, &VMRChangePubNameDialog::nameEdited);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(current);
    layout->addWidget(name_);
    layout->addWidget(error_);
    layout->addWidget(buttons);
    // Text given to the constructor sends no textEdited, so the first check is made by hand; an
    // empty name leaves the button disabled.
    nameEdited(name_->text());
    name_->setFocus();
}

void VMRChangePubNameDialog::nameEdited(const QString& text)
{
    controller_.setNewPublishingName(text);
    const bool valid = controller_.newNameIsValid();
    // An empty name is valid to the check but there is nothing to change to.
    change_->setEnabled(valid && !text.trimmed().isEmpty());
    showMessage(controller_.lastError());
}

void VMRChangePubNameDialog::showMessage(const QString& message)
{
    error_->setText(message);
    error_->setVisible(!message.isEmpty());
    adjustSize(); // grows for a message, shrinks back when it is cleared
}

void VMRChangePubNameDialog::submit()
{
    if (!change_->isEnabled())
        return;
    // Storing the changed account lets events run, so a second click could otherwise start another
    // change in the middle of this one.
    change_->setEnabled(false);
    const bool ok = controller_.changePublishingName();
    change_->setEnabled(true);
    if (ok) {
        accept();
        return;
    }
    showMessage(controller_.lastError());
}

bool VMRChangePubNameDialog::present(VMRChangePubNameController& controller, QWidget* parent)
{
    // Must come before the dialog is made, since its constructor fills the field from the
    // controller.
    controller.reset();
    VMRChangePubNameDialog dialog(controller, parent);
    return dialog.exec() == QDialog::Accepted;
}
