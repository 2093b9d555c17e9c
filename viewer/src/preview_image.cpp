/*
 * Shows one picture in a window of fixed size and keeps its scale, its place and the percentage
 * text in step. The constructor, the two buttons and the preset list all end in set_zoom, which
 * works out the scaled size and the centring offsets. update_readout uses the same offsets and
 * factor in reverse to turn a pointer position into a picture pixel. percent_ must be set before
 * set_zoom is called, because the label is written from it.
 */
#include "preview_image.h"

#include <algorithm>

#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimerEvent>

#include "picture_reader.h"

namespace {

constexpr int kReadoutMs = 200;
constexpr int kPercentMax = 10000;  // zoom in stops here
constexpr int kPercentMin = 1;      // zoom out stops here

const char* const kButtonStyle =
    "QPushButton{background-color:rgb(240,240,240);border:none;}"
    "QPushButton:hover{background-color:rgb(204,228,252);}";

// Label percentage and scale factor of one preset, kept side by side so that the two cannot drift
// apart.
struct preset_t {
    int percent;
    float zoom;
};
// Items 1 to 7 of the preset list (item 0 fits the picture into the window).
constexpr preset_t kPresets[] = {{25, 0.25f}, {50, 0.5f}, {75, 0.75f}, {100, 1.0f},
                                 {200, 2.0f}, {500, 5.0f}, {1000, 10.0f}};

void set_point_size(QWidget* widget, int size) {
    QFont font = widget->font();
    font.setPointSize(size);
    widget->setFont(font);
}

}  // namespace

// Decodes the file at full size, as no fit is passed. A failed read leaves a null pixmap, for
// which paintEvent draws nothing.
QResizedImage::QResizedImage(QWidget* parent, const QString& path, int width, int height)
    : QWidget(parent), path_(path), width_(width), height_(height),
      picture_(QPixmap::fromImage(read_picture_checked(path))) {}

// Changes only the rectangle painted into; the widget's own geometry is set separately by
// set_zoom.
void QResizedImage::set_size(int width, int height) {
    width_ = width;
    height_ = height;
    update();
}

void QResizedImage::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawPixmap(QRect(0, 0, width_, height_), picture_);
}

CJXPreviewImage::CJXPreviewImage(QWidget* parent, const QString& path) : QWidget(parent), ui_(new ui_t{}) {
    setObjectName("CJXPreviewImage");
    setWindowFlags(windowFlags() | Qt::Dialog);
    resize(1024, 800);

    ui_->buttonAdd = new QPushButton("+", this);
    ui_->buttonAdd->setObjectName("buttonAdd");
    ui_->buttonAdd->setGeometry(20, 6, 18, 18);
    set_point_size(ui_->buttonAdd, 11);
    ui_->buttonAdd->setStyleSheet(kButtonStyle);
    ui_->labelScale = new QLabel("1000%", this);
    ui_->labelScale->setObjectName("labelScale");
    // Wide enough for "10990%"; the minus button moves right to make room.
    ui_->labelScale->setGeometry(40, 6, 46, 22);
    ui_->labelScale->setAlignment(Qt::AlignCenter);
    set_point_size(ui_->labelScale, 9);
    ui_->buttonSub = new QPushButton("-", this);
    ui_->buttonSub->setObjectName("buttonSub");
    ui_->buttonSub->setGeometry(88, 6, 18, 18);
    set_point_size(ui_->buttonSub, 11);
    ui_->buttonSub->setStyleSheet(kButtonStyle);
    ui_->comboScale = new QComboBox(this);
    ui_->comboScale->setObjectName("comboScale");
    ui_->comboScale->setGeometry(120, 6, 69, 22);
    ui_->comboScale->addItems({"auto", "25%", "50%", "75%", "100%", "200%", "500%", "1000%"});
    ui_->comboScale->setStyleSheet(
        "QComboBox{background-color:rgb(255,255,255);}QComboBox:hover{background-color:rgb(204,228,252);}");
    ui_->labelPosition = new QLabel("TextLabel", this);
    ui_->labelPosition->setObjectName("labelPosition");
    ui_->labelPosition->setGeometry(746, 10, 260, 16);
    ui_->labelPosition->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui_->scrollPreview = new QScrollArea(this);
    ui_->scrollPreview->setObjectName("scrollPreview");
    ui_->scrollPreview->setGeometry(0, 32, 1024, 768);
    ui_->scrollPreview->setWidgetResizable(true);
    // Created without a parent: setWidget below hands it to the scroll area, which then owns it.
    ui_->scrollPreviewContents = new QWidget();
    ui_->scrollPreviewContents->setObjectName("scrollPreviewContents");
    ui_->scrollPreviewContents->setGeometry(0, 0, 1022, 766);
    ui_->scrollPreview->setWidget(ui_->scrollPreviewContents);

    setWindowTitle(path);
    setMinimumSize(1024, 800);
    setMaximumSize(1024, 800);
    path_ = path;
    zoom_ = 1.0f;
    percent_ = 100;
    image_x_ = 0;
    image_y_ = 0;

    // Load.
    picture_ = QPixmap::fromImage(read_picture_checked(path_));
    // Taken once, before any zoom: set_zoom later fixes the content widget to the size of a large
    // picture, so its width no longer tells the visible area.
    view_width_ = ui_->scrollPreviewContents->width();
    view_height_ = ui_->scrollPreviewContents->height();
    // The child decodes the file for itself; the pixmap held here supplies the unscaled width and
    // height for the zoom.
    image_ = new QResizedImage(ui_->scrollPreviewContents, path_, static_cast<int>(picture_.width() * zoom_),
                               static_cast<int>(picture_.height() * zoom_));
    ui_->labelPosition->clear();  // until the first readout
    timer_ = startTimer(kReadoutMs);

    connect(ui_->buttonAdd, &QPushButton::clicked, this, [this] { on_buttonAdd_clicked(); });
    connect(ui_->buttonSub, &QPushButton::clicked, this, [this] { on_buttonSub_clicked(); });
    connect(ui_->comboScale, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { on_comboScale_currentIndexChanged(index); });
    ui_->comboScale->setCurrentIndex(0);  // already item 0: the signal does not come, so apply it here
    on_comboScale_currentIndexChanged(0);
}

