// A test's own start: an empty working folder (the program reads and writes
// "Records", "Anims", "Snapshots" and "logs" there), left again at the end,
// and an empty settings store that the model is reloaded from.
#pragma once

#include <QDir>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include "guimodel.h"

namespace OvidexTesting {

class ScopedWorkFolder {
public:
    ScopedWorkFolder() : previous_(QDir::currentPath()) {
        if (dir_.isValid()) QDir::setCurrent(dir_.path());
    }
    ~ScopedWorkFolder() { QDir::setCurrent(previous_); }
    ScopedWorkFolder(const ScopedWorkFolder&) = delete;
    ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;

    bool isValid() const { return dir_.isValid() && QDir::currentPath() == QDir(dir_.path()).absolutePath(); }

private:
    QTemporaryDir dir_;
    QString previous_;
};

// The model as an empty settings store leaves it.
inline void startFromEmptySettings() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").clear();
    GuiModel::instance()->initDefaults();
}

}  // namespace OvidexTesting
