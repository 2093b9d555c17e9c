/*
 * Provides the editors that sit in the cells of a feature table, each tied to one named node of a
 * producer port. Every cell follows the same cycle: reset() asks for the access mode, reads the
 * value and shows either the editor or a text saying why there is none. A user's edit is written
 * to the node and then read back, so that the cell shows what the node accepted. The widget cells
 * share cell_place, which puts them into a container inside the table and takes them out again,
 * while plain text cells are table items. Changes made by the code itself must not look like user
 * edits, hence the blocked signals and the remembered last values.
 */
#include "feature_cells.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <QCursor>
#include <QLabel>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextCodec>
#include <QWheelEvent>

#include "app_config.h"
#include "cti_functions.h"
#include "text_table.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uis");

// The largest text the cells read (the producer's limit for a value, without the terminator).
constexpr size_t kTextLimit = 255;
// A typed value closer than this to the last one is not written again.
constexpr double kSameValue = 0.0099;
// Float nodes without a usable increment step by this.
constexpr double kFloatDefaultStep = 0.1;

const auto& jx = cti_function_table;

// Asks for the language on each call, so a changed setting takes effect with the next text.
QString text_of(const char* key) {
    return QString::fromUtf16(lookup_text(key, CJXAppConfig::get_language()));
}

// Write-only nodes are not readable, so the cells never try to fetch a value from them.
bool readable(int32_t access) { return access == JX_ACCESS_RO || access == JX_ACCESS_RW; }

// The node's access mode; a failed query counts as not implemented.
int32_t query_access(PORT_HANDLE port, const char* name, bool* ok) {
    // Starts as not implemented. On failure ok is set to false but never set to true, so the
    // caller must initialise it.
    int32_t access = JX_ACCESS_NI;
    if (jx.m_jx_get_access == nullptr || jx.m_jx_get_access(port, name, &access) != 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "feature cell reset", "%s m_jx_get_access  not support\n", name);
        *ok = false;
        return JX_ACCESS_NI;
    }
    return access;
}

// Reads a string node into a 256-byte buffer; false when the producer failed.
bool read_text(PORT_HANDLE port, const char* name, char (&out)[256]) {
    std::memset(out, 0, sizeof(out));
    // Offers one byte less than the buffer holds, which keeps the last byte free for the
    // terminator set below. The buffer is zeroed again on failure so that no partial text remains.
    size_t size = kTextLimit;
    if (jx.m_jx_genapi_get_string == nullptr || jx.m_jx_genapi_get_string(port, name, out, &size) != 0) {
        std::memset(out, 0, sizeof(out));
        return false;
    }
    out[kTextLimit] = '\0';
    return true;
}

// The list a combo box opens marks its current entry in the hover colour: with the box's own background set, the
// list's selection took the same white for its background and its text, and the current entry showed as an empty
// white row.
const QString kComboStyleRw =
    "QComboBox{background-color: rgb(255,255,255);}\nQComboBox:hover{\nbackground-color: rgb(204,228,252); \n}"
    "QComboBox QAbstractItemView{selection-background-color: rgb(204,228,252); selection-color: rgb(0,0,0);}";
const QString kSpinStyleRw =
    "QDoubleSpinBox{background-color:rgb(255,255,255);}QDoubleSpinBox:hover{\nbackground-color: rgb(204,228,252); "
    "\n}";
// Read-only values: the grey background of the design, with a text colour that stays readable on it.
const QString kGreyStyle = "background-color:rgb(200,200,200);color:rgb(70,70,70);";
const QString kOrangeStyle = "color:rgb(255,128,0)";

}  // namespace

// Turns the producer's GBK bytes into text. The codec is looked up once and kept; where Qt has
// none, Latin-1 stands in, which keeps ASCII intact. encode_gbk makes the same choice, so both
// directions agree. The input must be null-terminated.
QString decode_gbk(const char* bytes) {
    static QTextCodec* const codec = QTextCodec::codecForName("GBK");
    if (codec == nullptr) {
        return QString::fromLatin1(bytes);
    }
    return codec->toUnicode(bytes, int(std::strlen(bytes)));
}

QByteArray encode_gbk(const QString& text) {
    static QTextCodec* const codec = QTextCodec::codecForName("GBK");
    return codec != nullptr ? codec->fromUnicode(text) : text.toLatin1();
}

// ---- shared part of the widget cells --------------------------------------------------------------------

