/*
 * Shows the frames of one capture in a scrollable window, with zoom, panning, a render-rate limit,
 * a pixel readout and an optional focus cross. start_display waits for the capture to deliver a
 * payload size, picks an OpenGL or a GDI renderer and starts the display and shot threads. The
 * display thread takes a frame, hands it to the renderer under renderer_lock_, keeps it in held_
 * under held_lock_, and queues a call to the GUI thread that gives superseded frames back. Widgets
 * are created, changed and destroyed on the GUI thread, so the display thread sends its status
 * text there as a queued call. stop_display undoes this in a fixed order: threads joined, renderer
 * destroyed, held frames returned, and the capture pointer cleared last.
 */
#include "vantio_stream/render_widget.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <system_error>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <vantio_render/gdi_render.h>
#include <vantio_render/pixel_formats.h>
#include <vantio_render/video_displayer.h>

#include "app_icons.h"
#include "cti_functions.h"
#include "text_table.h"
#include "vtvw_log.h"

using namespace vtvw_stream;

namespace {

const uint32_t s_log = log_register_module("vtvw_uir");
const uint32_t s_shot_log = log_register_module("vtvw_uis");

// Longest time start_display blocks its caller while the payload size is still 0.
constexpr int kPayloadWaitMs = 2001;
// The readout is polled 25 times a second instead of following mouse events, so it also changes
// when a new frame arrives under a resting cursor.
constexpr int kReadoutPeriodMs = 40;
// Taken from the displayer, so that the cross size computed in set_view agrees with the renderer's
// own.
constexpr int kFocusSize = CJXVideoDisplayer::focus_size;
// The tool row's texts: a compact font, so that they fit the form's small fixed places.
constexpr int kCompactPixelSize = 11;
// fit_label_font stops here even if the text is still too wide.
constexpr int kSmallestPixelSize = 8;

// fromUtf16 copies the characters, so the result does not depend on the table's storage.
QString text(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

// An empty slot gives a null icon, which leaves the button without a picture instead of
// dereferencing a null pointer.
QIcon icon(int id) { return app_icons[id] != nullptr ? *app_icons[id] : QIcon(); }

// The wait between two polls; it keeps the waiting loops below from using a whole core.
void pause_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The label's text in the compact font, or in a smaller one where it would be cut at its width ("1000%" in the
// scale label's 32 pixels).
void fit_label_font(QLabel* label)
{
    // Starts from the label's own font, so that only the pixel size changes.
    QFont font = label->font();
    int size = kCompactPixelSize;
    // Measures at 11, 10 and 9 pixels and takes the first that fits; when none does, the loop ends
    // with size 8, which is used without measuring.
    for (; size > kSmallestPixelSize; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(label->text()) <= label->width()) {
            break;
        }
    }
    // Needed when the loop ran out: the font then still holds the last size tried, 9, while `size`
    // is already 8.
    font.setPixelSize(size);
    label->setFont(font);
}

}  // namespace

// Reads the size, the largest size and the offset of the remote device. The calls are chained with
// &&, so the first failure skips the rest and `out` may then be partly filled; use it only after
// true.
bool read_remote_geometry(capture_ctx_t* capture, remote_geometry& out)
{
    if (capture == nullptr || capture->owner == nullptr) {
        return false;
    }
    CJXVantioAPI* api = capture->owner;
    const int i = capture->if_index, j = capture->device_index;
    // Each answers 1 when it read its values, 0 when not.
    return api->get_rmt_device_res(i, j, &out.width, &out.height) != 0 &&
           api->get_rmt_device_max_res(i, j, &out.max_width, &out.max_height) != 0 &&
           api->get_rmt_device_offset(i, j, &out.offset_x, &out.offset_y) != 0;
}

// Finds a place for a window next to `anchor`, trying right, below, left, then above. Sizes are
// outer sizes, window frame included. Example: screen 1920x1080, anchor 800x600 at (0,0), size
// 1024x620: the right room spans x 800..1919, x is clamp(0, 800, 896) = 800 and y is clamp(0, 0,
// 460) = 0, so the window goes to (800,0) at full size.
QRect stream_window_place(const QRect& screen, const QRect& anchor, const QRect& keep_clear, QSize size,
                          QSize minimum)
{
    // From here on the wanted size is at least the minimum, so a room that takes the full size
    // also passes the minimum test.
    size = size.expandedTo(minimum);
    // The free room on each side of the anchor, in the order they are tried.
    const QRect rooms[] = {
        QRect(QPoint(anchor.right() + 1, screen.top()), screen.bottomRight()),
        QRect(QPoint(screen.left(), anchor.bottom() + 1), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(anchor.left() - 1, screen.bottom())),
        QRect(screen.topLeft(), QPoint(screen.right(), anchor.top() - 1)),
    };
    QRect best;
    for (const QRect& room : rooms) {
        // An anchor that touches or crosses a screen edge leaves no room there: the rectangle's
        // right or bottom then lies before its left or top.
        if (!room.isValid()) {
            continue;
        }
        // The size may shrink to the room, but a room that would push it below the minimum is
        // skipped.
        const QSize fitted = size.boundedTo(room.size());
        if (fitted.width() < minimum.width() || fitted.height() < minimum.height()) {
            continue;
        }
        // Next to the anchor and lined up with its top or left edge, as far as the room allows.
        const QPoint at(std::clamp(anchor.left(), room.left(), room.right() - fitted.width() + 1),
                        std::clamp(anchor.top(), room.top(), room.bottom() - fitted.height() + 1));
        // The first room that takes the full size wins at once, so the order of the list decides
        // between several.
        if (fitted == size) {
            return QRect(at, fitted);
        }
        // Otherwise the room with the largest shrunken area is remembered. `best` starts with area
        // 0, and the strict comparison keeps the earlier room on a tie.
        if (fitted.width() * fitted.height() > best.width() * best.height()) {
            best = QRect(at, fitted);
        }
    }
    if (best.isValid()) {
        return best;
    }
    // No side has room for the minimum: the window goes to the bottom right corner of the screen
    // and may cover the anchor.
    QSize fitted = size.boundedTo(screen.size());
    // QRect::bottom() is the last row inside, so the difference is the number of free rows: with
    // 1079 and 299 there are 780. The height is cut to that only if the minimum still fits;
    // otherwise keep_clear is ignored.
    const int below_keep = screen.bottom() - keep_clear.bottom();
    if (keep_clear.isValid() && below_keep >= minimum.height()) {
        fitted.setHeight(std::min(fitted.height(), below_keep));
    }
    return QRect(QPoint(screen.right() - fitted.width() + 1, screen.bottom() - fitted.height() + 1), fitted);
}

