// The About box: the program's and the camera framework's versions and the
// tools the program is built with; in December the logo wears a hat.
#pragma once

#include <QDate>
#include <QDialog>

#include <memory>

// "1.7.0_ Final" and "1.7.3_".
extern const char* const kOvidexVersion;
extern const char* const kTofFrameworkVersion;

// The box as shown on that day, without parent; the caller runs it (exec).
std::unique_ptr<QDialog> makeAboutBox(const QDate& today);