cell_place::cell_place(int row_, int column_, PORT_HANDLE port_, const jx_node_record* node_, QTableWidget* table_)
    : row(row_), column(column_), table(table_), port(port_), name(node_->name != nullptr ? node_->name : ""),
      type(node_->type) {}

// Puts the editor into a container widget and the container into the table, which then owns it.
// The extra layer lets the state label take the editor's place in the same cell. The cell size is
// read once here, so the column width and row height have to be set before the cell is created.
void cell_place::adopt(QWidget* editor) {
    container = new QWidget;
    const QSize size(table->columnWidth(column), table->rowHeight(row));
    table->setCellWidget(row, column, container);
    editor->setParent(container);
    // The table's font, also for editors that carry a style sheet (those do not take it over by themselves).
    editor->setFont(table->font());
    editor->setGeometry(0, 0, size.width(), size.height());
}

// Called from the editor's own destructor. The editor leaves the container first, because deleting
// the container deletes its children and would destroy the editor a second time.
void cell_place::release(QWidget* editor) {
    editor->setParent(nullptr);
    delete label;  // a child of the container; deleted first so the pointer never dangles
    label = nullptr;
    delete container;  // the table forgets a cell widget that is destroyed
    container = nullptr;
}

// Swaps editor and label within the container. The label is created on first need, since many
// cells never show one. It stays blank when the access mode is neither NA nor NI, for example for
// a readable node whose type the editor does not handle.
void cell_place::show_state(QWidget* editor, int32_t state, int32_t access) {
    if (state == CELL_SHOW_LABEL) {
        if (label == nullptr) {
            label = new QLabel(container);
            label->setStyleSheet(kOrangeStyle);
            label->setFont(table->font());
            label->setGeometry(0, 0, table->columnWidth(column), table->rowHeight(row));
        }
        label->setText(access == JX_ACCESS_NA   ? QStringLiteral(" Not Available")
                       : access == JX_ACCESS_NI ? QStringLiteral(" Not Implemented")
                                                : QString());
        editor->hide();
        label->show();
    } else {
        if (label != nullptr) {
            label->hide();
        }
        editor->show();
    }
}

// ---- combo box ----------------------------------------------------------------------------------------

CJXComboBox::CJXComboBox(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table)
    : place_(row, column, port, node, table) {
    // The activated signal comes from the user's choice and not from setCurrentIndex, so reset()
    // and the corrections in select() do not lead back into select().
    place_.adopt(this);
    connect(this, QOverload<int>::of(&QComboBox::activated), this, [this](int index) { select(index); });
}

// No signal of a cell going away reaches the panel (a focused spin box would report "editing finished"
// while it is taken out of its cell and write its value during the teardown).
CJXComboBox::~CJXComboBox() {
    blockSignals(true);
    place_.release(this);
}

// Ignoring the event hands it to the parent, so turning the wheel over a cell does not change a
// node's value.
void CJXComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

// Tells the listener about a change: step 0 before the write, step 1 after it. Nothing happens
// when no listener is set.
void CJXComboBox::emit_change(int step) {
    if (value_change_) {
        value_change_(this, place_.port, place_.name.c_str(), step);
    }
}

// Rebuilds the entries from the node. The label is the assumed state, and the editor is shown only
// once a value has been read. A failed read turns access into NI, which selects both the label's
// text and the disabled look. Returns false if a query failed, not if the node is merely
// unavailable.
bool CJXComboBox::reset() {
    const char* name = place_.name.c_str();
    bool ok = true;
    clear();
    state_ = CELL_SHOW_LABEL;
    int32_t access = query_access(place_.port, name, &ok);
    if (readable(access) && place_.type == JX_TYPE_ENUMERATION) {
        boolean_ = false;
        jx_text current;
        jx_text_list entries;
        if (jx.m_jx_get_enum_info == nullptr || jx.m_jx_get_enum_info(place_.port, name, &current, &entries) != 0) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXComboBox::reset", "%s m_jx_get_enum_info  not support\n", name);
            access = JX_ACCESS_NI;
            ok = false;
        } else {
            entries_ = std::move(entries);
            for (const std::string& entry : entries_) {
                addItem(QString::fromStdString(entry));
            }
            // A current value missing from the entries gives index -1, which leaves the box
            // without a selection.
            setCurrentIndex(findText(QString::fromStdString(current)));
            state_ = CELL_SHOW_EDITOR;
        }
    } else if (readable(access) && place_.type == JX_TYPE_BOOLEAN) {
        boolean_ = true;
        int64_t value = 0;
        if (jx.m_jx_genapi_get_integer == nullptr || jx.m_jx_genapi_get_integer(place_.port, name, &value) != 0) {
            std::printf("%s m_jx_genapi_get_integer fail\n", name);
            access = JX_ACCESS_NI;
            ok = false;
        } else {
            // Fixed texts in every language: the table's "false"/"true" rows are not looked up.
            addItem(QStringLiteral("false"));
            addItem(QStringLiteral("true"));
            setCurrentIndex(value != 0 ? 1 : 0);
            state_ = CELL_SHOW_EDITOR;
        }
    }
    // The reference for select(), taken after filling because clear() and addItem() move the index
    // too.
    last_index_ = currentIndex();
    place_.show_state(this, state_, access);
    if (access == JX_ACCESS_RW) {
        setStyleSheet(kComboStyleRw);
        setEnabled(true);
    } else {
        setStyleSheet(kGreyStyle);
        setEnabled(false);
    }
    return ok;
}