// Builds the widgets without a layout for the tool row; resizeEvent gives them their places. The
// title is cut to 255 UTF-16 units. No thread or renderer exists until start_display.
CJXRenderWidget::CJXRenderWidget(const QString& title, QWidget* parent) : QWidget(parent), title_(title.left(255))
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::CJXRenderWidget", "create displayer");
    title_utf8_ = title_.toStdString();
    screen_scale_ = CJXAppConfig::get_screen_scale();
    setStyleSheet("CJXRenderWidget{background-color:rgb(240,240,240);}"
                  "QComboBox{background-color:white;} QComboBox:hover{background-color:rgb(204,228,252);}"
                  "QPushButton{background-color:rgb(240,240,240);border:none;}"
                  "QPushButton#but_add:hover,QPushButton#but_sub:hover{background-color:rgb(204,228,252);}");
    setAttribute(Qt::WA_StyledBackground, true);
    // Sets the object name and returns the widget with its own type. The style sheet selects by
    // these names, as in QPushButton#but_add, so a renamed widget loses its style.
    auto named = [this](auto* w, const char* name) {
        w->setObjectName(name);
        return w;
    };
    com_fps = named(new QComboBox(this), "com_fps");
    lab_fps = named(new QLabel("Render FPS", this), "lab_fps");
    lab_fps->setStyleSheet("color:rgb(111,111,255);");
    but_shot_file = named(new QPushButton(this), "but_shot_file");
    scr_render = named(new QScrollArea(this), "scr_render");
    scr_render->setFrameShape(QFrame::NoFrame);
    scr_render->setStyleSheet("QScrollArea{background-color:white;}");
    // Created without a parent because setWidget below makes the scroll area its owner.
    scrwc_render = named(new QWidget(), "scrwc_render");
    scrwc_render->setStyleSheet("QWidget#scrwc_render{background-color:rgb(30,30,30);}");
    scrwc_render->setAttribute(Qt::WA_StyledBackground, true);
    scr_render->setWidget(scrwc_render);
    // Lets the container fill the view when the picture is smaller, which gives set_view the space
    // to centre it with margins; a larger picture raises the container's minimum size and brings
    // up the scroll bars.
    scr_render->setWidgetResizable(true);
    lab_scale = named(new QLabel("1000%", this), "lab_scale");
    but_add = named(new QPushButton("+", this), "but_add");
    but_sub = named(new QPushButton("-", this), "but_sub");
    lab_status = named(new QLabel(this), "lab_status");
    lab_pos = named(new QLabel("99999,99999 R:65535 G:65535 B:65535", this), "lab_pos");
    com_scale = named(new QComboBox(this), "com_scale");
    but_shot_one = named(new QPushButton(this), "but_shot_one");
    but_shot_select = named(new QPushButton(this), "but_shot_select");
    but_cont_shot = named(new QPushButton(this), "but_cont_shot");
    but_cont_shot_click = named(new QPushButton(this), "but_cont_shot_click");
    checkBox_focus_show = named(new QCheckBox("Show Focus", this), "checkBox_focus_show");
    button_start_stream = named(new QPushButton(this), "button_start_stream");
    button_stop_stream = named(new QPushButton(this), "button_stop_stream");
    // The form's fixed places are small: the texts of the tool row use a compact font so that they fit.
    QFont compact = font();
    compact.setPixelSize(kCompactPixelSize);
    for (QWidget* w : std::initializer_list<QWidget*>{com_fps, lab_fps, lab_scale, com_scale, checkBox_focus_show,
                                                      but_add, but_sub}) {
        w->setFont(compact);
    }
    // The position of an entry is the index passed to fps_for_index, so the order must match it,
    // here and in set_language.
    com_fps->addItems({"auto", "60", "30", "10", "5", "0"});
    // The same holds for scale_preset: index 0 is the automatic fit, 1 to 7 are the fixed scales.
    com_scale->addItems({"auto", "25%", "50%", "75%", "100%", "200%", "500%", "1000%"});

    setWindowTitle(QCoreApplication::translate("CJXRenderWidget", title_.toUtf8().constData()));
    setWindowIcon(icon(ICON_RENDER_WIDGET));
    but_shot_file->setIcon(icon(ICON_SHOT_FILE));
    but_shot_one->setIcon(icon(ICON_SHOT_ONE));
    but_shot_select->setIcon(icon(ICON_BUT_SELECT));
    but_cont_shot->setIcon(icon(ICON_CONT_SHOT));
    but_cont_shot_click->setIcon(icon(ICON_CONT_SHOT_CLICK));
    button_start_stream->setIcon(icon(ICON_START_STREAM));
    button_stop_stream->setIcon(icon(ICON_STOP_STREAM));
    // Comes last, since it connects and hides widgets that must exist by then.
    init_shot_menu();
}

CJXRenderWidget::~CJXRenderWidget()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::~CJXRenderWidget", "destory displayer");
    // The threads use members of this object, so they must be joined before any member is
    // destroyed.
    stop_display();
    delete shot_menu_;   // owns its actions
}

