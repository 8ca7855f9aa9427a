/*
 * Each of these functions empties the library's stack, so causes from two operations stay apart
 * only if it is taken or cleared between them.
 */
#include "error_stack.h"

#include <glog/logging.h>

#include <QObject>

#include <string>
#include <vector>

#include "hexlink_binding.h"

QStringList takeStackedErrors() {
    QStringList texts;
    // The library gives the newest first, so prepending turns C, B, A into A, B, C.
    for (const StackedError& error : CHexLinkv2::takeStackedErrors()) {
        const QString text = QString::fromStdString(error.text);
        // Worded as the start's box and the stop's message word it.
        texts.prepend(error.unanswered() ? QObject::tr("the board could not be reached: %1").arg(text) : text);
    }
    return texts;
}

void clearStackedErrors() {
    for (const QString& text : takeStackedErrors()) LOG(ERROR) << "Left on the error stack: " << text.toStdString();
}

StackedCause takeStackedCause() {
    const std::vector<StackedError> errors = CHexLinkv2::takeStackedErrors();  // newest first
    if (errors.empty()) return {};
    // The text gets no prefix here; the flag alone tells that the board did not answer.
    return {QString::fromStdString(errors.back().text), errors.back().unanswered()};
}