// Handles a choice made by the user. COMBO_WRITE_SILENT writes without telling the listener,
// COMBO_NOTIFY_ONLY tells the listener and leaves the writing to it, and any other mode does both,
// with the write between the two notifications.
void CJXComboBox::select(int index) {
    // Qt also reports a click on the entry that is already current; that must not cause a write.
    if (index == last_index_) {
        return;
    }
    const char* name = place_.name.c_str();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXComboBox::select", "%s from %d to %d\n", name, last_index_, index);
    if (notify_ != COMBO_WRITE_SILENT) {
        emit_change(0);
    }
    if (notify_ != COMBO_NOTIFY_ONLY) {
        if (boolean_) {
            // The entries were added as false, then true, so the index is the value to write. The
            // result of the write is judged by reading back: if 1 was chosen and the node still
            // says 0, the box returns to index 0. If the read fails, the choice stays on display.
            jx.m_jx_genapi_set_integer(place_.port, name, index);
            int64_t value = index;
            if (jx.m_jx_genapi_get_integer(place_.port, name, &value) == 0) {
                const int shown = value != 0 ? 1 : 0;
                if (shown != index) {
                    setCurrentIndex(shown);
                }
            }
        } else {
            const QByteArray entry = itemText(index).toUtf8();
            jx.m_jx_genapi_set_string(place_.port, name, entry.constData());
            char back[256];
            // Entries are compared as UTF-8 bytes, the same form in which they were written. A
            // node that settled on another entry moves the box to that one.
            if (read_text(place_.port, name, back) && entry != back) {
                setCurrentIndex(findText(QString::fromUtf8(back)));
            }
        }
    }
    // Takes the box's index rather than the argument, because the read-back may have corrected it.
    last_index_ = currentIndex();
    if (notify_ != COMBO_WRITE_SILENT) {
        emit_change(1);
    }
}

// ---- spin box -----------------------------------------------------------------------------------------

CJXSlider::CJXSlider(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table)
    : place_(row, column, port, node, table) {
    place_.adopt(this);
    // Qt reports the end of editing on Enter and on loss of focus, even when nothing was typed;
    // spin_set_value filters those cases out.
    connect(this, &QDoubleSpinBox::editingFinished, this, [this] { spin_set_value(); });
}

CJXSlider::~CJXSlider() {
    blockSignals(true);
    place_.release(this);
}

void CJXSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

// The limit depends on another node's value, so it is worked out just before the user starts to
// type.
void CJXSlider::focusInEvent(QFocusEvent* event) {
    apply_limit();
    QDoubleSpinBox::focusInEvent(event);
}

void CJXSlider::emit_change(int step) {
    if (value_change_) {
        value_change_(this, place_.port, place_.name.c_str(), step);
    }
}

// Arms a single limit calculation for the next time the box gets the focus. limit_name is the node
// holding the full size; null is stored as an empty name, which makes apply_limit do nothing.
void CJXSlider::set_change_max(const char* limit_name, int on) {
    limit_name_ = limit_name != nullptr ? limit_name : "";
    limit_armed_ = on != 0;
}