// Connects the controls, builds the shot menu, applies the configured render rate and sets the
// first texts and sizes. The order matters in places: the menu actions must exist before
// set_language, and the layout before any renderer is created.
void CJXRenderWidget::init_shot_menu()
{
    connect(but_shot_one, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_shot_one_clicked);
    connect(but_cont_shot, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_cont_shot_clicked);
    connect(but_cont_shot_click, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_cont_shot_click_clicked);
    connect(but_shot_file, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_shot_file_clicked);
    connect(but_shot_select, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_shot_select_clicked);
    connect(checkBox_focus_show, &QCheckBox::clicked, this, &CJXRenderWidget::slot_checkbox_focus_show_clicked);
    connect(button_start_stream, &QPushButton::clicked, this, &CJXRenderWidget::slot_start_stream_clicked);
    connect(button_stop_stream, &QPushButton::clicked, this, &CJXRenderWidget::slot_stop_stream_clicked);
    // The four shot buttons share one place in the tool row, so three of them start hidden.
    but_cont_shot->hide();
    but_cont_shot_click->hide();
    but_shot_file->hide();
    // Has no parent, so the destructor has to delete it; the actions are children of the menu and
    // go with it.
    shot_menu_ = new QMenu();
    act_shot_one_ = new QAction(icon(ICON_SHOT_ONE), "shot one frame", shot_menu_);
    act_cont_shot_ = new QAction(icon(ICON_CONT_SHOT), "continue shot", shot_menu_);
    act_shot_file_ = new QAction(icon(ICON_SHOT_FILE), "shot to file", shot_menu_);
    shot_menu_->addAction(act_shot_one_);
    shot_menu_->addAction(act_cont_shot_);
    shot_menu_->addAction(act_shot_file_);
    connect(act_shot_one_, &QAction::triggered, this, &CJXRenderWidget::slot_act_shot_one_clicked);
    connect(act_cont_shot_, &QAction::triggered, this, &CJXRenderWidget::slot_act_cont_shot_clicked);
    connect(act_shot_file_, &QAction::triggered, this, &CJXRenderWidget::slot_act_shot_file_clicked);
    // `activated` fires on a choice by the user, not on setCurrentIndex, so code that sets the
    // index must call fps_select itself.
    connect(com_fps, qOverload<int>(&QComboBox::activated), this, &CJXRenderWidget::fps_select);
    int32_t render_index = 1;
    CJXAppConfig::get_render_config(&render_index);
    fps_select(render_index);
    // fps_select ignores an index outside 0..5; the clamp keeps the combo box on an entry that
    // exists.
    com_fps->setCurrentIndex(std::clamp(render_index, 0, kFpsIndexCount - 1));
    connect(but_add, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_add_clicked);
    connect(but_sub, &QPushButton::clicked, this, &CJXRenderWidget::slot_but_sub_clicked);
    lab_scale->setAlignment(Qt::AlignCenter);
    connect(com_scale, qOverload<int>(&QComboBox::activated), this, &CJXRenderWidget::scale_select);
    com_scale->setCurrentIndex(0);
    lab_pos->clear();
    // Holds the one renderer in cell (0,0); its margins are the offset that centres the picture.
    layout_ = new QGridLayout(scrwc_render);
    layout_->setContentsMargins(0, 0, 0, 0);
    set_language();
    // Sizes are form units times the screen scale in percent: at 150 the minimum is 640 x 150 /
    // 100 = 960 by 606 pixels.
    setMinimumSize(640 * screen_scale_ / 100, 404 * screen_scale_ / 100);
    resize(1024 * screen_scale_ / 100, 620 * screen_scale_ / 100);
    // The viewport gets the wheel and resize events of the picture area, so eventFilter can zoom
    // on the wheel before the scroll area scrolls.
    scr_render->viewport()->installEventFilter(this);
    // Only created here; start_display starts it and stop_display stops it. stop_display uses the
    // pointer even when no display was ever started.
    readout_timer_ = new QTimer(this);
    connect(readout_timer_, &QTimer::timeout, this, &CJXRenderWidget::update_readout);
}

// ---- language, layout, events ----

void CJXRenderWidget::set_language()
{
    const int language = CJXAppConfig::get_language();
    if (language == language_) {
        return;
    }
    language_ = language;
    act_shot_one_->setText(text("CJXRenderWidgetm_p_shot_one_action", language));
    act_shot_file_->setText(text("CJXRenderWidgetm_p_shot_file_action", language));
    act_cont_shot_->setText(text("CJXRenderWidgetm_p_cont_shot_action", language));
    lab_fps->setText(text("CJXRenderWidgetlab_fps", language));
    checkBox_focus_show->setText(text("CJXRenderWidgetcheck_box_focus_show", language));
    // clear() resets the index to -1, so the choice is saved first and restored after the entries
    // are back. The fps_select call changes nothing when that rate is already in force.
    const int fps_index = com_fps->currentIndex();
    com_fps->clear();
    com_fps->addItems({text("CJXRenderWidgetcom_fps", language), "60", "30", "10", "5", "0"});
    com_fps->setCurrentIndex(fps_index);
    fps_select(fps_index);
    // An empty combo box answers -1; the automatic entry is taken then.
    const int scale_index = std::max(com_scale->currentIndex(), 0);
    com_scale->clear();
    com_scale->addItems({text("CJXRenderWidgetcom_scale", language), "25%", "50%", "75%", "100%", "200%", "500%",
                         "1000%"});
    com_scale->setCurrentIndex(scale_index);
}

bool CJXRenderWidget::event(QEvent* e)
{
    // The language is checked on every paint, so a change in the configuration appears with the
    // next repaint and needs no signal.
    if (e->type() == QEvent::Paint) {
        set_language();
    }
    return QWidget::event(e);
}

