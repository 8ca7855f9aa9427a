// One processing device offered by the depth processing.
#pragma once

#include <string>

#include "object.h"

class HardwareAccelerator : public Object {
public:
    std::string vendor;
    std::string name;
    bool is_selected = false;

    HardwareAccelerator() = default;
    HardwareAccelerator(std::string vendor, std::string name, bool is_selected);
    std::string toString() const override;
};
