#include "main_widget.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QVariant>

#include "app_config.h"
#include "app_icons.h"
#include "text_table.h"
#include "vantio_api.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uim");

QString text_of(const char* key, int language) {
    return QString::fromUtf16(lookup_text(key, language));
}

}  // namespace

CJXVantioViewerWidget::CJXVantioViewerWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("CJXVantioViewerWidget");
    setWindowTitle("Vantio Viewer");
    if (app_icons[ICON_MAIN_WIDGET] != nullptr) {
        setWindowIcon(*app_icons[ICON_MAIN_WIDGET]);
    }
    const int scale = CJXAppConfig::get_screen_scale();
    resize(360 * scale / 100, 480 * scale / 100);

    auto* layout = new QVBoxLayout(this);
    connect_ = new QPushButton(this);
    connect_->setObjectName("but_connect");
    layout->addWidget(connect_);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    tree_ = new QVBoxLayout;
    layout->addLayout(tree_);
    layout->addStretch(1);
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { connect_process(1); });
    retranslate();
}

CJXVantioViewerWidget::~CJXVantioViewerWidget() {
    // The consumer closes the tree (its destroy callback deletes the node buttons) before the widgets go.
    api_.reset();
}

void CJXVantioViewerWidget::retranslate() {
    const int language = CJXAppConfig::get_language();
    connect_->setText(text_of("CJXVantioViewerWidgetbut_connect", language));
}

int CJXVantioViewerWidget::node_count() const { return tree_->count(); }

void CJXVantioViewerWidget::connect_process(int update) {
    if (!api_) {
        api_ = std::make_unique<CJXVantioAPI>(CJXAppConfig::get_language());
        api_->set_device_button_callback(this, create_node_button, destroy_node_button);
    }
    api_->set_update_list(update != 0);
    const int result = api_->updata();
    if (result < 0) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::connect_process", "not connect to device");
        status_->setText(text_of("CJXVantioViewerWidgeterror_connect_device", CJXAppConfig::get_language()));
    } else {
        status_->clear();
    }
}

void CJXVantioViewerWidget::closeEvent(QCloseEvent* event) {
    api_.reset();
    event->accept();
}

QWidget* CJXVantioViewerWidget::create_node_button(void* user, int type, int, int if_index, int device_index,
                                                   int stream_index, const char* caption) {
    auto* self = static_cast<CJXVantioViewerWidget*>(user);
    auto* button = new QPushButton(QString::fromUtf8(caption), self);
    button->setStyleSheet(QString("text-align: left; margin-left: %1px;").arg(type * 16));
    // Tree order: each node below its parent, whenever it was opened.
    const QList<QVariant> key = {type == NODE_SYSTEM ? -1 : if_index, type >= NODE_DEVICE ? device_index : -1,
                                 type == NODE_STREAM ? stream_index : -1, type};
    button->setProperty("tree_key", key);
    auto before = [](const QList<QVariant>& a, const QList<QVariant>& b) {
        for (int n = 0; n < a.size(); ++n) {
            if (a[n].toInt() != b[n].toInt()) {
                return a[n].toInt() < b[n].toInt();
            }
        }
        return false;
    };
    int position = 0;
    while (position < self->tree_->count() &&
           before(self->tree_->itemAt(position)->widget()->property("tree_key").toList(), key)) {
        ++position;
    }
    self->tree_->insertWidget(position, button);
    return button;
}

void CJXVantioViewerWidget::destroy_node_button(void* user, QWidget* button, CJXButMenu*) {
    auto* self = static_cast<CJXVantioViewerWidget*>(user);
    if (button != nullptr) {
        self->tree_->removeWidget(button);
        delete button;
    }
}
