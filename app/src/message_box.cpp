/*
 * Hands each message text to the installed function, or else blocks in a modal box until it is
 * closed.
 */
#include "message_box.h"

#include <QMessageBox>

#include <utility>

namespace {

// GUI thread only, like the boxes themselves.
ModalMessageSink& sink() {
    // Built on first use, whatever the static initialisation order.
    static ModalMessageSink s;
    return s;
}

}  // namespace

void showModalMessage(const QString& text) {
    if (sink()) {
        sink()(text);
        return;
    }
    QMessageBox box;
    box.setText(text);
    box.exec();
}

void setModalMessageSink(ModalMessageSink s) { sink() = std::move(s); }
