/*
 * Puts the library's questions to the user through modal Qt dialogs. Each call blocks in the
 * dialog's own event loop until the user answers, then returns plain values, with an empty string
 * or list standing for a cancelled file panel. The dialogs are placed over parent_, which is a
 * QPointer and so becomes null once that window is destroyed; they then open without a parent.
 */
#include "VMRLibraryDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

void VMRLibraryDialogs::notice(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent_);
    box.exec();
}

VMRLibraryPrompts::Answer VMRLibraryDialogs::ask(const Question& question)
{
    // The titles are plain text: an "&" in them is shown, not taken for a keyboard mnemonic.
    const auto plain = [](QString title) { return title.replace(u'&', QStringLiteral("&&")); };
    QMessageBox box(QMessageBox::Question, question.title, question.message, QMessageBox::NoButton, parent_);
    QPushButton* def = box.addButton(plain(question.defaultButton), QMessageBox::AcceptRole);
    // An empty title means the question has only two answers, so other stays null and is tested
    // before it is compared below.
    QPushButton* other = question.otherButton.isEmpty() ? nullptr : box.addButton(plain(question.otherButton), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(def);
    // Escape and closing the box count as Cancel, so leaving the question unanswered never picks
    // one of the other buttons.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == def)
        return Default;
    if (other && box.clickedButton() == other)
        return Other;
    return Cancel;
}

QString VMRLibraryDialogs::chooseFile(const QString& title, const QString& label, const QString& prompt)
{
    QFileDialog panel(parent_, title);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setLabelText(QFileDialog::FileName, label);
    panel.setLabelText(QFileDialog::Accept, prompt);
    // Both a dismissed panel and an accepted one without a file give an empty string.
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return {};
    return panel.selectedFiles().first();
}

QString VMRLibraryDialogs::chooseSaveFolder(const QString& title, const QString& label, const QString& proposedName)
{
    QFileDialog panel(parent_, title);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setLabelText(QFileDialog::FileName, label);
    panel.selectFile(proposedName);
    // Choosing /movies/new/clip.mov returns /movies/new, whatever name was typed.
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return {};
    // The movie keeps the name it is offered under; the panel gives the folder.
    return QFileInfo(panel.selectedFiles().first()).absolutePath();
}

QStringList VMRLibraryDialogs::chooseMovies()
{
    // The filter shows the listed movie types first, and the second entry lets any file be chosen.
    return QFileDialog::getOpenFileNames(parent_, QObject::tr("Add Movies"), QString(), QObject::tr("Movies (*.mov *.mp4 *.m4v);;All Files (*)"));
}