// Places the tool row, the picture area and the status line by hand. Form coordinates are in units
// of a 100 % screen; the scale is read again here, so a changed one takes effect with the next
// resize.
void CJXRenderWidget::resizeEvent(QResizeEvent* e)
{
    screen_scale_ = CJXAppConfig::get_screen_scale();
    const int s = screen_scale_;
    const int W = width(), H = height();
    // Scales all four values; meant for places fixed to the left edge.
    auto place = [s](QWidget* w, int x, int y, int cw, int ch) { w->setGeometry(x * s / 100, y * s / 100, cw * s / 100, ch * s / 100); };
    // Scales only y: x, width and height must come in pixels already, because they depend on the
    // window's width.
    auto place_w = [s](QWidget* w, int x, int y, int cw, int ch) { w->setGeometry(x, y * s / 100, cw, ch); };
    for (QPushButton* b : {but_shot_one, but_shot_file, but_cont_shot_click, but_cont_shot}) {
        place(b, 9, 0, 29, 22);
        b->setIconSize(QSize(29 * s / 100, 24 * s / 100));
    }
    place(but_shot_select, 40, 0, 9, 21);
    but_shot_select->setIconSize(QSize(9 * s / 100, 21 * s / 100));
    place(lab_fps, 170, 0, 80, 22);
    place(com_fps, 252, 0, 74, 22);
    // The zoom group hangs from the right edge. In a window too narrow for the form's places it would cover the
    // stream buttons and the focus check box: those then move left to just before it (never onto com_fps), and
    // the check box is cut at its edge (in the narrowest windows it has no room at all, as at the form's place).
    const int zoom_left = W - 200 * s / 100;
    const int gap = 6 * s / 100;
    // Example at scale 100: a 640 pixel window has zoom_left 440, so the shift is 507 + 6 - 440 =
    // 73; the buttons start at 385 and 412 and end at 434, one gap before the zoom group. At 1024
    // pixels zoom_left is 824 and the shift is 0.
    const int stream_shift = std::max(0, (485 + 22) * s / 100 + gap - zoom_left);
    place_w(button_start_stream, 458 * s / 100 - stream_shift, 0, 22 * s / 100, 22 * s / 100);
    place_w(button_stop_stream, 485 * s / 100 - stream_shift, 0, 22 * s / 100, 22 * s / 100);
    const int stream_right = (485 + 22) * s / 100 - stream_shift;
    const int focus_x = std::max(stream_right + gap, std::min(640 * s / 100, zoom_left - gap - 131 * s / 100));
    // In the same 640 pixel window focus_x is 440 and 440 - 6 - 440 is negative, so the width
    // becomes 0 and the check box disappears. At 1024 pixels it sits at 640 with its full 131.
    const int focus_width = std::clamp(zoom_left - gap - focus_x, 0, 131 * s / 100);
    place_w(checkBox_focus_show, focus_x, 6, focus_width, 16 * s / 100);
    place_w(but_add, W - 200 * s / 100, 2, 18 * s / 100, 18 * s / 100);
    place_w(lab_scale, W - 182 * s / 100, 2, 32 * s / 100, 18 * s / 100);
    place_w(but_sub, W - 150 * s / 100, 2, 18 * s / 100, 18 * s / 100);
    place_w(com_scale, W - 132 * s / 100, 0, 74 * s / 100, 22 * s / 100);
    // The picture area takes what the 22 unit tool row above and the 22 unit status line below
    // leave, hence 44.
    scr_render->setGeometry(0, 22 * s / 100, W, H - 44 * s / 100);
    // The label's width has just changed, so the font that fits may have changed too.
    fit_label_font(lab_scale);
    place_status_line();
    QWidget::resizeEvent(e);
}

// Has to run again whenever lab_pos changes between empty and filled, not only on a resize. At
// scale 100 a 1024 pixel window gives the status 674 pixels beside a readout and all 1024 without
// one.
void CJXRenderWidget::place_status_line()
{
    const int s = screen_scale_;
    const int W = width(), H = height();
    // The status line leaves the readout its place only while there is a pixel readout to show; otherwise it
    // runs to the right edge (the readout label is transparent), so that a long status is not cut.
    const int status_width = lab_pos->text().isEmpty() ? W : W - 350 * s / 100;
    lab_status->setGeometry(0, H - 22 * s / 100, status_width, 22 * s / 100);
    lab_pos->setGeometry(W - 350 * s / 100, H - 22 * s / 100, 350 * s / 100, 22 * s / 100);
}

// Stops neither the threads nor the timer; stop_display does that. The signal is sent last, after
// the base class has handled the event.
void CJXRenderWidget::closeEvent(QCloseEvent* e)
{
    scr_render->viewport()->removeEventFilter(this);
    QWidget::closeEvent(e);
    emit sig_closed();
}

