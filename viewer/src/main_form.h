// The main window's fixed form: command buttons, the five tree columns with their labels, the feature
// area, the description line, menus and status bar, placed by absolute geometry on a 1024 x 768 design.
// The window's resize handler multiplies every design geometry by the screen scale (apply_scale).
#pragma once

#include <QRect>

class QAction;
class QFrame;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QScrollArea;
class QStatusBar;
class QWidget;

inline constexpr int kMainDesignWidth = 1024;
inline constexpr int kMainDesignHeight = 768;

class Ui_CJXVantioViewerWidget {
public:
    QAction* act_exit = nullptr;
    QAction* act_preview = nullptr;
    QAction* act_shot = nullptr;
    QAction* act_english = nullptr;
    QAction* act_chinese = nullptr;
    QAction* act_info = nullptr;
    QAction* act_about = nullptr;
    QAction* act_render = nullptr;
    QAction* act_other = nullptr;
    QWidget* centralwidget = nullptr;
    QLabel* lab_rmt_device = nullptr;
    QScrollArea* scr_xml = nullptr;
    QWidget* scrwc_xml = nullptr;
    QFrame* line_3 = nullptr;
    QScrollArea* scr_system = nullptr;
    QWidget* scrwc_system = nullptr;
    QLabel* lab_systems = nullptr;
    QPushButton* but_connect = nullptr;
    QScrollArea* scr_ds = nullptr;
    QWidget* scrwc_ds = nullptr;
    QScrollArea* scr_device = nullptr;
    QWidget* scrwc_device = nullptr;
    QFrame* line = nullptr;
    QLabel* lab_device = nullptr;
    QScrollArea* scr_interface = nullptr;
    QWidget* scrwc_interface = nullptr;
    QPushButton* but_load = nullptr;
    QScrollArea* scr_rmt_device = nullptr;
    QWidget* scrwc_rmt_device = nullptr;
    QPushButton* but_save = nullptr;
    QLabel* lab_date_stream = nullptr;
    QLabel* lab_interface = nullptr;
    QPushButton* but_preview = nullptr;
    QPushButton* but_start_stream = nullptr;
    QLabel* lab_node = nullptr;
    QFrame* line_4 = nullptr;
    QPushButton* but_xml_refresh = nullptr;
    QMenuBar* menubar = nullptr;
    QMenu* men_file = nullptr;
    QMenu* men_help = nullptr;
    QMenu* men_setting = nullptr;
    QMenu* men_language = nullptr;
    QMenu* men_tool = nullptr;
    QStatusBar* statusbar = nullptr;

    // Builds the form on the window at the design geometry, then retranslateUi.
    void setupUi(QMainWindow* window);
    // Placeholder texts (set_language of the window replaces them with the text table's).
    void retranslateUi(QMainWindow* window);
    // Every widget of the form, the menu bar and the window at design geometry x scale / 100 (each value on
    // its own, integer arithmetic); the window's size becomes its minimum and maximum.
    void apply_scale(QMainWindow* window, int scale);

    // The design geometry of a widget of the form by object name; an empty rectangle when unknown.
    static QRect design_geometry(const char* object_name);
};
