// Saves one store over and over for the store crash test, which kills it at some moment.
// Usage: objectstore_saver <model file> <store file>. Each round sets every preset's notes to a
// large block filled with the round number and its lowCPUMode to that number, saves, and prints
// "saved <round>".
#include "ObjectContext.h"
#include "StoreCoordinator.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    auto model = ObjectModel::fromFile(QString::fromLocal8Bit(argv[1]));
    if (!model)
        return 3;
    auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
    VMRError error;
    if (!coordinator->addStore(QString::fromLocal8Bit(argv[2]), {}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return 4;
    }
    ObjectContext context(coordinator);
    FetchRequest all;
    all.entityName = QStringLiteral("Preset");
    const auto presets = context.fetch(all);
    std::printf("ready %d\n", int(presets.size()));
    std::fflush(stdout);
    for (int round = 1;; ++round) {
        for (ManagedObject* p : presets) {
            p->setValue(QStringLiteral("notes"), QByteArray(512 * 1024, char('a' + round % 26)));
            p->setValue(QStringLiteral("lowCPUMode"), round % 30000);
        }
        if (!context.save(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error.description()));
            return 5;
        }
        std::printf("saved %d\n", round);
        std::fflush(stdout);
    }
}