bool CJXRenderWidget::eventFilter(QObject* watched, QEvent* e)
{
    // The display starts before the window is shown, so its first automatic fit saw the view's initial size: an
    // automatic zoom the user has not changed since follows the view's size.
    if (watched == scr_render->viewport() && e->type() == QEvent::Resize && capture_ != nullptr &&
        scale_ == auto_scale_last_ && vtvw_stream::scale_preset(com_scale->currentIndex()) == -1) {
        const int before = scale_;
        auto_scale();
        if (scale_ != before) {
            set_view();
        }
    }
    if (watched == scr_render->viewport() && e->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(e);
        if (wheel->angleDelta().y() < 1) {
            slot_but_sub_clicked();
        } else {
            slot_but_add_clicked();
        }
        // Consumes the event; otherwise the scroll area would scroll in addition to the zoom.
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void CJXRenderWidget::mousePressEvent(QMouseEvent* e)
{
    // A drag starts only over the picture, not over the dark border or the tool row.
    if (renderer_mouse_inside()) {
        drag_start_ = e->pos();
        // The scroll values at the press are kept, and each move is computed from them, so small
        // rounding or a stop at the edge does not add up during the drag.
        drag_scroll_x_ = scr_render->horizontalScrollBar()->value();
        drag_scroll_y_ = scr_render->verticalScrollBar()->value();
        dragging_ = true;
        setCursor(Qt::PointingHandCursor);
    }
    QWidget::mousePressEvent(e);
}

void CJXRenderWidget::mouseReleaseEvent(QMouseEvent* e)
{
    dragging_ = false;
    unsetCursor();
    QWidget::mouseReleaseEvent(e);
}

void CJXRenderWidget::mouseMoveEvent(QMouseEvent* e)
{
    if (dragging_) {
        QScrollBar* h = scr_render->horizontalScrollBar();
        QScrollBar* v = scr_render->verticalScrollBar();
        const QSize view = scr_render->viewport()->size();
        // The farthest scroll position is the part of the picture that does not fit the view, plus
        // the other bar's thickness while that bar is shown. Within that limit, a press at x 500
        // with scroll 100 and a move to 450 gives 100 + 50 = 150.
        const int max_x = scaled_width_ - view.width() + (v->isVisible() ? v->width() : 0);
        const int max_y = scaled_height_ - view.height() + (h->isVisible() ? h->height() : 0);
        // A hidden bar means the picture fits in that direction, so there is nothing to pan.
        if (h->isVisible()) {
            h->setValue(pan_value(drag_scroll_x_, drag_start_.x(), e->pos().x(), max_x));
        }
        if (v->isVisible()) {
            v->setValue(pan_value(drag_scroll_y_, drag_start_.y(), e->pos().y(), max_y));
        }
    }
    QWidget::mouseMoveEvent(e);
}

// ---- renderers ----

QWidget* CJXRenderWidget::renderer() const
{
    return gl_render_ != nullptr ? static_cast<QWidget*>(gl_render_) : static_cast<QWidget*>(gdi_render_);
}

// Takes renderer_lock_, which is not recursive: calling this with the lock held would deadlock.
bool CJXRenderWidget::renderer_mouse_inside()
{
    std::lock_guard<std::mutex> hold(renderer_lock_);
    if (gl_render_ != nullptr) {
        return gl_render_->mouse_inside();
    }
    return gdi_render_ != nullptr && gdi_render_->mouse_inside();
}

// Needs capture_ to be set and the previous renderer to be destroyed already. The size and
// position given here are provisional; set_view sets the final ones.
void CJXRenderWidget::create_renderer(bool opengl)
{
    // GUI thread, under renderer_lock_ held by the caller.
    const int w = capture_->width.load(), h = capture_->height.load();
    use_opengl_ = opengl;
    if (opengl) {
        gl_render_ = new CJXVideoDisplayer(capture_->pixel_format, w, h, scrwc_render);
        layout_->addWidget(gl_render_, 0, 0, Qt::AlignLeft | Qt::AlignTop);
        gl_render_->show();
    } else {
        gdi_render_ = new CJXGdiRender(capture_->pixel_format, w, h, scrwc_render);
        layout_->addWidget(gdi_render_, 0, 0, Qt::AlignLeft | Qt::AlignTop);
        gdi_render_->show();
    }
}

void CJXRenderWidget::destroy_renderer()
{
    // GUI thread, under renderer_lock_ held by the caller.
    QWidget* r = renderer();
    if (r != nullptr) {
        layout_->removeWidget(r);
        delete r;
    }
    // With both pointers null the display thread skips drawing, and a second call of this method
    // does nothing.
    gl_render_ = nullptr;
    gdi_render_ = nullptr;
}

// ---- start and stop ----

bool CJXRenderWidget::start_display(capture_ctx_t* capture, bool allow_opengl)
{
    if (capture == nullptr || display_running_) {
        return false;
    }
    capture_ = capture;
    allow_opengl_ = allow_opengl;
    // The geometry is required because set_view places the focus cross with it; without a source,
    // or when the source fails, the start is refused.
    if (!geometry_source_ || !geometry_source_(capture, remote_)) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::start_display", "remote device size not read");
        capture_ = nullptr;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPayloadWaitMs);
    while (capture->payload_size.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        pause_1ms();
    }
    // The loop also ends at the deadline, so the size is tested once more to tell success from a
    // timeout.
    if (capture->payload_size.load() == 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::start_display", "capture not start or fail");
        capture_ = nullptr;
        return false;
    }
    // Must come before the OpenGL test, which depends on the scaled picture size as well as on the
    // frame size.
    auto_scale();
    const int w = capture->width.load(), h = capture->height.load();
    const bool supported = is_support_opengl(w, h, scaled_edge(w, scale_), scaled_edge(h, scale_));
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::start_display", "%s opengl support\n", supported ? "have" : "not");
    const bool opengl = allow_opengl && supported;
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::start_display", opengl ? "use opengl display" : "use gdi display");
    {
        std::lock_guard<std::mutex> hold(renderer_lock_);
        create_renderer(opengl);
        if (gl_render_ != nullptr) {
            // The check box follows the new renderer's own state here; set_view does the reverse
            // when it replaces a renderer during the display.
            checkBox_focus_show->setChecked(gl_render_->osd_is_show());
        }
    }
    // Gives the new renderer its size and offset before the first frame is handed to it.
    set_view();
    lab_pos->clear();
    last_readout_.clear();
    place_status_line();
    // A capture numbers its frames from 0 on every start: after a restart under this window (a size or format
    // change), the last sequence drawn belongs to the previous capture and would hold back the new one's frames.
    last_sequence_ = -1;
    last_timestamp_ = 0;
    // Set before the thread is created, because the thread leaves its loop as soon as it reads
    // false.
    display_running_ = true;
    try {
        display_thread_ = std::thread(&CJXRenderWidget::play_thread, this);
    } catch (const std::system_error&) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::start_display", "display thread create fail");
        display_running_ = false;
        // Undoes the steps so far, so that a later start finds no renderer and no capture.
        std::lock_guard<std::mutex> hold(renderer_lock_);
        destroy_renderer();
        capture_ = nullptr;
        return false;
    }
    shot_running_ = true;
    try {
        shot_thread_ = std::thread(&CJXRenderWidget::shot_thread, this);
    } catch (const std::system_error&) {
        // Without a shot thread the window still displays, so this failure is logged and the start
        // counts as successful.
        shot_running_ = false;
        VTVW_LOG(s_shot_log, VTVW_LOG_ERR, "CJXRenderWidget::start_display", "shot thread create fail");
    }
    readout_timer_->start(kReadoutPeriodMs);
    return true;
}

