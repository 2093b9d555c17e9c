// vantio_viewer: the frame grabber's viewer.  Start-up order: log levels, plug-in path, log prefix,
// toolkit, application object (icons, configuration), main window with its first connection, event loop.
#include <QApplication>
#include <QCoreApplication>

#include "main_widget.h"
#include "viewer_app.h"
#include "vtvw_log.h"

int main(int argc, char** argv) {
    log_set_print_level(0, VTVW_LOG_INF);
    QCoreApplication::addLibraryPath("./");
    log_show_prefix(1);
    // The window geometry is scaled by the program itself from the screen's logical dpi.
    QApplication application(argc, argv);
    vtvw_config::set_dpi_source(qt_logical_dpi);
    int result = 0;
    {
        CJXVantioViewerAPP viewer(nullptr);
        viewer.init_app();
        viewer.show_viewer();
        result = QApplication::exec();
    }
    return result;
}
