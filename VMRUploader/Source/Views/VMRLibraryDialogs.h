#pragma once
// The library's notices and removal question as modal message boxes over the library window, its
// file panels as file dialogs.

#include "VMRLibraryPrompts.h"

#include <QPointer>
#include <QWidget>

class VMRLibraryDialogs : public VMRLibraryPrompts {
public:
    explicit VMRLibraryDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void notice(const QString& title, const QString& text) override;
    Answer ask(const Question& question) override;
    QString chooseFile(const QString& title, const QString& label, const QString& prompt) override;
    QString chooseSaveFolder(const QString& title, const QString& label, const QString& proposedName) override;
    QStringList chooseMovies() override;

private:
    QPointer<QWidget> parent_;
};
