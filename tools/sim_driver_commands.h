// talvex-sim's commands for the simulated display devices and the stand-in virtual display
// driver.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

// Help text for the driver commands, which talvex-sim --help prints under its display-devices
// heading. Its defaults match run_driver_command: count 1, the package two folders above the
// program, and the setup file staged as oem7.inf.
inline constexpr const char* kDriverCommandsHelp =
    R"(  driver install [--count N] [--package DIR]
                                leave the machine as a driver install would: the package's
                                files in the install folder (the settings with N outputs,
                                default 1), the setup file staged as oem7.inf, VDDPATH, the
                                device ROOT\MTTVDD\0000 bound to it; the driver then attaches
                                its outputs right of the desktop (DIR: default
                                share/talvex/drivers/mttvdd beside this program's folder)
  driver restart                the driver reads its settings again
  device add --instance-id ID [--hardware-id H]... [--inf FILE]
                                a present display device; with FILE, bound to a copy of it
                                staged as the next free oem file
  pnputil VERB --exit N|--hang  pnputil.exe answers VERB (/add-driver, /install, /restart-device,
                                /remove-device or /delete-driver) with exit code N, or runs
                                until it is ended at its time limit
  signature cat|dll STATUS      the signature query answers STATUS for the stand-in catalogue or
                                library (default Valid)
  restart-delay S               after pnputil.exe /restart-device the device is absent for S
                                seconds (default 0)
  restart-id ID                 after pnputil.exe /restart-device the device comes back as ID
Fault calls of the devices are SetupDiGetClassDevsW, SetupDiEnumDeviceInfo,
EnumDisplaySettingsW and ChangeDisplaySettingsExW.
)";

// Whether `command` is one of these; run_driver_command throws std::invalid_argument on a
// usage error.
bool is_driver_command(const std::string& command);
// program is the path of the running executable; driver install uses only its parent folders, to
// find the default package. Returns 0 when the command is done. A usage error throws
// std::invalid_argument, and exceptions from the simulated driver calls are not caught here.
int run_driver_command(SimulatedPc& pc, const std::vector<std::string>& args, const fs::path& program);

}  // namespace talvex::sim
