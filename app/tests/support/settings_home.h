// A fresh, empty settings store for one test program. The model already read
// the user's settings during static initialisation, and QSettings fixed its
// folders then: the new folder goes to QSettings as well as into
// XDG_CONFIG_HOME, and the model reloads from it.
#pragma once

#include <QSettings>
#include <QTemporaryDir>

#include "guimodel.h"

class FreshSettingsHome {
public:
    FreshSettingsHome() {
        qputenv("XDG_CONFIG_HOME", dir_.path().toLocal8Bit());
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, dir_.path());
        GuiModel::instance()->initDefaults();
    }

private:
    QTemporaryDir dir_;
};
