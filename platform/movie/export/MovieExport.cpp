#include "MovieExport.h"

namespace MovieExport {

MovieStatus exportMovie(MovieDocument&, const QString& path, FourCC, const QByteArray&, const std::function<bool(double)>&)
{
    return MovieStatus::failure(MovieErr::paramErr, QStringLiteral("No movie exporter can write %1 yet").arg(path));
}

} // namespace MovieExport
