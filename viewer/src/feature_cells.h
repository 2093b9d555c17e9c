// The editor cells of the feature panel: one per feature node, put into column 1 of the panel's table.
//
//   CJXSlider           integer and float nodes (a spin box; the mouse wheel never changes a value)
//   CJXComboBox         enumeration and boolean nodes
//   CJXTableWidgetItem  string nodes (an editable table item; texts are GBK on the producer's side)
//   CJXCmdButton        command nodes
//
// Each cell reads and writes its node by name through the producer's jx_* functions on the module's port
// handle, shows a node that is not available or not implemented as an orange text, greys read-only
// values, and reads the value back after every write.  A cell copies the name and type of the node record it
// is made from: the record may go before the cell does (the producer's node lists go with a closed camera).
// `reset` re-reads access and value and answers false when the producer did not answer.  Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QString>
#include <QTableWidgetItem>

#include <cxp_gentl/gentl.h>

#include <corvane_cxp/jx_extensions.h>

class QLabel;
class QTableWidget;
class QWidget;

// Announces a write: step 0 just before it, 1 just after it (the cell, its port, its node name, step).
// The name is the cell's own: it stays valid while a handler closes the device (a link change closes the
// cameras to reconnect them), as long as the cell lives.
using value_change_fn = std::function<void(void* sender, PORT_HANDLE port, const char* name, int step)>;

// What a widget cell shows.
enum cell_display : int32_t { CELL_SHOW_EDITOR = 1, CELL_SHOW_LABEL = 2 };

// Notify modes of a combo box.
enum combo_notify : int32_t {
    COMBO_WRITE_SILENT = 0,     // write without notice
    COMBO_NOTIFY_WRITE = 1,     // notify and write
    COMBO_NOTIFY_ONLY = 2,      // notify only: the listener does the write
};

// The part the three widget cells share: their place in the table, their node, the container put into
// the table cell (editor and access label are its children) and the orange access label.
class cell_place {
public:
    cell_place(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table);
    // Makes the container the table cell's widget and the editor its child at the cell's size.
    void adopt(QWidget* editor);
    // Takes the editor out of the table cell and deletes container and label (from the cell's destructor).
    void release(QWidget* editor);
    // State 1 shows the editor, 2 the label (" Not Available" / " Not Implemented" / empty for write-only).
    void show_state(QWidget* editor, int32_t state, int32_t access);

    int32_t row;
    int32_t column;
    QTableWidget* table;
    PORT_HANDLE port;
    std::string name;  // the node's
    int32_t type;      // jx_interface_type
    QLabel* label = nullptr;
    QWidget* container = nullptr;
};

class CJXComboBox : public QComboBox {
public:
    CJXComboBox(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table);
    ~CJXComboBox() override;

    bool reset();
    void set_notify(int mode) { notify_ = mode; }
    int32_t notify_mode() const { return notify_; }
    void select(int index);
    void set_value_change(value_change_fn handler) { value_change_ = std::move(handler); }
    int32_t display_state() const { return state_; }
    QLabel* access_label() const { return place_.label; }

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    void emit_change(int step);

    cell_place place_;
    int32_t notify_ = COMBO_WRITE_SILENT;
    bool boolean_ = false;
    jx_text_list entries_;
    int32_t last_index_ = -1;
    int32_t state_ = CELL_SHOW_LABEL;
    value_change_fn value_change_;
};

class CJXSlider : public QDoubleSpinBox {
public:
    CJXSlider(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table);
    ~CJXSlider() override;

    bool reset();
    // 0 writes without notice, non-zero notifies around the write; COMBO_NOTIFY_ONLY notifies only (the listener
    // does the write).
    void set_notify(int on) { notify_ = on; }
    int32_t notify() const { return notify_; }
    // Arms (on != 0) the size limit with the name of the feature that bounds this node (copied); applied at
    // the next focus.
    void set_change_max(const char* limit_name, int on);
    int64_t get_max() const { return max_; }
    void spin_set_value();
    void set_value_change(value_change_fn handler) { value_change_ = std::move(handler); }
    int32_t display_state() const { return state_; }
    QLabel* access_label() const { return place_.label; }
    // The size limit (what focusInEvent applies once per arming).
    void apply_limit();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void emit_change(int step);

    cell_place place_;
    int32_t notify_ = 0;
    bool limit_armed_ = true;
    double last_value_ = 0;
    std::string limit_name_;
    int64_t max_ = 0;
    int32_t state_ = CELL_SHOW_LABEL;
    value_change_fn value_change_;
};

class CJXCmdButton : public QPushButton {
public:
    CJXCmdButton(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table);
    ~CJXCmdButton() override;

    bool reset();
    void send_cmd();
    QLabel* access_label() const { return place_.label; }
    QLabel* error_popup() const { return popup_; }

protected:
    void leaveEvent(QEvent* event) override;

private:
    cell_place place_;
    QLabel* popup_ = nullptr;
};

class CJXTableWidgetItem : public QTableWidgetItem {
public:
    // Enters itself into the table cell (the table owns it from then on).
    CJXTableWidgetItem(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table);

    bool reset();
    // Writes an edited text when the node is writable and shows what the node holds afterwards.
    void set_value(const QString& text);
    int32_t access() const { return access_; }

private:
    // Changes text, colour or flags without the table reporting them as an edit.
    template <typename Change> void quietly(Change change);

    bool writing_ = false;
    int32_t row_;
    int32_t column_;
    QTableWidget* table_;
    PORT_HANDLE port_;
    std::string name_;  // the node's
    int32_t access_ = JX_ACCESS_NI;
    char value_[256] = {};
};

// Producer texts are GBK: the two directions of the one encoding.
QString decode_gbk(const char* bytes);
QByteArray encode_gbk(const QString& text);
