/*
 * Builds the main window's widgets from one table of design rectangles and later rescales them
 * from the same table. The small factory helpers look their geometry up by object name, so the
 * name given to a widget is also its key in the table and the key by which apply_scale finds it
 * again. setupUi must run first, since it fills the pointers that retranslateUi and apply_scale
 * use. Bar heights are handled apart from the table walk, as fixed heights derived from the design
 * rows of the menu bar and the description line.
 */
#include "main_form.h"

#include <cstring>

#include <QAction>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>

namespace {

// One row ties an object name to its rectangle at 100 %. Coordinates are relative to the widget's
// parent, so a scroll area's content starts at 0, 0 and the rows of centralwidget's children count
// from below the menu bar.
struct design_row_t {
    const char* name;
    QRect rect;
};

// Design geometry of every placed widget, in creation order.
const design_row_t s_design[] = {
    {"lab_rmt_device", {620, 60, 231, 20}},   {"scr_xml", {30, 177, 961, 511}},
    {"scrwc_xml", {0, 0, 959, 509}},          {"line_3", {30, 160, 961, 20}},
    {"scr_system", {30, 80, 141, 81}},        {"scrwc_system", {0, 0, 139, 79}},
    {"lab_systems", {30, 60, 141, 20}},       {"but_connect", {40, 15, 75, 23}},
    {"scr_ds", {850, 80, 141, 81}},           {"scrwc_ds", {0, 0, 139, 79}},
    {"scr_device", {480, 80, 141, 81}},       {"scrwc_device", {0, 0, 139, 79}},
    {"line", {30, 40, 961, 20}},              {"lab_device", {482, 60, 141, 20}},
    {"scr_interface", {170, 80, 311, 81}},    {"scrwc_interface", {0, 0, 309, 79}},
    {"but_load", {220, 15, 75, 23}},          {"scr_rmt_device", {620, 80, 231, 81}},
    {"scrwc_rmt_device", {0, 0, 229, 79}},    {"but_save", {130, 15, 75, 23}},
    {"lab_date_stream", {850, 60, 141, 20}},  {"lab_interface", {170, 60, 311, 20}},
    {"but_preview", {310, 15, 75, 23}},       {"but_start_stream", {490, 15, 82, 23}},
    {"lab_node", {40, 706, 961, 16}},         {"line_4", {30, 690, 961, 20}},
    {"but_xml_refresh", {400, 15, 82, 23}},   {"menubar", {0, 0, 1024, 23}},
};

// Shared by the buttons from make_button; the hover rule changes only the background, so the
// rounded corners stay.
const char* const s_button_style =
    "QPushButton{border-radius:3px;background-color: rgb(230, 230, 230);}\n"
    "QPushButton:hover{\nbackground-color: rgb(204,228,252); \n}";

// The window's bars have fixed heights and the form's font: Qt sizes them by the desktop's font otherwise,
// and bars taller than the design leave the form less room than it needs (the description line, the form's
// last row, was cut by the status bar). The menu bar has its design height, the status bar the design's
// room below the form; in the form's font the menu titles fit that height (a larger font moved them into
// the menu bar's overflow button).
void fix_bar_heights(QMenuBar* menubar, QStatusBar* statusbar, int scale) {
    // The menu bar's height enters twice: as its own fixed height and as a part of what is left
    // for the status bar.
    const int menu_height = Ui_CJXVantioViewerWidget::design_geometry("menubar").height();
    // QRect::bottom() is y + height - 1, hence the + 1: 706 + 16 gives 722, the first row below
    // the description line.
    const int form_bottom = Ui_CJXVantioViewerWidget::design_geometry("lab_node").bottom() + 1;
    menubar->setFixedHeight(menu_height * scale / 100);
    // At 100 % this is 768 - 23 - 722 = 23 pixels; at 125 % the product 2875 / 100 is cut to 28.
    // The multiplication comes before the division, as scale / 100 alone would drop the fraction.
    statusbar->setFixedHeight((kMainDesignHeight - menu_height - form_bottom) * scale / 100);
}

// The family and size are set explicitly, so labels, buttons and bars do not follow the desktop's
// default font.
QFont form_font() {
    QFont font;
    font.setFamily("Arial");
    font.setPointSize(10);
    return font;
}

// Each value is multiplied first and then cut to an integer on its own. At 125 % the rectangle 40,
// 15, 75, 23 becomes 50, 18, 93, 28, so gaps between neighbours can differ by a pixel from the
// exact scale.
QRect scaled(const QRect& r, int scale) {
    return {r.x() * scale / 100, r.y() * scale / 100, r.width() * scale / 100, r.height() * scale / 100};
}

// The name must have a row in s_design: an unknown one yields an empty rectangle, and the label
// would have no visible area. The text is left empty here and filled by retranslateUi.
QLabel* make_label(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(Ui_CJXVantioViewerWidget::design_geometry(name));
    label->setFont(form_font());
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Works like make_label, with the shared style sheet on top; signals are connected by the window,
// not here.
QPushButton* make_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setGeometry(Ui_CJXVantioViewerWidget::design_geometry(name));
    button->setFont(form_font());
    button->setStyleSheet(s_button_style);
    return button;
}

// The design rectangle is 20 pixels high, but an HLine frame draws just a thin line in its middle;
// the rest is spacing.
QFrame* make_line(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setGeometry(Ui_CJXVantioViewerWidget::design_geometry(name));
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
}

// A scroll area with its content widget (created without parent, installed, not resized with the area).
QScrollArea* make_area(QWidget* parent, const char* name, const char* content_name, QWidget** content) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setGeometry(Ui_CJXVantioViewerWidget::design_geometry(name));
    // With resizing off, the content keeps the size given to it, and scroll bars appear when it is
    // larger than the viewport.
    area->setWidgetResizable(false);
    auto* widget = new QWidget();
    widget->setObjectName(content_name);
    widget->setGeometry(Ui_CJXVantioViewerWidget::design_geometry(content_name));
    // setWidget moves the content under the area's viewport and hands its ownership to the area.
    // The content stays a descendant of the window, so the recursive findChild in apply_scale
    // still reaches it.
    area->setWidget(widget);
    *content = widget;
    return area;
}

