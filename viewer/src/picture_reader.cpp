/*
 * Judges a picture by the size in its header, then decodes it, shrunk only when it exceeds the
 * wanted box.
 */
#include "picture_reader.h"

#include <QImageReader>

QImage read_picture_checked(const QString& path, QSize fit) {
    QImageReader reader(path);
    reader.setAutoTransform(false);
    const QSize claimed = reader.size();  // from the header only
    if (!claimed.isValid() || claimed.width() > kPictureMaxSide || claimed.height() > kPictureMaxSide ||
        qint64(claimed.width()) * claimed.height() > kPictureMaxPixels) {
        return QImage();
    }
    if (fit.isValid() && (claimed.width() > fit.width() || claimed.height() > fit.height())) {
        // Fitting 5000x10 into 176x132 gives 176x0, so each side is raised to at least 1.
        reader.setScaledSize(claimed.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image;
    if (!reader.read(&image)) {
        return QImage();
    }
    return image;
}
