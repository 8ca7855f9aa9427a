// A test of the window starts as the program would on a new machine: in an
// empty working folder (the window makes its recording folder there, the
// source and view lists read "Records" and "Anims" there), with the model as
// an empty settings store leaves it. The folder goes with the object.
#pragma once

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include "guimodel.h"

namespace OvidexTesting {

class FreshStart {
public:
    FreshStart() : previous_(QDir::currentPath()) {
        QDir::setCurrent(work_.path());
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").clear();
        GuiModel::instance()->initDefaults();
    }
    ~FreshStart() { QDir::setCurrent(previous_); }
    FreshStart(const FreshStart&) = delete;
    FreshStart& operator=(const FreshStart&) = delete;

    bool isValid() const { return work_.isValid(); }

private:
    QTemporaryDir work_;
    QString previous_;
};

}  // namespace OvidexTesting
