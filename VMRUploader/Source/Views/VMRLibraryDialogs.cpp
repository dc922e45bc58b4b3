#include "VMRLibraryDialogs.h"

#include <QMessageBox>
#include <QPushButton>

void VMRLibraryDialogs::notice(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent_);
    box.exec();
}

VMRLibraryPrompts::Answer VMRLibraryDialogs::ask(const Question& question)
{
    QMessageBox box(QMessageBox::Question, question.title, question.message, QMessageBox::NoButton, parent_);
    QPushButton* def = box.addButton(question.defaultButton, QMessageBox::AcceptRole);
    QPushButton* other = question.otherButton.isEmpty() ? nullptr : box.addButton(question.otherButton, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(def);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == def)
        return Default;
    if (other && box.clickedButton() == other)
        return Other;
    return Cancel;
}
