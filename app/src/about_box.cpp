/*
 * Builds the dialog from its form, then sets the version texts and the label shown only in
 * December.
 */
#include "about_box.h"

#include "program_resources.h"
#include "ui_aboutdialog.h"

const char* const kOvidexVersion = "1.7.0_ Final";
const char* const kTofFrameworkVersion = "1.7.3_";

std::unique_ptr<QDialog> makeAboutBox(const QDate& today) {
    initProgramResources();
    auto box = std::make_unique<QDialog>();
    // The dialog owns the widgets, so the form may go out of scope.
    Ui::AboutDialog form;
    form.setupUi(box.get());
    form.christmasLabel->setVisible(today.month() == 12);
    form.ovidexVersionLabel->setText(kOvidexVersion);
    form.tofVersionLabel->setText(kTofFrameworkVersion);
    return box;
}
