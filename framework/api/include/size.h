// Image sizes and the framework's table of them.
#pragma once

#include <cstdint>
#include <string>

#include "object.h"

struct Size : Object {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;  // width * height at construction; never recomputed
    std::string label;

    Size() = default;
    Size(uint32_t width, uint32_t height, std::string label);
    std::string toString() const override;
};

namespace TofFramework {

// Built once during static initialisation; inline variables are initialised
// before any variable of a translation unit that includes this header.
inline const Size sizes[14] = {
    {0, 0, "ANY_SIZE"},      {150, 201, "W150xH201"},  {24, 24, "W24xH24"},
    {25, 33, "W25xH33"},     {300, 402, "W300xH402"},  {336, 402, "W336xH402"},
    {37, 50, "W37xH50"},     {480, 640, "W480xH640"},  {600, 1614, "W600xH1614"},
    {600, 804, "W600xH804"}, {640, 480, "W640xH480"},  {672, 1613, "W672xH1613"},
    {672, 804, "W672xH804"}, {75, 100, "W75xH100"},
};
inline const Size& ANY_SIZE = sizes[0];
inline const Size& W150xH201 = sizes[1];
inline const Size& W24xH24 = sizes[2];
inline const Size& W25xH33 = sizes[3];
inline const Size& W300xH402 = sizes[4];
inline const Size& W336xH402 = sizes[5];
inline const Size& W37xH50 = sizes[6];
inline const Size& W480xH640 = sizes[7];
inline const Size& W600xH1614 = sizes[8];  // raw sensor frame: 2 x 804 rows + 6 status lines
inline const Size& W600xH804 = sizes[9];
inline const Size& W640xH480 = sizes[10];
inline const Size& W672xH1613 = sizes[11];
inline const Size& W672xH804 = sizes[12];
inline const Size& W75xH100 = sizes[13];

}  // namespace TofFramework