// Reads value, range and step into local variables first and touches the box only when the reads
// succeeded. A failed read sets access to NI, which is why access is tested again further down.
bool CJXSlider::reset() {
    const char* name = place_.name.c_str();
    bool ok = true;
    state_ = CELL_SHOW_LABEL;
    int32_t access = query_access(place_.port, name, &ok);
    double value = 0;
    double minimum = 0;
    double maximum = 0;
    double step = 1;
    int decimals = 0;
    if (readable(access) && place_.type == JX_TYPE_INTEGER) {
        int64_t v = 0, lo = 0, hi = 0, inc = 0;
        if (jx.m_jx_get_integer_info(place_.port, name, &v, &lo, &hi, &inc) != 0) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::reset", "%s m_jx_get_integer_info  not support", name);
            access = JX_ACCESS_NI;
            ok = false;
        } else {
            value = double(v);
            minimum = double(lo);
            maximum = double(hi);
            max_ = hi;
            // An increment of 0 would leave the arrows without effect, so 1 is used instead.
            step = inc == 0 ? 1.0 : double(inc);
            decimals = 0;
        }
    } else if (readable(access) && place_.type == JX_TYPE_FLOAT) {
        double inc = 0;
        if (jx.m_jx_get_float_info(place_.port, name, &value, &minimum, &maximum, &inc) != 0) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::reset", "%s m_jx_get_float_info  not support", name);
            access = JX_ACCESS_NI;
            ok = false;
        } else {
            step = inc < 1e-6 ? kFloatDefaultStep : inc;
            decimals = 3;
        }
    }
    if (readable(access)) {
        // Keeps the unrounded value while the box shows three decimals. A node value of 1.23456
        // appears as 1.235; the difference of 0.00044 is below kSameValue, so merely leaving the
        // field writes nothing.
        last_value_ = value;
        QSignalBlocker quiet(this);
        // The decimals first: setting them rounds the range and the value.
        setDecimals(decimals);
        setMinimum(minimum);
        setMaximum(maximum);
        setSingleStep(step);
        setValue(value);
        state_ = CELL_SHOW_EDITOR;
        if (access == JX_ACCESS_RW) {
            setStyleSheet(kSpinStyleRw);
            setEnabled(true);
        } else {
            setStyleSheet(kGreyStyle);
            setEnabled(false);
        }
    }
    place_.show_state(this, state_, access);
    return ok;
}

// Writes an edited value, reads the node back and puts the result into the box. For example, if
// 101 is typed and the node settles on 100, the box ends at 100 and last_value_ with it. If the
// read-back fails, the typed value stays.
void CJXSlider::spin_set_value() {
    const double wanted = value();
    if (std::fabs(wanted - last_value_) < kSameValue) {
        return;
    }
    const char* name = place_.name.c_str();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXSlider::spin_set_value", "need set %s from %f to %f", name, last_value_, wanted);
    if (notify_ != 0) {
        emit_change(0);
    }
    double shown = wanted;
    if (notify_ == COMBO_NOTIFY_ONLY) {
        // The listener writes the value and re-reads the cell.
    } else if (place_.type == JX_TYPE_INTEGER) {
        jx.m_jx_genapi_set_integer(place_.port, name, int64_t(wanted));  // truncated toward zero
        int64_t back = 0;
        if (jx.m_jx_genapi_get_integer(place_.port, name, &back) == 0) {
            shown = double(back);
        }
    } else {
        jx.m_jx_genapi_set_float(place_.port, name, wanted);
        double back = 0;
        if (jx.m_jx_genapi_get_float(place_.port, name, &back) == 0) {
            shown = back;
        }
    }
    {
        QSignalBlocker quiet(this);
        // Blocked because this is a correction by the code and not an edit, so nobody listening to
        // the box hears of it.
        setValue(shown);
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXSlider::spin_set_value", "have set %s from %f to %f", name, last_value_,
             value());
    // Read from the box, since setValue may round to its decimals or clamp to its range. The next
    // comparison has to start from what is actually shown.
    last_value_ = value();
    if (notify_ != 0) {
        emit_change(1);
    }
}