// Shows the window beside the anchor's top-level window, or where the window system puts it when
// there is no visible anchor window. keep_clear_bottom is a screen coordinate: the strip from the
// main window's top down to it should stay uncovered if possible.
void CJXRenderWidget::show_beside(QWidget* anchor, int keep_clear_bottom)
{
    QWidget* main = anchor != nullptr ? anchor->window() : nullptr;
    QScreen* screen = main != nullptr ? main->screen() : nullptr;
    if (main == nullptr || screen == nullptr || !main->isVisible()) {
        show();
        return;
    }
    // Outer rectangles: a window manager's frame around the main window is taken to be the same around this one
    // (none without a window manager).
    const QRect outer = main->frameGeometry();
    const QRect inner = main->geometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    // The maximum keeps the rectangle from turning upside down when the given bottom lies above
    // the window's top.
    const QRect keep_clear(outer.topLeft(), QPoint(outer.right(), std::max(outer.top(), keep_clear_bottom)));
    const QRect free = screen->availableGeometry();
    // Sizes go in with the frame added, and the frame is taken off again before setGeometry, which
    // expects the inner rectangle.
    QRect place = stream_window_place(free, outer, keep_clear, size().grownBy(frame), minimumSize().grownBy(frame));
    // A further stream window of the same size would hide the one there: it steps down and to the right, or up
    // and to the left where the screen ends.
    const int step = 30 * screen_scale_ / 100;
    const QPoint down(step, step);
    // The direction is chosen once, before the loop, so the steps cannot go back and forth between
    // two occupied places.
    const QPoint way = free.contains(place.translated(down)) ? down : -down;
    // Moves on while another visible stream window has the same top left corner. It ends when the
    // place is free, when the next step would leave the screen, or after 16 steps; in the last two
    // cases windows may overlap exactly.
    for (int n = 0; n < 16; ++n) {
        bool taken = false;
        for (QWidget* other : QApplication::topLevelWidgets()) {
            taken = taken || (other != this && qobject_cast<CJXRenderWidget*>(other) != nullptr &&
                              other->isVisible() && other->frameGeometry().topLeft() == place.topLeft());
        }
        const QRect next = place.translated(way);
        if (!taken || !free.contains(next)) {
            break;
        }
        place = next;
    }
    setGeometry(place.marginsRemoved(frame));
    show();
}

// Can be called without a running display: joinable() is then false and the lists are empty. The
// caller must not hold renderer_lock_ or held_lock_, since the display thread may need them to
// finish its pass before the join returns.
void CJXRenderWidget::stop_display()
{
    readout_timer_->stop();
    display_running_ = false;
    if (display_thread_.joinable()) {
        display_thread_.join();
    }
    shot_running_ = false;
    if (shot_thread_.joinable()) {
        shot_thread_.join();
    }
    // clear() alone keeps the capacity; shrink_to_fit asks for the memory of the last picture to
    // be given back.
    shot_scratch_.clear();
    shot_scratch_.shrink_to_fit();
    {
        // The renderer goes before the frames: it may still repaint from the last one, whose
        // buffer must not return to the capture before that.
        std::lock_guard<std::mutex> hold(renderer_lock_);
        destroy_renderer();
    }
    // Needs capture_, so it comes before the pointer is cleared. A release call still queued from
    // the display thread later finds held_ empty and does nothing.
    release_all_held_frames();
    capture_ = nullptr;
    frames_drawn_ = 0;
    rates_ = {};
}

// ---- frames held for the renderers ----

void CJXRenderWidget::release_superseded_frames()
{
    // GUI thread: every paint that could read an older frame has finished (paints run on this thread, and the
    // newer frame was handed over before this call was queued).
    std::vector<frame_info_t*> done;
    {
        std::lock_guard<std::mutex> hold(held_lock_);
        // The newest frame stays: the renderer can repaint from it, and readout_at reads its
        // pixels.
        while (held_.size() > 1) {
            done.push_back(held_.front());
            held_.pop_front();
        }
    }
    // The frames are returned after held_lock_ is dropped, so the display thread does not wait for
    // these calls when it adds its next frame.
    for (frame_info_t* f : done) {
        set_frame_used(capture_, f);
    }
}

// Returns the newest frame as well, so it may run only when no renderer can read it any more;
// stop_display destroys the renderer first.
void CJXRenderWidget::release_all_held_frames()
{
    std::deque<frame_info_t*> done;
    {
        std::lock_guard<std::mutex> hold(held_lock_);
        done.swap(held_);
    }
    for (frame_info_t* f : done) {
        set_frame_used(capture_, f);
    }
}