// Deleting image_ also takes it out of its parent, so Qt does not delete it again. ui_ holds only
// pointers; the widgets behind them go with the window as its children.
CJXPreviewImage::~CJXPreviewImage() {
    if (timer_ != 0) {
        killTimer(timer_);
    }
    delete image_;
    image_ = nullptr;
    delete ui_;
}

// Treats each axis on its own: a side smaller than the view is centred, a larger one starts at 0
// and widens the content. With a view of 1022x766, a 2000x500 picture at factor 1 gets x 0, y (766
// - 500) / 2 = 133 and a content of 2000x766.
void CJXPreviewImage::set_zoom(float factor) {
    zoom_ = factor;
    image_width_ = static_cast<int>(picture_.width() * factor);
    image_height_ = static_cast<int>(picture_.height() * factor);
    image_->set_size(image_width_, image_height_);
    int content_width = view_width_;
    int content_height = view_height_;
    if (image_width_ < view_width_) {
        image_x_ = (view_width_ - image_width_) / 2;
    } else {
        image_x_ = 0;
        content_width = image_width_;
    }
    if (image_height_ < view_height_) {
        image_y_ = (view_height_ - image_height_) / 2;
    } else {
        image_y_ = 0;
        content_height = image_height_;
    }
    // The scroll area would otherwise stretch its resizable content to the viewport; a fixed size
    // beyond the viewport is what brings up the scroll bars.
    ui_->scrollPreviewContents->setFixedSize(content_width, content_height);
    image_->setGeometry(image_x_, image_y_, image_width_, image_height_);
    // The fixed size of the previous zoom still bounds the setGeometry call above, so that call
    // settles the place and this one the size.
    image_->setFixedSize(image_width_, image_height_);
    ui_->labelScale->setText(QString("%1%2").arg(percent_).arg("%"));
}

void CJXPreviewImage::on_comboScale_currentIndexChanged(int index) {
    if (index == 0) {
        // Stays 1 for a null picture, which avoids dividing by zero.
        float fit = 1.0f;
        if (picture_.width() > 0 && picture_.height() > 0) {
            fit = std::min(static_cast<float>(view_width_) / static_cast<float>(picture_.width()),
                           static_cast<float>(view_height_) / static_cast<float>(picture_.height()));
        }
        // A picture smaller than the view is not enlarged.
        fit = std::min(fit, 1.0f);
        // The fraction is cut off for the label only: a factor of 0.333 shows as 33%, and the next
        // button step counts from 33.
        percent_ = static_cast<int>(fit * 100);
        set_zoom(fit);
        return;
    }
    if (index < 1 || index > 7) {
        return;
    }
    percent_ = kPresets[index - 1].percent;
    set_zoom(kPresets[index - 1].zoom);
}

void CJXPreviewImage::on_buttonAdd_clicked() {
    // Tested before the step, so the last step can pass the limit: from 9999, n becomes 10000 and
    // grows by 990 to 10990.
    if (percent_ >= kPercentMax) {
        return;
    }
    int n = percent_ + 1;
    // Up to 100 the step is one percent; above it, a tenth of the excess is added, so 200 goes to
    // 201 + 10 = 211.
    if (n > 100) {
        n += (n - 100) / 10;
    }
    percent_ = n;
    set_zoom(static_cast<float>(n) / 100.0f);
}

void CJXPreviewImage::on_buttonSub_clicked() {
    if (percent_ <= kPercentMin) {
        return;
    }
    int n = percent_ - 1;
    // Not the exact reverse of zooming in: 211 goes to 210 - 11 = 199, not back to 200. The result
    // stays above 100 in this branch.
    if (n > 100) {
        n -= (n - 100) / 10;
    }
    percent_ = n;
    set_zoom(static_cast<float>(n) / 100.0f);
}

void CJXPreviewImage::update_readout(QPoint p) {
    // The right and lower edges are excluded, so the result stays off the column and row just past
    // the picture.
    if (p.x() >= image_x_ && p.x() < image_x_ + image_width_ && p.y() >= image_y_ &&
        p.y() < image_y_ + image_height_) {
        // Dividing by the zoom and cutting the fraction gives the source pixel: with image_x_ 100
        // and zoom 10, x 150 to 159 all give 5.
        const int x = static_cast<int>(static_cast<float>(p.x() - image_x_) / zoom_);
        const int y = static_cast<int>(static_cast<float>(p.y() - image_y_) / zoom_);
        ui_->labelPosition->setText(QString("x:%1, y:%2").arg(x).arg(y));
    } else {
        ui_->labelPosition->clear();
    }
}

void CJXPreviewImage::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_) {
        return;
    }
    // The content widget itself moves when scrolled, so mapping to it already takes the scroll
    // position into account.
    update_readout(ui_->scrollPreviewContents->mapFromGlobal(QCursor::pos()));
}
