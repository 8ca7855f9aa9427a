// The simulated lab board started for the framework's board-side code: the
// board server started with its settings and listening, the USB stand-in in
// place of libusb, hexlink-x64 bound from the run-time folder, which becomes
// the working folder; the comms library finds the server running. And what
// tests and benchmarks read back. No test framework, so benchmarks use it too.
#pragma once

#include <cstdint>
#include <string>

#include "qzrsim_usb.h"

namespace board_rig {

// The board's settings entries of the devices (comma-separated) on board 1;
// *shared gets the board libraries' shared folder (ending in '/'), *usb the
// stand-in's controls. "" or what failed.
std::string StartBoard(const std::string& devices, std::string* shared, qzrsim_usb_api_t* usb);
// The same for a camera device, which binds hexlink-x64 itself: nothing is
// bound, and the USB function sends the board's frames.
std::string StartCameraBoard(const std::string& devices, std::string* shared, qzrsim_usb_api_t* usb);
// The board's frames on the USB function instead of test patterns.
bool SendBoardFrames(const std::string& shared, const qzrsim_usb_api_t& usb);
// Ends the board server started in the shared folder, if it runs, and
// waits until it is gone.
void StopServer(const std::string& shared);
// A command on the board server's control socket and its answer.
std::string Control(const std::string& shared, const std::string& line);
// The number after " <key> " in an answer (e.g. "counter" in "SENSOR 1
// STATE"); 0 when it is not there.
uint64_t Field(const std::string& answer, const char* key);
// The thread id of the camera device's capture thread in this process (0
// when it does not run).
int CaptureThreadId();

}  // namespace board_rig
