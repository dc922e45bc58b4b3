/*
 * Shows one form for logging in and for creating an account, and hands the typed values to the
 * controller when the button is clicked. The controller's mode must be chosen before the dialog is
 * built, since title, rows, introduction and button text are set from it once. Submitting copies
 * the fields to the controller, waits for its request while events run, then closes the dialog or
 * shows the reason under the fields.
 */
#include "VMRCredentialsDialog.h"

#include "NSWorkspace+VMR_Additions.h"
#include "VMRCredentialsController.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Fields take at most 150 characters.
class LimitValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        // Invalid makes the line edit drop the whole change: at 150 characters one more is not
        // taken, and a paste that would pass the limit is refused, not cut.
        return TextFieldLimitFormatter::isPartialStringValid(input) ? Acceptable : Invalid;
    }
};

} // namespace

VMRCredentialsDialog::VMRCredentialsDialog(VMRCredentialsController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller)
{
    const bool create = controller_.loginButtonPerformsCreate();
    setWindowTitle(create ? tr("Create a publishing account") : tr("Log in to your publishing account"));
    setModal(true);
    // Wide enough for a window manager to show the whole title beside its icon and buttons
    // (title bars are commonly bold), and for the introduction to read in a few lines.
    QFont titleFont = font();
    titleFont.setBold(true);
    // A bold title 300 pixels wide gives 460; one of 200 would give 360, so the floor of 380
    // holds.
    setMinimumWidth(std::max(380, QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + 160));
    auto* form = new QFormLayout;
    auto* validator = new LimitValidator(this);
    // Made in both modes, so nameField() has a widget to return; for log-in it is hidden and left
    // out of the form.
    name_ = new QLineEdit(controller_.name(), this);
    email_ = new QLineEdit(controller_.email(), this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    for (QLineEdit* f : {name_, email_, password_})
        f->setValidator(validator);
    if (create)
        form->addRow(tr("Name"), name_);
    else
        name_->hide();
    form->addRow(tr("Email"), email_);
    form->addRow(tr("Password"), password_);
    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->hide();
    // Links open in the user's browser, through the one way the frameworks open addresses.
    auto linkLabel = [this](const QString& richText) {
        auto* label = new QLabel(richText, this);
        // Set by hand because the controller returns escaped text even when there is no link, and
        // automatic detection could show its entities literally.
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        connect(label, &QLabel::linkActivated, this, [](const QString& link) { NSWorkspaceVMRAdditions::openURL(QUrl(link)); });
        return label;
    };
    description_ = linkLabel(VMRCredentialsController::replaceLinkInDescription(
        create ? tr("Create a free publishing account and your movies are hosted for you. To learn more about hosting, click here.")
               : tr("Log in with the e-mail address and password of your publishing account. To learn more about hosting, click here.")));
    accountHelp_ = linkLabel(VMRCredentialsController::makeHelpLink(tr("Forgot your password?")));
    // Someone creating an account has no password to be reminded of.
    accountHelp_->setVisible(!create);
    auto* buttons = new QDialogButtonBox(this);
    login_ = buttons->addButton(create ? tr("Create Account") : tr("Log In"), QDialogButtonBox::AcceptRole);
    login_->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The click only submits; the dialog is accepted later, once the request succeeded.
    connect(login_, &QPushButton::clicked, this, &VMRCredentialsDialog::submit);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(description_);
    layout->addLayout(form);
    layout->addWidget(accountHelp_);
    layout->addWidget(error_);
    layout->addWidget(buttons);
    // The first empty field takes the focus.
    QLineEdit* first = create && name_->text().isEmpty() ? name_ : (email_->text().isEmpty() ? email_ : password_);
    // The password field starts empty in both modes, so with the e-mail remembered the user can
    // type the password at once.
    first->setFocus();
}

void VMRCredentialsDialog::submit()
{
    // In log-in mode the hidden name field is not copied, so the name in the store stays as it
    // was.
    if (controller_.loginButtonPerformsCreate())
        controller_.setName(name_->text());
    // The controller validates its own values and not the widgets, so these must be set before the
    // request.
    controller_.setEmail(email_->text());
    controller_.setPassword(password_->text());
    // The program's events go on while the account is checked and stored: no second request meanwhile.
    login_->setEnabled(false);
    const bool ok = controller_.loginButtonPerformsCreate() ? controller_.createAccount() : controller_.testCredentials();
    login_->setEnabled(true);
    // Cleared after success and refusal alike; the field still holds the text, so a retry sets it
    // again.
    controller_.setPassword(QString()); // kept by the stored account only
    if (ok) {
        accept();
        return;
    }
    const QString message = controller_.lastError();
    const QFontMetrics metrics(error_->font());
    const int width = std::max(1, error_->width() > 0 ? error_->width() : 300);
    // Estimates the lines from the text's width on a single line. At 300 pixels, a message 2000
    // wide gives 6.67, rounded up to 7, and is shortened; one of 1800 gives 6 and is shown whole.
    // Word wrapping may need more. The width of 300 is used while the label has none.
    const int lines = int(std::ceil(double(metrics.horizontalAdvance(message)) / width));
    error_->setText(VMRCredentialsController::messageForLines(message, lines));
    error_->setVisible(!message.isEmpty());
}

bool VMRCredentialsDialog::present(VMRCredentialsController& controller, QWidget* parent)
{
    // Lives on the stack and is gone on return; the name and e-mail outlast it in the controller's
    // store.
    VMRCredentialsDialog dialog(controller, parent);
    return dialog.exec() == QDialog::Accepted;
}
