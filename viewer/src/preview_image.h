// The picture viewer: one saved picture in a window of its own, with zoom from 1 % upwards (fit, seven
// presets, fine steps), scroll bars when the zoomed picture is larger than the window, and a readout of
// the picture pixel under the mouse pointer, refreshed every 200 ms.  The gallery opens it without a
// parent and deletes it.  GUI thread only.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

// Paints its picture stretched to the target size, without smoothing (enlarged picture pixels become
// blocks).  It keeps the picture at its own size: scaling happens only when painting.
class QResizedImage : public QWidget {
public:
    QResizedImage(QWidget* parent, const QString& path, int width, int height);
    void set_size(int width, int height);
    const QPixmap& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    int width_ = 0;
    int height_ = 0;
    QPixmap picture_;
};

class CJXPreviewImage : public QWidget {
public:
    CJXPreviewImage(QWidget* parent, const QString& path);
    ~CJXPreviewImage() override;

    void on_buttonAdd_clicked();
    void on_comboScale_currentIndexChanged(int index);
    void on_buttonSub_clicked();

    // The readout for a point in the content widget's coordinates (the timer passes the mouse pointer).
    void update_readout(QPoint content_point);

    float zoom() const { return zoom_; }
    int percent() const { return percent_; }
    QRect image_rect() const { return QRect(image_x_, image_y_, image_width_, image_height_); }
    QResizedImage* image_widget() const { return image_; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct ui_t {
        QPushButton* buttonAdd;
        QLabel* labelScale;
        QPushButton* buttonSub;
        QComboBox* comboScale;
        QLabel* labelPosition;
        QScrollArea* scrollPreview;
        QWidget* scrollPreviewContents;
    };

    void set_zoom(float factor);

    ui_t* ui_ = nullptr;
    QString path_;
    QPixmap picture_;
    QResizedImage* image_ = nullptr;
    float zoom_ = 1.0f;
    int percent_ = 100;
    int view_width_ = 0;
    int view_height_ = 0;
    int image_x_ = 0;
    int image_y_ = 0;
    int image_width_ = 0;
    int image_height_ = 0;
    int timer_ = 0;
};
