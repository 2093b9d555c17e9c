/*
 * Carries the main window from creation to deletion through one pointer, widget_. Call init_app
 * before show_viewer: while the pointer is null, after a failed allocation or clear_widget too,
 * show_viewer does nothing.
 */
#include "viewer_app.h"

#include <QGuiApplication>
#include <QScreen>

#include "app_icons.h"
#include "main_widget.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_app");

}  // namespace

CJXVantioViewerAPP::icon_set_holder::icon_set_holder() { load_app_icons(); }
CJXVantioViewerAPP::icon_set_holder::~icon_set_holder() { free_app_icons(); }

CJXVantioViewerAPP::CJXVantioViewerAPP(QObject* parent) : QObject(parent) { clear_widget(); }

CJXVantioViewerAPP::~CJXVantioViewerAPP() {
    // The window has no parent to delete it, and it must go while the icons are still loaded.
    // After clear_widget this deletes null, which is harmless.
    delete widget_;
    widget_ = nullptr;
    // config_ then icons_ are destroyed after this body, in reverse order of declaration.
}

void CJXVantioViewerAPP::init_app() {
    widget_ = new (std::nothrow) CJXVantioViewerWidget(nullptr);
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerAPP::init_app", "CJXVantioViewerWidget %p",
             static_cast<void*>(widget_));
}

void CJXVantioViewerAPP::show_viewer() {
    if (widget_ == nullptr) {
        return;
    }
    widget_->show();
    widget_->connect_process(0);
}

void CJXVantioViewerAPP::clear_widget() { widget_ = nullptr; }

std::optional<int> qt_logical_dpi() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return std::nullopt;
    }
    // The cast drops the fraction: 96.9 gives 96.
    return static_cast<int>(screen->logicalDotsPerInchX());
}