// Narrows the maximum so that size and offset together stay within the limit node's value. With a
// limit of 4096 and an OffsetX of 96, Width may go up to 4000. When a needed value cannot be read,
// the maximum stays as reset() left it.
void CJXSlider::apply_limit() {
    if (!limit_armed_) {
        return;
    }
    // Disarmed before anything can fail, so even an early return uses up the request;
    // set_change_max has to arm it again.
    limit_armed_ = false;
    const char* name = place_.name.c_str();
    if (limit_name_.empty()) {
        return;
    }
    int64_t limit = 0;
    if (jx.m_jx_genapi_get_integer(place_.port, limit_name_.c_str(), &limit) != 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::apply_limit", "%s change_min_max %s m_jx_genapi_get_integer  not support\n",
                 name, limit_name_.c_str());
        return;
    }
    // A limit of 1 or less is not used as a size. The larger of this node's own value and maximum
    // replaces it: value 640 and maximum 1280 give 1280.
    if (limit <= 1) {
        int64_t v = 0, hi = 0;
        if (jx.m_jx_get_integer_info(place_.port, name, &v, nullptr, &hi, nullptr) == 0) {
            limit = std::max(v, hi);
        }
    }
    // Size and offset of the same axis limit each other, so the pairs work in both directions. Any
    // other node has no partner and keeps its maximum.
    const char* partner = std::strcmp(name, "Width") == 0     ? "OffsetX"
                          : std::strcmp(name, "OffsetX") == 0 ? "Width"
                          : std::strcmp(name, "Height") == 0  ? "OffsetY"
                          : std::strcmp(name, "OffsetY") == 0 ? "Height"
                                                              : nullptr;
    if (partner == nullptr) {
        return;
    }
    int32_t access = JX_ACCESS_NI;
    if (jx.m_jx_get_access(place_.port, partner, &access) != 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::apply_limit", "%s change_min_max %s m_jx_get_access  not support\n",
                 name, partner);
        return;
    }
    if (!readable(access)) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::apply_limit", "%s change_min_max %s access_mode%d\n", name, partner,
                 access);
        return;
    }
    int64_t partner_value = 0;
    if (jx.m_jx_get_integer_info(place_.port, partner, &partner_value, nullptr, nullptr, nullptr) != 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::apply_limit", "%s change_min_max m_jx_get_integer_info  not support\n",
                 name);
        return;
    }
    const int64_t room = limit - partner_value;
    // No room means the two values do not fit together, for example a limit of 1000 and a partner
    // at 1000. The old maximum is kept, because a maximum of 0 or less would force the value down.
    if (room <= 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXSlider::apply_limit", "%s change_min_max %s[%lld]-%s[%lld]\n", name,
                 limit_name_.c_str(), static_cast<long long>(limit), partner, static_cast<long long>(partner_value));
        return;
    }
    QSignalBlocker quiet(this);
    // Qt pulls a larger current value down to the new maximum. last_value_ is left alone, so the
    // reduced value counts as a change when editing ends and is then written.
    setMaximum(double(room));
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXSlider::apply_limit", "%s set max %lld\n", name, static_cast<long long>(room));
}

// ---- command button -----------------------------------------------------------------------------------

CJXCmdButton::CJXCmdButton(int row, int column, PORT_HANDLE port, const jx_node_record* node, QTableWidget* table)
    : place_(row, column, port, node, table) {
    place_.adopt(this);
    setText(QStringLiteral("command send"));  // fixed in every language (the table's row is not looked up)
    setStyleSheet("QPushButton{color:rgb(0,0,228);}QPushButton:hover{\nbackground-color: rgb(204,228,252); \n}");
    connect(this, &QPushButton::clicked, this, [this] { send_cmd(); });
}

CJXCmdButton::~CJXCmdButton() {
    blockSignals(true);
    // The pop-up has no parent widget that would delete it, so the button has to.
    delete popup_;
    popup_ = nullptr;
    place_.release(this);
}

bool CJXCmdButton::reset() {
    bool ok = true;
    const int32_t access = query_access(place_.port, place_.name.c_str(), &ok);
    // Unlike the other cells this one does not ask for a readable node: a command has no value to
    // show, so a write-only node also gets its button. A failed query counts as NI and shows the
    // label.
    place_.show_state(this, access == JX_ACCESS_NA || access == JX_ACCESS_NI ? CELL_SHOW_LABEL : CELL_SHOW_EDITOR,
                      access);
    return ok;
}

// Executes the command and stays silent on success. On failure the status appears in a small red
// text near the pointer, which leaveEvent hides again; the label is created once and reused for
// later failures.
void CJXCmdButton::send_cmd() {
    const char* name = place_.name.c_str();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXCmdButton::send_cmd", "%s send cmd", name);
    const int32_t status = jx.m_jx_genapi_call_command(place_.port, name);
    if (status == 0) {
        return;
    }
    if (popup_ == nullptr) {
        popup_ = new QLabel(nullptr, Qt::SubWindow | Qt::FramelessWindowHint);
        popup_->setStyleSheet("QWidget{background-color: rgb(255, 255, 255);color:rgb(255,0,0)}");
    }
    popup_->setText(QString("%1 %2").arg(text_of("CJXCmdButtonerror")).arg(status));
    popup_->adjustSize();
    // Placed one button height below the pointer, so the text does not open right under it.
    popup_->move(QCursor::pos() + QPoint(0, height()));
    popup_->show();
}

