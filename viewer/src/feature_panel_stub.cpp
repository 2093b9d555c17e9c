// Placeholder of the feature panel until the panel's own sources replace this file: no panel is ever shown.
#include <QTableWidgetItem>

#include "main_widget.h"

void CJXVantioViewerWidget::draw_xml(void*, int) {}

void CJXVantioViewerWidget::free_xml() {
    set_panel_port(nullptr);
    xml_info_ = nullptr;
    current_item_ = nullptr;
}

void CJXVantioViewerWidget::reset_all_editors() {}
void CJXVantioViewerWidget::node_changed_process(void*) {}
void CJXVantioViewerWidget::value_change_process(void*, PORT_HANDLE, const char*, int) {}
void CJXVantioViewerWidget::table_item_changed(QTableWidgetItem*) {}
void CJXVantioViewerWidget::current_table_item_changed(QTableWidgetItem*, QTableWidgetItem*) {}
void CJXVantioViewerWidget::slot_but_save_clicked() {}
void CJXVantioViewerWidget::slot_but_load_clicked() {}
