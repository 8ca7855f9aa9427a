#include "error_stack.h"

#include <glog/logging.h>

#include <string>
#include <vector>

#include "hexlink_binding.h"

QStringList takeStackedErrors() {
    QStringList texts;
    for (const std::string& text : CHexLinkv2::takeStackedTexts()) texts.prepend(QString::fromStdString(text));
    return texts;
}

void clearStackedErrors() {
    for (const QString& text : takeStackedErrors()) LOG(ERROR) << "Left on the error stack: " << text.toStdString();
}

StackedCause takeStackedCause() {
    const std::vector<StackedError> errors = CHexLinkv2::takeStackedErrors();  // newest first
    if (errors.empty()) return {};
    return {QString::fromStdString(errors.back().text), errors.back().unanswered()};
}
