// Reading a saved picture for the gallery and the picture viewer.  The size the file's header claims is
// checked before anything is decoded, so a huge or damaged file gives an empty picture instead of an
// allocation of whatever size it claims.  Safe on any thread (QImage only, no QPixmap).
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// Largest picture decoded: 2^28 pixels (1 GiB as 32-bit pixels), each side at most 65535.
inline constexpr qint64 kPictureMaxPixels = qint64(1) << 28;
inline constexpr int kPictureMaxSide = 65535;

// The picture, or a null image when the file cannot be read, claims no size or a size above the limits,
// or fails to decode.  With a valid `fit`, the picture is scaled (smoothly, keeping its aspect ratio) to
// fit inside it; decoders that can do so decode at the smaller size directly.
QImage read_picture_checked(const QString& path, QSize fit = QSize());