// The window owns the action; a menu that gets it through addAction only refers to it.
QAction* make_action(QMainWindow* window, const char* name) {
    auto* action = new QAction(window);
    action->setObjectName(name);
    return action;
}

}  // namespace

// Linear search by exact name. A null or unknown name gives an empty rectangle instead of an
// error, so a misspelt name shows up as a widget without size.
QRect Ui_CJXVantioViewerWidget::design_geometry(const char* object_name) {
    for (const design_row_t& row : s_design) {
        if (object_name != nullptr && std::strcmp(row.name, object_name) == 0) {
            return row.rect;
        }
    }
    return {};
}

// Creates the whole form at 100 %. The order matters in a few places: actions exist before the
// menus that list them, the bars exist before their heights are fixed, and the texts come last
// because retranslateUi uses nearly all pointers.
void Ui_CJXVantioViewerWidget::setupUi(QMainWindow* window) {
    if (window->objectName().isEmpty()) {
        window->setObjectName("CJXVantioViewerWidget");
    }
    window->resize(kMainDesignWidth, kMainDesignHeight);
    // Equal minimum and maximum make the window's size fixed; apply_scale has to move both limits
    // to change it.
    window->setMinimumSize(kMainDesignWidth, kMainDesignHeight);
    window->setMaximumSize(kMainDesignWidth, kMainDesignHeight);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(policy);
    // The selector is a class name, so the background and the rounded corners apply to the window
    // itself and not to its child widgets.
    window->setStyleSheet("CJXVantioViewerWidget{\nbackground-color: rgb(255, 255, 255);\nborder-radius:10px;\n}");

    act_exit = make_action(window, "act_exit");
    act_preview = make_action(window, "act_preview");
    act_shot = make_action(window, "act_shot");
    act_english = make_action(window, "act_english");
    act_chinese = make_action(window, "act_chinese");
    act_info = make_action(window, "act_info");
    act_about = make_action(window, "act_about");
    act_render = make_action(window, "act_render");
    act_other = make_action(window, "act_other");

    // Siblings stack in the order they are created. For example line_3, made after scr_xml, lies
    // over the top three pixel rows of that area (177 to 179).
    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    lab_rmt_device = make_label(centralwidget, "lab_rmt_device");
    scr_xml = make_area(centralwidget, "scr_xml", "scrwc_xml", &scrwc_xml);
    scr_xml->setStyleSheet("");
    line_3 = make_line(centralwidget, "line_3");
    scr_system = make_area(centralwidget, "scr_system", "scrwc_system", &scrwc_system);
    lab_systems = make_label(centralwidget, "lab_systems");
    but_connect = make_button(centralwidget, "but_connect");
    but_connect->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    but_connect->setAutoDefault(false);
    scr_ds = make_area(centralwidget, "scr_ds", "scrwc_ds", &scrwc_ds);
    scr_device = make_area(centralwidget, "scr_device", "scrwc_device", &scrwc_device);
    line = make_line(centralwidget, "line");
    lab_device = make_label(centralwidget, "lab_device");
    scr_interface = make_area(centralwidget, "scr_interface", "scrwc_interface", &scrwc_interface);
    but_load = make_button(centralwidget, "but_load");
    scr_rmt_device = make_area(centralwidget, "scr_rmt_device", "scrwc_rmt_device", &scrwc_rmt_device);
    but_save = make_button(centralwidget, "but_save");
    lab_date_stream = make_label(centralwidget, "lab_date_stream");
    lab_interface = make_label(centralwidget, "lab_interface");
    but_preview = make_button(centralwidget, "but_preview");
    but_start_stream = make_button(centralwidget, "but_start_stream");
    // Built by hand instead of with make_label: this line keeps QLabel's default left alignment
    // and has its own colour and a smaller font.
    lab_node = new QLabel(centralwidget);
    lab_node->setObjectName("lab_node");
    lab_node->setGeometry(design_geometry("lab_node"));
    lab_node->setStyleSheet("color:rgb(255,128,0)");
    // The line is 16 px high at 100 %: the default font (about 17 px) lost the lower part of its text.
    QFont node_font("Arial");
    node_font.setPointSize(9);
    lab_node->setFont(node_font);
    line_4 = make_line(centralwidget, "line_4");
    but_xml_refresh = make_button(centralwidget, "but_xml_refresh");
    // The window takes ownership and lays the widget out between the bars. Its children have no
    // layout, so their absolute geometry stands.
    window->setCentralWidget(centralwidget);

    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    menubar->setGeometry(design_geometry("menubar"));
    men_file = new QMenu(menubar);
    men_file->setObjectName("men_file");
    men_help = new QMenu(menubar);
    men_help->setObjectName("men_help");
    men_setting = new QMenu(menubar);
    men_setting->setObjectName("men_setting");
    // The language menu is a child of the setting menu, since it opens from there as a submenu.
    men_language = new QMenu(men_setting);
    men_language->setObjectName("men_language");
    men_tool = new QMenu(menubar);
    men_tool->setObjectName("men_tool");
    window->setMenuBar(menubar);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName("statusbar");
    window->setStatusBar(statusbar);
    menubar->setFont(form_font());
    statusbar->setFont(form_font());
    fix_bar_heights(menubar, statusbar, 100);

    // The order of these calls is the order on the screen: file, setting, tool, help.
    menubar->addAction(men_file->menuAction());
    menubar->addAction(men_setting->menuAction());
    menubar->addAction(men_tool->menuAction());
    menubar->addAction(men_help->menuAction());
    men_file->addAction(act_preview);
    men_file->addAction(act_exit);
    men_setting->addAction(act_shot);
    men_setting->addAction(act_render);
    men_setting->addAction(act_other);
    men_setting->addAction(men_language->menuAction());
    men_language->addAction(act_english);
    men_language->addAction(act_chinese);
    men_tool->addAction(act_info);
    men_help->addAction(act_about);

    retranslateUi(window);
}