void CJXCmdButton::leaveEvent(QEvent* event) {
    if (popup_ != nullptr) {
        popup_->hide();
    }
    QPushButton::leaveEvent(event);
}

// ---- text item ----------------------------------------------------------------------------------------

CJXTableWidgetItem::CJXTableWidgetItem(int row, int column, PORT_HANDLE port, const jx_node_record* node,
                                       QTableWidget* table)
    : QTableWidgetItem(QTableWidgetItem::UserType), row_(row), column_(column), table_(table), port_(port),
      name_(node->name != nullptr ? node->name : "") {
    // The table takes ownership of the item here, and from then on tableWidget() returns it, which
    // quietly() relies on to block the right signals.
    table->setItem(row, column, this);
}

// Runs change with the signals of the whole table blocked, not just those of this item, so change
// should do no more than update the cell.
template <typename Change>
void CJXTableWidgetItem::quietly(Change change) {
    // The table reports every change of an item's data as itemChanged, which the panel takes for the
    // user's edit and writes to the node: a re-read must not write what it just read back.
    QSignalBlocker quiet(tableWidget());
    change();
}

bool CJXTableWidgetItem::reset() {
    // A re-read that arrives while set_value is between write and read-back is turned away, so it
    // cannot replace the cell's contents halfway. The false returned here does not mean that the
    // node failed.
    if (writing_) {
        return false;
    }
    const char* name = name_.c_str();
    bool ok = true;
    access_ = query_access(port_, name, &ok);
    if (readable(access_) && !read_text(port_, name, value_)) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXTableWidgetItem::reset", "%s m_jx_genapi_get_string not support", name);
        access_ = JX_ACCESS_NI;
        ok = false;
    }
    quietly([&] {
        // Lacks the editable and enabled flags, so the table opens no editor on such a cell; the
        // read-write case adds both.
        const Qt::ItemFlags shown_only = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled |
                                         Qt::ItemIsUserCheckable;
        switch (access_) {
            case JX_ACCESS_NA:
            case JX_ACCESS_NI:
                setText(access_ == JX_ACCESS_NA ? " Not Available" : " Not Implemented");
                setForeground(QColor(255, 128, 0));
                break;
            case JX_ACCESS_RW:
                setText(decode_gbk(value_));
                setForeground(QColor(0, 0, 0));
                setFlags(shown_only | Qt::ItemIsEditable | Qt::ItemIsEnabled);
                break;
            default:  // write-only and read-only
                // value_ is fetched for readable nodes only, so a write-only node shows what the
                // buffer held before.
                setText(decode_gbk(value_));
                setForeground(QColor(150, 150, 150));
                setFlags(shown_only);
                break;
        }
    });
    return ok;
}

// Writes the user's text in GBK and shows what the node made of it. Whether the write worked is
// judged by the read-back alone.
void CJXTableWidgetItem::set_value(const QString& text) {
    const char* name = name_.c_str();
    // Goes by the mode found in the last reset() and does not ask the node again.
    if (access_ != JX_ACCESS_RW) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXTableWidgetItem::set_value", "can not set %s", name);
        return;
    }
    writing_ = true;
    const QByteArray bytes = encode_gbk(text);
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXTableWidgetItem::set_value", "need set %s to %s", name, text.toUtf8().constData());
    jx.m_jx_genapi_set_string(port_, name, bytes.constData());
    char back[256];
    if (!read_text(port_, name, back)) {
        // Must be cleared before the call to reset(), which would otherwise return at once and
        // leave the typed text in the cell.
        writing_ = false;
        reset();  // shows what the failed read leaves: the not-implemented text
        return;
    }
    std::memcpy(value_, back, sizeof(value_));
    const QString shown = decode_gbk(back);
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXTableWidgetItem::set_value", "have set %s to %s", name, shown.toUtf8().constData());
    writing_ = false;
    // The cell already shows the typed text, so it is changed only on a difference: if the node
    // cut "Camera12" to "Camera", the cell now says "Camera".
    if (shown != text) {
        quietly([&] { setText(shown); });
    }
}