// Processor time used by the display thread alone, not elapsed time; 0 when it is not running or
// the clock cannot be read. 2 s and 500000000 ns give 2.5.
double CJXRenderWidget::display_thread_cpu_seconds()
{
    if (!display_thread_.joinable()) {
        return 0.0;
    }
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(display_thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A value above 1 means that release calls queued for the GUI thread have not run yet.
int CJXRenderWidget::held_frames()
{
    std::lock_guard<std::mutex> hold(held_lock_);
    return static_cast<int>(held_.size());
}

// ---- the display thread ----

void CJXRenderWidget::play_thread()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::play_thread", "in displayer thread");
    // Stays valid for the whole loop, as stop_display clears capture_ only after joining this
    // thread.
    capture_ctx_t* capture = capture_;
    frames_drawn_ = 0;
    pacer pace;
    pace.set_fraction({fps_num_.load(), fps_den_.load()});
    rates_.last_ms = now_ms();
    rates_.drawn_at_last = 0;
    // Frames delivered before the display started are taken as the baseline, so they do not
    // inflate the first capture rate.
    rates_.delivered_at_last = static_cast<uint64_t>(capture->delivered.load());
    const char* kind_gl = " OpenGL";
    const char* kind_gdi = " GDI";
    while (display_running_) {
        // 1. Back-off while the ready list is more than half full.
        size_t ready = 0;
        {
            CCapAutoLock hold(capture->lock);
            ready = capture->ready_list != nullptr ? capture->ready_list->size() : 0;
        }
        // With 8 buffers, 5 or more ready frames make the display stand back; 4 do not. The
        // maximum stops a negative count from becoming a huge unsigned number. The status update
        // below is skipped as well while this lasts.
        if (ready > static_cast<size_t>(std::max(capture->buffer_count.load(), 0) / 2)) {
            pause_1ms();
            continue;
        }
        // 4. A new limit restarts the pacing.
        pace.set_fraction({fps_num_.load(), fps_den_.load()});
        // 5. Status line once a second.
        double render_rate = 0, capture_rate = 0;
        if (rates_.update(now_ms(), frames_drawn_.load(), static_cast<uint64_t>(capture->delivered.load()),
                          render_rate, capture_rate)) {
            const int language = CJXAppConfig::get_language();
            const QString status = QString::asprintf("%s %ux%u, %s, ", use_opengl_ ? kind_gl : kind_gdi,
                                                     static_cast<unsigned>(capture->width.load()),
                                                     static_cast<unsigned>(capture->height.load()),
                                                     capture->pixel_format) +
                                   text("CJXRenderWidgetlab_status capture fps", language) +
                                   QString::asprintf(":%0.2f, ", capture_rate) +
                                   text("CJXRenderWidgetlab_status render fps", language) +
                                   QString::asprintf(":%0.2f, ", render_rate) +
                                   text("CJXRenderWidgetlab_status capture frames", language) +
                                   QString::asprintf(":%lld", static_cast<long long>(capture->delivered.load()));
            // Labels may be touched on the GUI thread only, so a copy of the text travels with the
            // queued call. With `this` as the context object, Qt drops the call if the window is
            // destroyed first.
            QMetaObject::invokeMethod(this, [this, status] {
                // Kept even while a note occupies the label, so the latest status is at hand when
                // the note ends.
                last_status_ = status;
                if (now_ms() >= note_until_ms_) {
                    lab_status->setText(status);
                    lab_status->setToolTip(QString());
                }
            }, Qt::QueuedConnection);
        }
        // 6. Pacing.
        const pace_result p = pace.decide(now_ms());
        if (p != pace_result::draw) {
            pause_1ms();
            continue;
        }
        // 7. The newest frame, if newer than the one drawn last.
        frame_info_t* frame = nullptr;
        // A frame obtained here stays in use until set_frame_used is called for it, so each path
        // from here on must bring it into held_.
        if (!get_frame(capture, &frame, -1, last_sequence_.load(), 0)) {
            pause_1ms();
            continue;
        }
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXRenderWidget::play_thread", "render frame %lld, ts %lld",
                 static_cast<long long>(frame->sequence), static_cast<long long>(frame->timestamp));
        last_timestamp_ = frame->timestamp;
        // Becomes the lower bound of the next get_frame call, so the same frame is not drawn
        // twice.
        last_sequence_ = frame->sequence;
        // 9. Hand over; the frame stays held until a newer one has been painted over it.
        {
            // Keeps set_view on the GUI thread from replacing the renderer during the hand-over.
            std::lock_guard<std::mutex> hold(renderer_lock_);
            const uint64_t payload = static_cast<uint64_t>(capture->payload_size.load());
            if (gl_render_ != nullptr) {
                gl_render_->render(frame->base, payload);
            } else if (gdi_render_ != nullptr) {
                gdi_render_->render(frame->base, payload);
            }
        }
        {
            std::lock_guard<std::mutex> hold(held_lock_);
            held_.push_back(frame);
        }
        // Queued after the frame is in held_, so the release finds it as the newest and gives back
        // only older ones.
        QMetaObject::invokeMethod(this, [this] { release_superseded_frames(); }, Qt::QueuedConnection);
        ++frames_drawn_;
        // Only drawn frames count for the pacing; passes that waited or found no frame leave it
        // unchanged.
        pace.drawn();
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::play_thread", "out displayer thread");
}

// ---- pixel readout (GUI thread) ----

QString CJXRenderWidget::readout_at(QPoint renderer_position, bool mouse_inside)
{
    if (capture_ == nullptr || !mouse_inside || scale_ <= 0) {
        return {};
    }
    // Turns picture pixels into frame pixels: at a scale of 50 the position 120 is column 240.
    const int x = image_coordinate(renderer_position.x(), scale_);
    const int y = image_coordinate(renderer_position.y(), scale_);
    // Remembered as the point that set_view keeps in place at the next zoom; when the mouse leaves
    // the picture, the last position remains.
    cursor_x_ = x;
    cursor_y_ = y;
    const int w = capture_->width.load(), h = capture_->height.load();
    if (!inside_frame(x, y, w, h)) {
        return {};
    }
    // The display thread adds to held_ meanwhile; the lock covers the reading of the pixel too, so
    // the frame stays held until the value is formatted.
    std::lock_guard<std::mutex> hold(held_lock_);
    if (held_.empty()) {
        return {};
    }
    char value[128];
    vantio_render::format_pixel_value(capture_->pixel_format, held_.back()->base,
                                      static_cast<uint64_t>(capture_->payload_size.load()), w, h, x, y, value,
                                      sizeof value);
    return QString::asprintf("%d,%d%s", x, y, value);
}

void CJXRenderWidget::update_readout()
{
    QWidget* r = renderer();
    if (r == nullptr) {
        return;
    }
    const QString readout = readout_at(r->mapFromGlobal(QCursor::pos()), renderer_mouse_inside());
    // Most polls give the same text; the label is touched only on a change.
    if (readout != last_readout_) {
        last_readout_ = readout;
        const bool was_empty = lab_pos->text().isEmpty();
        lab_pos->setText(readout);
        // The width of the status line depends only on whether a readout is shown, so it is placed
        // again just when that changes.
        if (was_empty != readout.isEmpty()) {
            place_status_line();
        }
    }
}

// ---- zoom and view ----

void CJXRenderWidget::fps_select(int value)
{
    fps_fraction f{fps_num_.load(), fps_den_.load()};
    fps_fraction chosen = f;
    if (!fps_for_index(value, chosen) || chosen == f) {
        return;
    }
    fps_num_ = chosen.numerator;
    fps_den_ = chosen.denominator;
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::fps_select", "selet fps %d/%d", chosen.denominator,
             chosen.numerator);
}

// Fits the whole frame into the view: a 2000x2000 frame in a 1000x500 view gives 25 %, as the
// height decides. It changes only the number; the caller must call set_view to apply it.
void CJXRenderWidget::auto_scale()
{
    if (capture_ == nullptr) {
        return;
    }
    const QSize view = scr_render->viewport()->size();
    scale_ = vtvw_stream::auto_scale(view.width(), view.height(), capture_->width.load(), capture_->height.load());
    // Lets eventFilter tell an untouched automatic scale from one the user has changed.
    auto_scale_last_ = scale_;
}

void CJXRenderWidget::scale_select(int value)
{
    const int before = scale_;
    // set_view needs the scale before the change to work out the scroll positions, so it is stored
    // before scale_ is overwritten.
    previous_scale_ = scale_;
    const int preset = scale_preset(value);
    // -1 asks for the fit, a positive value is the scale itself, and 0 (an unknown index) leaves
    // the scale as it is.
    if (preset == -1) {
        auto_scale();
    } else if (preset > 0) {
        scale_ = preset;
    }
    if (scale_ != before) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::scale_select", "scale set to %d", scale_);
        set_view();
    }
}

