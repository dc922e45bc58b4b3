// Takes at the limits of a user's machine, as rows of the table of takes (TakeTable.h): takes
// named after windows whose titles are longer than the movies folder's file system takes (in
// bytes, of one- and two-byte characters, with characters no file name should carry).

#include "TakeTable.h"

#include <memory>

using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;
using taketable::TakesAndFaults;

namespace {

// A window of that title under the pointer, in front of the scene and focused: the take (and
// the judge's own take after it) is named after it. The scene's window still shows around it.
Row namedAfter(const char* name, const QString& title)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.seconds = 2;
    auto window = std::make_shared<std::unique_ptr<XTestClientWindow>>();
    r.prepare = [window, title](Run&) {
        *window = std::make_unique<XTestClientWindow>(QRect(700, 430, 90, 60), title, 0x605040);
        (*window)->focus();
    };
    r.after = [window, title](Run& run) {
        // Letters, spaces and dashes of the title, as a movie's name keeps them.
        QString kept;
        for (const QChar c : title)
            if (c.isLetter() || c == u'-')
                kept += c;
            else if (c.isSpace())
                kept += u' ';
        kept = kept.simplified();
        const QString start = kept.left(40);
        int named = 0;
        QStringList names;
        for (const QString& movie : taketable::moviesLeft(run)) {
            names.append(QFileInfo(movie).fileName());
            const QString file = QFileInfo(movie).fileName();
            const QByteArray bytes = QFile::encodeName(file);
            if (bytes.size() > 255)
                run.fail(QStringLiteral("a name of %1 bytes: %2").arg(bytes.size()).arg(file));
            if (QString::fromUtf8(bytes).toUtf8() != bytes || file.contains(QChar::ReplacementCharacter))
                run.fail(QStringLiteral("a character cut in two in ") + file);
            if (file.startsWith(u'.') || std::any_of(file.cbegin(), file.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
                run.fail(QStringLiteral("a hidden name or a control character: ") + file);
            if (file.contains(start))
                ++named;
        }
        if (named < 1)
            run.fail(QStringLiteral("%1 movies named after the window \"%2...\": %3").arg(named).arg(start, names.join(QStringLiteral(", "))));
        if (!taketable::Recorder::temporaryMovies(run.temporaryFolder).isEmpty())
            run.fail(QStringLiteral("a movie stays in the temporary folder"));
        const QString out = run.recorder.output();
        if (out.contains(QLatin1String("File name too long")))
            run.fail(QStringLiteral("the program met \"File name too long\""));
    };
    return r;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    LongTitles, TakesAndFaults,
    ::testing::Values(
        // 310 characters, with what no name should carry: a leading dot, a slash, control characters.
        namedAfter("TitleOf310Characters",
                   QStringLiteral("./Report/draft\t\x01") + QStringLiteral("Quarterly figures and notes ").repeated(10)
                       + QString(14, u'z')),
        // 125 two-byte letters: 250 bytes.
        namedAfter("TitleOf125AccentedLetters", QString::fromUtf8("\u00e9").repeated(125))),
    taketable::rowName);
