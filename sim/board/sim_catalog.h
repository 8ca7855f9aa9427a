// Board models and device kinds by the names the JSON settings use. A board
// is built from its model (the devices every board of that model has), then
// from its own "devices" list, each entry naming a kind:
//   {"id": 3, "model": "lab", "devices": [
//      {"kind": "vreg_memory", "bus": 0, "dev": 8,
//       "regions": [{"base": "0x40000000", "size": 128, "read_only": false}]},
//      {"kind": "i2c_regfile", "channel": 0, "adapter": 0, "addr": 16,
//       "index_bytes": 2, "size": 65536},
//      {"kind": "i3c_regfile", "channel": 0, "addr": 48, "index_bytes": 2, "size": 4096}]}
// New devices and models are added in sim_catalog.cpp (builtin_catalog) with
// their own source file; the server never changes for them.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "sim_board.h"

namespace qzrsim {

// Both return "" on success, else a text naming what is wrong.
using DeviceBuilder = std::function<std::string(Board &, const rapidjson::Value &entry)>;
using ModelBuilder = std::function<std::string(Board &, const rapidjson::Value &board_settings)>;

void register_device_kind(const std::string &kind, DeviceBuilder builder);
void register_board_model(const std::string &model, ModelBuilder builder);

// Populates a board from its settings object: model first, then devices.
std::string build_board(Board &board, const rapidjson::Value &board_settings);

// Settings helpers: a number, or a text in C notation ("0x40000000").
// False with err set when the member is present but not such a value; the
// default when it is absent.
bool json_u64(const rapidjson::Value &obj, const char *key, uint64_t def, uint64_t *out,
              std::string *err);
bool json_bool(const rapidjson::Value &obj, const char *key, bool def, bool *out, std::string *err);
// "" when every member of obj is one of known, else "<where>: unknown member ...".
std::string json_unknown_member(const rapidjson::Value &obj, const std::string &where,
                                std::initializer_list<const char *> known);

}  // namespace qzrsim
