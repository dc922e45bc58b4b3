#pragma once
// The library's notices and removal question as modal message boxes over the library window.

#include "VMRLibraryPrompts.h"

#include <QPointer>
#include <QWidget>

class VMRLibraryDialogs : public VMRLibraryPrompts {
public:
    explicit VMRLibraryDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void notice(const QString& title, const QString& text) override;
    Answer ask(const Question& question) override;

private:
    QPointer<QWidget> parent_;
};