void CJXRenderWidget::slot_but_add_clicked()
{
    const int next = zoom_in(scale_);
    // An unchanged value means the limit is reached; previous_scale_ and the view then stay as
    // they are.
    if (next == scale_) {
        return;
    }
    previous_scale_ = scale_;
    scale_ = next;
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_add_clicked", "scale up to %d", scale_);
    set_view();
}

void CJXRenderWidget::slot_but_sub_clicked()
{
    const int next = zoom_out(scale_);
    if (next == scale_) {
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_sub_clicked", "scale down to %d", scale_);
    previous_scale_ = scale_;
    scale_ = next;
    set_view();
}

// Applies scale_ to the picture: chooses the renderer, sizes and centres it, restores the scroll
// position and places the focus cross. Runs on the GUI thread and needs a capture with a renderer
// already created.
void CJXRenderWidget::set_view()
{
    if (capture_ == nullptr || scale_ <= 0) {
        return;
    }
    QScrollBar* hbar = scr_render->horizontalScrollBar();
    QScrollBar* vbar = scr_render->verticalScrollBar();
    // Read before anything is resized, because new sizes change the bars' ranges and with them
    // their values. A hidden bar counts as 0.
    const int old_x = hbar->isVisible() ? hbar->value() : 0;
    const int old_y = vbar->isVisible() ? vbar->value() : 0;
    const int w = capture_->width.load(), h = capture_->height.load();
    const int sw = scaled_edge(w, scale_), sh = scaled_edge(h, scale_);
    // The test includes the scaled size, so zooming alone can switch between OpenGL and GDI in
    // either direction.
    const bool supported = allow_opengl_ && is_support_opengl(w, h, sw, sh);
    if (supported != use_opengl_.load()) {
        // The display thread must not hand a frame to a renderer that is being deleted, so
        // destroying and creating happen under one hold of the lock.
        std::lock_guard<std::mutex> hold(renderer_lock_);
        destroy_renderer();
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::set_view", "%s opengl support\n", supported ? "have" : "not");
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::set_view", supported ? "use opengl display" : "use gdi display");
        create_renderer(supported);
        if (gl_render_ != nullptr) {
            // The new renderer does not know the user's choice; the check box carries it over.
            gl_render_->osd_show(checkBox_focus_show->isChecked());
        }
    }
    const QSize view = scr_render->viewport()->size();
    // A 600 pixel wide picture in a 1000 pixel view starts at 200; one wider than the view starts
    // at 0 and is scrolled.
    const int x0 = centre_offset(view.width(), sw), y0 = centre_offset(view.height(), sh);
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::set_view", "viewer offset(%d %d) size(%d %d) in szie(%d %d)\n", x0,
             y0, sw, sh, view.width(), view.height());
    lab_scale->setText(QString::asprintf("%d%c", scale_, '%'));
    fit_label_font(lab_scale);
    {
        std::lock_guard<std::mutex> hold(renderer_lock_);
        QWidget* r = renderer();
        layout_->setContentsMargins(x0, y0, 0, 0);
        r->setGeometry(x0, y0, sw, sh);
        // Equal minimum and maximum sizes stop the layout from stretching the picture, and the
        // minimum makes the scroll area show its bars when the view is smaller.
        r->setMinimumSize(sw, sh);
        r->setMaximumSize(sw, sh);
    }
    scaled_height_ = sh;
    scaled_width_ = sw;
    offset_x_ = x0;
    offset_y_ = y0;
    // Applies the layout now instead of at the next event, so the bars get their new ranges first;
    // setValue would otherwise be cut to the old ones.
    layout_->activate();
    // Example: column 500 under the cursor at 100 % with scroll 100 lies 400 pixels into the view;
    // at 200 % it is at 1000, so the scroll becomes 600.
    hbar->setValue(scroll_after_zoom(cursor_x_, previous_scale_, old_x, scale_));
    vbar->setValue(scroll_after_zoom(cursor_y_, previous_scale_, old_y, scale_));
    // Only the OpenGL renderer draws the focus cross. Its position depends on the scaled size, so
    // it is set again after each zoom.
    if (gl_render_ != nullptr) {
        std::lock_guard<std::mutex> hold(renderer_lock_);
        const osd_place p = focus_place(remote_.max_width, remote_.max_height, remote_.offset_x, remote_.offset_y,
                                        remote_.width, remote_.height, sw, sh, kFocusSize);
        gl_render_->set_osd_pos(p.x, p.y, p.sx, p.sy);
    }
}

// Under GDI the click changes only the check box; set_view passes its state on when it switches to
// OpenGL.
void CJXRenderWidget::slot_checkbox_focus_show_clicked(bool checked)
{
    std::lock_guard<std::mutex> hold(renderer_lock_);
    if (gl_render_ != nullptr) {
        gl_render_->osd_show(checked);
    }
}

// ---- acquisition buttons ----

void CJXRenderWidget::run_acquisition_command(const char* feature, const char* error_key)
{
    int32_t result = -1;
    if (capture_ != nullptr && capture_->remote_port != nullptr &&
        cti_function_table.m_jx_genapi_call_command != nullptr) {
        result = cti_function_table.m_jx_genapi_call_command(capture_->remote_port, feature);
    }
    if (result != 0) {
        const int language = CJXAppConfig::get_language();
        QMessageBox::critical(this, text("CJXRenderWidgettitle", language), text(error_key, language),
                              QMessageBox::Ok);
    }
}

// Acts on the device's acquisition only: the capture, the display thread and the renderer stay as
// they are, and the same holds for the stop button.
void CJXRenderWidget::slot_start_stream_clicked()
{
    run_acquisition_command("AcquisitionStart", "CJXRenderWidgetstart_stream_error");
}

void CJXRenderWidget::slot_stop_stream_clicked()
{
    run_acquisition_command("AcquisitionStop", "CJXRenderWidgetstop_stream_error");
}

void CJXRenderWidget::slot_but_shot_select_clicked()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_shot_select_clicked", "select shot type");
    // popup returns at once, and the choice arrives later through the actions' slots. The menu
    // opens at the lower edge of the 22 unit tool row, near the left end, at the current screen
    // scale.
    shot_menu_->popup(mapToGlobal(QPoint(8 * screen_scale_ / 100, 22 * screen_scale_ / 100)));
}
