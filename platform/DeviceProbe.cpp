/*
 * Answers two hardware questions by listing folders: a lid switch under procRoot and a built-in
 * battery under sysRoot. A folder that cannot be opened gives false, since the error_code
 * constructor reports the failure instead of throwing.
 */
#include "platform/DeviceProbe.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace velantrix {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs attribute without trailing white space; absent when unreadable.
std::optional<std::string> readAttribute(const fs::path& path) {
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::string line;
    std::getline(file, line);
    if (file.bad())
        return std::nullopt;
    // Trailing blanks and a carriage return are cut, so "Battery\r " compares equal to "Battery".
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

bool lidSwitchPresent(const std::string& procRoot) {
    std::error_code error;
    fs::directory_iterator lids(fs::path(procRoot) / "acpi/button/lid", error);
    if (error)
        return false;
    for (const fs::directory_entry& lid : lids) {
        std::error_code statusError;
        // statusError is not looked at: a lid whose check fails counts as having no state.
        if (fs::exists(lid.path() / "state", statusError))
            return true;
    }
    return false;
}

bool builtInBatteryPresent(const std::string& sysRoot) {
    std::error_code error;
    fs::directory_iterator supplies(fs::path(sysRoot) / "class/power_supply", error);
    if (error)
        return false;
    for (const fs::directory_entry& supply : supplies) {
        // An unreadable type is an empty optional, which never equals "Battery", so that supply is
        // skipped.
        if (readAttribute(supply.path() / "type") != "Battery")
            continue;
        // An unreadable scope is not "Device", so a battery with no readable scope counts as built
        // in.
        if (readAttribute(supply.path() / "scope") == "Device")
            continue;
        return true;
    }
    return false;
}

}  // namespace velantrix
