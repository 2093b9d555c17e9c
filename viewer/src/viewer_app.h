// The application object: owns the process-wide icon set, the configuration holder and the main window.
// Created once, on the stack of main, after the QApplication; destroyed before it (main thread).
#pragma once

#include <QObject>

#include "app_config.h"

class CJXVantioViewerWidget;

class CJXVantioViewerAPP : public QObject {
public:
    explicit CJXVantioViewerAPP(QObject* parent = nullptr);  // icons, configuration; no window yet
    ~CJXVantioViewerAPP() override;                          // window, then icons

    void init_app();      // creates the main window (no parent)
    void show_viewer();   // shows it and makes its first connection to the producer
    void clear_widget();  // forgets the window without deleting it
    CJXVantioViewerWidget* widget() const { return widget_; }

private:
    // Loads the icon set when constructed and frees it when destroyed.
    struct icon_set_holder {
        icon_set_holder();
        ~icon_set_holder();
    };

    icon_set_holder icons_;
    CJXAppConfig config_;
    CJXVantioViewerWidget* widget_ = nullptr;
};

// The screen's logical dots per inch as Qt reports them for the primary screen; the configuration's
// screen scale reads it through vtvw_config::set_dpi_source.
std::optional<int> qt_logical_dpi();