void Ui_CJXVantioViewerWidget::retranslateUi(QMainWindow* window) {
    window->setWindowTitle(QString());
    lab_node->setText(QString());
    act_exit->setText("Exit");
    act_preview->setText("Preview");
    act_shot->setText("Shot Setting");
    act_english->setText("English");
    act_chinese->setText("Chinese");
    act_info->setText("Info");
    act_about->setText("About");
    act_render->setText("Render Setting");
    act_other->setText("Other Setting");
    lab_rmt_device->setText("Remote Device");
    lab_systems->setText("Systems");
    but_connect->setText("Connect");
    lab_device->setText("Device");
    but_load->setText("Load");
    but_save->setText("Save");
    lab_date_stream->setText("Data Streams");
    lab_interface->setText("Interface");
    but_preview->setText("Preview");
    but_start_stream->setText("Start steam");
    but_xml_refresh->setText("XML refresh");
    men_file->setTitle("File");
    men_help->setTitle("Help");
    men_setting->setTitle("Setting");
    men_language->setTitle("Language");
    men_tool->setTitle("Tool");
}

// Every pass starts from the design rectangles and not from the current geometry, so rounding does
// not add up over several changes of scale. At 125 % the window becomes 1280 x 960.
void Ui_CJXVantioViewerWidget::apply_scale(QMainWindow* window, int scale) {
    const QSize size(kMainDesignWidth * scale / 100, kMainDesignHeight * scale / 100);
    window->setMinimumSize(size);
    window->setMaximumSize(size);
    window->resize(size);
    for (const design_row_t& row : s_design) {
        // The search is recursive and goes by object name; a row without a matching widget is
        // skipped.
        QWidget* widget = window->findChild<QWidget*>(row.name);
        if (widget != nullptr) {
            widget->setGeometry(scaled(row.rect, scale));
        }
    }
    // The menu bar's height was fixed at the previous scale, and the status bar has no row in the
    // table, so both need this separate step.
    fix_bar_heights(menubar, statusbar, scale);
}
