#pragma once
// Diagnostic text of a settings atom container: one line per atom, indented two blanks per level,
// known settings atoms through a table of formatters keyed by type, other leaves as hexadecimal
// bytes. Values inside atom data are read big-endian. A leaf shorter than its formatter needs is
// printed as bytes instead of being read past its end. Nothing depends on the text; it serves
// logging and inspection. The formatter table is built once and is thread-safe to read; a dumper
// is used by one thread.

#include "QTCocoaAtomContainer.h"

#include <QByteArray>
#include <QString>

// One formatter of the table: a plain function over the atom's data and the entry's name.
class QTAtomFormatterEntry {
public:
    using Formatter = QString (*)(const uint8_t* data, const char* name);
    QTAtomFormatterEntry(Formatter formatter, const char* name, int minimumSize)
        : formatter_(formatter), name_(name), minimumSize_(minimumSize)
    {
    }
    QString format(const uint8_t* data) const { return formatter_(data, name_); }
    const char* name() const { return name_; }
    int minimumSize() const { return minimumSize_; } // bytes the formatter reads

private:
    Formatter formatter_;
    const char* name_;
    int minimumSize_;
};

// The entry for an atom type, or null when the type is printed as bytes.
const QTAtomFormatterEntry* findAtomFormatter(OSType type);

class QTAtomContainerDumper {
public:
    explicit QTAtomContainerDumper(const QTCocoaAtomContainer::Ptr& container); // dumps at once
    QString string() const { return buf_; }

private:
    void dump();
    void dumpAtom();
    void dumpAtomInfo();
    void newLine();
    void dumpHex(const uint8_t* bytes, int size);
    void dumpHexBlock(const uint8_t* bytes, int size);

    QTCocoaAtom atom_;
    QString buf_;
    unsigned indent_ = 0;
};
