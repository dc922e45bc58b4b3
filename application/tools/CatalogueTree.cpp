// Prints the output-format catalogue of this machine: the format tree with each item's tag, size
// and tool-tip, the modifier lists for a capture size and the capture-size list for an output
// size, and, for every format, whether a preset made from it is matched back to it.
//
//   glimtra-catalogue [--capture WxH] [--output WxH]
// Exit status 1 when a list cannot be built or a format is not matched back to itself.

#include "OutputDefaults.h"

#include <QApplication>
#include <QStringList>

#include <cstdio>

namespace {

void print(const QString& line) { std::printf("%s\n", qPrintable(line)); }

void printItems(const QVariantList& items, int depth)
{
    const QString indent(depth * 2, QLatin1Char(' '));
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (OutputDefaults::isItemSeparator(entry)) {
            print(indent + QStringLiteral("----"));
        } else if (OutputDefaults::isItemSubmenu(entry)) {
            print(indent + entry.value(QStringLiteral("name")).toString());
            printItems(entry.value(QStringLiteral("items")).toList(), depth + 1);
        } else {
            QString tip = entry.value(QStringLiteral("tip")).toString();
            tip.replace(QLatin1Char('\n'), QStringLiteral(" | "));
            print(QStringLiteral("%1[%2] %3%4").arg(indent, entry.value(QStringLiteral("tag")).toString(),
                                                    entry.value(QStringLiteral("name")).toString(),
                                                    tip.isEmpty() ? QString() : QStringLiteral("  (%1)").arg(tip)));
        }
    }
}

// Applies every format to a fresh preset and asks the catalogue which format the preset has.
int checkMatches(OutputDefaults& catalogue, const QVariantList& items)
{
    int failures = 0;
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (OutputDefaults::isItemSubmenu(entry)) {
            failures += checkMatches(catalogue, entry.value(QStringLiteral("items")).toList());
        } else if (OutputDefaults::isItemUsable(entry)) {
            DictionaryPreset preset(entry.value(QStringLiteral("name")).toString());
            catalogue.applyTo(preset, entry);
            const auto match = catalogue.itemFor(preset);
            const bool ok = match && match->value(QStringLiteral("tag")) == entry.value(QStringLiteral("tag"));
            if (!ok) {
                ++failures;
                print(QStringLiteral("MISMATCH %1 -> %2")
                          .arg(entry.value(QStringLiteral("name")).toString(),
                               match ? match->value(QStringLiteral("name")).toString() : QStringLiteral("nothing")));
            }
        }
    }
    return failures;
}

QSizeF parseSize(const QString& text, QSizeF fallback)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return fallback;
    bool okW = false, okH = false;
    const double w = parts[0].toDouble(&okW), h = parts[1].toDouble(&okH);
    return okW && okH && w > 0 && h > 0 ? QSizeF(w, h) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QSizeF capture(1280, 720), output(1280, 720);
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--capture"))
            capture = parseSize(args[i + 1], capture);
        else if (args[i] == QLatin1String("--output"))
            output = parseSize(args[i + 1], output);
    }

    OutputDefaults catalogue;
    catalogue.getDefaultsNow();
    catalogue.getModificationDefaultsNow(capture);
    catalogue.getCaptureModificationDefaultsNow(output);
    const auto tree = catalogue.getDefaults();
    const auto modifiers = catalogue.getModificationDefaults();
    const auto captureSizes = catalogue.getCaptureModificationDefaults();
    if (!tree || !modifiers || !captureSizes) {
        std::fprintf(stderr, "glimtra-catalogue: a list could not be built (see the log above)\n");
        return 1;
    }
    print(QStringLiteral("Output formats"));
    printItems(*tree, 1);
    print(QStringLiteral("Modifiers for a capture size of %1x%2").arg(capture.width()).arg(capture.height()));
    printItems(*modifiers, 1);
    print(QStringLiteral("Capture sizes for an output size of %1x%2").arg(output.width()).arg(output.height()));
    printItems(*captureSizes, 1);
    const int failures = checkMatches(catalogue, *tree);
    print(failures ? QStringLiteral("%1 formats are not matched back to themselves").arg(failures)
                   : QStringLiteral("Every format is matched back to itself"));
    return failures ? 1 : 0;
}
